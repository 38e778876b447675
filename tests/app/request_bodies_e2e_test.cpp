// Request bodies that the framework reads whole before the handler and its
// access check run (JSON), sent by a machine without the token as fast and
// as many as it likes: the program's memory stays bounded whatever the
// protocol, bodies held back too long are ended by the minimum body rate,
// and other clients are answered within a second all the while.

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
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

constexpr char kToken[] = "s3cret";
constexpr std::uint32_t kOtherClient = INADDR_LOOPBACK + 1;  // 127.0.0.2
constexpr std::uint32_t kThirdClient = INADDR_LOOPBACK + 2;  // 127.0.0.3
const std::string kCancel = "/api/tasks/t/cancel";

// The minimum body rate shortened to two seconds of grace and a window of
// four, so that bodies held back are ended within the test.
test::ServerProcess body_server() {
  return test::ServerProcess(test::seeded_config("[]", kToken), {"RUK_TEST_BODY_RATE=2,4,16384"});
}

// A body of `size` bytes that is valid JSON for the cancel route: blanks,
// then an empty object.
std::string body_bytes(std::size_t from, std::size_t size, std::size_t total) {
  std::string out(size, ' ');
  for (std::size_t i = 0; i < size; ++i) {
    if (from + i == total - 2) out[i] = '{';
    if (from + i == total - 1) out[i] = '}';
  }
  return out;
}

// Health and a small JSON request with the token, each on a new connection
// from its own address, again and again for `span`; the slowest
// answer of each (an hour when one did not come or came wrong).
struct Probes {
  Clock::duration health{};
  Clock::duration json{};
  int rounds = 0;
};

Clock::duration timed(std::uint16_t port, std::uint32_t from, const std::string& request,
                      bool (*good)(int status)) {
  auto asked = Clock::now();
  test::Connection c(port, 5000, from);
  if (!c.ok() || !c.send_all(request) || !good(c.read_answer())) return 1h;
  return Clock::now() - asked;
}

Probes probe_for(std::uint16_t port, std::chrono::milliseconds span) {
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: h\r\n" + auth + "\r\n";
  const std::string json = "POST " + kCancel + " HTTP/1.1\r\nHost: h\r\n" + auth +
                           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  Probes p;
  test::sample_for(span, 100ms, [&] {
    p.health =
        std::max(p.health, timed(port, kOtherClient, health, [](int s) { return s == 200; }));
    // The task is unknown: past the access check, the handler's own 404.
    p.json = std::max(p.json, timed(port, kThirdClient, json, [](int s) { return s == 404; }));
    ++p.rounds;
  });
  return p;
}

long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One HTTP/2 connection at a time with 128 streams, each announcing 15 MiB
// of JSON and sending it as fast as the program's windows let it; when the
// program ends the connection, a new one starts over.
class H2BodyFlood {
 public:
  explicit H2BodyFlood(std::uint16_t port) : port_(port) {
    thread_ = std::thread([this] {
      while (!stop_) run_connection();
    });
  }
  ~H2BodyFlood() {
    stop_ = true;
    thread_.join();
  }
  long sent_mib() const { return sent_ >> 20; }
  // Streams the program reset and connections it ended.
  long ended() const { return ended_; }

 private:
  static constexpr int kStreams = 128;
  static constexpr std::size_t kBody = 15 * 1024 * 1024;

