/*
 * Serves the update routes: starting a check, starting an apply, reading and writing the update
 * settings, and reading the update log. Each handler refuses a request that fails
 * check_access_token before it touches update state, and leaves the work itself to the update
 * module's functions. Four handlers return their response directly; the log handler instead passes
 * a Responder to queued work, which answers later.
 */
#include "update/routes.hpp"

#include <exception>
#include <string>

#include "core/logs.hpp"
#include "core/text/utf8.hpp"
#include "services/access.hpp"
#include "http/answers.hpp"
#include "http/extract.hpp"
#include "services/transfers.hpp"
#include "update/checker.hpp"
#include "update/status.hpp"
#include "update/update_log.hpp"

namespace ruk::update {

namespace {

struct OkAnswer {
  bool ok = true;
};

}  // namespace

}  // namespace ruk::update

namespace ruk::json {

// Specialized here, between two openings of ruk::update, because the template belongs to ruk::json
// and the specialization must be declared before json_answer first needs it for OkAnswer.
template <>
struct RecordTraits<update::OkAnswer> {
  static constexpr std::string_view name = "OkAnswer";
  static constexpr auto fields = std::make_tuple(field("ok", &update::OkAnswer::ok));
};

}  // namespace ruk::json

namespace ruk::update {

namespace {

http::Response handle_update_check(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  // The status is read after this call, so the answer describes the state at that moment and need
  // not hold the check's outcome.
  start_update_check_thread(state);
  return http::json_answer(build_update_status(state));
}

http::Response handle_update_apply(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  auto started = start_update_apply(state);
  if (!started) {
    const ApplyRefusal& refusal = started.error();
    // Running work or a wrong phase is a conflict with the current state and gets 409; an
    // unreadable task file or a thread that failed to start gets 500.
    bool conflict = refusal.kind == ApplyRefusal::Kind::kBusy || refusal.kind == ApplyRefusal::Kind::kState;
    return http::plain_answer(conflict ? 409 : 500, refusal.message);
  }
  return http::json_answer(ApplyingAnswer{});
}

http::Response handle_get_update_config(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  return http::json_answer(current_update_config(state));
}

http::Response handle_set_update_config(const PhotoServerState& state, http::Request& request) {
  // Extraction comes first, so a body that cannot be read is answered with that error before the
  // token is looked at.
  auto body = http::extract_json<UpdateConfig>(request);
  if (!body) return std::move(body.error());
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  // The trimmed text serves only this test; the address is passed on for storing as it was sent.
  if (text::trim_unicode_whitespace(body->updateUrl).empty()) {
    return http::bad_request("更新源地址不能为空");
  }
  if (body->checkIntervalHours == 0) return http::bad_request("检测间隔不能小于 1 小时");
  // The upper end is allowed: 168 passes, 169 is refused.
  if (body->checkIntervalHours > 168) return http::bad_request("检测间隔不能大于 168 小时");
  auto stored = store_update_config_from_network(state, std::move(*body));
  if (!stored) return http::plain_answer(500, stored.error());
  // The same answer as a refused access check: the request lacked the token
  // that a change of the address needs.
  if (*stored == NetworkStore::kUrlNeedsToken) return http::plain_answer(401, "Invalid access token");
  return http::json_answer(OkAnswer{});
}

// Answered once the read has its turn among the program's reads of log files
// (log_reads): while it waits, the request holds no thread.
void handle_update_logs(const PhotoServerState& state, http::RouteContext& c,
                        http::Responder answer) {
  auto query = http::extract_query<LimitQuery>(c.request);
  if (!query) return answer(std::move(query.error()));
  if (auto refused = check_access_token(state, c.request.headers))
    return answer(std::move(*refused));
  // The work may run after this function has returned, so its lambda holds copies of the
  // responder, the directory and the limit, and no reference to `state` or `c`.
  log_reads().run(
      [answer, data_dir = state.data_dir, limit = update_log_limit(query->limit)] {
        try {
          answer(http::json_answer(read_update_log_lines(data_dir, limit)));
        } catch (const std::exception& e) {
          answer(http::framework_refusal(500, e.what()));
        }
      },
      [answer] { answer(http::framework_refusal(500, std::string(kLogReadNotRun))); },
      c.spawn_blocking);
}

}  // namespace

}  // namespace ruk::update

namespace ruk {

void register_update_routes(http::Router& router, const PhotoServerState& state) {
  using http::RouteContext;
  // Each route's lambda owns its own clone of the state, so none depends on the reference passed
  // in here outliving the call.
  router.add("POST", "/api/service/update/check", [state = state.clone()](RouteContext& c) {
    return update::handle_update_check(state, c.request);
  });
  router.add("POST", "/api/service/update/apply", [state = state.clone()](RouteContext& c) {
    return update::handle_update_apply(state, c.request);
  });
  router.add("GET", "/api/service/update/config", [state = state.clone()](RouteContext& c) {
    return update::handle_get_update_config(state, c.request);
  });
  router.add("POST", "/api/service/update/config", [state = state.clone()](RouteContext& c) {
    return update::handle_set_update_config(state, c.request);
  });
  router.add_deferred(
      "GET", "/api/service/update/logs",
      [state = state.clone()](RouteContext& c, http::Responder answer) {
        update::handle_update_logs(state, c, std::move(answer));
      },
      http::Execution::kInline);
}

}  // namespace ruk
