#include "network/repair.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace ruk {

namespace {

using Command = std::vector<std::string>;

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// pkexec ends with 126 when the operator cancels its prompt and with 127
// when it cannot get an authorisation at all (wrong password, no agent);
// firewall-cmd ends with 253 (NOT_AUTHORIZED) when polkit refuses.
bool authorisation_refused(const process::Captured& ran) {
  return ran.exit_code == 126 || ran.exit_code == 127 || ran.exit_code == 253;
}

// pkexec runs its program with a clean environment, and a desktop user's
// PATH usually lacks the sbin folders where ufw lives: it gets the full path.
std::string ufw_program() {
  std::vector<std::filesystem::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      auto colon = rest.find(':');
      if (!rest.substr(0, colon).empty()) folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  folders.emplace_back("/usr/sbin");
  folders.emplace_back("/sbin");
  for (const auto& folder : folders) {
    auto candidate = folder / "ufw";
    if (folder.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "ufw";
}

// Runs the commands in order until one does not succeed; its outcome (or
// the last one's) is what the step reports.
Result<process::Captured> run_in_turn(const std::vector<Command>& commands,
                                      std::chrono::milliseconds limit) {
  Result<process::Captured> last = fail("no command");
  for (const auto& command : commands) {
    last = run_diagnostic(command, limit);
    if (!last || !last->succeeded()) break;
  }
  return last;
}

const std::string kHttpPort = "18765/tcp";
const std::string kDiscoveryPort = "18766/udp";

// Opens both ports in a firewalld zone (the default zone when none is
// named), in its kept configuration and in the running one.
void add_firewalld_ports(std::vector<Command>& commands, const std::string& zone) {
  for (bool permanent : {true, false}) {
    Command command = {"firewall-cmd"};
    if (permanent) command.push_back("--permanent");
    if (!zone.empty()) command.push_back("--zone=" + zone);
    command.push_back("--add-port=" + kHttpPort);
    command.push_back("--add-port=" + kDiscoveryPort);
    commands.push_back(std::move(command));
  }
}

NetworkFixStep open_ports(const FirewallEnvironment& env, const FirewallReading& reading) {
  if (reading.rule_in_force()) return {"防火墙规则", true, "入站规则已存在并启用，跳过"};
  std::vector<Command> commands;
  switch (reading.manager) {
    case FirewallManager::firewalld:
      add_firewalld_ports(commands, reading.zone);
      break;
    case FirewallManager::ufw: {
      // ufw keeps what it allows and applies it at once.
      Command prefix;
      if (!env.privileged) prefix.push_back("pkexec");
      prefix.push_back(ufw_program());
      for (const auto& port : {kHttpPort, kDiscoveryPort}) {
        Command command = prefix;
        command.insert(command.end(), {"allow", port});
        commands.push_back(std::move(command));
      }
      break;
    }
    case FirewallManager::none:
      return {"防火墙规则", false,
              "未运行防火墙管理程序（firewalld 或 ufw），请手动放行 TCP 18765 和 UDP 18766"};
  }
  return add_rule_outcome(run_in_turn(commands, env.limits.authorised));
}

NetworkFixStep move_to_home_zone(const FirewallEnvironment& env, const FirewallReading& reading) {
  switch (reading.manager) {
    case FirewallManager::ufw:
      return {"网络类型", true, "跳过（ufw 不区分网络类型）"};
    case FirewallManager::none:
      return {"网络类型", true, "跳过（未运行防火墙管理程序）"};
    case FirewallManager::firewalld:
      break;
  }
  if (reading.interface.empty()) return {"网络类型", true, "跳过（没有承载服务端地址的网络接口）"};
  if (!reading.zone.empty() && reading.is_private) {
    return {"网络类型", true, "跳过（已在专用区域 " + reading.zone + "）"};
  }
  // The ports go along into "home" first, so that the move never closes
  // what the first step found or made open; under NetworkManager the
  // permanent move is made on the connection.
  std::vector<Command> commands;
  add_firewalld_ports(commands, "home");
  const std::string change = "--change-interface=" + reading.interface;
  commands.push_back({"firewall-cmd", "--permanent", "--zone=home", change});
  commands.push_back({"firewall-cmd", "--zone=home", change});
  return network_type_outcome(run_in_turn(commands, env.limits.authorised));
}

NetworkFixStep check_again(const FirewallEnvironment& env) {
  if (read_firewall(env).rule_in_force()) return {"自检", true, "防火墙规则已生效"};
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
  } else if (authorisation_refused(*ran) || contains(ran->err, "权限") ||
             contains(ran->out, "权限")) {
    step.message = "需要以管理员身份运行才能添加防火墙规则";
  } else if (contains(ran->err, "已存在") || contains(ran->out, "已存在")) {
    step.message = "规则已存在";
  } else {
    step.message = joined_outputs(*ran);
  }
  return step;
}

NetworkFixStep network_type_outcome(const Result<process::Captured>& ran) {
  NetworkFixStep step{"网络类型", true, ""};
  if (!ran) {
    step.message = "跳过（" + ran.error() + "）";
  } else if (ran->succeeded()) {
    step.message = "已将网络设为专用";
  } else if (authorisation_refused(*ran) || contains(ran->err, "权限") ||
             contains(ran->err, "拒绝")) {
    step.ok = false;
    step.message = "需要以管理员身份运行才能设置网络类型";
  } else {
    step.ok = false;
    step.message = joined_outputs(*ran);
  }
  return step;
}

NetworkFixResult run_network_fix(const FirewallEnvironment& env) {
  NetworkFixResult result;
  FirewallReading reading = read_firewall(env);
  result.steps.push_back(open_ports(env, reading));
  result.steps.push_back(move_to_home_zone(env, reading));
  result.steps.push_back(check_again(env));
  result.success = result.steps[0].ok && result.steps[2].ok;
  result.message = result.success ? "网络修复完成" : "部分修复失败，请查看详情";
  return result;
}

}  // namespace ruk