  void run_connection() {
    test::Connection c(port_, 2000);
    if (!c.ok()) return;
    std::string hello = test::h2::preface();
    for (int i = 0; i < kStreams; ++i) {
      hello += test::h2::request(
          1 + 2 * i, "POST", kCancel,
          {{"content-type", "application/json"}, {"content-length", std::to_string(kBody)}}, false);
    }
    if (!c.send_all(hello)) return;
    test::h2::Reader reader(c.fd());
    std::int64_t connection_window = 65535;
    std::int64_t initial = 65535;
    std::vector<std::int64_t> window(kStreams, 65535);
    std::vector<std::size_t> sent(kStreams, 0);
    std::vector<bool> open(kStreams, true);
    while (!stop_) {
      // Whatever the program said meanwhile.
      pollfd p{c.fd(), POLLIN, 0};
      while (reader.ready() || ::poll(&p, 1, 0) > 0) {
        test::h2::Frame f;
        if (!reader.next(f)) return ++ended_, void();
        if (f.type == test::h2::kSettings && !(f.flags & test::h2::kAck)) {
          for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
            int id = (static_cast<unsigned char>(f.payload[at]) << 8) |
                     static_cast<unsigned char>(f.payload[at + 1]);
            if (id == test::h2::kInitialWindowSize) {
              std::int64_t value = f.word(at + 2);
              for (auto& w : window) w += value - initial;
              initial = value;
            }
          }
          c.send_all(test::h2::settings_ack());
        } else if (f.type == test::h2::kWindowUpdate) {
          std::int64_t increment = f.word(0) & 0x7fffffff;
          if (f.stream == 0) {
            connection_window += increment;
          } else if ((f.stream - 1) / 2 < kStreams) {
            window[(f.stream - 1) / 2] += increment;
          }
        } else if (f.type == test::h2::kRstStream && (f.stream - 1) / 2 < kStreams) {
          open[(f.stream - 1) / 2] = false;
          ++ended_;
        } else if (f.type == test::h2::kGoAway) {
          ++ended_;
          return;
        }
      }
      // As much as the windows allow, round the streams, up to 256 KiB of
      // 16 KiB frames on each before the next.
      bool any = false;
      for (int i = 0; i < kStreams && !stop_; ++i) {
        for (int frames = 0; frames < 16 && open[i] && sent[i] < kBody; ++frames) {
          std::size_t n = std::min<std::int64_t>(
              {16384, window[i], connection_window, static_cast<std::int64_t>(kBody - sent[i])});
          if (n == 0) break;
          bool last = sent[i] + n == kBody;
          if (!c.send_all(test::h2::frame(test::h2::kData, last ? test::h2::kEndStream : 0,
                                          1 + 2 * i, body_bytes(sent[i], n, kBody)))) {
            ++ended_;
            return;
          }
          sent[i] += n;
          window[i] -= n;
          connection_window -= n;
          sent_ += n;
          any = true;
        }
      }
      if (std::ranges::none_of(open, [](bool o) { return o; })) return;
      if (!any) {
        pollfd wait{c.fd(), POLLIN, 0};
        (void)::poll(&wait, 1, 20);  // until the program says something
      }
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<long> ended_{0};
  std::thread thread_;
};

TEST(RequestBodyFloods, Http2StreamsOfLargeJsonBodiesWaitForRoomAndTheRestIsServed) {
  auto server = body_server();
  server.start();
  const long rest_kb = test::usage_of(server.pid()).rss_kb;
  test::PeakMemory memory(server.pid(), 10ms);
  Probes probes;
  long sent_mib = 0;
  long ended = 0;
  {
    H2BodyFlood flood(server.port());
    probes = probe_for(server.port(), 20s);
    sent_mib = flood.sent_mib();
    ended = flood.ended();
  }
  EXPECT_GT(probes.rounds, 10);
  EXPECT_LT(probes.health, test::scaled(1s)) << ms(probes.health) << " ms";
  EXPECT_LT(probes.json, test::scaled(1s)) << ms(probes.json) << " ms";
  EXPECT_GE(sent_mib, 48) << "the flood got going";
  EXPECT_GT(ended, 0) << "streams held back were ended by the minimum rate";
  if (test::kExactMemory) {
    EXPECT_LE(memory.peak_kb() - rest_kb, 128 * 1024) << "sent " << sent_mib << " MiB";
  }
  EXPECT_EQ(server.get("/api/health", false, {"-H", std::string("Authorization: Bearer ") + kToken})
                .status,
            200);
}

// 150 HTTP/1.1 connections, each announcing 14 MiB of JSON and sending it
// at 200 KiB/s; a connection the program ends is opened again.
TEST(RequestBodyFloods, Http1ConnectionsOfLargeJsonBodiesWaitForRoomAndTheRestIsServed) {
  auto server = body_server();
  server.start();
  const long rest_kb = test::usage_of(server.pid()).rss_kb;
  test::PeakMemory memory(server.pid(), 10ms);
  constexpr int kConnections = 150;
  constexpr std::size_t kBody = 14 * 1024 * 1024;
  constexpr std::size_t kStep = 20 * 1024;  // every 100 ms
  const std::string head =
      "POST " + kCancel +
      " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(kBody) + "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<long> ended{0};
  std::atomic<std::uint64_t> sent_total{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<test::Connection>> conns(kConnections);
    std::vector<std::size_t> sent(kConnections, 0);
    while (!stop) {
      auto round = Clock::now();
      for (int i = 0; i < kConnections && !stop; ++i) {
        auto& c = conns[i];
        if (c) {
          char byte;
          ssize_t n = ::recv(c->fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ++ended;
            c.reset();
          }
        }
        if (!c) {
          c = std::make_unique<test::Connection>(server.port(), 2000);
          sent[i] = 0;
          if (!c->ok() || !c->send_all(head)) {
            c.reset();
            continue;
          }
        }
        if (sent[i] == kBody) continue;
        std::size_t n = std::min(kStep, kBody - sent[i]);
        // A connection the program does not read from takes nothing now.
        ssize_t put =
            ::send(c->fd(), body_bytes(sent[i], n, kBody).data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
          sent[i] += static_cast<std::size_t>(put);
          sent_total += static_cast<std::uint64_t>(put);
        }
      }
      std::this_thread::sleep_until(round + 100ms);  // the flood's pace
    }
  });
  Probes probes = probe_for(server.port(), 25s);
  stop = true;
  flood.join();
  const long sent_mib = static_cast<long>(sent_total >> 20);
  EXPECT_GT(probes.rounds, 10);
  EXPECT_LT(probes.health, test::scaled(1s)) << ms(probes.health) << " ms";
  EXPECT_LT(probes.json, test::scaled(1s)) << ms(probes.json) << " ms";
  EXPECT_GT(sent_mib, 64) << "the flood got going";
  EXPECT_GT(ended, 0) << "connections held back were ended by the minimum rate";
  if (test::kExactMemory) {
    EXPECT_LE(memory.peak_kb() - rest_kb, 128 * 1024) << "sent " << sent_mib << " MiB";
  }
}

