#pragma once

// A `ping` stub that runs the machine's own iputils ping, so that tests see
// what the real command prints, without any test packet leaving the machine:
// a target in 127.0.0.0/8 is pinged as it stands, any other inside a network
// namespace of its own where only loopback is up and 192.0.2.0/24 is routed
// into it, so that nobody answers. (On the machines these tests run on,
// 192.0.2.1 may well be a real gateway.)

#include <filesystem>
#include <string>

#include "core/process.hpp"

namespace ruk::test {

inline const std::string kIsolatedPing =
    "for target; do :; done\n"
    "case \"$target\" in 127.*) exec /usr/bin/ping \"$@\";; esac\n"
    "exec unshare -rn sh -c '/usr/sbin/ip link set lo up && "
    "/usr/sbin/ip route add 192.0.2.0/24 dev lo && exec /usr/bin/ping \"$@\"' ping \"$@\"";

// Whether kIsolatedPing can run here: iputils-ping installed, and network
// namespaces (through a user namespace) allowed.
inline bool isolated_ping_available() {
  if (!std::filesystem::exists("/usr/bin/ping")) return false;
  auto ran = process::run_captured({"/usr/bin/unshare", "-rn", "/usr/sbin/ip", "link", "set", "lo", "up"});
  return ran && ran->succeeded();
}

}  // namespace ruk::test
