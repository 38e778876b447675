// The ping test: the latency reader, the target check and the command's
// outcomes with a stub ping.

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "core/text/utf8.hpp"
#include "network/ping.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

// Each line is tried by itself: find "time", then the next "=" after it, then digits directly
// behind that. A line that fails any step is passed over, and the first that yields a number
// fitting 32 bits wins.
TEST(PingLatency, FirstLineWithTimeAndDigitsAfterTheNextEquals) {
  struct Case {
    const char* output;
    std::optional<std::uint32_t> latency;
  };
  // In "time<1ms TTL=128" the next "=" belongs to TTL, hence 128. 4294967295 is the largest value
  // that fits; one more overflows, so that line is skipped and the next gives 8. In "time = 3"
  // style input the space after "=" ends the attempt, and a "=" on the following line does not
  // count.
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
      // iputils: the first "time" of a reply line is its own, fractions cut.
      {"64 bytes from 192.168.1.7: icmp_seq=1 ttl=64 time=7.12 ms", 7},
      {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms", 0},
      {"64 bytes from 10.0.0.2: icmp_seq=1 ttl=63 time=1534 ms", 1534},
      {"64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time<1 ms\n\n--- 10.0.0.2 ping statistics ---\n"
       "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
       "rtt min/avg/max/mdev = 0.400/0.400/0.400/0.000 ms", std::nullopt},
      {"--- 192.0.2.1 ping statistics ---\n1 packets transmitted, 0 received, 100% packet loss, time 0ms",
       std::nullopt},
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
  // E3 80 80 is U+3000, the ideographic space, which is trimmed like an ASCII one. Some literals
  // are split before "b" because a hex escape would otherwise take that letter as another digit.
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

// What iputils' ping (20221126) prints, as the stubs replay it.
const char* const kReply =
    "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
    "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n\n"
    "--- 127.0.0.1 ping statistics ---\n"
    "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
    "rtt min/avg/max/mdev = 0.045/0.045/0.045/0.000 ms\n";
// The summary's "time 0ms" has no "=" after it on its line, so no latency can be read from this
// text.
const char* const kTimeout =
    "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n\n"
    "--- 192.0.2.1 ping statistics ---\n"
    "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n\n";

// A stub ping body that prints `out` and `err` and exits with `status`.
std::string replay(const std::string& out, const std::string& err, int status) {
  // Within single quotes the shell changes nothing, so only the quote itself needs care: it closes
  // the string, adds an escaped quote and opens it again. it's becomes 'it'\''s'.
  auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  // The text is an argument to '%s' and not the format, because the "%" in "0% packet loss" would
  // otherwise be read as a directive.
  return "printf '%s' " + quoted(out) + "; printf '%s' " + quoted(err) + " >&2; exit " +
         std::to_string(status);
}

// A target is reachable only if ping exits with 0 and its standard output holds "ttl=" in either
// case. The latency is given only for a reachable target, and may be missing even then, as for
// "time<1 ms".
TEST(PingTarget, OutcomesOfTheCommand) {
  test::StubCommands stubs;
  struct Case {
    const char* what;
    std::string ping;  // body
    bool reachable;
    std::optional<std::uint32_t> latency;
    std::string output;
  };
  // The 10 is the length of "time=0.045". The offset is found in a second copy of the same text,
  // so it fits the string being changed.
  const std::string reply_7 = std::string(kReply).replace(std::string(kReply).find("time=0.045"), 10, "time=7.12");
  // The output is standard output followed by standard error with no separator, trimmed only at
  // its two ends. In the "joined directly" row the line break before "err" is standard output's
  // own, and the space after "err" goes.
  const Case cases[] = {
      {"a reply of the machine itself", replay(kReply, "", 0), true, 0,
       std::string(text::trim_unicode_whitespace(kReply))},
      {"a reply across the network", replay(reply_7, "", 0), true, 7,
       std::string(text::trim_unicode_whitespace(reply_7))},
      {"a reply under a millisecond",
       replay("64 bytes from 10.0.0.2: icmp_seq=1 ttl=128 time<1 ms\n", "", 0), true, std::nullopt,
       "64 bytes from 10.0.0.2: icmp_seq=1 ttl=128 time<1 ms"},
      {"upper-case TTL=", replay("Reply from 10.0.0.1: bytes=32 time=5ms TTL=64\n", "", 0), true, 5,
       "Reply from 10.0.0.1: bytes=32 time=5ms TTL=64"},
      {"no answer within the wait", replay(kTimeout, "", 1), false, std::nullopt,
       std::string(text::trim_unicode_whitespace(kTimeout))},
      {"host unreachable",
       replay("PING 10.0.0.9 (10.0.0.9) 56(84) bytes of data.\n"
              "From 10.0.0.2 icmp_seq=1 Destination Host Unreachable\n", "", 1),
       false, std::nullopt,
       "PING 10.0.0.9 (10.0.0.9) 56(84) bytes of data.\nFrom 10.0.0.2 icmp_seq=1 Destination Host Unreachable"},
      {"an unknown host", replay("", "ping: nosuch.invalid: Name or service not known\n", 2), false,
       std::nullopt, "ping: nosuch.invalid: Name or service not known"},
      {"outputs joined directly", replay(" ttl=64 time=3 ms x\n", "err \n", 0), true, 3,
       "ttl=64 time=3 ms x\nerr"},
      {"a reply line with a failing status", replay("64 bytes from x: icmp_seq=1 ttl=64 time=3 ms\n", "", 1),
       false, std::nullopt, "64 bytes from x: icmp_seq=1 ttl=64 time=3 ms"},
      {"status 0 without a reply line", replay("time=5 ms\n", "", 0), false, std::nullopt, "time=5 ms"},
      {"ttl= on standard error only", replay("", "ttl=64 time=5 ms\n", 0), false, std::nullopt,
       "ttl=64 time=5 ms"},
      {"killed at its limit: what it wrote", "echo 'PING 192.168.1.1'; exec sleep 30", false,
       std::nullopt, "PING 192.168.1.1"},
  };
  for (const auto& c : cases) {
    stubs.add("ping", c.ping);
    // The log is emptied for each row, so the check on the calls below sees exactly one run of
    // ping.
    stubs.clear_calls();
    bool hangs = c.ping.find("sleep") != std::string::npos;
    // The sleeping stub would outlast either limit, so it gets the short one to keep the test
    // quick.
    auto result = ping_target("192.168.1.1", hangs ? 1s : 10s);
    // A failing status or a kill at the limit is still a result, with reachable false and whatever
    // was written. Errors are for a refused target or a ping that cannot be started.
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
    EXPECT_EQ(result->reachable, c.reachable) << c.what;
    EXPECT_EQ(result->latencyMs, c.latency) << c.what;
    EXPECT_EQ(result->output, c.output) << c.what;
    // The brackets show where each argument starts and ends: one request, a wait of two seconds,
    // IPv4 only, and the target last as a single argument.
    EXPECT_EQ(stubs.calls(), "ping [-c] [1] [-W] [2] [-4] [192.168.1.1]\n") << c.what;
  }
  stubs.add("ping", replay(kTimeout, "", 1));
  EXPECT_EQ(json::to_compact(*ping_target(" 10.0.0.9 ")),
            R"({"reachable":false,"latencyMs":null,"output":"PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n\n)"
            R"(--- 192.0.2.1 ping statistics ---\n1 packets transmitted, 0 received, 100% packet loss, time 0ms"})");

  // The call just made is still in the log. It has to go first, so that the empty log below proves
  // that a refused target starts no process.
  stubs.clear_calls();
  auto refused = ping_target("-f");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kPingTargetMissing);
  EXPECT_EQ(stubs.calls(), "");

  // With no ping to run, the caller gets an error carrying the system's own message, not an
  // unreachable result.
  stubs.remove("ping");
  auto missing = ping_target("192.168.1.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "执行 ping 失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ruk