// One address's small JSON bodies that never end, held until the minimum
// rate ends them: HTTP/2 connections of 128 streams, each announcing 64 KiB
// and sending all but its last byte as fast as the program's windows let
// them, until the program has no room left for them. Then, on a connection
// of their own, bodies of a single piece: four of 16 KiB, four of 8 KiB and
// so on down to four of a byte, which take whatever room the waves left (a
// body refused at its first piece holds nothing).
class SmallBodyWaves {
 public:
  SmallBodyWaves(std::uint16_t port, int connections) : port_(port) {
    for (int i = 0; i < connections; ++i) {
      threads_.emplace_back([this] { run_connection(); });
    }
  }
  ~SmallBodyWaves() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // Connections whose every body went out and was taken by the program.
  long taken() const { return taken_; }

  // Fills what room is left; false when the program did not take it all.
  bool fill_the_rest() {
    filler_ = std::make_unique<test::Connection>(port_, 5000);
    std::string out = test::h2::preface();
    std::uint32_t stream = 1;
    for (std::size_t piece = 16 * 1024; piece > 0; piece /= 2) {
      for (int i = 0; i < 4; ++i, stream += 2) {
        out += test::h2::request(stream, "POST", kCancel,
                                 {{"content-type", "application/json"},
                                  {"content-length", std::to_string(kBody)}},
                                 false) +
               test::h2::frame(test::h2::kData, 0, stream, std::string(piece, ' '));
      }
    }
    out += test::h2::frame(test::h2::kPing, 0, 0, "takenyet");
    if (!filler_->ok() || !filler_->send_all(out)) return false;
    test::h2::Reader reader(filler_->fd());
    test::h2::Frame f;
    do {
      if (!reader.next(f)) return false;
    } while (f.type != test::h2::kPing || (f.flags & test::h2::kAck) == 0);
    return true;
  }

 private:
  static constexpr int kStreams = 128;
  static constexpr std::size_t kBody = 64 * 1024;

