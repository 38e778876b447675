// The network routes and the discovery service through the real program,
// over HTTP/1.1 and h2c, with stub commands on the program's PATH.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "../support/server_process.hpp"
#include "network/hostname.hpp"
#include "network/task.hpp"
#include "../support/isolated_ping.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using test::CurlResult;
using test::ServerProcess;

// Drives the real program from outside and compares status, headers, bodies and the log of the
// commands it ran. Each fixture test runs twice, over HTTP/1.1 and over h2c, as the parameter
// says. The program's PATH holds the stub folder alone, so a command exists for it only once a
// test has added a stub, and adding one between two requests changes what the next request finds.
// Two tests stand outside the fixture: one sends a datagram to the discovery service, the other
// calls run_as_task directly without a server.
class NetworkRoutes : public ::testing::TestWithParam<bool> {
 protected:
  NetworkRoutes()
      : stubs(false),
        server(test::seeded_config("[]", "tok"), {"PATH=" + stubs.dir().string()}) {}
  void SetUp() override {
    stubs.add("hostname", "echo studio-mac");
    server.start();
  }
  bool h2() const { return GetParam(); }

  // An empty token sends no Authorization header and an empty json sends no body, so neither can
  // be sent as an empty value through this helper.
  CurlResult call(const std::string& method, const std::string& path,
                  const std::string& token = "tok", const std::string& json = "") {
    std::vector<std::string> args = {"-X", method};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    if (!json.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", json});
    }
    args.push_back(server.url(path));
    return server.curl(args, h2());
  }

  // Must stay above server: members are initialised in this order, and the server's PATH is built
  // from this folder.
  test::StubCommands stubs;
  ServerProcess server;
};

INSTANTIATE_TEST_SUITE_P(Protocols, NetworkRoutes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "h2c" : "http1"; });

TEST_P(NetworkRoutes, AccessAndBodyRefusalsComeBeforeAnyCommand) {
  // These stubs would be logged if they ran, so the empty log at the end shows that no refused
  // request got as far as a command.
  stubs.add("ping", "echo 'ttl=64'");
  stubs.add("firewall-cmd", "exit 1");
  stubs.add("nft", "exit 1");
  struct Case {
    const char* method;
    const char* path;
    const char* token;
  };
  const Case cases[] = {
      {"GET", "/api/network/info", ""},       {"GET", "/api/network/firewall", "wrong"},
      {"POST", "/api/network/fix", ""},       {"GET", "/api/network/info", "tokx"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.token);
    EXPECT_EQ(r.status, 401) << c.path;
    EXPECT_EQ(r.body, "Invalid access token") << c.path;
    EXPECT_EQ(r.header("content-type"), "-") << c.path;
  }
  auto ping = call("POST", "/api/network/ping", "", R"({"target":"10.0.0.1"})");
  EXPECT_EQ(ping.status, 401);

  // The framework reads the body before the access check.
  auto not_json = call("POST", "/api/network/ping", "", "{target");
  // The token is missing here too, yet the body decides the answer: 400 for text that is not JSON,
  // 422 for JSON whose fields do not fit.
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON")) << not_json.body;
  auto no_target = call("POST", "/api/network/ping", "", R"({"host":"10.0.0.1"})");
  EXPECT_EQ(no_target.status, 422);
  EXPECT_NE(no_target.body.find("missing field `target`"), std::string::npos) << no_target.body;
  auto twice = call("POST", "/api/network/ping", "tok", R"({"target":"a","target":"b"})");
  EXPECT_EQ(twice.status, 422);
  EXPECT_NE(twice.body.find("duplicate field `target`"), std::string::npos) << twice.body;

  EXPECT_EQ(stubs.calls(), "");
}

