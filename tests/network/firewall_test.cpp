// The firewall check: the readers of firewalld's, ufw's and nftables' own
// words, and the check itself with stub commands on PATH and stub ufw files.

#include <gtest/gtest.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/json/record.hpp"
#include "network/firewall.hpp"
#include "network/firewall_rules.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

// Two of the eight combinations are left out: here an absent rule is never marked enabled. The
// port part of the message comes first and the advice to make the network private follows after
// "；". With a working rule on a network that is not private, the advice stands alone.
TEST(Firewall, SixOutcomesOfTheVerdict) {
  struct Case {
    bool exists, enabled, is_private;
    const char* message;
  };
  const Case cases[] = {
      {true, true, true, "网络状态正常"},
      {true, true, false, "建议将网络设为专用"},
      {true, false, true, "防火墙规则已禁用"},
      {true, false, false, "防火墙规则已禁用；建议将网络设为专用"},
      {false, false, true, "防火墙未配置入站规则"},
      {false, false, false, "防火墙未配置入站规则；建议将网络设为专用"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firewall_verdict(c.exists, c.enabled, c.is_private), c.message);
  }
}

// What firewall-cmd 1.3 prints for `--zone=public --list-all`.
const char* const kPublicZone =
    "public (active)\n"
    "  target: default\n"
    "  icmp-block-inversion: no\n"
    "  interfaces: eth0\n"
    "  sources: \n"
    "  services: dhcpv6-client ssh\n"
    "  ports: 18765/tcp 8000-9000/udp\n"
    "  protocols: \n"
    "  forward: yes\n"
    "  masquerade: no\n"
    "  forward-ports: \n"
    "  source-ports: \n"
    "  icmp-blocks: \n"
    "  rich rules: \n"
    "\trule family=\"ipv4\" port port=\"18766\" protocol=\"udp\" accept\n";

// One reader serves both listings. The keys `forward-ports` and `source-ports` end in the same
// word as `ports` but are empty here, so they must not be mistaken for it or clear what it held.
// The rich rule for 18766/udp does not appear among the ports.
TEST(FirewallReaders, FirewalldZoneAndServiceListings) {
  FirewalldListing zone = read_firewalld_listing(kPublicZone);
  EXPECT_EQ(zone.target, "default");
  EXPECT_EQ(zone.services, (std::vector<std::string>{"dhcpv6-client", "ssh"}));
  EXPECT_EQ(zone.ports, (std::vector<std::string>{"18765/tcp", "8000-9000/udp"}));
  EXPECT_TRUE(zone.protocols.empty());

  FirewalldListing service = read_firewalld_listing(
      "ruk\n  ports: 18765/tcp 18766/udp\n  protocols: \n  source-ports: \n  modules: \n");
  EXPECT_EQ(service.ports, (std::vector<std::string>{"18765/tcp", "18766/udp"}));

  struct Case {
    std::vector<std::string> ports, protocols;
    PortNeed need;
    bool covers;
  };
  // The HTTP need is 18765 over tcp, the discovery need 18766 over udp; number and protocol must
  // both fit. 18000-19000/tcp holds 18765, whereas 18767-19000/udp starts one above 18766. A bare
  // "18765" without a protocol counts for nothing, and a protocol entry such as "udp" opens each
  // port of that protocol.
  const Case cases[] = {
      {{"18765/tcp"}, {}, kHttpPortNeed, true},
      {{"18765/udp"}, {}, kHttpPortNeed, false},
      {{"18766/udp"}, {}, kHttpPortNeed, false},
      {{"22/tcp", "18000-19000/tcp"}, {}, kHttpPortNeed, true},
      {{"18766-18766/udp"}, {}, kDiscoveryPortNeed, true},
      {{"18767-19000/udp"}, {}, kDiscoveryPortNeed, false},
      {{"18765"}, {}, kHttpPortNeed, false},
      {{"x-y/tcp", "/tcp"}, {}, kHttpPortNeed, false},
      {{}, {"udp"}, kDiscoveryPortNeed, true},
      {{}, {"icmp", "tcp"}, kDiscoveryPortNeed, false},
  };
  for (const auto& c : cases) {
    FirewalldListing listing;
    listing.ports = c.ports;
    listing.protocols = c.protocols;
    EXPECT_EQ(firewalld_entries_cover(listing, c.need), c.covers)
        << (c.ports.empty() ? "" : c.ports.front()) << " " << c.need.port;
  }
  // Names are compared with case: "home" is private, "Home" is not. An empty name, as when no zone
  // is known, does not count as private either.
  for (const char* zone : {"home", "internal", "trusted", "work"}) {
    EXPECT_TRUE(is_private_firewalld_zone(zone)) << zone;
  }
  for (const char* zone : {"public", "external", "dmz", "block", "drop", "Home", ""}) {
    EXPECT_FALSE(is_private_firewalld_zone(zone)) << zone;
  }
}

