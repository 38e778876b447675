/*
 * Finds out which firewall governs the machine and whether it lets the two client ports in.
 * read_firewall probes firewalld, then ufw, then nftables, and hands one FirewallReading by
 * reference to the reader of the first that applies. A reader that fails stores the reason in
 * `unreadable` instead of returning an error, and rule_in_force() is then false whatever the port
 * flags say. firewall_status_of turns the finished reading into the flags and the message that are
 * shown.
 */
#include "network/firewall.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>

#include "core/fs.hpp"
#include "core/text/utf8.hpp"
#include "network/firewall_rules.hpp"

namespace ruk {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(text::trim_unicode_whitespace(s));
}

// A zone name as firewall-cmd prints it: one word.
std::optional<std::string> one_word(const Result<process::Captured>& ran) {
  if (!ran || !ran->succeeded()) return std::nullopt;
  std::string word = trimmed(ran->out);
  // Output of several words is a message, not a name: "no zone" has a blank, gives none and sends
  // the caller on to the default zone.
  if (word.empty() || word.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return word;
}

// A command that ran and exited badly is explained by its own output; one without a result, by the
// error.
std::string failure_text(const Result<process::Captured>& ran) {
  return ran ? joined_outputs(*ran) : ran.error();
}

std::string unreadable_rules(std::string_view why) {
  return "读取防火墙规则失败: " + std::string(why);
}

void read_firewalld(const FirewallEnvironment& env, FirewallReading& reading) {
  auto firewall_cmd = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "firewall-cmd");
    return run_diagnostic(args, env.limits.slow);
  };
  auto offered = offered_ipv4_addresses(env.interfaces);
  // The first offered address alone picks the interface, so on a machine with several networks the
  // verdict is about that one.
  if (!offered.empty()) reading.interface = offered.front().name;

  // An interface that no zone names is in the default zone.
  std::optional<std::string> zone;
  if (!reading.interface.empty()) {
    zone = one_word(firewall_cmd({"--get-zone-of-interface=" + reading.interface}));
  }
  if (!zone) {
    auto ran = firewall_cmd({"--get-default-zone"});
    // `ran` is kept apart from the parsed word because its output is needed for the failure text.
    zone = one_word(ran);
    if (!zone) {
      reading.unreadable = unreadable_rules(failure_text(ran));
      return;
    }
  }
  reading.zone = *zone;
  // Set before the listing is asked for, so the advice about a private network stays right even
  // when the listing fails.
  reading.is_private = is_private_firewalld_zone(reading.zone);

  auto listed = firewall_cmd({"--zone=" + reading.zone, "--list-all"});
  if (!listed || !listed->succeeded()) {
    reading.unreadable = unreadable_rules(failure_text(listed));
    return;
  }
  FirewalldListing zone_listing = read_firewalld_listing(listed->out);
  // A zone with this target takes in what no entry names, so its ports and services need not be
  // looked up.
  if (zone_listing.target == "ACCEPT") {
    reading.http_open = reading.discovery_open = true;
    return;
  }
  // Shared by both port checks below, so a service is asked about once; a failed lookup is kept
  // too, as an empty listing.
  std::map<std::string, FirewalldListing> services;
  auto open_in_zone = [&](PortNeed need) {
    // The zone's own entries come first because they cost no further command; services are then
    // queried one by one until one covers the port.
    if (firewalld_entries_cover(zone_listing, need)) return true;
    for (const auto& name : zone_listing.services) {
      auto known = services.find(name);
      if (known == services.end()) {
        auto info = firewall_cmd({"--info-service=" + name});
        // A service that cannot be read opens nothing that can be shown.
        FirewalldListing listing;
        if (info && info->succeeded()) listing = read_firewalld_listing(info->out);
        known = services.emplace(name, std::move(listing)).first;
      }
      if (firewalld_entries_cover(known->second, need)) return true;
    }
    return false;
  };
  reading.http_open = open_in_zone(kHttpPortNeed);
  reading.discovery_open = open_in_zone(kDiscoveryPortNeed);
}

