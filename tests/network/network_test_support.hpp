#pragma once

// The one bounded poll these tests use until tests/support offers its own,
// and interface lists injected in place of the machine's.

#include <arpa/inet.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../support/raw_connection.hpp"
#include "../support/stub_commands.hpp"
#include "../support/eventually.hpp"
#include "../support/test_support.hpp"
#include "network/firewall.hpp"
#include "network/interfaces.hpp"

namespace ruk::test {

// How long an order line's manifest, asked for from another loopback address
// (127.0.0.50), takes to be answered: what any route of the program waits
// while other work holds it; an hour when it is not answered.
inline std::chrono::steady_clock::duration manifest_answer_time(std::uint16_t port) {
  Connection other(port, 10'000, INADDR_LOOPBACK + 50);
  const auto asked = std::chrono::steady_clock::now();
  const bool answered =
      other.ok() &&
      other.send_all("GET /api/photos/orders/O/lines/L/manifest HTTP/1.1\r\nHost: h\r\n\r\n") &&
      other.read_answer() != 0;
  if (!answered) return std::chrono::hours(1);
  return std::chrono::steady_clock::now() - asked;
}

// Entries of an injected interface list.
inline RawInterfaceEntry other(std::string name, int family) {
  RawInterfaceEntry e;
  e.name = std::move(name);
  e.family = family;
  return e;
}
inline RawInterfaceEntry addressed(std::string name, int family, const char* ip, unsigned flags) {
  RawInterfaceEntry e = other(std::move(name), family);
  e.flags = flags;
  ::inet_pton(family, ip, e.address.data());
  return e;
}
inline RawInterfaceEntry v4(std::string name, const char* ip, unsigned flags = IFF_UP) {
  return addressed(std::move(name), AF_INET, ip, flags);
}
inline RawInterfaceEntry v6(std::string name, const char* ip, unsigned flags = IFF_UP) {
  return addressed(std::move(name), AF_INET6, ip, flags);
}
inline InterfaceSource source(std::vector<RawInterfaceEntry> entries) {
  return [entries] { return Result<std::vector<RawInterfaceEntry>>(entries); };
}

// Where the firewall check looks, in `dir` instead of /etc (no ufw there
// until a test writes one), on a machine whose server address is on eth0.
inline FirewallEnvironment stub_firewall_environment(const std::filesystem::path& dir) {
  FirewallEnvironment env;
  env.ufw_dir = dir / "ufw";
  env.ufw_defaults = dir / "default-ufw";
  env.interfaces = source({v4("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK), v4("eth0", "192.168.1.20")});
  return env;
}

}  // namespace ruk::test
