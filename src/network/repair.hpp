#pragma once

// The network repair: adds the inbound firewall rule when no enabled one
// exists, asks for the current network to be made private, then checks the
// rule again. Each step is reported; a failed step never stops the next.

#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/result.hpp"
#include "network/diagnostic_command.hpp"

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

// What the first step reports of the add-rule command (run or not), and what
// the second step reports of the command that makes the network private.
NetworkFixStep add_rule_outcome(const Result<process::Captured>& ran);
NetworkFixStep network_type_outcome(const Result<process::Captured>& ran);

// Blocks while its commands run (up to six, one after the other); never
// fails. `success` is whether the first and the last step are ok.
NetworkFixResult run_network_fix(const CommandLimits& limits = {});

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
