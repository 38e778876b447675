// The ping test: the latency reader, the target check and the command's
// outcomes with a stub ping.

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "network/ping.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

TEST(PingLatency, FirstLineWithTimeAndDigitsAfterTheNextEquals) {
  struct Case {
    const char* output;
    std::optional<std::uint32_t> latency;
  };
  const Case cases[] = {
      {"Reply from 192.168.1.1: bytes=32 time=5ms TTL=64", 5},
      {"Reply from 192.168.1.1: bytes=32 time<1ms TTL=128", 128},
      {"Reply from 192.168.1.1: bytes=32 time=12ms TTL=64\r\n", 12},
      {"Pinging x with 32 bytes of data:\r\ntime=ms\r\nReply: time=7ms TTL=64\r\n", 7},
      {"no t-i-m-e here =5\ntime is 9 =3", 3},
      {"time is 9 = 3", std::nullopt},
      {"timeout\n", std::nullopt},
      {"time= 5ms", std::nullopt},
      {"time=4294967295ms", 4294967295u},
      {"time=4294967296ms\ntime=8ms", 8},
      {"time=99999999999999999999ms", std::nullopt},
      {"=5 before time", std::nullopt},
      {"time\n=5", std::nullopt},
      {"", std::nullopt},
      {"Reply: 时间=5ms TTL=55", std::nullopt},
      {"TIME=5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ping_latency(c.output), c.latency) << c.output;
  }
}

TEST(PingTarget, TrimmedAndNeverReadableAsAnOption) {
  struct Case {
    const char* raw;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"  192.168.1.1\t\n", "192.168.1.1"},
      {"\xE3\x80\x80studio.local\xE3\x80\x80", "studio.local"},
      {"影楼主机", "影楼主机"},
      {"", std::nullopt},
      {" \t\r\n ", std::nullopt},
      {"-c", std::nullopt},
      {"  -t 10.0.0.1", std::nullopt},
      {"10.0.0.1\n-c", std::nullopt},
      {"a\x01" "b", std::nullopt},
      {"a\x7f", std::nullopt},
      {"a\xC2\x85" "b", std::nullopt},  // U+0085 inside the text
      {"10.0.0.1 -c", "10.0.0.1 -c"},     // one argument: ping reads it as a host
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_ping_target(c.raw), c.target) << c.raw;
  }
}

TEST(PingTarget, OutcomesOfTheCommand) {
  test::StubCommands stubs;
  struct Case {
    const char* what;
    const char* ping;  // body; empty: no ping
    bool reachable;
    std::optional<std::uint32_t> latency;
    const char* output;
  };
  const Case cases[] = {
      {"a Windows reply",
       "printf '\\r\\nPinging 192.168.1.1 with 32 bytes of data:\\r\\n"
       "Reply from 192.168.1.1: bytes=32 time=5ms TTL=64\\r\\n'",
       true, 5, "Pinging 192.168.1.1 with 32 bytes of data:\r\nReply from 192.168.1.1: bytes=32 time=5ms TTL=64"},
      {"outputs joined directly, whatever the status", "printf ' TTL=64 x\\n'; printf 'err \\n' >&2; exit 1",
       true, std::nullopt, "TTL=64 x\nerr"},
      {"time without TTL=", "echo 'time=5ms ttl=64'", false, std::nullopt, "time=5ms ttl=64"},
      {"TTL= on standard error only", "echo 'time=5ms TTL=64' >&2", false, std::nullopt,
       "time=5ms TTL=64"},
      {"a ping that refuses the options",
       "echo 'ping: invalid argument: 2000' >&2; echo 'Usage: ping [options] <destination>' >&2; exit 2",
       false, std::nullopt, "ping: invalid argument: 2000\nUsage: ping [options] <destination>"},
      {"killed at its limit: what it wrote", "echo 'PING 192.168.1.1'; exec sleep 30", false,
       std::nullopt, "PING 192.168.1.1"},
  };
  for (const auto& c : cases) {
    stubs.add("ping", c.ping);
    stubs.clear_calls();
    bool hangs = std::string_view(c.ping).find("sleep") != std::string_view::npos;
    auto result = ping_target("192.168.1.1", hangs ? 1s : 10s);
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
    EXPECT_EQ(result->reachable, c.reachable) << c.what;
    EXPECT_EQ(result->latencyMs, c.latency) << c.what;
    EXPECT_EQ(result->output, c.output) << c.what;
    EXPECT_EQ(stubs.calls(), "ping [-n] [1] [-4] [-w] [2000] [192.168.1.1]\n") << c.what;
  }
  stubs.add("ping", "echo 'Request timed out.'");
  EXPECT_EQ(json::to_compact(*ping_target(" 10.0.0.9 ")),
            R"({"reachable":false,"latencyMs":null,"output":"Request timed out."})");

  stubs.clear_calls();
  auto refused = ping_target("-f");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kPingTargetMissing);
  EXPECT_EQ(stubs.calls(), "");

  stubs.remove("ping");
  auto missing = ping_target("192.168.1.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "执行 ping 失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ruk
