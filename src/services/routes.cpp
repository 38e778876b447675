/*
 * Binds GET paths of the shared services to their handlers, with a separate clone of the state in
 * each route. The two status routes run inline, while the three monitoring routes run as large
 * answers.
 */
#include "services/routes.hpp"

#include "services/clients.hpp"
#include "services/logs_endpoint.hpp"
#include "services/transfers.hpp"

namespace ruk {

using http::Execution;
using http::RouteContext;

void register_status_routes(http::Router& router, const PhotoServerState& state,
                            MigrationCheck migration_running) {
  // The check is moved into the closure and so lives as long as the handler does.
  router.add(
      "GET", "/api/health",
      [state = state.clone(), migration_running = std::move(migration_running)](RouteContext& c) {
        return handle_health(state, c.request, migration_running);
      },
      Execution::kInline);
  // The clone is captured by value because `state` is a reference parameter, which the stored
  // handler must not rely on after registration returns.
  router.add(
      "GET", "/api/config/public",
      [state = state.clone()](RouteContext& c) { return handle_public_config(state, c.request); },
      Execution::kInline);
}

void register_monitoring_routes(http::Router& router, const PhotoServerState& state) {
  // Lists that grow to megabytes (a full registry's is 1.5 MB): built off
  // the connections' threads, as many as their readers take.
  router.add(
      "GET", "/api/clients",
      [state = state.clone()](RouteContext& c) { return handle_clients(state, c.request); },
      Execution::kLargeAnswer);
  router.add(
      "GET", "/api/logs",
      [state = state.clone()](RouteContext& c) { return handle_logs(state, c.request); },
      Execution::kLargeAnswer);
  router.add(
      "GET", "/api/transfers",
      [state = state.clone()](RouteContext& c) { return handle_transfers(state, c.request); },
      Execution::kLargeAnswer);
}

}  // namespace ruk
