/*
 * Fills a router with nine placeholder routes that share one handler and differ in nothing but
 * method and path.
 */
#include "app/unbuilt_routes.hpp"

#include "http/answers.hpp"

namespace ruk {

void register_unbuilt_feature_routes(http::Router& router) {
  // The reference to `router` is used during this call alone; the handler stored in the router
  // captures nothing, so no lifetime hangs on it.
  auto not_built = [&router](const char* method, const char* path) {
    router.add(method, path, [](http::RouteContext&) { return http::empty_answer(501); },
               http::Execution::kInline);
  };
  // Network diagnostics.
  not_built("GET", "/api/network/info");
  not_built("GET", "/api/network/firewall");
  not_built("POST", "/api/network/ping");
  not_built("POST", "/api/network/fix");
  // Self-update.
  not_built("POST", "/api/service/update/check");
  not_built("POST", "/api/service/update/apply");
  not_built("GET", "/api/service/update/config");
  not_built("POST", "/api/service/update/config");
  not_built("GET", "/api/service/update/logs");
}

}  // namespace ruk
