/*
 * Answers the health check and the request for the public configuration. Both handlers check the
 * access token first and return its refusal before they look at any state.
 */
#include "http/health.hpp"

#include "backup/task_records.hpp"
#include "http/access.hpp"
#include "http/answers.hpp"

namespace ruk {

http::Response handle_health(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = http::check_access_token(state, request.headers)) return std::move(*refused);
  auto migrating = is_migration_running(state.data_dir);
  // A check that itself fails gives 500, while 503 means a migration is really running.
  if (!migrating) return http::plain_answer(500, migrating.error());
  if (*migrating) return http::plain_answer(503, "服务端正在迁移，暂时不可用！");
  return http::json_answer(HealthStatus{});
}

http::Response handle_public_config(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = http::check_access_token(state, request.headers)) return std::move(*refused);
  // The fields are copied inside the callback, so the JSON is written from `doc` without touching
  // the configuration again.
  PublicConfig doc = state.config->with([](const PhotoServerConfig& c) {
    return PublicConfig{c.bindHost, c.port, c.photoDirectories, c.backup, c.limits};
  });
  return http::json_answer(doc);
}

}  // namespace ruk