// The key must match as a whole, so ENABLEDX and a commented-out line do not count. Quotes and
// letter case of the value do not matter, and a later "yes" overrides an earlier "no". Empty text
// means ufw is off.
TEST(FirewallReaders, UfwSettings) {
  EXPECT_TRUE(ufw_enabled("# /etc/ufw/ufw.conf\n#\nENABLED=yes\nLOGLEVEL=low\n"));
  EXPECT_TRUE(ufw_enabled("ENABLED=\"YES\"\n"));
  EXPECT_TRUE(ufw_enabled("ENABLED=no\nENABLED=yes\n"));
  EXPECT_FALSE(ufw_enabled("ENABLED=no\nLOGLEVEL=low\n"));
  EXPECT_FALSE(ufw_enabled("#ENABLED=yes\n"));
  EXPECT_FALSE(ufw_enabled("ENABLEDX=yes\n"));
  EXPECT_FALSE(ufw_enabled(""));

  // The policy comes back in capitals and without quotes. Where the key is absent the answer is
  // DROP, so a missing defaults file reads as closed, not open. DEFAULT_OUTPUT_POLICY must not be
  // taken for the input key.
  EXPECT_EQ(ufw_default_input_policy("IPV6=yes\nDEFAULT_INPUT_POLICY=\"ACCEPT\"\n"), "ACCEPT");
  EXPECT_EQ(ufw_default_input_policy("DEFAULT_INPUT_POLICY=\"reject\"\n"), "REJECT");
  EXPECT_EQ(ufw_default_input_policy("DEFAULT_OUTPUT_POLICY=\"ACCEPT\"\n"), "DROP");
  EXPECT_EQ(ufw_default_input_policy(""), "DROP");
}

