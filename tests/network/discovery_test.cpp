// The discovery service over loopback, on a port of its own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../support/server_process.hpp"
#include "core/logs.hpp"
#include "core/process.hpp"
#include "core/text/utf8.hpp"
#include "network/discovery.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

// A UDP socket on a loopback address (127.0.0.1 unless told) that talks to
// the service.
class Client {
 public:
  explicit Client(std::uint16_t server_port, std::uint32_t own_address = INADDR_LOOPBACK)
      : server_port_(server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    addr.sin_addr.s_addr = htonl(own_address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~Client() { ::close(fd_); }

  void send(std::string_view bytes) const {
    sockaddr_in to = loopback(server_port_);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram, waited for within the limit.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 10s) const {
    std::optional<std::string> got;
    test::eventually([&] { return (got = poll()).has_value(); }, limit);
    return got;
  }
  // A datagram already waiting, if any.
  std::optional<std::string> poll() const {
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

 private:
  int fd_;
  std::uint16_t server_port_;
};

bool service_log_holds(const std::filesystem::path& data_dir, const std::string& needle) {
  auto logs = read_server_logs(data_dir, std::nullopt, "service", std::nullopt);
  for (const auto& item : logs.items) {
    if (item.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    config->with([](PhotoServerConfig& c) { c.port = 18765; });
    port = test::free_udp_port();
    DiscoveryOptions options;
    options.port = port;
    options.hostname = [this] {
      std::lock_guard lock(name_mutex);
      return name;
    };
    // These tests send many requests from one address; the bounds on them
    // are tested on their own.
    options.rates = DiscoveryRates{{100000, 100000}, {100000, 100000}};
    options.interfaces =
        test::source({test::v4("lo0", "127.0.0.1", IFF_UP | IFF_LOOPBACK),
                      test::v4("en0", "192.168.1.20"), test::v4("en1", "10.0.0.5"),
                      test::v4("en0", "169.254.7.7")});
    service = std::jthread([this, options](std::stop_token stop) mutable {
      options.stop = stop;
      run_discovery_service(data.path(), config, options);
    });
    ASSERT_TRUE(test::eventually(
        [&] { return service_log_holds(data.path(), "UDP 发现服务启动: 0.0.0.0:" + std::to_string(port)); }));
  }
  void TearDown() override {
    service.request_stop();
    Client(port).send("wake");  // ends the wait for a datagram at once
  }

  std::string reply_for(std::uint16_t configured) const {
    return R"({"hostname":"studio-mac","ips":[{"ip":"192.168.1.20","name":"en0"},)"
           R"({"ip":"10.0.0.5","name":"en1"},{"ip":"169.254.7.7","name":"en0"}],"port":)" +
           std::to_string(configured) + R"(,"version":"1.2.2"})";
  }

  std::mutex name_mutex;
  std::string name = "studio-mac";
  test::TempDir data;
  std::shared_ptr<Guarded<PhotoServerConfig>> config = std::make_shared<Guarded<PhotoServerConfig>>();
  std::uint16_t port = 0;
  std::jthread service;
};

TEST_F(Discovery, AnswersExactlyTheRequestTextWithinTheFirst256Bytes) {
  struct Case {
    std::string datagram;
    bool answered;
  };
  const Case cases[] = {
      {"RUK-DISCOVER", true},
      {"RUK-DISCOVER\r\n", true},
      {"   RUK-DISCOVER  ", true},
      {"\t\xE3\x80\x80RUK-DISCOVER\n", true},  // U+3000 counts as white space
      {"ruk-discover", false},
      {"RUK-DISCOVERY", false},
      {"RUK-DISCOVER !", false},
      {"RUK-DISCOVER\xFF", false},
      {"\xC3RUK-DISCOVER", false},
      {"", false},
      {"RUK-DISCOVER" + std::string(244, ' ') + "and more bytes beyond the cut", true},
      {"RUK-DISCOVER" + std::string(243, ' ') + "X", false},
  };
  Client witness(port);
  for (const auto& c : cases) {
    Client client(port);
    client.send(c.datagram);
    if (c.answered) {
      EXPECT_EQ(client.receive(), reply_for(18765)) << c.datagram.size();
      continue;
    }
    // Requests are served in order of arrival: once a later request has its
    // reply, any reply to this datagram would already be waiting.
    witness.send("RUK-DISCOVER");
    ASSERT_EQ(witness.receive(), reply_for(18765));
    EXPECT_EQ(client.poll(), std::nullopt) << c.datagram;
  }
}

TEST_F(Discovery, EachClientGetsItsOwnReplyWithTheConfiguredPortOfTheMoment) {
  Client first(port), second(port);
  first.send("RUK-DISCOVER");
  second.send("RUK-DISCOVER\n");
  EXPECT_EQ(first.receive(), reply_for(18765));
  EXPECT_EQ(second.receive(), reply_for(18765));
  EXPECT_EQ(first.poll(), std::nullopt);

  config->with([](PhotoServerConfig& c) { c.port = 18800; });
  second.send("RUK-DISCOVER");
  EXPECT_EQ(second.receive(), reply_for(18800));

  // The name is asked anew for each reply.
  {
    std::lock_guard lock(name_mutex);
    name = "renamed-mac";
  }
  first.send("RUK-DISCOVER");
  auto reply = first.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->starts_with(R"({"hostname":"renamed-mac",)")) << *reply;
}

TEST(DiscoveryAdmission, BoundsEachSourceAndAllTogether) {
  using Clock = DiscoveryAdmission::Clock;
  const Clock::time_point t0 = Clock::now();
  DiscoveryAdmission admission;
  const std::uint32_t a = 1, b = 2;
  // Five at once from one address, then one every 200 ms.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(admission.admit(a, t0)) << i;
  EXPECT_FALSE(admission.admit(a, t0));
  EXPECT_FALSE(admission.admit(a, t0 + 199ms));
  EXPECT_TRUE(admission.admit(a, t0 + 200ms));
  EXPECT_FALSE(admission.admit(a, t0 + 200ms));
  // Another address is not held back by the first.
  EXPECT_TRUE(admission.admit(b, t0 + 200ms));
  // After a second without datagrams, a source has its five again.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(admission.admit(a, t0 + 1200ms)) << i;
  EXPECT_FALSE(admission.admit(a, t0 + 1200ms));

  // Ever new addresses: 200 at once, then one every 5 ms.
  DiscoveryAdmission overall;
  int admitted = 0;
  for (std::uint32_t source = 100; source < 600; ++source) admitted += overall.admit(source, t0);
  EXPECT_EQ(admitted, 200);
  EXPECT_FALSE(overall.admit(1000, t0 + 4ms));
  EXPECT_TRUE(overall.admit(1000, t0 + 5ms));
  // Thousands of addresses over a long while are all served at that pace.
  admitted = 0;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    admitted += overall.admit(5000 + i, t0 + 10s + i * 5ms);
  }
  EXPECT_EQ(admitted, 20000);
}

TEST(SystemHostName, IsTheNameTheSystemKeepsTrimmedAndValidUtf8) {
  // A name of its own needs a namespace of its own, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  struct Case {
    std::string set;
    std::string expected;
  };
  const Case cases[] = {
      {"studio-mac", "studio-mac"},
      {" studio \n", "studio"},
      {"st\xFFu", "st\xEF\xBF\xBDu"},
      {std::string(64, 'n'), std::string(64, 'n')},
  };
  for (const auto& c : cases) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::unshare(CLONE_NEWUTS) != 0) ::_exit(2);
      if (::sethostname(c.set.data(), c.set.size()) != 0) ::_exit(3);
      ::_exit(system_host_name() == c.expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.set << " " << status;
  }
  // Outside, it is what `hostname` prints.
  auto printed = process::run_captured({"hostname"});
  if (printed && printed->succeeded()) {
    EXPECT_EQ(system_host_name(), std::string(text::trim_unicode_whitespace(printed->out)));
  }
}

