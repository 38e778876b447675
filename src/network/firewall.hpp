#pragma once

// Whether the clients can get through the firewall to the server, the way a
// Linux desktop runs its firewall: firewalld (the zone of the interface that
// carries the server's address), else ufw (its settings and rule file),
// else whatever nftables ruleset is visible. The rule counts as in force when
// both the HTTP port and the discovery port are open; the network counts as
// private when firewalld puts the interface in a zone that trusts its
// network, and always where no zone exists.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "network/diagnostic_command.hpp"
#include "network/interfaces.hpp"

namespace ruk {

struct FirewallStatus {
  bool ruleExists = false;
  bool ruleEnabled = false;
  bool profilePrivate = false;
  std::string message;
};

bool running_as_root();

// Where the check and the repair look and how long their commands may run;
// tests point it at stub files and interface lists.
struct FirewallEnvironment {
  CommandLimits limits;
  std::filesystem::path ufw_dir = "/etc/ufw";
  std::filesystem::path ufw_defaults = "/etc/default/ufw";
  InterfaceSource interfaces = read_system_interfaces;
  // ufw is changed directly as root, through pkexec otherwise.
  bool privileged = running_as_root();
};

enum class FirewallManager { none, firewalld, ufw };

// What the check found, for the status and for the repair's choice of
// commands.
struct FirewallReading {
  FirewallManager manager = FirewallManager::none;
  // firewalld: the interface that carries the server's address ("" when no
  // interface has an IPv4 address outside 127.0.0.0/8) and its zone.
  std::string interface;
  std::string zone;
  bool http_open = false;
  bool discovery_open = false;
  bool is_private = true;
  // Why the rules could not be read; empty when they were.
  std::string unreadable;

  bool rule_in_force() const { return unreadable.empty() && http_open && discovery_open; }
};

// Runs the firewall manager's commands one after the other and reads its
// files; blocks while they run and never fails.
FirewallReading read_firewall(const FirewallEnvironment& env = {});

// The status the routes and the window show of a reading.
FirewallStatus firewall_status_of(const FirewallReading& reading);

FirewallStatus check_firewall_status(const FirewallEnvironment& env = {});

// The operator's one-line verdict on the three flags.
std::string firewall_verdict(bool rule_exists, bool rule_enabled, bool profile_private);

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<FirewallStatus> {
  static constexpr std::string_view name = "FirewallStatus";
  static constexpr auto fields = std::make_tuple(
      field("ruleExists", &FirewallStatus::ruleExists),
      field("ruleEnabled", &FirewallStatus::ruleEnabled),
      field("profilePrivate", &FirewallStatus::profilePrivate),
      field("message", &FirewallStatus::message));
};

}  // namespace ruk::json