// The answer has three states: true or false from the first incoming tuple that fits the port, and
// nullopt when none does. The last leaves the decision to the default input policy, so it must not
// be folded into false.
TEST(FirewallReaders, UfwFirstRuleForThePortDecides) {
  const std::string head = "*filter\n:ufw-user-input - [0:0]\n### RULES ###\n";
  // Builds a user.rules text around the given tuples. The `-A` line below each tuple is the same
  // accept for port 1, even under a deny, so a right answer can come only from the tuple line
  // itself.
  auto rules = [&](std::vector<std::string> tuples) {
    std::string text = head;
    for (const auto& t : tuples) {
      text += "\n### tuple ### " + t + "\n-A ufw-user-input -p tcp --dport 1 -j ACCEPT\n";
    }
    return text + "\n### END RULES ###\nCOMMIT\n";
  };
  struct Case {
    const char* what;
    std::vector<std::string> tuples;
    std::optional<bool> http, discovery;
  };
  const Case cases[] = {
      {"no rules", {}, std::nullopt, std::nullopt},
      {"both allowed", {"allow tcp 18765 0.0.0.0/0 any 0.0.0.0/0 in", "allow udp 18766 0.0.0.0/0 any 0.0.0.0/0 in"},
       true, true},
      {"a port for any protocol", {"allow any 18765 0.0.0.0/0 any 0.0.0.0/0 in"}, true, std::nullopt},
      {"a range and a list", {"allow tcp 18000:19000 0.0.0.0/0 any 0.0.0.0/0 in",
                              "allow udp 53,18766 0.0.0.0/0 any 0.0.0.0/0 in"}, true, true},
      {"everything from the studio's network", {"allow any any 0.0.0.0/0 any 192.168.1.0/24 in"}, true, true},
      {"deny before allow", {"deny tcp 18765 0.0.0.0/0 any 0.0.0.0/0 in",
                             "allow tcp 18765 0.0.0.0/0 any 0.0.0.0/0 in"}, false, std::nullopt},
      {"reject, logged", {"reject_log any 18766 0.0.0.0/0 any 0.0.0.0/0 in"}, std::nullopt, false},
      {"rate-limited counts as allowed", {"limit tcp 18765 0.0.0.0/0 any 0.0.0.0/0 in_eth0"}, true,
       std::nullopt},
      {"outgoing and forwarded rules do not count",
       {"allow tcp 18765 0.0.0.0/0 any 0.0.0.0/0 out", "route:allow tcp 18765 0.0.0.0/0 any 0.0.0.0/0 in"},
       std::nullopt, std::nullopt},
      {"the old six-field form is incoming", {"allow tcp 18765 0.0.0.0/0 any 0.0.0.0/0"}, true, std::nullopt},
      {"an application's rule with a comment",
       {"allow udp 18766 0.0.0.0/0 any 0.0.0.0/0 RUK - in comment=72756b"}, std::nullopt, true},
      {"other ports and protocols", {"allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in",
                                     "allow udp 18765 0.0.0.0/0 any 0.0.0.0/0 in",
                                     "allow tcp 18766 0.0.0.0/0 any 0.0.0.0/0 in"}, std::nullopt, std::nullopt},
      {"malformed tuples are passed over", {"allow tcp 18765", "allow tcp 18765 a b c d e f g h"},
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string text = rules(c.tuples);
    EXPECT_EQ(ufw_rules_decide(text, kHttpPortNeed), c.http) << c.what;
    EXPECT_EQ(ufw_rules_decide(text, kDiscoveryPortNeed), c.discovery) << c.what;
  }
}

TEST(FirewallReaders, NftablesInputChainsWithoutAManager) {
  // Each table made here also has a forward chain with policy drop. A case that expects true
  // therefore also shows that chains on other hooks are left out of the decision.
  auto table = [](const std::string& family, const std::string& policy, const std::string& rules) {
    return "table " + family + " filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy " +
           policy + ";\n" + rules + "\t}\n\tchain forward {\n\t\ttype filter hook forward priority filter; "
           "policy drop;\n\t}\n}\n";
  };
  // The table is left open after the set; the case that uses this text adds the chain and the last
  // brace. The set's elements run over two lines and bring closing braces of their own, which must
  // not be taken for the end of the table.
  const std::string set_definition =
      "table inet x {\n\tset allowed {\n\t\ttype inet_service\n\t\telements = { 22, 80,\n"
      "\t\t\t     443 }\n\t}\n";
  struct Case {
    const char* what;
    std::string ruleset;
    bool http, discovery;
  };
  // In a chain the first rule that fits decides, otherwise its policy does. With "a drop before
  // the accept", tcp 18765 is dropped, while udp 18766 fits neither rule and gets the accept
  // policy. `dport != 22` lets in 18765 but says nothing about udp. Accepts for established
  // connections or for `lo` do not open a port to new clients. With two tables, 18766 passes the
  // first and falls to the drop policy of the second, so the result is false.
  const Case cases[] = {
      {"an empty ruleset", "", true, true},
      {"policy accept, no rules", table("inet", "accept", ""), true, true},
      {"only a forward chain drops", table("inet", "accept", "\t\tct state established,related accept\n"),
       true, true},
      {"policy drop, ssh only", table("inet", "drop", "\t\tct state established,related accept\n"
                                                      "\t\tiif \"lo\" accept\n\t\ttcp dport 22 accept\n"),
       false, false},
      {"policy drop, both ports", table("ip", "drop", "\t\ttcp dport 18765 accept\n"
                                                      "\t\tudp dport 18766 counter packets 3 bytes 120 accept\n"),
       true, true},
      {"sets and ranges", table("inet", "drop", "\t\ttcp dport { 22, 80, 18765 } accept\n"
                                                "\t\tudp dport 18000-19000 accept\n"),
       true, true},
      {"a set over several lines", table("inet", "drop", "\t\ttcp dport {\n\t\t\t22,\n\t\t\t18765\n\t\t} accept\n"),
       true, false},
      {"a drop before the accept", table("inet", "accept", "\t\ttcp dport 18765 drop\n\t\ttcp dport 18765 accept\n"),
       false, true},
      {"everything dropped by a bare rule", table("inet", "accept", "\t\tcounter packets 0 bytes 0 drop\n"),
       false, false},
      {"rejected with a reason", table("inet", "accept", "\t\treject with icmpx type port-unreachable\n"),
       false, false},
      {"a negated port", table("inet", "drop", "\t\ttcp dport != 22 accept\n"), true, false},
      {"any transport", table("inet", "drop", "\t\tth dport 18765-18766 accept\n"), true, true},
      {"an IPv6 table does not count", table("ip6", "drop", ""), true, true},
      {"iptables-nft's own form",
       "table ip filter {\n\tchain INPUT {\n\t\ttype filter hook input priority filter; policy drop;\n"
       "\t\tmeta l4proto tcp tcp dport 18765 counter packets 0 bytes 0 accept\n\t}\n}\n",
       true, false},
      {"a named set before the chain",
       set_definition + "\tchain input {\n\t\ttype filter hook input priority 0; policy drop;\n"
                        "\t\ttcp dport @allowed accept\n\t\tudp dport 18766 accept\n\t}\n}\n",
       false, true},
      {"two tables must both let it in",
       table("inet", "accept", "") + table("ip", "drop", "\t\ttcp dport 18765 accept\n"), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nft_ruleset_admits(c.ruleset, kHttpPortNeed), c.http) << c.what;
    EXPECT_EQ(nft_ruleset_admits(c.ruleset, kDiscoveryPortNeed), c.discovery) << c.what;
  }
}

// A firewall-cmd stub: `--state` answers `state`, the zone queries answer
// from the shell variables set in `zones` (ZONE_eth0, DEFAULT, and the
// listing of each zone and service as LIST_<zone> and SERVICE_<name>).
std::string firewall_cmd(const std::string& state, const std::string& zones) {
  // The assignments come first, so the `eval` lines can look up a variable whose name is built
  // from the argument: `--zone=public` gives `$LIST_public`. Names used here must be letters,
  // digits or underscores, since a hyphen would end the variable name early. An unset or empty
  // variable becomes an error on stderr and a failing exit status. Only the first argument is
  // looked at, so `--list-all` is recorded but not checked here.
  return zones +
         "\ncase \"$1\" in\n"
         "--state) " + state + ";;\n"
         "--get-zone-of-interface=*) i=${1#*=}; eval z=\\$ZONE_$i; [ -n \"$z\" ] || { echo 'no zone' >&2; exit 2; }; echo $z;;\n"
         "--get-default-zone) [ -n \"$DEFAULT\" ] || { echo 'Error: COMMAND_FAILED' >&2; exit 1; }; echo $DEFAULT;;\n"
         "--zone=*) z=${1#*=}; eval l=\\$LIST_$z; [ -n \"$l\" ] || { echo \"Error: INVALID_ZONE: $z\" >&2; exit 112; }; printf '%s\\n' \"$l\";;\n"
         "--info-service=*) s=${1#*=}; eval l=\\$SERVICE_$s; [ -n \"$l\" ] || { echo \"Error: INVALID_SERVICE: $s\" >&2; exit 101; }; printf '%s\\n' \"$l\";;\n"
         "*) exit 2;;\n"
         "esac";
}
const std::string kRunning = "echo running";

// Holds the stub commands and an environment whose ufw files lie in a temporary directory. A test
// sets up the stubs and files for a case, then reads the firewall through `env`.
class FirewallCheck : public ::testing::Test {
 protected:
  FirewallCheck() : env(test::stub_firewall_environment(ufw.path())) {}
  // Files of the previous case go first, or a leftover user.rules would decide the next one. An
  // empty string means the file does not exist, which is not the same as an empty file.
  void ufw_files(const std::string& conf, const std::string& defaults, const std::string& rules) {
    std::filesystem::remove_all(env.ufw_dir);
    std::filesystem::remove(env.ufw_defaults);
    if (!conf.empty()) test::write_text(env.ufw_dir / "ufw.conf", conf);
    if (!defaults.empty()) test::write_text(env.ufw_defaults, defaults);
    if (!rules.empty()) test::write_text(env.ufw_dir / "user.rules", rules);
  }

  test::StubCommands stubs;
  // Must stay declared before `env`: members are constructed in the order of declaration, and the
  // constructor makes `env` from this directory's path.
  test::TempDir ufw;
  FirewallEnvironment env;
};

struct Expected {
  // Stands for both ruleExists and ruleEnabled, which agree in each case of these tests. A case in
  // which they differ would need a second field.
  bool exists_and_enabled, is_private;
  std::string message;
};

void expect_status(const FirewallStatus& status, const Expected& e, const std::string& what) {
  EXPECT_EQ(status.ruleExists, e.exists_and_enabled) << what;
  EXPECT_EQ(status.ruleEnabled, e.exists_and_enabled) << what;
  EXPECT_EQ(status.profilePrivate, e.is_private) << what;
  EXPECT_EQ(status.message, e.message) << what;
}

TEST_F(FirewallCheck, FirewalldZoneOfTheServersInterface) {
  const std::string both = "  target: default\n  services: ssh\n  ports: 18765/tcp 18766/udp\n";
  struct Case {
    const char* what;
    std::string zones;
    Expected expected;
  };
  // One missing port counts as no rule at all: in the "work" zone 18765/tcp is open, but ssh adds
  // just 22/tcp, so udp 18766 stays uncovered. A service that cannot be read adds nothing and does
  // not fail the check, whereas a zone that cannot be listed does. "odd" is then also known not to
  // be private, so the advice is added; when no zone is found at all, the advice is withheld.
  const Case cases[] = {
      {"public with both ports", "ZONE_eth0=public; LIST_public='" + both + "'",
       {true, false, "建议将网络设为专用"}},
      {"home through a service of its own",
       "ZONE_eth0=home; LIST_home='  target: default\n  services: ssh ruk\n  ports: \n'; "
       "SERVICE_ssh='  ports: 22/tcp'; SERVICE_ruk='  ports: 18765/tcp 18766/udp'",
       {true, true, "网络状态正常"}},
      {"work with the HTTP port alone",
       "ZONE_eth0=work; LIST_work='  target: default\n  services: ssh\n  ports: 18765/tcp\n'; "
       "SERVICE_ssh='  ports: 22/tcp'",
       {false, true, "防火墙未配置入站规则"}},
      {"a service that cannot be read opens nothing",
       "ZONE_eth0=internal; LIST_internal='  target: default\n  services: gone\n  ports: 18765/tcp\n'",
       {false, true, "防火墙未配置入站规则"}},
      {"trusted lets everything in", "ZONE_eth0=trusted; LIST_trusted='  target: ACCEPT\n  ports: \n'",
       {true, true, "网络状态正常"}},
      {"dropping zone with a range and a protocol",
       "ZONE_eth0=drop; LIST_drop='  target: DROP\n  ports: 18000-19000/tcp\n  protocols: udp\n'",
       {true, false, "建议将网络设为专用"}},
      {"an interface in no zone is in the default one",
       "DEFAULT=home; LIST_home='  target: default\n  ports: 18766/udp\n'",
       {false, true, "防火墙未配置入站规则"}},
      {"the zone cannot be listed", "ZONE_eth0=odd",
       {false, false, "读取防火墙规则失败: Error: INVALID_ZONE: odd；建议将网络设为专用"}},
      {"the zone cannot be found", "", {false, true, "读取防火墙规则失败: Error: COMMAND_FAILED"}},
  };
  for (const auto& c : cases) {
    stubs.add("firewall-cmd", firewall_cmd(kRunning, c.zones));
    expect_status(check_firewall_status(env), c.expected, c.what);
  }

  // The commands, in order, for the first address outside 127.0.0.0/8; a
  // service's ports are asked for only while the zone's own do not suffice.
  stubs.add("firewall-cmd", firewall_cmd(kRunning, "ZONE_eth0=public; LIST_public='  services: a b\n  ports: 18765/tcp'; "
                                                   "SERVICE_a='  ports: 18766/udp'"));
  stubs.clear_calls();
  FirewallReading reading = read_firewall(env);
  EXPECT_EQ(reading.manager, FirewallManager::firewalld);
  EXPECT_EQ(reading.interface, "eth0");
  EXPECT_EQ(reading.zone, "public");
  // The zone lists services a and b, yet b is not asked for: the zone's own 18765/tcp and a's
  // 18766/udp already cover both needs.
  EXPECT_EQ(stubs.calls(),
            "firewall-cmd [--state]\n"
            "firewall-cmd [--get-zone-of-interface=eth0]\n"
            "firewall-cmd [--zone=public] [--list-all]\n"
            "firewall-cmd [--info-service=a]\n");

  // Without an IPv4 address outside 127.0.0.0/8 the default zone is read.
  env.interfaces = test::source({test::v4("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK)});
  stubs.clear_calls();
  stubs.add("firewall-cmd", firewall_cmd(kRunning, "DEFAULT=public; LIST_public='  ports: 18765/tcp 18766/udp'"));
  expect_status(check_firewall_status(env), {true, false, "建议将网络设为专用"}, "no interface");
  // With no interface to ask about, `--get-zone-of-interface` is skipped altogether and not sent
  // with an empty name.
  EXPECT_EQ(stubs.calls(),
            "firewall-cmd [--state]\nfirewall-cmd [--get-default-zone]\n"
            "firewall-cmd [--zone=public] [--list-all]\n");
}

TEST_F(FirewallCheck, UfwWhereFirewalldDoesNotRun) {
  const std::string enabled = "ENABLED=yes\n";
  const std::string drop = "DEFAULT_INPUT_POLICY=\"DROP\"\n";
  const std::string tcp = "### tuple ### allow tcp 18765 0.0.0.0/0 any 0.0.0.0/0 in\n";
  const std::string udp = "### tuple ### allow udp 18766 0.0.0.0/0 any 0.0.0.0/0 in\n";
  struct Case {
    const char* what;
    std::string firewall_cmd;  // empty: none on PATH
    std::string conf, defaults, rules;
    Expected expected;
  };
  // The network counts as private in each ufw case, so the advice on it never shows. Without a
  // rule for a port the default policy decides: under ACCEPT a missing rule file leaves both ports
  // open. In the last case HTTP gets that ACCEPT, but the deny closes 18766, and one closed port
  // is enough for false.
  const Case cases[] = {
      {"both ports allowed", "", enabled, drop, tcp + udp, {true, true, "网络状态正常"}},
      {"firewalld installed but stopped", "echo 'not running'; exit 252", enabled, drop, tcp + udp,
       {true, true, "网络状态正常"}},
      {"the discovery port missing", "", enabled, drop, tcp, {false, true, "防火墙未配置入站规则"}},
      {"no rule file, everything accepted", "", enabled, "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n", "",
       {true, true, "网络状态正常"}},
      {"no rule file, no defaults: ufw drops", "", enabled, "", "", {false, true, "防火墙未配置入站规则"}},
      {"accepted unless denied", "", enabled, "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n",
       "### tuple ### deny any 18766 0.0.0.0/0 any 0.0.0.0/0 in\n", {false, true, "防火墙未配置入站规则"}},
  };
  for (const auto& c : cases) {
    if (c.firewall_cmd.empty()) {
      // A stub from an earlier case would still be on PATH, so having none means removing it.
      stubs.remove("firewall-cmd");
    } else {
      stubs.add("firewall-cmd", c.firewall_cmd);
    }
    ufw_files(c.conf, c.defaults, c.rules);
    // Manager and status are taken from one reading, so both expectations speak of the same run of
    // the commands.
    FirewallReading reading = read_firewall(env);
    EXPECT_EQ(reading.manager, FirewallManager::ufw) << c.what;
    expect_status(firewall_status_of(reading), c.expected, c.what);
  }

  // The rule file is root's alone on a stock system.
  ufw_files(enabled, drop, tcp + udp);
  const auto rules = env.ufw_dir / "user.rules";
  for (int err : {EACCES, EIO}) {
    // Fails just the opening of user.rules; 0 lets other operations through. ufw.conf is thus
    // still read and ufw is still seen as enabled, which brings the check to the rule file.
    fs::testing::set_fault_hook([&](std::string_view op, const fs::Path& p) {
      return op == "open" && p == rules ? err : 0;
    });
    FirewallStatus status = check_firewall_status(env);
    // Cleared before the round ends, because the hook refers to this round's `err`, which is gone
    // afterwards. EACCES has a message of its own, while another error is reported with the
    // system's text; both count as not configured.
    fs::testing::set_fault_hook({});
    expect_status(status, {false, true,
                           err == EACCES ? "ufw 防火墙已启用，读取其规则需要管理员权限"
                                         : "读取防火墙规则失败: " + fs::os_error_text(EIO)},
                  "unreadable rules");
  }
}

TEST_F(FirewallCheck, WithoutAManagerOnlyAVisibleRulesetBlocks) {
  // The doubled backslashes reach the shell as `\n` and `\t`, which its printf turns into line
  // breaks and tabs. The text is its format string, so a percent sign in it would need doubling.
  const std::string drop_ssh_only =
      "printf 'table inet filter {\\n\\tchain input {\\n\\t\\ttype filter hook input priority filter; "
      "policy drop;\\n\\t\\ttcp dport 22 accept\\n\\t}\\n}\\n'";
  struct Case {
    const char* what;
    std::string firewall_cmd;  // empty: none on PATH
    std::string conf;          // ufw.conf; empty: no ufw
    std::string nft;           // empty: none on PATH
    Expected expected;
  };
  // An nft that fails is treated like no ruleset, not like a block: an ordinary user may not list
  // the rules. `exit 0` without output is an empty ruleset. `exec` makes the sleep replace the
  // shell, so the kill at the limit hits the sleep itself and leaves no child behind.
  const Case cases[] = {
      {"no firewall at all", "", "", "", {true, true, "网络状态正常"}},
      {"ufw installed and off, nft refuses an unprivileged user", "", "ENABLED=no\n",
       "echo 'Operation not permitted (you must be root)' >&2; exit 1", {true, true, "网络状态正常"}},
      {"an empty ruleset", "exit 252", "", "exit 0", {true, true, "网络状态正常"}},
      {"a hand-made ruleset that drops the ports", "", "", drop_ssh_only,
       {false, true, "防火墙未配置入站规则"}},
      {"firewall-cmd killed at its limit", "exec sleep 30", "", "", {true, true, "网络状态正常"}},
  };
  for (const auto& c : cases) {
    for (auto [name, body] : {std::pair{"firewall-cmd", &c.firewall_cmd}, std::pair{"nft", &c.nft}}) {
      if (body->empty()) {
        stubs.remove(name);
      } else {
        stubs.add(name, *body);
      }
    }
    ufw_files(c.conf, "", "");
    // One second is far below the 30 the stub sleeps, so the limit is sure to be reached. The
    // other cases get the default limits back.
    env.limits = c.firewall_cmd.find("sleep") != std::string::npos ? CommandLimits{1s, 1s, 1s}
                                                                    : CommandLimits{};
    FirewallReading reading = read_firewall(env);
    EXPECT_EQ(reading.manager, FirewallManager::none) << c.what;
    expect_status(firewall_status_of(reading), c.expected, c.what);
  }
  stubs.remove("firewall-cmd");
  stubs.clear_calls();
  stubs.add("nft", "exit 0");
  check_firewall_status(env);
  EXPECT_EQ(stubs.calls(), "nft [list] [ruleset]\n");
  // The text is compared as a whole, so the names and order of the JSON fields are part of what is
  // checked.
  EXPECT_EQ(json::to_compact(check_firewall_status(env)),
            R"({"ruleExists":true,"ruleEnabled":true,"profilePrivate":true,"message":"网络状态正常"})");
}

// The real nft, each call in a network namespace of its own into which
// the ruleset is loaded first: the check reads what nftables itself prints
// back, not a text written for the test.
TEST_F(FirewallCheck, ARealNftablesRulesetLoadedInANetworkNamespace) {
  // `-r` maps the user to root inside a new user namespace and `-n` adds a network namespace, so
  // no real root is needed. Listing once shows whether the system allows this; if not, the test is
  // skipped.
  auto probe = process::run_captured({"/usr/bin/unshare", "-rn", "/usr/sbin/nft", "list", "ruleset"});
  if (!probe || !probe->succeeded()) GTEST_SKIP() << "needs nftables and network namespaces";
  const auto rules = ufw.path() / "rules.nft";
  // The rules path becomes `$0` of the inner shell and the check's own arguments become `"$@"`.
  // Loading and listing must share one `unshare`, since the namespace and its rules vanish with
  // its last process. The full path to nft keeps the stub from calling itself, and `&&` turns a
  // failed load into a failed command.
  stubs.add("nft", "exec unshare -rn sh -c '/usr/sbin/nft -f \"$0\" && exec /usr/sbin/nft \"$@\"' '" +
                       rules.string() + "' \"$@\"");
  const std::string head =
      "flush ruleset\ntable inet filter {\n  chain input {\n"
      "    type filter hook input priority 0; policy drop;\n"
      "    ct state established,related accept\n    iif lo accept\n";
  struct Case {
    const char* what;
    std::string ruleset;
    Expected expected;
  };
  // 18000-18999 holds 18766, so with 18765 both needs are met. In the last case the policy lets
  // HTTP in, but the reject closes 18766, and the verdict is false.
  const Case cases[] = {
      {"nothing loaded", "flush ruleset\n", {true, true, "网络状态正常"}},
      {"ssh and the HTTP port", head + "    tcp dport { 22, 18765 } accept\n  }\n}\n",
       {false, true, "防火墙未配置入站规则"}},
      {"both ports, one of them in a range",
       head + "    tcp dport 18765 counter accept\n    udp dport 18000-18999 accept\n  }\n}\n",
       {true, true, "网络状态正常"}},
      {"an accepting policy, the discovery port rejected",
       "flush ruleset\ntable ip guard {\n  chain in {\n    type filter hook input priority 0; policy accept;\n"
       "    udp dport 18766 reject\n  }\n}\n",
       {false, true, "防火墙未配置入站规则"}},
  };
  for (const auto& c : cases) {
    // The stub loads this file anew at each call, so rewriting it is enough to change the ruleset.
    test::write_text(rules, c.ruleset);
    FirewallReading reading = read_firewall(env);
    EXPECT_EQ(reading.manager, FirewallManager::none) << c.what;
    expect_status(firewall_status_of(reading), c.expected, c.what);
  }
}

}  // namespace
}  // namespace ruk