void read_ufw(const FirewallEnvironment& env, FirewallReading& reading) {
  auto defaults = fs::read_file(env.ufw_defaults);
  // A defaults file that cannot be read counts as empty text, for which the policy comes out as
  // DROP.
  std::string policy = ufw_default_input_policy(defaults ? *defaults : "");
  auto rules = fs::read_file(env.ufw_dir / "user.rules");
  // A missing rule file is no failure: the text stays empty and the default policy decides. Errors
  // are compared as text, so this relies on read_file wording them as os_error_text does.
  if (!rules && rules.error() != fs::os_error_text(ENOENT)) {
    // The rule file is root's alone on a stock system, so a studio's
    // server usually cannot tell more than that ufw is on.
    reading.unreadable = rules.error() == fs::os_error_text(EACCES)
                             ? "ufw 防火墙已启用，读取其规则需要管理员权限"
                             : unreadable_rules(rules.error());
    return;
  }
  std::string_view text = rules ? std::string_view(*rules) : std::string_view();
  // A matching rule outranks the policy; without one, DROP and REJECT alike mean closed.
  reading.http_open = ufw_rules_decide(text, kHttpPortNeed).value_or(policy == "ACCEPT");
  reading.discovery_open = ufw_rules_decide(text, kDiscoveryPortNeed).value_or(policy == "ACCEPT");
}

// Without a manager only a ruleset that can be seen can block anything; an
// unprivileged server sees none and takes the ports as open.
void read_nftables(const FirewallEnvironment& env, FirewallReading& reading) {
  // Set before the command runs, because the early return below must leave both ports open.
  reading.http_open = reading.discovery_open = true;
  auto ran = run_diagnostic({"nft", "list", "ruleset"}, env.limits.slow);
  if (!ran || !ran->succeeded()) return;
  reading.http_open = nft_ruleset_admits(ran->out, kHttpPortNeed);
  reading.discovery_open = nft_ruleset_admits(ran->out, kDiscoveryPortNeed);
}

}  // namespace

bool running_as_root() {
  // The effective user id counts, so a server started through sudo is root here.
  return ::geteuid() == 0;
}

FirewallReading read_firewall(const FirewallEnvironment& env) {
  FirewallReading reading;
  // The command exits with 0 while the daemon runs; if it is stopped or not installed, the search
  // goes on to ufw.
  auto state = run_diagnostic({"firewall-cmd", "--state"}, env.limits.slow);
  if (state && state->succeeded()) {
    reading.manager = FirewallManager::firewalld;
    read_firewalld(env, reading);
    return reading;
  }
  auto conf = fs::read_file(env.ufw_dir / "ufw.conf");
  if (conf && ufw_enabled(*conf)) {
    reading.manager = FirewallManager::ufw;
    read_ufw(env, reading);
    return reading;
  }
  // `manager` stays none and `is_private` keeps its default of true, since there is no zone to
  // judge.
  read_nftables(env, reading);
  return reading;
}

std::string firewall_verdict(bool rule_exists, bool rule_enabled, bool profile_private) {
  std::string message;
  // A missing rule hides the disabled one, while the network advice is added to either: three
  // false flags give the first message, "；" and the advice.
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

FirewallStatus firewall_status_of(const FirewallReading& reading) {
  FirewallStatus status;
  // The reading holds one answer, open or not, so both flags carry it.
  status.ruleExists = status.ruleEnabled = reading.rule_in_force();
  status.profilePrivate = reading.is_private;
  if (reading.unreadable.empty()) {
    status.message = firewall_verdict(status.ruleExists, status.ruleEnabled, status.profilePrivate);
  } else {
    // The reason replaces the verdict, because the rule flags are false here without the rules
    // having been seen.
    status.message = reading.unreadable;
    if (!status.profilePrivate) status.message += "；建议将网络设为专用";
  }
  return status;
}

FirewallStatus check_firewall_status(const FirewallEnvironment& env) {
  return firewall_status_of(read_firewall(env));
}

}  // namespace ruk
