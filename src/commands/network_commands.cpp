// The window's network tools: the routines of the network routes, run on
// the commands' own threads, their blocking work on the commands' blocking
// pool so that no task thread waits while `ping`, `firewall-cmd` or `pkexec` run.

#include <functional>
#include <string>

#include "commands/bodies.hpp"
#include "commands/runtime.hpp"
#include "core/config_document.hpp"
#include "network/firewall.hpp"
#include "network/info.hpp"
#include "network/ping.hpp"
#include "network/repair.hpp"
#include "network/single_repair.hpp"
#include "network/task.hpp"

namespace ruk::commands {

namespace {

// Runs `work` as a task of the blocking pool and answers with what `finish`
// makes of its value; a task that panicked, or that the pool dropped, is
// answered as `prefix` and the description of the failed task.
template <class Work, class Finish>
void on_blocking_pool(Answer answer, std::string prefix, Work work, Finish finish) {
  auto job = [answer, prefix, work = std::move(work), finish = std::move(finish)] {
    auto outcome = run_as_task(work);
    if (!outcome) {
      answer(fail(prefix + outcome.error()));
      return;
    }
    answer(finish(std::move(*outcome)));
  };
  if (!command_runtime().blocking.post(std::move(job))) {
    answer(fail(prefix + cancelled_task_description()));
  }
}

template <class T>
CommandResult compact(T value) {
  return json::to_compact(value);
}

}  // namespace

void ping_test(const PhotoServerState&, const CommandArgs& args, Answer answer) {
  auto target = args.text("target");
  if (!target) return answer(fail(target.error()));
  auto usable = usable_ping_target(*target);
  if (!usable) return answer(fail(std::string(kPingTargetMissing)));
  // In its turn among the program's pings (ping_runs), the route's included.
  ping_runs().run(
      [answer, target = *usable] {
        auto outcome = run_as_task([&] { return ping_target(target); });
        if (!outcome) return answer(fail("Ping 测试失败: " + outcome.error()));
        if (!*outcome) return answer(fail(outcome->error()));
        answer(json::to_compact(**outcome));
      },
      [answer] { answer(fail("Ping 测试失败: " + cancelled_task_description())); },
      command_blocking_pool());
}

// Joins the repair that the route or an earlier call started, if one runs.
void fix_network(const PhotoServerState&, const CommandArgs&, Answer answer) {
  network_repair().join(
      [answer](const SingleRepair::Outcome& result) {
        if (!result) return answer(fail("网络修复失败: " + result.error()));
        answer(json::to_compact(*result));
      },
      command_blocking_pool());
}

void check_firewall(const PhotoServerState&, const CommandArgs&, Answer answer) {
  on_blocking_pool(answer, "防火墙检查失败: ", [] { return check_firewall_status(); },
                   compact<FirewallStatus>);
}

CommandResult get_network_info(const PhotoServerState& state, const CommandArgs&) {
  NetworkInfo info = build_network_info(*state.config);
  json::Writer writer;
  writer.begin_object();
  writer.key("hostname");
  json::write_value(writer, info.hostname);
  writer.key("ips");
  json::write_value(writer, info.ips);
  writer.key("serverUrls");
  json::write_value(writer, info.serverUrls);
  writer.key("bindHost");
  json::write_value(writer, info.bindHost);
  // The command's own writer of the port, beside the route's.
  serialize_port_entry(writer, info.port);
  writer.end_object();
  return writer.take();
}

}  // namespace ruk::commands
