/*
 * Answers two requests, both behind the access token: whether the server can take work now, and
 * the part of its configuration that clients may see.
 */
#include "services/health.hpp"

#include "http/answers.hpp"
#include "services/access.hpp"

namespace ruk {

http::Response handle_health(const PhotoServerState& state, const http::Request& request,
                             const MigrationCheck& migration_running) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  auto migrating = migration_running(state.data_dir);
  // A check that itself fails gives 500 and not the health document, which goes out only once the
  // check has said that no migration runs.
  if (!migrating) return http::plain_answer(500, migrating.error());
  if (*migrating) return http::plain_answer(503, "服务端正在迁移，暂时不可用！");
  // The document never changes: written once.
  static const std::string document = json::to_compact(HealthStatus{});
  return http::json_text_answer(document);
}

http::Response handle_public_config(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  PublicConfig doc = state.config->with([](const PhotoServerConfig& c) {
    // The fields are picked by hand, so `accessToken` does not go out with them.
    return PublicConfig{c.bindHost, c.port, c.photoDirectories, c.backup, c.limits};
  });
  return http::json_answer(doc);
}

}  // namespace ruk
