// The discovery service over loopback, on a port of its own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "../support/server_process.hpp"
#include "core/logs.hpp"
#include "network/discovery.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 that talks to the service.
class Client {
 public:
  explicit Client(std::uint16_t server_port) : server_port_(server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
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
    stubs.add("hostname", "echo studio-mac");
    config->with([](PhotoServerConfig& c) { c.port = 18765; });
    port = test::free_udp_port();
    DiscoveryOptions options;
    options.port = port;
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

  test::StubCommands stubs;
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
  stubs.add("hostname", "exit 1");
  first.send("RUK-DISCOVER");
  auto reply = first.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->starts_with(R"({"hostname":"Unknown",)")) << *reply;
}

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
