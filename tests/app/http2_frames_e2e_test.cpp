// HTTP/2 that costs a hostile machine on the studio's network almost nothing
// to send: request heads of one-byte HPACK references, and floods of frames
// that carry nothing. Against the real program on loopback, each must leave
// its memory and its CPU bounded and other clients answered within a second.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/raw_connection.hpp"
#include "../support/raw_http2.hpp"
#include "../support/sampling.hpp"
#include "../support/server_process.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace h2 = test::h2;

constexpr std::uint32_t kAttacker = INADDR_LOOPBACK + 1;  // 127.0.0.2
constexpr std::uint32_t kStudio = INADDR_LOOPBACK + 2;    // 127.0.0.3
const std::string kToken = "studio-token";

// CPU seconds the process has used, user and system.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // State is the first field after the name; utime and stime the 12th and 13th.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A cleartext HTTP/2 connection written by hand. What the program sends is
// read on a thread of its own as it comes, so that the program never waits
// on this side: resets are counted, a GOAWAY's error code and the end of the
// connection are kept, and a PING's acknowledgement is told apart.
class RawHttp2 {
 public:
  // A blocked send or read looks up every 200 ms: has the connection or
  // its time ended?
  RawHttp2(std::uint16_t port, std::uint32_t source) : conn_(port, 200, source) {
    ok_ = conn_.ok() && send(h2::preface());
    reader_ = std::thread([this] { read_frames(); });
  }
  ~RawHttp2() {
    ::shutdown(conn_.fd(), SHUT_RDWR);
    reader_.join();
  }

