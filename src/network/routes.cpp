/*
 * Answers four network requests, each only once check_access_token has let the headers through.
 * The info and firewall handlers return their response; the ping and fix handlers hand theirs to a
 * responder, at once for a refusal and otherwise from a callback when the work ends. Failed work
 * becomes a plain 500 text, while a poor finding, such as a host that doesn't reply, still goes
 * out as JSON.
 */
#include "network/routes.hpp"

#include "services/access.hpp"
#include "http/answers.hpp"
#include "http/extract.hpp"
#include "network/firewall.hpp"
#include "network/info.hpp"
#include "network/ping.hpp"
#include "network/repair.hpp"
#include "network/single_repair.hpp"
#include "network/task.hpp"

namespace ruk {

namespace {

http::Response network_info(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  return http::json_answer(build_network_info(*state.config));
}

http::Response network_firewall(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  // An exception in the check comes back as an error text such as "task 3 panicked", so it ends in
  // the 500 below and doesn't leave the handler.
  auto status = run_as_task([] { return check_firewall_status(); });
  if (!status) return http::plain_answer(500, "防火墙检查失败: " + status.error());
  return http::json_answer(*status);
}

// Answered when the ping has had its turn among the program's pings
// (ping_runs) and ended: while it waits, the request holds no thread.
void network_ping(const PhotoServerState& state, http::RouteContext& c, http::Responder answer) {
  // The body is read before the token is checked, so a malformed body gets its own error even when
  // the token is wrong too.
  auto body = http::extract_json<PingTestRequest>(c.request);
  if (!body) return answer(std::move(body.error()));
  if (auto refused = check_access_token(state, c.request.headers))
    return answer(std::move(*refused));
  // Checked before the gate, so that an unusable target is refused without taking a turn from real
  // pings.
  auto target = usable_ping_target(body->target);
  if (!target) return answer(http::bad_request(std::string(kPingTargetMissing)));
  ping_runs().run(
      [answer, target = std::move(*target)] {
        auto outcome = run_as_task([&] { return ping_target(target); });
        if (!outcome) return answer(http::plain_answer(500, "Ping 测试失败: " + outcome.error()));
        // The outer result fails when the task threw, the inner one when ping_target gave an
        // error, whose text already carries its own prefix.
        if (!*outcome) return answer(http::plain_answer(500, outcome->error()));
        answer(http::json_answer(**outcome));
      },
      [answer] {
        answer(http::plain_answer(500, "Ping 测试失败: " + cancelled_task_description()));
      },
      c.spawn_blocking);
}

// Answered when the repair that runs, or the one it starts, ends: while it
// waits, the request holds no thread (a repair may wait minutes at polkit's
// prompt).
void network_fix(const PhotoServerState& state, http::RouteContext& c, http::Responder answer) {
  if (auto refused = check_access_token(state, c.request.headers)) return answer(std::move(*refused));
  network_repair().join(
      [answer](const SingleRepair::Outcome& result) {
        // A repair with failed steps is not an error here: it is answered as JSON with `success`
        // false.
        if (!result) return answer(http::plain_answer(500, "网络修复失败: " + result.error()));
        answer(http::json_answer(*result));
      },
      c.spawn_blocking);
}

}  // namespace

void register_network_routes(http::Router& router, const PhotoServerState& state) {
  using http::RouteContext;
  // Each handler keeps its own clone, as it runs after this function has returned.
  router.add("GET", "/api/network/info",
             [s = state.clone()](RouteContext& c) { return network_info(s, c.request); });
  router.add("GET", "/api/network/firewall",
             [s = state.clone()](RouteContext& c) { return network_firewall(s, c.request); });
  router.add_deferred(
      "POST", "/api/network/ping",
      [s = state.clone()](RouteContext& c, http::Responder answer) {
        network_ping(s, c, std::move(answer));
      },
      http::Execution::kInlineAfterBody);
  router.add_deferred(
      "POST", "/api/network/fix",
      [s = state.clone()](RouteContext& c, http::Responder answer) { network_fix(s, c, std::move(answer)); },
      http::Execution::kInline);
}

}  // namespace ruk
