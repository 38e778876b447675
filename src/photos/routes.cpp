/*
 * Connects the photo library's URLs to their handlers. Each lambda owns a clone of the state, so
 * it does not depend on the caller's object, and passes on what its handler needs; the handlers
 * build the answers. Some routes also name how the router is to execute them, and upload, export
 * and deletion carry a callback about migrations.
 */
#include "photos/routes.hpp"

#include "photos/handlers.hpp"
#include "photos/tasks.hpp"

namespace ruk {

void register_photo_routes(http::Router& router, const PhotoServerState& state,
                           DirectoryMoveCheck moving, OriginalCopies copies_of) {
  using http::Execution;
  using http::RouteContext;
  // Answers of a size that follows the order line (or the list asked for).
  router.add(
      "GET", "/api/photos/orders/:order_id/lines/:order_line_id/manifest",
      [state = state.clone()](RouteContext& c) {
        // The params follow the order of the placeholders in the pattern: 0 is order_id, 1 is
        // order_line_id.
        return get_photo_manifest(state, c.params[0], c.params[1], c.request);
      },
      Execution::kLargeAnswer);
  router.add(
      "POST", "/api/photos/orders/:order_id/lines/:order_line_id/consistency",
      [state = state.clone()](RouteContext& c) {
        return check_photo_consistency(state, c.params[0], c.params[1], c.request);
      },
      Execution::kLargeAnswer);
  // The file routes only open a file and hand it to the connection, which
  // streams it: handing that to the blocking pool cost more than the work.
  for (const char* variant : {"thumb", "preview", "original"}) {
    // `variant` points at a string literal, so the captured pointer stays valid after the loop.
    // The same word ends the path and picks the file: "thumb" gives /api/photos/:photo_id/thumb,
    // and serve_photo_file then takes the entry's thumbPath.
    router.add(
        "GET", std::string("/api/photos/:photo_id/") + variant,
        [state = state.clone(), variant](RouteContext& c) {
          return serve_photo_file(state, c.params[0], c.request, variant);
        },
        Execution::kInline);
  }
  router.add("POST", "/api/photos/upload/init", [state = state.clone()](RouteContext& c) {
    return init_photo_upload(state, c.request);
  });
  // Copies `moving`, because the export route below still needs it. That route moves it away, so
  // any further route using it has to be added before that one.
  router.add("POST", "/api/photos/upload", [state = state.clone(), moving](RouteContext& c) {
    return upload_photo(state, c.request, c.spawn_blocking, moving);
  });
  router.add("POST", "/api/photos/export-selected",
             [state = state.clone(), moving = std::move(moving)](RouteContext& c) {
               return export_selected_photos(state, c.request, moving);
             });
  router.add("DELETE", "/api/photos/:photo_id",
             [state = state.clone(), copies_of = std::move(copies_of)](RouteContext& c) {
               return delete_photo(state, c.params[0], c.request, copies_of);
             });
  router.add(
      "GET", "/api/tasks/:task_id",
      [state = state.clone()](RouteContext& c) { return get_task(state, c.params[0], c.request); },
      Execution::kLargeAnswer);
  router.add("POST", "/api/tasks/:task_id/cancel", [state = state.clone()](RouteContext& c) {
    return cancel_task(state, c.params[0], c.request);
  });
  router.add(
      "GET", "/api/service/concurrency",
      [state = state.clone()](RouteContext& c) { return serve_concurrency_status(state, c.request); },
      Execution::kInline);
}

}  // namespace ruk
