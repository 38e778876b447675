#include "photos/export.hpp"
#include "photos/handlers.hpp"
#include "photos/tasks.hpp"

namespace ruk {

void register_photo_routes(http::ExternalHandlers& h) {
  using http::Execution;
  using http::RouteContext;
  h.manifest = {[](RouteContext& c) {
    return get_photo_manifest(c.state, c.params[0], c.params[1], c.request);
  }};
  h.consistency = {[](RouteContext& c) {
    return check_photo_consistency(c.state, c.params[0], c.params[1], c.request);
  }};
  // The file routes only open a file and hand it to the connection, which
  // streams it: handing that to the blocking pool cost more than the work.
  h.thumb = {[](RouteContext& c) { return serve_photo_file(c.state, c.params[0], c.request, "thumb"); },
             Execution::kInline};
  h.preview = {
      [](RouteContext& c) { return serve_photo_file(c.state, c.params[0], c.request, "preview"); },
      Execution::kInline};
  h.original = {
      [](RouteContext& c) { return serve_photo_file(c.state, c.params[0], c.request, "original"); },
      Execution::kInline};
  h.upload_init = {[](RouteContext& c) { return init_photo_upload(c.state, c.request); }};

  h.upload = {[](RouteContext& c) { return upload_photo(c.state, c.request, c.spawn_blocking); }};
  h.delete_photo = {[](RouteContext& c) { return delete_photo(c.state, c.params[0], c.request); }};
  h.export_selected = {[](RouteContext& c) { return export_selected_photos(c.state, c.request); }};
  h.get_task = {[](RouteContext& c) { return get_task(c.state, c.params[0], c.request); }};
  h.cancel_task = {[](RouteContext& c) { return cancel_task(c.state, c.params[0], c.request); }};
  h.concurrency = {
      [](RouteContext& c) { return serve_concurrency_status(c.state, c.request); },
      Execution::kInline};
}

}  // namespace ruk
