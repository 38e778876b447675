/*
 * Answers a log query by parsing it, checking the access token and then reading the logs below the
 * data directory; a request failing either check reads none.
 */
#include "services/logs_endpoint.hpp"

#include "core/logs.hpp"
#include "http/answers.hpp"
#include "http/extract.hpp"
#include "services/access.hpp"

namespace ruk {

http::Response handle_logs(const PhotoServerState& state, http::Request& request) {
  auto query = http::extract_query<LogQuery>(request);
  if (!query) return std::move(query.error());
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  return http::json_answer(read_server_logs(state.data_dir, query->date, query->kind, query->limit));
}

}  // namespace ruk
