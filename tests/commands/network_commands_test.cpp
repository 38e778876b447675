// The network commands with stub commands first on PATH: the answers of the
// shared routines, the commands' own refusals, and blocking work that never
// holds the task threads.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../support/eventually.hpp"
#include "../support/stub_commands.hpp"
#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "command_client.hpp"
#include "network/firewall.hpp"
#include "network/repair.hpp"
#include "network/single_repair.hpp"

namespace ruk {
namespace {

using nlohmann::json;
using test::error_of;

// Drives the network commands against a state with a fixed host and port, while scripts stand in
// for the system tools they start. The scripts decide what a tool prints, how it exits and how
// long it takes, and the log of their calls shows what was really run. Tests that need work to
// stay in progress make a script poll for a file named go, look at the state in between, and then
// write that file to let it finish.
class NetworkCommands : public ::testing::Test {
 protected:
  NetworkCommands() {
    PhotoServerConfig config;
    config.accessToken = "secret";
    config.port = 18999;
    config.bindHost = "127.0.0.1";
    state = build_state(tmp.path() / "data", config, {});
    // Fixes the machine name, which the network information would otherwise take from the host
    // running the test.
    stubs.add("hostname", "echo studio-mac");
  }
  Result<std::string> call(std::string_view name, json args = json::object()) {
    return test::call_command(state, name, std::move(args));
  }

  // Members are destroyed in reverse order, so the state goes first, while the stubs and the
  // directory still exist.
  test::TempDir tmp;
  test::StubCommands stubs;
  PhotoServerState state;
};

TEST_F(NetworkCommands, NetworkInfoIsAnsweredWithoutATokenInTheRoutesMemberOrder) {
  auto info = call("get_network_info");
  ASSERT_TRUE(info.has_value()) << info.error();
  // The start and the end are compared as text; the addresses and URLs between them depend on the
  // machine.
  EXPECT_TRUE(info->starts_with(R"({"hostname":"studio-mac","ips":[)")) << *info;
  EXPECT_TRUE(info->ends_with(R"(,"bindHost":"127.0.0.1","port":18999})")) << *info;
  // ordered_json keeps the members as they were written. Plain json sorts its keys and would hide
  // a changed order.
  auto parsed = nlohmann::ordered_json::parse(*info);
  std::vector<std::string> keys;
  for (auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "ips", "serverUrls", "bindHost", "port"}));
  for (const auto& url : parsed["serverUrls"]) {
    EXPECT_TRUE(url.get<std::string>().ends_with(":18999")) << url;
  }
}

TEST_F(NetworkCommands, PingTrimsItsTargetAndRefusesWhatCannotBePinged) {
  stubs.add("ping", "echo '64 bytes from 192.0.2.1: icmp_seq=1 ttl=64 time=3.02 ms'");
  // Trimming leaves nothing of the first target, and ping would read the second as an option. Both
  // get the same refusal, and the empty call log proves that no process was started.
  EXPECT_EQ(error_of(call("ping_test", {{"target", " \t "}})), "请输入目标 IP 地址");
  EXPECT_EQ(error_of(call("ping_test", {{"target", "-f"}})), "请输入目标 IP 地址");
  EXPECT_EQ(stubs.calls(), "");

  auto answer = call("ping_test", {{"target", "  192.0.2.1 "}});
  // The latency is a whole number, so 3.02 ms becomes 3, and the output loses the newline that
  // echo adds.
  EXPECT_EQ(*answer,
            R"({"reachable":true,"latencyMs":3,"output":"64 bytes from 192.0.2.1: icmp_seq=1 ttl=64 time=3.02 ms"})");
  // The log puts each argument in brackets, so this also shows that the address was passed without
  // its spaces.
  EXPECT_EQ(stubs.calls(), "ping [-c] [1] [-W] [2] [-4] [192.0.2.1]\n");

  // A ping that cannot be started is an error of the command, unlike a host that does not answer.
  // This needs a PATH on which no other ping is found.
  stubs.remove("ping");
  EXPECT_EQ(error_of(call("ping_test", {{"target", "192.0.2.1"}})),
            "执行 ping 失败: No such file or directory (os error 2)");
}

