// Idle connections by the thousand against the real program started with
// the desktop's soft limit of 1,024 open files: HTTP/1.1 connections that
// never send a request, HTTP/2 connections that send the preface and then
// only PINGs, or a request now and then, every one that the program closes
// opened again at once. The health route answers another address within a
// second all the while.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/raw_connection.hpp"
#include "../support/server_process.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 1100;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + "\0\0\0\x04\0\0\0\0\0"s;
const std::string kPing = "\0\0\x08\x06\0\0\0\0\0"s + "12345678";

// A GET /api/health on HTTP/2 stream `id`: a HEADERS frame that ends the
// stream, its fields in HPACK without the dynamic table.
std::string health_headers(std::uint32_t id) {
  const std::string block = "\x82\x86\x04\x0b/api/health\x01\x01h"s;
  std::string frame = {0, 0, static_cast<char>(block.size()), 0x01, 0x05};
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>(id >> shift));
  return frame + block;
}

// What keeps an HTTP/2 flood's connections open beside the preface: a PING
// every second, which the program does not count as activity, or a request
// as each connection opens and every 40 s after, which it does: the idle
// time-out of a minute never ends them.
enum class Keep { kPings, kRequests };

// "Max open files" of a process: its soft and its hard limit.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// An attacker's connections from a few loopback addresses; those the
// program closes are opened again, over and over.
class Flood {
 public:
  Flood(std::uint16_t port, bool http2, int peers, Keep keep = Keep::kPings)
      : port_(port), http2_(http2), peers_(peers), keep_(keep) {
    slots_.assign(kConnections, -1);
    next_stream_.assign(kConnections, 1);
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (int fd : slots_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Every connection has been opened at least once.
  bool under_way() const { return rounds_ > 0; }
  // Waits until the flood has gone over all its connections once more.
  bool next_round() const {
    const long seen = rounds_;
    return test::eventually([&] { return rounds_ > seen; });
  }

 private:
  int open(int slot) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(slot % peers_));
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        (http2_ && ::send(fd, kPreface.data(), kPreface.size(), MSG_NOSIGNAL) < 0)) {
      ::close(fd);
      return -1;
    }
    next_stream_[static_cast<std::size_t>(slot)] = 1;
    if (http2_ && keep_ == Keep::kRequests) request(fd, slot);
    return fd;
  }

  void request(int fd, int slot) {
    std::uint32_t& id = next_stream_[static_cast<std::size_t>(slot)];
    const std::string frame = health_headers(id);
    id += 2;
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  bool still_open(int fd) {
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  void run() {
    auto last_ping = Clock::now();
    auto last_requests = Clock::now();
    while (!stop_) {
      bool ping = http2_ && keep_ == Keep::kPings && Clock::now() - last_ping >= 1s;
      if (ping) last_ping = Clock::now();
      bool requests = http2_ && keep_ == Keep::kRequests && Clock::now() - last_requests >= 40s;
      if (requests) last_requests = Clock::now();
      for (int i = 0; i < kConnections && !stop_; ++i) {
        int& fd = slots_[static_cast<std::size_t>(i)];
        if (fd >= 0 && !still_open(fd)) {
          ::close(fd);
          fd = -1;
        }
        bool opened = fd < 0;
        if (opened) fd = open(i);
        if (fd >= 0 && ping) (void)::send(fd, kPing.data(), kPing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (fd >= 0 && requests && !opened) request(fd, i);
      }
      ++rounds_;
      wait_for_a_close();
    }
  }

  // Until the program closes one of the connections (or answers on one), for
  // at most 50 ms so that the pings keep their pace and a stop is seen.
  void wait_for_a_close() {
    std::vector<pollfd> open;
    for (int fd : slots_) {
      if (fd >= 0) open.push_back({fd, POLLIN | POLLRDHUP, 0});
    }
    (void)::poll(open.data(), open.size(), 50);
  }

  std::uint16_t port_;
  bool http2_;
  int peers_;
  Keep keep_;
  std::vector<int> slots_;
  std::vector<std::uint32_t> next_stream_;
  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
  std::thread thread_;
};

// The slowest of health requests on new connections from 127.0.0.1, one in
// each round of the flood for `span`; none answered gives an hour.
Clock::duration slowest_health(std::uint16_t port, const Flood& flood, Clock::duration span,
                               int* refused) {
  Clock::duration slowest{};
  for (auto end = Clock::now() + span; Clock::now() < end;) {
    auto asked = Clock::now();
    test::Connection probe(port, 5000);
    bool ok = probe.ok() && probe.send_all("GET /api/health HTTP/1.1\r\nHost: h\r\n\r\n") &&
              probe.read_answer() == 200;
    if (!ok) ++*refused;
    slowest = std::max(slowest, ok ? Clock::now() - asked : Clock::duration(1h));
    if (!flood.next_round()) {
      ADD_FAILURE() << "the flood stopped going round";
      break;
    }
  }
  return slowest;
}

struct Case {
  const char* name;
  bool http2;
  int peers;             // the flood's addresses, 127.0.0.2 on
  long most_held;        // connections the program may hold for the flood

  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ConnectionFloods : public ::testing::TestWithParam<Case> {};

TEST_P(ConnectionFloods, HealthAnswersWithinASecondThroughout) {
  const Case& c = GetParam();
  test::ServerProcess server(test::seeded_config());
  server.set_shell_prelude("ulimit -Sn 1024");
  server.start();
  auto [soft, hard] = open_file_limits(server.pid());
  EXPECT_EQ(soft, hard) << "the soft limit is raised to the hard one";
  EXPECT_NE(soft, "1024");

  Flood flood(server.port(), c.http2, c.peers);
  ASSERT_TRUE(test::eventually([&] { return flood.under_way(); }, 60s));
  int refused = 0;
  auto slowest = slowest_health(server.port(), flood, 6s, &refused);
  EXPECT_EQ(refused, 0);
  EXPECT_LT(slowest, test::scaled(1s)) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  // The cap shows as a count of the process's established sockets within it
  // while the flood goes on reopening every connection it loses (a missing
  // cap keeps it above); the margin is a refused connection between the
  // program's accept and its reset.
  long held = 0;
  EXPECT_TRUE(test::eventually([&] {
    held = test::established_connections(server.pid());
    return held <= c.most_held + 2;
  })) << held;
  if (c.peers > 1) {
    EXPECT_GE(held, kConnections) << "five peers stay within their caps";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Idle, ConnectionFloods,
    ::testing::Values(Case{"Http1FromOneAddress", false, 1, 256}, Case{"H2cPingsFromOneAddress", true, 1, 256},
                      Case{"Http1FromFiveAddresses", false, 5, kConnections},
                      Case{"H2cPingsFromFiveAddresses", true, 5, kConnections}),
    [](const auto& info) { return std::string(info.param.name); });

// Sixteen addresses fill the total cap between them (the open-file limit
// of 1,024 less the 256 kept for other uses: 48 connections each) with
// HTTP/2 connections that each make a request now and then, and reopen every
// connection the program closes. A client from a seventeenth address still
// gets in each time, in the place of the longest idle connection of an
// address holding the most, and is answered within a second.
TEST(ConnectionFloodsFromSixteenAddresses, AnotherAddressIsServedWithinASecondThroughout) {
  constexpr long kTotalCap = 1024 - 256;
  test::ServerProcess server(test::seeded_config());
  // The program raises its soft limit to the hard one: both are set.
  server.set_shell_prelude("ulimit -n 1024");
  server.start();
  Flood flood(server.port(), true, 16, Keep::kRequests);
  ASSERT_TRUE(test::eventually([&] { return flood.under_way(); }, 60s));
  long held = 0;
  ASSERT_TRUE(test::eventually([&] {
    held = test::established_connections(server.pid());
    return held >= kTotalCap;
  })) << held
      << " connections: the flood does not fill the program";
  int refused = 0;
  auto slowest = slowest_health(server.port(), flood, 6s, &refused);
  EXPECT_EQ(refused, 0);
  EXPECT_LT(slowest, test::scaled(1s))
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  // A connection closed to make room goes at once: the count stays at the
  // cap (the margin as above).
  EXPECT_TRUE(test::eventually([&] {
    held = test::established_connections(server.pid());
    return held <= kTotalCap + 2;
  })) << held;
}

// Where the hard limit is 1,024 as well, all connections together stay
// below it: the excess is refused at accept, connections already open are
// served within a second, and once the flood ends new ones are accepted.
TEST(ConnectionFloodsAtTheHardLimit, OpenConnectionsAreServedAndTheProgramRecovers) {
  test::ServerProcess server(test::seeded_config());
  server.set_shell_prelude("ulimit -n 1024");
  server.start();
  EXPECT_EQ(open_file_limits(server.pid()), std::make_pair("1024"s, "1024"s));
  test::Connection kept(server.port(), 5000);
  ASSERT_TRUE(kept.ok());
  {
    Flood flood(server.port(), false, 5);
    ASSERT_TRUE(test::eventually([&] { return flood.under_way(); }, 60s));
    for (int i = 0; i < 20; ++i) {
      auto asked = Clock::now();
      ASSERT_TRUE(kept.send_all("GET /api/health HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_EQ(kept.read_answer(), 200) << i;
      EXPECT_LT(Clock::now() - asked, test::scaled(1s)) << i;
      ASSERT_TRUE(flood.next_round()) << i;
    }
    EXPECT_LE(test::established_connections(server.pid()), 1024 - 256);
  }
  EXPECT_TRUE(test::eventually([&] { return server.get("/api/health").status == 200; }));
}

}  // namespace
}  // namespace ruk
