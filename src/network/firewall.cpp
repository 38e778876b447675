#include "network/firewall.hpp"

#include "core/text/utf8.hpp"

namespace ruk {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_network_private(const CommandLimits& limits) {
  auto ran = run_diagnostic(
      {"powershell", "-NoProfile", "-Command", "(Get-NetConnectionProfile).NetworkCategory"},
      limits.slow);
  if (!ran || !ran->succeeded()) return true;
  return output_names_private(ran->out);
}

bool output_names_private(std::string_view output) {
  return equals_ignoring_ascii_case(text::trim_unicode_whitespace(output), "private");
}

RuleQueryReading read_rule_query_output(std::string_view output) {
  RuleQueryReading reading;
  reading.exists = output.find(kFirewallRuleName) != std::string_view::npos;
  reading.enabled = reading.exists && (output.find("启用") != std::string_view::npos ||
                                       output.find("Yes") != std::string_view::npos);
  return reading;
}

std::string firewall_verdict(bool rule_exists, bool rule_enabled, bool profile_private) {
  std::string message;
  if (!rule_exists) {
    message = "防火墙未配置入站规则";
  } else if (!rule_enabled) {
    message = "防火墙规则已禁用";
  }
  if (!profile_private) {
    if (!message.empty()) message += "；";
    message += "建议将网络设为专用";
  }
  return message.empty() ? "网络状态正常" : message;
}

FirewallStatus check_firewall_status(const CommandLimits& limits) {
  FirewallStatus status;
  auto ran = run_diagnostic({"netsh", "advfirewall", "firewall", "show", "rule",
                             "name=\"" + std::string(kFirewallRuleName) + "\""},
                            limits.slow);
  if (ran && ran->succeeded()) {
    RuleQueryReading reading = read_rule_query_output(ran->out);
    status.ruleExists = reading.exists;
    status.ruleEnabled = reading.enabled;
  }
  status.profilePrivate = is_network_private(limits);
  status.message = firewall_verdict(status.ruleExists, status.ruleEnabled, status.profilePrivate);
  return status;
}

}  // namespace ruk