TEST_P(NetworkRoutes, PingAnswers200400And500) {
  // Each entry is a JSON literal with its quotes, so the server decodes the \t and \n. Refused are
  // a blank target, a leading dash, which ping would take for an option, the same dash behind a
  // space, and a line break inside the target.
  for (const char* target : {R"("  \t ")", R"("-c1")", R"(" -t 10.0.0.1")", R"("10.0.0.1\n-f")"}) {
    auto r = call("POST", "/api/network/ping", "tok", std::string(R"({"target":)") + target + "}");
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "请输入目标 IP 地址") << target;
    EXPECT_EQ(r.header("content-type"), "-") << target;
  }
  // There is no stub for ping yet, so an attempt to run it would have given the 500 below and not
  // 400.
  EXPECT_EQ(stubs.calls(), "");

  auto missing = call("POST", "/api/network/ping", "tok", R"({"target":"10.0.0.1"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "执行 ping 失败: No such file or directory (os error 2)");
  EXPECT_EQ(missing.header("content-type"), "-");

  stubs.add("ping", "echo '64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=7.12 ms'");
  // The spaces around the target are trimmed, as the log shows, and the unknown field is ignored.
  // A time of 7.12 ms is reported as the whole number 7.
  auto ok = call("POST", "/api/network/ping", "tok", R"({"target":" 10.0.0.1 ","extra":1})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "application/json");
  EXPECT_EQ(ok.body,
            R"({"reachable":true,"latencyMs":7,"output":"64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=7.12 ms"})");
  EXPECT_EQ(stubs.calls(), "ping [-c] [1] [-W] [2] [-4] [10.0.0.1]\n");
}

TEST_P(NetworkRoutes, TheRealPingAnswersTheMachineItselfAndNotASilentAddress) {
  if (!test::isolated_ping_available()) GTEST_SKIP() << "needs iputils-ping and network namespaces";
  stubs.add("ping", test::kIsolatedPing);
  auto self = call("POST", "/api/network/ping", "tok", R"({"target":"127.0.0.1"})");
  ASSERT_EQ(self.status, 200) << self.body;
  auto reply = nlohmann::ordered_json::parse(self.body);
  EXPECT_EQ(reply["reachable"], true) << self.body;
  EXPECT_TRUE(reply["latencyMs"].is_number()) << self.body;
  EXPECT_NE(self.body.find("64 bytes from 127.0.0.1: icmp_seq=1 ttl="), std::string::npos) << self.body;

  // This address is reserved for documentation, so no reply is expected. Failing to reach a target
  // is a result and not an error: status 200 with a null latency, unlike the 500 for a ping that
  // cannot be started.
  auto silent = call("POST", "/api/network/ping", "tok", R"({"target":"192.0.2.1"})");
  ASSERT_EQ(silent.status, 200) << silent.body;
  auto none = nlohmann::ordered_json::parse(silent.body);
  EXPECT_EQ(none["reachable"], false) << silent.body;
  EXPECT_TRUE(none["latencyMs"].is_null()) << silent.body;
  EXPECT_NE(silent.body.find("1 packets transmitted, 0 received, 100% packet loss"), std::string::npos)
      << silent.body;
}

TEST_P(NetworkRoutes, InformationFirewallAndRepair) {
  auto info = call("GET", "/api/network/info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.header("content-type"), "application/json");
  // The ordered variant keeps the keys as they were sent; the plain one would sort them and the
  // comparison of the order would fail.
  auto doc = nlohmann::ordered_json::parse(info.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "ips", "serverUrls", "bindHost", "port"}));
  EXPECT_EQ(doc["hostname"], "studio-mac");
  EXPECT_EQ(doc["bindHost"], "127.0.0.1");
  EXPECT_EQ(doc["port"], server.port());
  // Asserted before the loop, which indexes both lists by the length of the first.
  ASSERT_EQ(doc["ips"].size(), doc["serverUrls"].size());
  for (std::size_t i = 0; i < doc["ips"].size(); ++i) {
    EXPECT_EQ(doc["serverUrls"][i], "http://" + doc["ips"][i]["ip"].get<std::string>() + ":" +
                                        std::to_string(server.port()));
  }

  // No firewall manager runs and no ruleset can be seen: nothing blocks.
  auto firewall = call("GET", "/api/network/firewall");
  EXPECT_EQ(firewall.status, 200);
  EXPECT_EQ(firewall.header("content-type"), "application/json");
  EXPECT_EQ(firewall.body, R"({"ruleExists":true,"ruleEnabled":true,"profilePrivate":true,)"
                           R"("message":"网络状态正常"})");
  auto nothing_to_do = call("POST", "/api/network/fix");
  EXPECT_EQ(nothing_to_do.status, 200);
  EXPECT_EQ(nothing_to_do.body, R"({"success":true,"steps":[)"
                                R"({"step":"防火墙规则","ok":true,"message":"入站规则已存在并启用，跳过"},)"
                                R"({"step":"网络类型","ok":true,"message":"跳过（未运行防火墙管理程序）"},)"
                                R"({"step":"自检","ok":true,"message":"防火墙规则已生效"}],)"
                                R"("message":"网络修复完成"})");

  // firewalld with the ports closed, the change refused at polkit's prompt.
  stubs.add("firewall-cmd",
            "case \"$*\" in\n"
            "--state) echo running;;\n"
            "--get-zone-of-interface=*|--get-default-zone) echo public;;\n"
            "*--list-all) printf 'public\\n  target: default\\n  services: ssh\\n  ports: \\n';;\n"
            "--info-service=ssh) printf 'ssh\\n  ports: 22/tcp\\n';;\n"
            "*) echo 'Authorization failed.' >&2; exit 253;;\n"
            "esac");
  // The stub was added while the server was running, and the answer changes without a restart: the
  // firewall is examined again for this request.
  firewall = call("GET", "/api/network/firewall");
  EXPECT_EQ(firewall.status, 200);
  EXPECT_EQ(firewall.body, R"({"ruleExists":false,"ruleEnabled":false,"profilePrivate":false,)"
                           R"("message":"防火墙未配置入站规则；建议将网络设为专用"})");
  stubs.clear_calls();
  auto fix = call("POST", "/api/network/fix");
  EXPECT_EQ(fix.status, 200);
  EXPECT_EQ(fix.header("content-type"), "application/json");
  // The zone is moved only for an interface that carries an address.
  const std::string network_type =
      offered_ipv4_addresses(read_system_interfaces).empty()
          ? R"({"step":"网络类型","ok":true,"message":"跳过（没有承载服务端地址的网络接口）"},)"
          : R"({"step":"网络类型","ok":false,"message":"需要以管理员身份运行才能设置网络类型"},)";
  EXPECT_EQ(fix.body, R"({"success":false,"steps":[)"
                      R"({"step":"防火墙规则","ok":false,"message":"需要以管理员身份运行才能添加防火墙规则"},)" +
                      network_type +
                      R"({"step":"自检","ok":false,"message":"防火墙规则未生效，请以管理员身份重试"}],)"
                      R"("message":"部分修复失败，请查看详情"})");
  // The ports are 18765 and 18766, whatever port is configured.
  EXPECT_NE(stubs.calls().find("firewall-cmd [--permanent] [--zone=public] [--add-port=18765/tcp] "
                               "[--add-port=18766/udp]"),
            std::string::npos)
      << stubs.calls();
}