// The real program under a burst of 2,000 discovery requests (24 KB) from
// one address, or spread over 250: it answers a real client on another
// address within a second (resending as clients do while none came), and
// the replies to the burst stay within the bounds per address and overall.
class DiscoveryFlood : public ::testing::TestWithParam<int> {};

TEST_P(DiscoveryFlood, ARealClientIsAnsweredWithinASecondAndRepliesStayBounded) {
  const int sources = GetParam();
  test::ServerProcess server(test::seeded_config());
  server.start();
  const std::uint16_t port = server.discovery_port();
  ASSERT_TRUE(server.wait_for_log("service", "UDP 发现服务启动: 0.0.0.0:" + std::to_string(port)));
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < sources; ++i) {
    flood.push_back(std::make_unique<Client>(port, INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i)));
  }
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) flood[static_cast<std::size_t>(i % sources)]->send("RUK-DISCOVER");

  Client real(port);
  auto asked = std::chrono::steady_clock::now();
  std::optional<std::string> reply;
  for (int attempt = 0; attempt < 5 && !reply; ++attempt) {
    real.send("RUK-DISCOVER");
    reply = real.receive(200ms);
  }
  auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(reply.has_value());
  EXPECT_LT(answered - asked, 1s);
  EXPECT_TRUE(reply->starts_with(R"({"hostname":")")) << *reply;

  // Requests are served in order of arrival: the replies to the burst sent
  // before the real client's are waiting by now.
  long replies = 0;
  for (auto& client : flood) {
    while (client->poll()) ++replies;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double bound = sources == 1 ? 5 + 5 * seconds : 200 + 200 * seconds;
  EXPECT_GE(replies, 1);
  EXPECT_LE(replies, static_cast<long>(bound) + 1) << "in " << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Sources, DiscoveryFlood, ::testing::Values(1, 250),
                         [](const auto& info) { return info.param == 1 ? "OneAddress" : "ManyAddresses"; });

TEST(DiscoveryBind, PortInUseIsLoggedAndEndsTheService) {
  test::TempDir data;
  std::uint16_t port = test::free_udp_port();
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = Client::loopback(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  DiscoveryOptions options;
  options.port = port;
  // Returns at once: nothing else can stop it here.
  run_discovery_service(data.path(), std::make_shared<Guarded<PhotoServerConfig>>(), options);
  ::close(holder);
  EXPECT_TRUE(service_log_holds(data.path(),
                                "UDP 发现服务绑定失败: Address already in use (os error 98)"));
  EXPECT_FALSE(service_log_holds(data.path(), "UDP 发现服务启动"));
}

TEST(DiscoveryPort, EnvironmentMayMoveItForTests) {
  ::unsetenv("RUK_DISCOVERY_PORT");
  EXPECT_EQ(discovery_port_from_environment(), 18766);
  for (const char* bad : {"", "0", "65536", "12a", "-1"}) {
    ::setenv("RUK_DISCOVERY_PORT", bad, 1);
    EXPECT_EQ(discovery_port_from_environment(), 18766) << bad;
  }
  ::setenv("RUK_DISCOVERY_PORT", "40123", 1);
  EXPECT_EQ(discovery_port_from_environment(), 40123);
  ::unsetenv("RUK_DISCOVERY_PORT");
}

}  // namespace
}  // namespace ruk
