#pragma once

// The UDP discovery service: a client sends "RUK-DISCOVER" to port 18766 and
// gets back the computer's name, its IPv4 addresses, the configured HTTP port
// and the version, as one compact JSON datagram.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/guarded.hpp"
#include "core/json/record.hpp"
#include "network/diagnostic_command.hpp"
#include "network/hostname.hpp"
#include "network/interfaces.hpp"

namespace ruk {

inline constexpr std::uint16_t kDiscoveryPort = 18766;

// Members in byte order, as clients expect them.
struct DiscoveryAddress {
  std::string ip;
  std::string name;
};

struct DiscoveryReply {
  std::string hostname;
  std::vector<DiscoveryAddress> ips;
  std::uint16_t port = 0;
  std::string version;
};

// The datagram, read as UTF-8 (invalid sequences replaced) and trimmed of
// white space, is exactly "RUK-DISCOVER".
bool is_discovery_request(std::string_view datagram);

// Built anew for every request: `hostname` now, the IPv4 addresses outside
// 127.0.0.0/8 in list order (none when the list fails), the given port.
DiscoveryReply build_discovery_reply(std::uint16_t port, const InterfaceSource& interfaces,
                                     std::chrono::milliseconds hostname_limit);

// The handler of one received datagram: the compact reply to send back to
// its sender, or nothing when it is no discovery request. The configured port
// and the computer's name are asked for only when it is one.
std::optional<std::string> answer_discovery_datagram(
    std::string_view datagram, const std::function<std::uint16_t()>& configured_port,
    const InterfaceSource& interfaces, const std::function<std::string()>& hostname);

// How many datagrams the service takes up, from one source address and from
// all together. Anyone on the LAN may send datagrams with any source
// address, and each answer is several times their size: without a bound a
// burst would keep the thread from real clients, and the service would
// flood whatever address a sender names. What is over either bound is
// dropped before any other work. A token bucket each: `burst` at once, then
// one more every 1/`per_second` of a second.
struct DiscoveryRates {
  struct Rate {
    std::uint32_t per_second;
    std::uint32_t burst;
  };
  Rate per_source{5, 5};
  Rate overall{200, 200};
};

class DiscoveryAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DiscoveryAdmission(DiscoveryRates rates = {});
  // Whether a datagram from `source` (an IPv4 address) at `now` is taken up.
  bool admit(std::uint32_t source, Clock::time_point now);

 private:
  // Generic cell rate algorithm: the time at which the bucket of a rate is
  // full again; a datagram fits while that is at most burst - 1 intervals away.
  struct Bucket {
    Clock::duration interval;
    Clock::duration slack;
  };
  static Bucket bucket_of(DiscoveryRates::Rate rate);
  static bool fits(const Bucket& b, Clock::time_point full_at, Clock::time_point now);
  static Clock::time_point take(const Bucket& b, Clock::time_point full_at, Clock::time_point now);

  Bucket per_source_;
  Bucket overall_;
  Clock::time_point overall_full_at_{};
  // Sources whose bucket is not full; a full one is as good as none, and
  // those are dropped when the table grows, so that a sender naming ever new
  // addresses cannot make it large.
  std::unordered_map<std::uint32_t, Clock::time_point> sources_;
};

struct DiscoveryOptions {
  std::uint16_t port = kDiscoveryPort;
  InterfaceSource interfaces = read_system_interfaces;
  // Asked for each reply: the computer may be renamed while the service runs.
  std::function<std::string()> hostname = system_host_name;
  DiscoveryRates rates;
  // Lets tests end the loop (seen after each receive, at most 3 s apart);
  // the service itself runs for the life of the process.
  std::stop_token stop;
};

// The thread's body: binds 0.0.0.0 on the port and answers requests one at a
// time, reading the configured port for every reply. Returns only when the
// socket cannot be set up (logged in the "service" log) or on `stop`.
void run_discovery_service(std::filesystem::path data_dir,
                           std::shared_ptr<Guarded<PhotoServerConfig>> config,
                           DiscoveryOptions options = {});

// Starts the body on a detached thread of its own.
void start_discovery_thread(std::filesystem::path data_dir,
                            std::shared_ptr<Guarded<PhotoServerConfig>> config,
                            std::uint16_t port = kDiscoveryPort);

// 18766, unless RUK_DISCOVERY_PORT names another port: tests that start the
// program give discovery a free port so that they never hold 18766.
std::uint16_t discovery_port_from_environment();

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<DiscoveryAddress> {
  static constexpr std::string_view name = "DiscoveryAddress";
  static constexpr auto fields =
      std::make_tuple(field("ip", &DiscoveryAddress::ip), field("name", &DiscoveryAddress::name));
};

template <>
struct RecordTraits<DiscoveryReply> {
  static constexpr std::string_view name = "DiscoveryReply";
  static constexpr auto fields = std::make_tuple(
      field("hostname", &DiscoveryReply::hostname), field("ips", &DiscoveryReply::ips),
      field("port", &DiscoveryReply::port), field("version", &DiscoveryReply::version));
};

}  // namespace ruk::json
