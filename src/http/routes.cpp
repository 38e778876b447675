/*
 * The route table is filled in one pass: built-in endpoints get their handlers here, while other
 * subsystems supply theirs through slots or add routes themselves through callbacks. Matching
 * prefers static segments whatever the order of registration, so "upload" and ":photo_id" can
 * stand side by side.
 */
#include "http/routes.hpp"

#include "http/answers.hpp"
#include "http/clients.hpp"
#include "http/health.hpp"
#include "http/logs_endpoint.hpp"
#include "http/transfers.hpp"

namespace ruk::http {

std::unique_ptr<Router> build_router(const PhotoServerState& state, Router::Spawner spawn_blocking,
                                     const ExternalHandlers& ext) {
  auto router = std::make_unique<Router>(state.clone(), std::move(spawn_blocking));
  // Slots are read now and their handlers copied, so `ext` must be filled in before the call;
  // setting a slot later has no effect on the router.
  auto slot = [&](const char* method, const char* path, const RouteSlot& s) {
    if (s.handler) {
      router->add(method, path, s.handler, s.execution);
    } else {
      // The path is registered even without a handler, so it answers 501 rather than 404, and a
      // wrong method still gets 405. The fixed answer needs no pool thread.
      router->add(method, path, [](RouteContext&) { return empty_answer(501); },
                  Execution::kInline);
    }
  };
  router->add("GET", "/api/health",
              [](RouteContext& c) { return handle_health(c.state, c.request); }, Execution::kInline);
  router->add("GET", "/api/config/public",
              [](RouteContext& c) { return handle_public_config(c.state, c.request); },
              Execution::kInline);
  // Handlers get parameters by position: `order_id` is params[0] and `order_line_id` is params[1].
  slot("GET", "/api/photos/orders/:order_id/lines/:order_line_id/manifest", ext.manifest);
  slot("POST", "/api/photos/orders/:order_id/lines/:order_line_id/consistency", ext.consistency);
  slot("GET", "/api/photos/:photo_id/thumb", ext.thumb);
  slot("GET", "/api/photos/:photo_id/preview", ext.preview);
  slot("GET", "/api/photos/:photo_id/original", ext.original);
  slot("POST", "/api/photos/upload/init", ext.upload_init);
  slot("POST", "/api/photos/upload", ext.upload);
  slot("POST", "/api/photos/export-selected", ext.export_selected);
  slot("DELETE", "/api/photos/:photo_id", ext.delete_photo);
  slot("GET", "/api/tasks/:task_id", ext.get_task);
  slot("POST", "/api/tasks/:task_id/cancel", ext.cancel_task);
  // An empty callback adds nothing, so its paths then answer 404, unlike an empty slot.
  if (ext.network_routes) ext.network_routes(*router, state);
  if (ext.update_routes) ext.update_routes(*router, state);
  slot("GET", "/api/service/concurrency", ext.concurrency);
  router->add("GET", "/api/clients",
              [](RouteContext& c) { return handle_clients(c.state, c.request); },
              Execution::kInline);
  // No execution is given, so this one runs on the blocking pool, unlike the inline endpoints
  // around it.
  router->add("GET", "/api/logs", [](RouteContext& c) { return handle_logs(c.state, c.request); });
  router->add("GET", "/api/transfers",
              [](RouteContext& c) { return handle_transfers(c.state, c.request); },
              Execution::kInline);
  return router;
}

}  // namespace ruk::http
