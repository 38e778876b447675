#include "services/logs_endpoint.hpp"

#include <exception>

#include "core/logs.hpp"
#include "http/answers.hpp"
#include "http/extract.hpp"
#include "services/access.hpp"

namespace ruk {

void handle_logs(const PhotoServerState& state, http::RouteContext& c, http::Responder answer) {
  auto query = http::extract_query<LogQuery>(c.request);
  if (!query) return answer(std::move(query.error()));
  if (auto refused = check_access_token(state, c.request.headers))
    return answer(std::move(*refused));
  log_reads().run(
      [answer, data_dir = state.data_dir, query = std::move(*query)] {
        try {
          answer(
              http::json_answer(read_server_logs(data_dir, query.date, query.kind, query.limit)));
        } catch (const std::exception& e) {
          answer(http::framework_refusal(500, e.what()));
        }
      },
      {}, c.spawn_blocking);
}

}  // namespace ruk
