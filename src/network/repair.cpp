#include "network/repair.hpp"

#include <filesystem>
#include <system_error>

#include "core/text/utf8.hpp"
#include "network/firewall.hpp"

namespace ruk {

namespace {

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode_whitespace(s)); }

std::string running_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : text::to_valid_utf8_lossy(path.native());
}

bool rule_in_force(const FirewallStatus& status) {
  return status.ruleExists && status.ruleEnabled;
}

NetworkFixStep add_firewall_rule(const CommandLimits& limits) {
  NetworkFixStep step{"防火墙规则", false, ""};
  if (rule_in_force(check_firewall_status(limits))) {
    step.ok = true;
    step.message = "入站规则已存在并启用，跳过";
    return step;
  }
  // The rule opens the default port even when another one is configured;
  // an operator who moves the server to another port adds that rule himself.
  return add_rule_outcome(run_diagnostic(
      {"netsh", "advfirewall", "firewall", "add", "rule",
       "name=\"" + std::string(kFirewallRuleName) + "\"", "dir=in", "action=allow",
       "program=\"" + running_executable_path() + "\"", "protocol=tcp", "localport=18765",
       "enable=yes"},
      limits.slow));
}

NetworkFixStep make_network_private(const CommandLimits& limits) {
  return network_type_outcome(run_diagnostic(
      {"powershell", "-NoProfile", "-Command",
       "Get-NetConnectionProfile | Set-NetConnectionProfile -NetworkCategory Private"},
      limits.slow));
}

NetworkFixStep check_again(const CommandLimits& limits) {
  if (rule_in_force(check_firewall_status(limits))) return {"自检", true, "防火墙规则已生效"};
  return {"自检", false, "防火墙规则未生效，请以管理员身份重试"};
}

}  // namespace

NetworkFixStep add_rule_outcome(const Result<process::Captured>& ran) {
  NetworkFixStep step{"防火墙规则", false, ""};
  if (!ran) {
    step.message = "执行失败: " + ran.error();
  } else if (ran->succeeded()) {
    step.ok = true;
    step.message = "入站规则已添加";
  } else if (contains(ran->err, "权限") || contains(ran->out, "权限")) {
    step.message = "需要以管理员身份运行才能添加防火墙规则";
  } else if (contains(ran->err, "已存在") || contains(ran->out, "已存在")) {
    step.message = "规则已存在";
  } else {
    step.message = trimmed(trimmed(ran->out) + " " + trimmed(ran->err));
  }
  return step;
}

NetworkFixStep network_type_outcome(const Result<process::Captured>& ran) {
  NetworkFixStep step{"网络类型", true, ""};
  if (!ran) {
    step.message = "跳过（" + ran.error() + "）";
  } else if (ran->succeeded()) {
    step.message = "已将网络设为专用";
  } else if (contains(ran->err, "权限") || contains(ran->err, "拒绝")) {
    step.ok = false;
    step.message = "需要以管理员身份运行才能设置网络类型";
  } else {
    step.message = "系统不支持或无需操作（Win7 请手动设置）";
  }
  return step;
}

NetworkFixResult run_network_fix(const CommandLimits& limits) {
  NetworkFixResult result;
  result.steps.push_back(add_firewall_rule(limits));
  result.steps.push_back(make_network_private(limits));
  result.steps.push_back(check_again(limits));
  result.success = result.steps[0].ok && result.steps[2].ok;
  result.message = result.success ? "网络修复完成" : "部分修复失败，请查看详情";
  return result;
}

}  // namespace ruk
