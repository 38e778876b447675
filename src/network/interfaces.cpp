/*
 * Reads the system's network interfaces and picks the IPv4 addresses worth offering to clients.
 * read_system_interfaces copies the kernel's list into plain entries; the other functions take any
 * source of such entries, call it anew each time and filter what it returns. If the source fails,
 * or an interface name is not valid UTF-8, the whole list is given up and the pickers come back
 * empty.
 */
#include "network/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/fs.hpp"
#include "core/text/utf8.hpp"

namespace ruk {

Result<std::vector<RawInterfaceEntry>> read_system_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(fs::os_error_text(errno));
  std::vector<RawInterfaceEntry> out;
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    RawInterfaceEntry entry;
    entry.name = e->ifa_name != nullptr ? e->ifa_name : "";
    entry.flags = e->ifa_flags;
    // An interface may have no address; it is kept with AF_UNSPEC, and the readers below pass over
    // it.
    entry.family = e->ifa_addr != nullptr ? e->ifa_addr->sa_family : AF_UNSPEC;
    if (entry.family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
      // The bytes stay in network order, which is what inet_ntop expects in address_text.
      std::memcpy(entry.address.data(), &in->sin_addr, 4);
    } else if (entry.family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr);
      std::memcpy(entry.address.data(), &in6->sin6_addr, 16);
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

bool InterfaceAddress::is_ipv4() const { return family == AF_INET; }

bool InterfaceAddress::in_loopback_block() const { return is_ipv4() && ip.starts_with("127."); }

namespace {

std::string address_text(const RawInterfaceEntry& e) {
  // Sized for the longest IPv6 text, so an IPv4 address fits too.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(e.family, e.address.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::vector<InterfaceAddress>> list_interface_addresses(const InterfaceSource& source) {
  auto entries = source();
  if (!entries) return fail(entries.error());
  std::vector<InterfaceAddress> out;
  for (const auto& e : *entries) {
    // Checked before the family, so a bad name fails the list even on an entry that would be
    // skipped.
    if (!text::is_valid_utf8(e.name)) return fail("interface name is not valid UTF-8");
    if (e.family != AF_INET && e.family != AF_INET6) continue;
    out.push_back({e.name, e.family, address_text(e)});
  }
  return out;
}

std::vector<InterfaceAddress> offered_ipv4_addresses(const InterfaceSource& source) {
  std::vector<InterfaceAddress> out;
  if (auto list = list_interface_addresses(source)) {
    for (auto& a : *list) {
      if (a.is_ipv4() && !a.in_loopback_block()) out.push_back(std::move(a));
    }
  }
  return out;
}

std::optional<std::string> first_non_loopback_ipv4(const InterfaceSource& source) {
  auto entries = source();
  if (!entries) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& e : *entries) {
    if (!text::is_valid_utf8(e.name)) return std::nullopt;
    // Goes by the interface's loopback flag, not by the address. The loop runs on after a hit
    // because a bad name further down must still void the result.
    if (!found && e.family == AF_INET && (e.flags & IFF_LOOPBACK) == 0) found = address_text(e);
  }
  return found;
}

}  // namespace ruk