  void run_connection() {
    test::Connection c(port_, 200);
    std::string hello = test::h2::preface();
    for (int i = 0; i < kStreams; ++i) {
      hello += test::h2::request(
          1 + 2 * i, "POST", kCancel,
          {{"content-type", "application/json"}, {"content-length", std::to_string(kBody)}}, false);
    }
    if (!c.ok() || !c.send_all(hello)) return;
    test::h2::Reader reader(c.fd());
    std::int64_t connection_window = 65535;
    std::int64_t initial = 65535;
    std::vector<std::int64_t> window(kStreams, 65535);
    std::vector<std::size_t> left(kStreams, kBody - 1);
    const std::string piece(16384, ' ');
    bool asked = false;
    while (!stop_) {
      pollfd p{c.fd(), POLLIN, 0};
      while (reader.ready() || ::poll(&p, 1, 0) > 0) {
        test::h2::Frame f;
        if (!reader.next(f)) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return;
        }
        if (f.type == test::h2::kSettings && !(f.flags & test::h2::kAck)) {
          for (std::size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
            int id = (static_cast<unsigned char>(f.payload[at]) << 8) |
                     static_cast<unsigned char>(f.payload[at + 1]);
            if (id == test::h2::kInitialWindowSize) {
              std::int64_t value = f.word(at + 2);
              for (auto& w : window) w += value - initial;
              initial = value;
            }
          }
          c.send_all(test::h2::settings_ack());
        } else if (f.type == test::h2::kWindowUpdate) {
          std::int64_t increment = f.word(0) & 0x7fffffff;
          if (f.stream == 0) {
            connection_window += increment;
          } else if ((f.stream - 1) / 2 < kStreams) {
            window[(f.stream - 1) / 2] += increment;
          }
        } else if (f.type == test::h2::kRstStream && (f.stream - 1) / 2 < kStreams) {
          left[(f.stream - 1) / 2] = 0;
        } else if (f.type == test::h2::kPing && (f.flags & test::h2::kAck) != 0) {
          ++taken_;
        } else if (f.type == test::h2::kGoAway) {
          return;
        }
      }
      bool any_left = false;
      for (int i = 0; i < kStreams && !stop_; ++i) {
        any_left = any_left || left[i] > 0;
        std::size_t n = std::min<std::int64_t>(
            {16384, window[i], connection_window, static_cast<std::int64_t>(left[i])});
        if (n == 0) continue;
        if (!c.send_all(test::h2::frame(test::h2::kData, 0, 1 + 2 * i, piece.substr(0, n)))) {
          return;
        }
        window[i] -= n;
        connection_window -= n;
        left[i] -= n;
      }
      // Once all went out, a PING: its acknowledgement says the program
      // has taken it all.
      if (!any_left && !asked)
        asked = c.send_all(test::h2::frame(test::h2::kPing, 0, 0, "takenyet"));
      pollfd wait{c.fd(), POLLIN, 0};
      (void)::poll(&wait, 1, 20);
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> taken_{0};
  std::vector<std::thread> threads_;
  std::unique_ptr<test::Connection> filler_;
};

// Three HTTP/1.1 connections of one address, each announcing 16 MiB of JSON
// and sending it at 20 KiB/s, above the minimum rate: they held all the
// room of large bodies, so that every large body of other clients waited
// until the minimum rate cut it, and with that address's waves of small
// bodies beside them, the small bodies of other clients were refused for
// room. One address now holds at most a share beside another body of its
// own: a 2 MiB body of another address is answered within 10 s on either
// protocol, and a 13-byte body of a third address is never refused.
TEST(RequestBodyFloods, ThreeSlowHoldersLeaveRoomForTheBodiesOfOtherAddresses) {
  test::ServerProcess server(test::seeded_config("[]", kToken));
  server.start();
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  constexpr std::size_t kHeld = 16 * 1024 * 1024;
  const std::string holder_head = "POST " + kCancel +
                                  " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n" +
                                  "Content-Length: " + std::to_string(kHeld) + "\r\n\r\n";
  // Each sends 2 KiB every 100 ms; one the program ends is opened again.
  std::vector<std::unique_ptr<test::Connection>> holder_conns(3);
  std::vector<std::size_t> holder_sent(3, 0);
  std::atomic<std::uint64_t> held_bytes{0};
  test::Sampler holders(100ms, [&] {
    for (std::size_t i = 0; i < holder_conns.size(); ++i) {
      auto& c = holder_conns[i];
      if (c) {
        char byte;
        ssize_t n = ::recv(c->fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) c.reset();
      }
      if (!c) {
        c = std::make_unique<test::Connection>(server.port(), 2000);
        holder_sent[i] = 0;
        if (!c->ok() || !c->send_all(holder_head)) {
          c.reset();
          continue;
        }
      }
      std::size_t n = std::min<std::size_t>(2048, kHeld - holder_sent[i]);
      ssize_t put = ::send(c->fd(), body_bytes(holder_sent[i], n, kHeld).data(), n,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) {
        holder_sent[i] += static_cast<std::size_t>(put);
        held_bytes += static_cast<std::uint64_t>(put);
      }
    }
  });
  ASSERT_TRUE(test::eventually([&] { return held_bytes >= 3 * 20 * 1024; }));

  // A 2 MiB body of another address, over HTTP/1.1 and over HTTP/2.
  constexpr std::size_t kLarge = 2 * 1024 * 1024;
  const std::string large = body_bytes(0, kLarge, kLarge);
  auto asked = Clock::now();
  test::Connection h1(server.port(), 10000, kOtherClient);
  const bool h1_answered =
      h1.ok() &&
      h1.send_all("POST " + kCancel + " HTTP/1.1\r\nHost: h\r\n" + auth +
                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(kLarge) +
                  "\r\n\r\n" + large) &&
      h1.read_answer() == 404;
  const auto h1_took = Clock::now() - asked;
  test::TempDir files;
  const auto large_file = files.path() / "large.json";
  {
    std::ofstream out(large_file, std::ios::binary);
    out << large;
  }
  asked = Clock::now();
  auto h2 = server.curl(
      {"-X", "POST", "--interface", "127.0.0.2", "--max-time", "10", "-H",
       "Authorization: Bearer " + std::string(kToken), "-H", "Content-Type: application/json",
       "--data-binary", "@" + large_file.string(), server.url(kCancel)},
      true);
  const auto h2_took = Clock::now() - asked;

  // The holders' address takes all the room it can with small bodies; a
  // 13-byte body of a third address again and again meanwhile.
  SmallBodyWaves waves(server.port(), 8);
  ASSERT_TRUE(test::eventually([&] { return waves.taken() == 8; }, 20s)) << waves.taken();
  ASSERT_TRUE(waves.fill_the_rest());
  const std::string small = "POST " + kCancel + " HTTP/1.1\r\nHost: h\r\n" + auth +
                            "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n" +
                            R"({"a":"12345"})";
  int small_asked = 0;
  int small_refused = 0;
  int small_other = 0;
  test::sample_for(3s, 50ms, [&] {
    ++small_asked;
    test::Connection c(server.port(), 5000, kThirdClient);
    int status = c.ok() && c.send_all(small) ? c.read_answer() : 0;
    if (status == 400 && c.body().find("too many request bodies") != std::string::npos) {
      ++small_refused;
    } else if (status != 404) {
      ++small_other;
    }
  });
  std::printf(
      "three slow holders: 2 MiB body answered in %ld ms (HTTP/1.1), %ld ms (HTTP/2, status %d); "
      "%d of %d small bodies refused, %d answered otherwise\n",
      ms(h1_took), ms(h2_took), h2.status, small_refused, small_asked, small_other);
  EXPECT_TRUE(h1_answered);
  EXPECT_LT(h1_took, test::scaled(10s)) << ms(h1_took) << " ms";
  EXPECT_EQ(h2.status, 404);
  EXPECT_LT(h2_took, test::scaled(10s)) << ms(h2_took) << " ms";
  EXPECT_GT(small_asked, 10);
  EXPECT_EQ(small_refused, 0) << "of " << small_asked;
  EXPECT_EQ(small_other, 0) << "of " << small_asked;
}

}  // namespace
}  // namespace ruk