  bool ok() const { return ok_; }
  // Sends all of `bytes`, unless the connection ends or `until` passes first.
  bool send(std::string_view bytes, Clock::time_point until) {
    while (!bytes.empty()) {
      ssize_t n = ::send(conn_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !ended_ &&
                 Clock::now() < until) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }
  bool send(std::string_view bytes) { return send(bytes, Clock::now() + test::scaled(30s)); }
  // Sends a PING and waits for its acknowledgement: the program has then
  // taken everything sent before it.
  bool taken_so_far() {
    const long acks = ping_acks_;
    return send(h2::frame(h2::kPing, 0, 0, "takenyet")) &&
           test::eventually([&] { return ping_acks_ > acks || ended_; }, 60s) && !ended_;
  }
  long resets() const { return resets_; }
  // The error code of the program's GOAWAY; -1 while none came.
  long goaway() const { return goaway_; }
  bool ended() const { return ended_; }

 private:
  void read_frames() {
    h2::Reader in(conn_.fd());
    h2::Frame f;
    while (true) {
      errno = 0;
      if (!in.next(f)) {
        // A read that timed out: the connection lives on.
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        break;
      }
      if (f.type == h2::kRstStream) ++resets_;
      if (f.type == h2::kPing && (f.flags & h2::kAck) != 0 && f.payload == "takenyet") ++ping_acks_;
      if (f.type == h2::kGoAway && f.payload.size() >= 8 && goaway_ < 0) goaway_ = f.word(4);
    }
    ended_ = true;
  }

  test::Connection conn_;
  bool ok_ = false;
  std::atomic<long> resets_{0};
  std::atomic<long> ping_acks_{0};
  std::atomic<long> goaway_{-1};
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

// The slowest answer, over new connections from the studio's address, to
// health and to a small JSON request, both with the token; any other answer
// counts as an hour.
class StudioProbe {
 public:
  // Every 20 ms, the pace of a client that polls.
  explicit StudioProbe(std::uint16_t port)
      : port_(port), sampler_(20ms, [this] {
          probe("GET /api/health HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + kToken +
                    "\r\n\r\n",
                200);
          probe("POST /api/tasks/none/cancel HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " +
                    kToken + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
                404);
          ++rounds_;
        }) {}
  void stop() { sampler_.stop(); }
  long rounds() const { return rounds_; }
  Clock::duration slowest() const { return Clock::duration(slowest_.load()); }

 private:
  void probe(const std::string& request, int expected) {
    auto asked = Clock::now();
    test::Connection c(port_, 5000, kStudio);
    bool ok = c.ok() && c.send_all(request) && c.read_answer() == expected;
    auto took = ok ? Clock::now() - asked : Clock::duration(1h);
    if (took.count() > slowest_) slowest_ = took.count();
  }

  std::uint16_t port_;
  std::atomic<long> rounds_{0};
  std::atomic<Clock::duration::rep> slowest_{0};
  test::Sampler sampler_;  // last: its looks use the members above
};

// Twelve connections without the token, each with 128 JSON POSTs whose body
// never comes, their heads one HEADERS frame of 16 KB: one field with a
// one-letter name and an empty value stored in the HPACK table once, then
// 16,000 one-byte references to it. Counted a byte each, those fields fitted
// in 16 KiB and took the program from 72 to 1,586 MiB; counted as RFC 9113
// counts them, the head is refused after some 500 and nothing of it is kept.
// The studio is answered within a second throughout.
TEST(HostileHttp2Clients, HeadsOfOneByteReferencesHoldLittleMemory) {
  constexpr int kConnections = 12;
  constexpr int kStreams = 128;
  constexpr std::size_t kReferences = 16000;
  test::ServerProcess server(test::seeded_config("[]", kToken));
  server.start();
  const pid_t pid = server.pid();
  ASSERT_EQ(server.get("/api/health", false, {"-H", "Authorization: Bearer " + kToken}).status,
            200);
  const long rest_kb = test::usage_of(pid).rss_kb;
  test::PeakMemory peak(pid);
  StudioProbe studio(server.port());

  std::vector<std::unique_ptr<RawHttp2>> attackers;
  for (int i = 0; i < kConnections; ++i) {
    attackers.push_back(std::make_unique<RawHttp2>(server.port(), kAttacker));
    ASSERT_TRUE(attackers.back()->ok()) << i;
  }
  std::vector<std::thread> senders;
  std::atomic<int> taken{0};
  for (auto& attacker : attackers) {
    senders.emplace_back([&, c = attacker.get()] {
      std::string out;
      for (int s = 0; s < kStreams; ++s) {
        std::string block =
            h2::request_fields("POST", "/api/tasks/t" + std::to_string(s) + "/cancel") +
            h2::hpack_literal("content-type", "application/json") +
            h2::hpack_literal("content-length", "100");
        if (s == 0) block += h2::hpack_literal("x", "", true);
        block.append(kReferences, h2::kNewestEntry);
        out +=
            h2::frame(h2::kHeaders, h2::kEndHeaders, 2 * static_cast<std::uint32_t>(s) + 1, block);
      }
      if (c->send(out) && c->taken_so_far()) ++taken;
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(taken.load(), kConnections);
  // The heads stay sent, and the studio keeps asking, a while longer.
  const long rounds = studio.rounds();
  ASSERT_TRUE(test::eventually([&] { return studio.rounds() >= rounds + 20; }, 30s));
  studio.stop();
  const long peak_kb = peak.stop();

  auto resets = [&] {
    long n = 0;
    for (auto& attacker : attackers) n += attacker->resets();
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return resets() == kConnections * kStreams; }))
      << resets() << " of " << kConnections * kStreams << " requests reset";
  std::printf(
      "heads of references: rss %ld kB at rest, %ld kB at most; slowest studio answer %lld ms\n",
      rest_kb, peak_kb,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(studio.slowest()).count()));
  const long bound_kb = (test::kExactMemory ? 64 : 512) * 1024;
  EXPECT_LT(peak_kb - rest_kb, bound_kb) << "from " << rest_kb << " kB to " << peak_kb << " kB";
  EXPECT_LT(studio.slowest(), test::scaled(1s))
      << std::chrono::duration_cast<std::chrono::milliseconds>(studio.slowest()).count() << " ms";
}

struct Flood {
  const char* name;
  bool open_stream;  // a JSON POST whose body never comes goes first
  std::string frame;

  friend void PrintTo(const Flood& f, std::ostream* os) { *os << f.name; }
};

class HostileHttp2Floods : public ::testing::TestWithParam<Flood> {};

// One connection sends one kind of frame that carries nothing as fast as
// loopback goes, for up to five seconds: the program ends the connection
// with GOAWAY(ENHANCE_YOUR_CALM) within the flood, having spent less than
// 1.5 s of CPU on it (a flood once kept a core busy for as long as it ran).
TEST_P(HostileHttp2Floods, EndWithinTheFloodAtLittleCpu) {
  const Flood& flood = GetParam();
  test::ServerProcess server(test::seeded_config());
  server.start();
  const pid_t pid = server.pid();
  RawHttp2 attacker(server.port(), kAttacker);
  ASSERT_TRUE(attacker.ok());
  if (flood.open_stream) {
    std::string block = h2::request_fields("POST", "/api/tasks/t/cancel") +
                        h2::hpack_literal("content-type", "application/json") +
                        h2::hpack_literal("content-length", "100");
    ASSERT_TRUE(attacker.send(h2::frame(h2::kHeaders, h2::kEndHeaders, 1, block)));
  }
  std::string burst;
  while (burst.size() < 64 * 1024) burst += flood.frame;

  const double cpu_before = cpu_seconds(pid);
  const auto started = Clock::now();
  const auto flood_end = started + 5s;
  while (Clock::now() < flood_end && attacker.send(burst, flood_end)) {
  }
  const auto flooded = Clock::now() - started;
  const bool ended_within = flooded < 5s && test::eventually([&] { return attacker.ended(); }, 1s);
  const double cpu = cpu_seconds(pid) - cpu_before;
  std::printf("%s: flooded %lld ms, %.2f s of the program's CPU\n", flood.name,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(flooded).count()),
              cpu);
  EXPECT_TRUE(ended_within) << "the connection outlived the flood";
  EXPECT_EQ(attacker.goaway(), static_cast<long>(h2::kEnhanceYourCalm));
  EXPECT_LT(cpu, 1.5 * test::kSlowdown);
  EXPECT_EQ(server.get("/api/health").status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HostileHttp2Floods,
    ::testing::Values(Flood{"EmptyDataOnAnOpenStream", true, h2::frame(h2::kData, 0, 1)},
                      Flood{"WindowUpdatesOfOne", false, h2::window_update(0, 1)},
                      Flood{"WindowUpdatesOfOneOnAnOpenStream", true, h2::window_update(1, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruk
