#pragma once

// The network repair: opens the HTTP and the discovery port in the running
// firewall manager when the check finds them closed, moves the server's
// interface into firewalld's "home" zone, then checks again. Each step is
// reported; a failed step never stops the next.

#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/result.hpp"
#include "network/diagnostic_command.hpp"
#include "network/firewall.hpp"

namespace ruk {

struct NetworkFixStep {
  std::string step;
  bool ok = false;
  std::string message;
};

struct NetworkFixResult {
  bool success = false;
  // Always "防火墙规则", "网络类型" and "自检", in this order.
  std::vector<NetworkFixStep> steps;
  std::string message;
};

// What the first step reports of the first command that opening the ports
// did not get through (or of the last one, when all did), and what the
// second step reports of the command that changes the interface's zone.
// Both read a refused or cancelled authorisation from the exit status
// (pkexec's 126 and 127, firewall-cmd's 253).
NetworkFixStep add_rule_outcome(const Result<process::Captured>& ran);
NetworkFixStep network_type_outcome(const Result<process::Captured>& ran);

// Blocks while its commands run, one after the other, some of them waiting
// for the operator at polkit's prompt; never fails. `success` is whether the
// first and the last step are ok.
NetworkFixResult run_network_fix(const FirewallEnvironment& env = {});

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<NetworkFixStep> {
  static constexpr std::string_view name = "NetworkFixStep";
  static constexpr auto fields =
      std::make_tuple(field("step", &NetworkFixStep::step), field("ok", &NetworkFixStep::ok),
                      field("message", &NetworkFixStep::message));
};

template <>
struct RecordTraits<NetworkFixResult> {
  static constexpr std::string_view name = "NetworkFixResult";
  static constexpr auto fields = std::make_tuple(field("success", &NetworkFixResult::success),
                                                 field("steps", &NetworkFixResult::steps),
                                                 field("message", &NetworkFixResult::message));
};

}  // namespace ruk::json
