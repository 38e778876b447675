#pragma once

// Where clients can reach the server: host name, IPv4 addresses with their
// interfaces, the URLs built from them and the configured listen address.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/guarded.hpp"
#include "core/json/record.hpp"
#include "network/diagnostic_command.hpp"
#include "network/hostname.hpp"
#include "network/interfaces.hpp"

namespace ruk {

struct NetworkAddress {
  std::string name;  // the interface, or "默认" for the fallback entry
  std::string ip;
};

struct NetworkInfo {
  std::string hostname;
  std::vector<NetworkAddress> ips;
  std::vector<std::string> serverUrls;
  std::string bindHost;
  std::uint16_t port = 0;
};

// Blocks while `hostname` runs; the configuration is copied under its lock
// and the port is the configured one, not the one the server bound. When no
// IPv4 address outside 127.0.0.0/8 is listed, the first IPv4 address of a
// non-loopback interface stands in as "默认". Never fails.
NetworkInfo build_network_info(Guarded<PhotoServerConfig>& config,
                               const InterfaceSource& interfaces = read_system_interfaces,
                               std::chrono::milliseconds hostname_limit = CommandLimits{}.quick);

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<NetworkAddress> {
  static constexpr std::string_view name = "NetworkAddress";
  static constexpr auto fields =
      std::make_tuple(field("name", &NetworkAddress::name), field("ip", &NetworkAddress::ip));
};

template <>
struct RecordTraits<NetworkInfo> {
  static constexpr std::string_view name = "NetworkInfo";
  static constexpr auto fields = std::make_tuple(
      field("hostname", &NetworkInfo::hostname), field("ips", &NetworkInfo::ips),
      field("serverUrls", &NetworkInfo::serverUrls), field("bindHost", &NetworkInfo::bindHost),
      field("port", &NetworkInfo::port));
};

}  // namespace ruk::json