TEST_F(NetworkCommands, FirewallAndRepairReportWhatTheyFoundRatherThanFailing) {
  // firewalld runs, its public zone opens nothing and every change is refused.
  stubs.add("firewall-cmd",
            "case \"$*\" in\n"
            "--state) echo running;;\n"
            "--get-zone-of-interface=*|--get-default-zone) echo public;;\n"
            "*--list-all) printf 'public\\n  target: default\\n  ports: \\n';;\n"
            "*) echo 'Authorization failed.' >&2; exit 253;;\n"
            "esac");
  auto firewall = call("check_firewall");
  // The routine runs a second time here; the stub keeps no state, so both runs see the same
  // firewall.
  EXPECT_EQ(*firewall, ruk::json::to_compact(check_firewall_status()));
  EXPECT_EQ(*firewall, R"({"ruleExists":false,"ruleEnabled":false,"profilePrivate":false,)"
                       R"("message":"防火墙未配置入站规则；建议将网络设为专用"})");
  auto fixed = call("fix_network");
  // The command succeeds even though the repair did not: the refused change (exit 253) is reported
  // inside the answer as success false with a message for the step.
  ASSERT_TRUE(fixed.has_value()) << fixed.error();
  EXPECT_EQ(*fixed, ruk::json::to_compact(run_network_fix()));
  EXPECT_TRUE(fixed->starts_with(R"({"success":false,"steps":[{"step":"防火墙规则","ok":false,)"
                                 R"("message":"需要以管理员身份运行才能添加防火墙规则"})"))
      << *fixed;
}

// The window's repair and the route's are one: a call while one runs waits
// for it and gets its answer, and no second change of the firewall is made.
TEST_F(NetworkCommands, ARepairAskedForWhileOneRunsTakesPartInIt) {
  // Any firewall-cmd call other than the queries waits for this file, polling 600 times at 0.05 s,
  // so for about 30 seconds at most if the test fails early.
  const auto go = tmp.path() / "go";
  stubs.add("firewall-cmd",
            "case \"$*\" in\n"
            "--state) echo running;;\n"
            "--get-zone-of-interface=*|--get-default-zone) echo public;;\n"
            "*--list-all) printf 'public\\n  target: default\\n  ports: \\n';;\n"
            "*) i=0; while [ ! -f '" + go.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done;;\n"
            "esac");
  // As the route starts it, on a pool of its own.
  std::promise<std::string> route_answer;
  // Filled by the second callback below when the repair is started, and joined before the test
  // ends, since destroying a joinable thread terminates the program.
  std::thread route_pool;
  network_repair().join(
      [&](const SingleRepair::Outcome& r) { route_answer.set_value(r ? ruk::json::to_compact(*r) : r.error()); },
      [&](std::function<void()> job) { route_pool = std::thread(std::move(job)); });
  // The repair is now inside its firewall change and cannot finish, so the commands sent next are
  // sure to find it running.
  ASSERT_TRUE(test::eventually([&] { return stubs.calls().find("--add-port") != std::string::npos; }));
  std::vector<test::Sent> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(test::send_command(state, "fix_network"));
  // The route's call and the three commands make four. Letting the stub go earlier could end the
  // repair before a command had joined, and that command would then start a second one.
  ASSERT_TRUE(test::eventually([] { return network_repair().waiting() == 4; }));
  test::write_text(go, "");
  const std::string answer = route_answer.get_future().get();
  route_pool.join();
  EXPECT_TRUE(answer.starts_with(R"({"success":false,"steps":[{"step":"防火墙规则","ok":true,)")) << answer;
  for (auto& sent : calls) {
    ASSERT_TRUE(sent.reply->wait());
    EXPECT_EQ(sent.reply->first(), Result<std::string>(answer));
  }
  const std::string made = stubs.calls();
  // Had the rule been added twice, its first and last positions in the log would differ.
  EXPECT_EQ(made.find("[--permanent] [--zone=public] [--add-port=18765/tcp]"),
            made.rfind("[--permanent] [--zone=public] [--add-port=18765/tcp]"))
      << made;
}

TEST_F(NetworkCommands, SlowDiagnosticsWaitOnTheBlockingPoolNotOnTheTaskThreads) {
  const auto go = tmp.path() / "go";
  // Each stub waits until the test lets it go (bounded, should the test fail).
  const std::string wait_for_go = "i=0; while [ ! -f '" + go.string() +
                                  "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done";
  stubs.add("firewall-cmd", wait_for_go + "; exit 252");
  std::vector<test::Sent> slow;
  for (int i = 0; i < 6; ++i) slow.push_back(test::send_command(state, "check_firewall"));
  // The log has one line per stub started and none has been let go, so six lines mean that six
  // stubs are waiting at once.
  ASSERT_TRUE(test::eventually([&] {
    std::string calls = stubs.calls();
    return std::count(calls.begin(), calls.end(), '\n') >= 6;
  }));
  // Six commands wait on their stubs, more than there are task threads.
  auto config = call("load_photo_server_config");
  // Had the waiting checks taken up the task threads, this command would get no answer until they
  // ended.
  EXPECT_TRUE(config.has_value());
  // Still unanswered after the configuration came back, so that call really did overtake them.
  for (auto& s : slow) EXPECT_EQ(s.reply->count(), 0u);
  test::write_text(go, "");
  for (auto& s : slow) {
    ASSERT_TRUE(s.reply->wait());
    EXPECT_TRUE(s.reply->first().has_value());
  }
}

}  // namespace
}  // namespace ruk
