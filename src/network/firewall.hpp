#pragma once

// Whether the inbound firewall rule named after the product exists and is
// enabled, and whether the current network counts as private. The commands
// are the Windows ones on every system; where they cannot be started the
// rule counts as missing and the network as private.

#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "network/diagnostic_command.hpp"

namespace ruk {

// The product's name, which the firewall rule carries.
inline constexpr std::string_view kFirewallRuleName = "柏翎系统服务端";

struct FirewallStatus {
  bool ruleExists = false;
  bool ruleEnabled = false;
  bool profilePrivate = false;
  std::string message;
};

// Runs `netsh` (the rule query), then `powershell` (the network category),
// one after the other; blocks while they run and never fails.
FirewallStatus check_firewall_status(const CommandLimits& limits = {});

// Whether `powershell` names the current network category "private" (any
// ASCII case). A command that cannot be started or fails leaves the network
// counted as private.
bool is_network_private(const CommandLimits& limits = {});

// What the rule query's standard output says, read when the query exited
// with status 0: the rule exists when the text names the product, and is
// enabled when it also says "启用" or "Yes".
struct RuleQueryReading {
  bool exists = false;
  bool enabled = false;
};
RuleQueryReading read_rule_query_output(std::string_view output);

// Whether the category command's standard output, trimmed, is "private" in
// any ASCII case.
bool output_names_private(std::string_view output);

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
