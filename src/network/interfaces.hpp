#pragma once

// The computer's interface addresses, read through getifaddrs behind a seam so
// that tests can give any list (loopback entries, IPv6, names that are not
// UTF-8) without touching the machine's network.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace ruk {

// One entry of getifaddrs as it comes, before any rule is applied.
struct RawInterfaceEntry {
  std::string name;  // raw bytes, not checked
  unsigned int flags = 0;  // IFF_* of the interface
  // AF_INET or AF_INET6 with the address in `address` (4 or 16 bytes used);
  // any other family, or AF_UNSPEC for an entry without an address.
  int family = 0;
  std::array<std::uint8_t, 16> address{};
};

using InterfaceSource = std::function<Result<std::vector<RawInterfaceEntry>>()>;

// The system's list, in getifaddrs order; the error is the system's text.
Result<std::vector<RawInterfaceEntry>> read_system_interfaces();

struct InterfaceAddress {
  std::string name;
  int family = 0;  // AF_INET or AF_INET6
  std::string ip;  // dotted decimal, or the IPv6 text form

  bool is_ipv4() const;
  // An IPv4 address whose first octet is 127 (only the octet is looked at,
  // never the interface's flags).
  bool in_loopback_block() const;
};

// Every IPv4 and IPv6 entry, loopback included, in list order. Fails as a
// whole when the list cannot be read or a name is not valid UTF-8.
Result<std::vector<InterfaceAddress>> list_interface_addresses(
    const InterfaceSource& source = read_system_interfaces);

// The IPv4 addresses whose first octet is not 127, in list order, as the
// discovery reply and the network information offer them to clients; empty
// when the list fails.
std::vector<InterfaceAddress> offered_ipv4_addresses(const InterfaceSource& source);

// The first IPv4 address of an interface without IFF_LOOPBACK, reading the
// list anew; none when there is none or the list fails as above.
std::optional<std::string> first_non_loopback_ipv4(
    const InterfaceSource& source = read_system_interfaces);

}  // namespace ruk
