// Request heads that a machine without the token sends and then leaves
// waiting: JSON POSTs whose body never comes, each head as large as the
// program takes. Against the real program on loopback, the memory all such
// heads hold stays bounded however many connections send them, batch after
// batch, and other addresses are answered within a second throughout.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <linux/sockios.h>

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
constexpr std::uint32_t kRefusedStream = 7;
constexpr int kStreams = 128;

long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The slowest answer, over new connections from the studio's address, to
// health and to a small JSON request, both with the token; any other answer
// counts as an hour.
class StudioProbe {
 public:
  explicit StudioProbe(std::uint16_t port)
      : port_(port), sampler_(50ms, [this] {
          probe(
              "GET /api/health HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + kToken + "\r\n\r\n",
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

// A batch of hand-made HTTP/2 connections from the attacker's address that
// each send the same bytes; one thread reads what the program sends on all
// of them as it comes, so that the program never waits on this side, and
// counts its streams refused, its PING acknowledgements and the connections
// it ended.
class Http2Batch {
 public:
  Http2Batch(std::uint16_t port, int connections) {
    for (int i = 0; i < connections; ++i) {
      conns_.push_back(std::make_unique<test::Connection>(port, 5000, kAttacker));
      buffers_.emplace_back();
      ended_flags_.push_back(false);
      resets_of_.push_back(0);
    }
    reader_ = std::thread([this] { read_all(); });
  }
  ~Http2Batch() {
    stop_ = true;
    reader_.join();
  }

  // Sends `bytes` on each connection in turn while `go_on()` holds;
  // the connections that took them all.
  int send_each(const std::string& bytes, const std::function<bool()>& go_on) {
    int sent = 0;
    for (auto& c : conns_) {
      if (!go_on()) break;
      if (c->ok() && c->send_all(bytes)) ++sent;
    }
    return sent;
  }
  long refused() const { return refused_; }
  long ping_acks() const { return ping_acks_; }
  // Connections the program ended, or whose every stream it reset.
  long done() const { return done_; }

 private:
  void read_all() {
    std::vector<pollfd> fds;
    for (auto& c : conns_) fds.push_back(pollfd{c->fd(), POLLIN, 0});
    char buf[65536];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          buffers_[i].append(buf, static_cast<std::size_t>(n));
          take_frames(i);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          fds[i].fd = -1;
          end(i);
        }
      }
    }
  }

  void take_frames(std::size_t i) {
    std::string& b = buffers_[i];
    std::size_t at = 0;
    while (b.size() - at >= 9) {
      const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
      std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
      if (b.size() - at < 9 + length) break;
      h2::Frame f;
      f.type = p[3];
      f.flags = p[4];
      f.payload = b.substr(at + 9, length);
      if (f.type == h2::kRstStream && f.payload.size() == 4) {
        if (f.word(0) == kRefusedStream) ++refused_;
        if (++resets_of_[i] == kStreams) end(i);
      }
      if (f.type == h2::kPing && (f.flags & h2::kAck) != 0) ++ping_acks_;
      if (f.type == h2::kGoAway) end(i);
      at += 9 + length;
    }
    b.erase(0, at);
  }

  void end(std::size_t i) {
    if (ended_flags_[i]) return;
    ended_flags_[i] = true;
    ++done_;
  }

  std::vector<std::unique_ptr<test::Connection>> conns_;
  std::vector<std::string> buffers_;
  // The reader's alone.
  std::vector<bool> ended_flags_;
  std::vector<int> resets_of_;
  std::atomic<bool> stop_{false};
  std::atomic<long> refused_{0};
  std::atomic<long> ping_acks_{0};
  std::atomic<long> done_{0};
  std::thread reader_;
};

// 128 JSON POSTs on one connection, each announcing a body of 100 bytes
// that never comes, with as many empty fields as the program takes in a
// head: one field with a one-letter name and an empty value stored in the
// HPACK table by the first stream, then one-byte references to it. Then a
// PING, whose acknowledgement says that the program has taken the rest.
std::string held_heads_batch(int* fields_per_head) {
  const std::string path = "/api/tasks/t0000/cancel";
  const std::size_t listed = h2::listed_request_size("POST", path) +
                             h2::listed_size("content-type", "application/json") +
                             h2::listed_size("content-length", "100");
  // The first head carries the stored field once more than the others.
  const std::size_t fields = (16 * 1024 - listed) / h2::listed_size("x", "") - 1;
  *fields_per_head = static_cast<int>(fields);
  std::string out = h2::preface();
  for (int s = 0; s < kStreams; ++s) {
    char name[32];
    std::snprintf(name, sizeof name, "/api/tasks/t%04d/cancel", s);
    std::string block = h2::request_fields("POST", name) +
                        h2::hpack_literal("content-type", "application/json") +
                        h2::hpack_literal("content-length", "100");
    if (s == 0) block += h2::hpack_literal("x", "", true);
    block.append(fields, h2::kNewestEntry);
    out += h2::frame(h2::kHeaders, h2::kEndHeaders, 2 * static_cast<std::uint32_t>(s) + 1, block);
  }
  return out + h2::frame(h2::kPing, 0, 0, "takenyet");
}

// One address's 256 HTTP/2 connections, each with 128 such heads held
// (32,768 heads of 16 KB counted each, 40 KB held each when they were kept
// whole: more than a gigabyte); once the minimum body rate has ended them,
// a new batch the same. The program holds at most 256 MiB more throughout,
// refusing the heads past its budget with REFUSED_STREAM and letting new
// ones in once the first are gone; the studio is answered within a second.
TEST(RequestHeadFloods, Http2HeadsOfBodiesThatNeverComeHoldBoundedMemory) {
  constexpr int kConnections = 256;
  // The rule shortened (5 s of grace, a window of 5) so that a batch is
  // ended, and the next sent, within the test.
  test::ServerProcess server(test::seeded_config("[]", kToken), {"RUK_TEST_BODY_RATE=5,5,16384"});
  server.start();
  const pid_t pid = server.pid();
  ASSERT_EQ(server.get("/api/health", false, {"-H", "Authorization: Bearer " + kToken}).status,
            200);
  const long rest_kb = test::usage_of(pid).rss_kb;
  const long bound_kb = (test::kExactMemory ? 256 : 1024) * 1024;
  test::PeakMemory peak(pid, 10ms);
  StudioProbe studio(server.port());
  int fields = 0;
  const std::string batch = held_heads_batch(&fields);
  auto below_bound = [&] { return peak.peak_kb() - rest_kb <= bound_kb; };

  long refused[2] = {0, 0};
  for (int round = 0; round < 2 && below_bound(); ++round) {
    Http2Batch connections(server.port(), kConnections);
    const int sent = connections.send_each(batch, below_bound);
    if (!below_bound()) break;  // a flood past the bound stops there
    ASSERT_EQ(sent, kConnections) << "round " << round;
    ASSERT_TRUE(test::eventually([&] { return connections.ping_acks() >= kConnections; }, 60s))
        << "round " << round << ": " << connections.ping_acks() << " batches taken";
    refused[round] = connections.refused();
    // The heads are held until the minimum rate ends their connections.
    ASSERT_TRUE(test::eventually([&] { return connections.done() == kConnections; }, 60s))
        << "round " << round << ": " << connections.done() << " connections done";
  }
  studio.stop();
  const long peak_kb = peak.stop();
  std::printf(
      "held heads over HTTP/2 (%d fields each): rss %ld kB at rest, %ld kB at most; refused %ld "
      "then %ld of %d; slowest studio answer %ld ms\n",
      fields, rest_kb, peak_kb, refused[0], refused[1], kConnections * kStreams,
      ms(studio.slowest()));
  EXPECT_LE(peak_kb - rest_kb, bound_kb) << "from " << rest_kb << " kB to " << peak_kb << " kB";
  EXPECT_GT(refused[0], 0) << "heads past the budget are refused";
  EXPECT_LT(refused[1], kConnections * kStreams) << "the second batch found room again";
  EXPECT_GT(studio.rounds(), 10);
  EXPECT_LT(studio.slowest(), test::scaled(1s)) << ms(studio.slowest()) << " ms";
}

// One address's 256 HTTP/1.1 connections, each with a JSON POST whose head
// is 4,000 short lines (16 KB sent, 268 KB held when each field was kept in
// strings of its own) and whose body never comes. The program holds at
// most 64 MiB more while they wait; the studio is answered within a second.
TEST(RequestHeadFloods, Http1HeadsOfBodiesThatNeverComeHoldBoundedMemory) {
  constexpr int kConnections = 256;
  test::ServerProcess server(test::seeded_config("[]", kToken));
  server.start();
  const pid_t pid = server.pid();
  ASSERT_EQ(server.get("/api/health", false, {"-H", "Authorization: Bearer " + kToken}).status,
            200);
  const long rest_kb = test::usage_of(pid).rss_kb;
  const long bound_kb = (test::kExactMemory ? 64 : 512) * 1024;
  test::PeakMemory peak(pid, 10ms);
  StudioProbe studio(server.port());

  std::string head =
      "POST /api/tasks/t/cancel HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n";
  for (int i = 0; i < 4000; ++i) head += "a:\r\n";
  head += "\r\n";
  std::vector<std::unique_ptr<test::Connection>> conns;
  for (int i = 0; i < kConnections && peak.peak_kb() - rest_kb <= bound_kb; ++i) {
    conns.push_back(std::make_unique<test::Connection>(server.port(), 5000, kAttacker));
    ASSERT_TRUE(conns.back()->ok() && conns.back()->send_all(head)) << i;
  }
  // Every head has reached the program's side of its connection...
  ASSERT_TRUE(test::eventually([&] {
    return std::ranges::all_of(conns, [](const auto& c) {
      int unsent = 0;
      return ::ioctl(c->fd(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
    });
  }));
  // ...and the program holds them for a while yet, its clients asking.
  const long rounds = studio.rounds();
  ASSERT_TRUE(test::eventually([&] { return studio.rounds() >= rounds + 40; }, 30s));
  studio.stop();
  const long peak_kb = peak.stop();
  std::printf(
      "held heads over HTTP/1.1: rss %ld kB at rest, %ld kB at most; slowest studio answer %ld "
      "ms\n",
      rest_kb, peak_kb, ms(studio.slowest()));
  EXPECT_EQ(conns.size(), static_cast<std::size_t>(kConnections));
  EXPECT_LE(peak_kb - rest_kb, bound_kb) << "from " << rest_kb << " kB to " << peak_kb << " kB";
  EXPECT_LT(studio.slowest(), test::scaled(1s)) << ms(studio.slowest()) << " ms";
}

}  // namespace
}  // namespace ruk