TEST(DiscoveryService, TheProgramAnswersOnTheGivenPortWithItsConfiguredPort) {
  test::StubCommands stubs(false);
  stubs.add("hostname", "echo studio-mac");
  ServerProcess server(test::seeded_config(), {"PATH=" + stubs.dir().string()});
  server.start();
  // The request is sent only once, and a datagram that arrives before the service has bound its
  // port is lost, so this line has to be awaited first.
  ASSERT_TRUE(server.wait_for_log(
      "service", "UDP 发现服务启动: 0.0.0.0:" + std::to_string(server.discovery_port())));

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server.discovery_port());
  // The send below uses the size less one, which leaves out the closing zero byte but keeps the
  // line ending.
  const char request[] = "RUK-DISCOVER\r\n";
  ::sendto(fd, request, sizeof request - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::string reply;
  // With MSG_DONTWAIT an empty socket makes recv return at once, so the wait can poll and give up;
  // a blocking call would hang the test if no answer came.
  EXPECT_TRUE(test::eventually([&] {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
    return n > 0;
  }));
  ::close(fd);
  ASSERT_FALSE(reply.empty());
  auto doc = nlohmann::ordered_json::parse(reply);
  // The name the system keeps, read without starting `hostname` (the stub).
  EXPECT_EQ(doc["hostname"], system_host_name());
  // The port announced is the one for HTTP, not the discovery port that the request was sent to.
  EXPECT_EQ(doc["port"], server.port());
  EXPECT_EQ(doc["version"], "1.2.2");
  EXPECT_EQ(reply.find(' '), std::string::npos);
}

TEST(DiagnosticTask, FailureIsDescribedWithTheTaskNumber) {
  // Either the value or a description of the failure comes back, and no exception reaches the
  // caller. The task's number is left open: only the start and the end of the text are compared.
  auto ok = run_as_task([] { return 7; });
  EXPECT_EQ(ok, 7);
  // The text of a standard exception is put in quotes, with the quotes inside it escaped by a
  // backslash.
  auto thrown = run_as_task([]() -> int { throw std::runtime_error("bad \"value\""); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_TRUE(thrown.error().starts_with("task ")) << thrown.error();
  EXPECT_TRUE(thrown.error().ends_with(R"( panicked with message "bad \"value\"")")) << thrown.error();
  // A thrown int carries no text, so the description ends without a message.
  auto other = run_as_task([]() -> int { throw 42; });
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().ends_with(" panicked")) << other.error();
}

}  // namespace
}  // namespace ruk
