#pragma once

// What the firewall managers of a Linux desktop say about the two ports the
// clients need, read from their own outputs and files: firewalld's zone and
// service listings, ufw's settings and rule file, and the nftables ruleset
// where no manager runs. Pure readers over text, so that every shape of
// output can be tested and fuzzed without the programs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruk {

// A port the clients must reach, and its transport.
struct PortNeed {
  std::uint16_t port;
  std::string_view protocol;  // "tcp" or "udp"
};

// The HTTP port the firewall rule is for (always the default one, whatever
// the configuration says, as the rule always was) and the discovery port.
inline constexpr PortNeed kHttpPortNeed{18765, "tcp"};
inline constexpr PortNeed kDiscoveryPortNeed{18766, "udp"};

// --- firewalld ---

// The members of a zone (`firewall-cmd --zone=Z --list-all`) or of a service
// (`firewall-cmd --info-service=S`) that decide which ports are open.
struct FirewalldListing {
  std::string target;                  // zones only: "default", "ACCEPT", "DROP", ...
  std::vector<std::string> services;   // zones only
  std::vector<std::string> ports;      // "18765/tcp", "8000-9000/udp"
  std::vector<std::string> protocols;  // "tcp", "icmp", ...
};
FirewalldListing read_firewalld_listing(std::string_view output);

// Whether the ports and protocols of a listing let `need` in (the target and
// the services aside).
bool firewalld_entries_cover(const FirewalldListing& listing, PortNeed need);

// The zones that count as a private network: the ones firewalld describes as
// trusting the other computers of the network.
bool is_private_firewalld_zone(std::string_view zone);

// --- ufw ---

// Whether ufw.conf turns the firewall on ("ENABLED=yes").
bool ufw_enabled(std::string_view ufw_conf);

// DEFAULT_INPUT_POLICY of /etc/default/ufw, unquoted and upper-case ("DROP"
// when the file does not say, as ufw itself assumes).
std::string ufw_default_input_policy(std::string_view defaults);

// What the first rule of ufw's IPv4 rule file (its "### tuple ###" lines, in
// the order ufw applies them) that concerns incoming `need` does with it:
// true when it allows (or rate-limits) it, false when it denies or rejects
// it, none when no rule concerns it.
std::optional<bool> ufw_rules_decide(std::string_view user_rules, PortNeed need);

// --- nftables without a manager ---

// Whether every base chain of the ruleset (`nft list ruleset`) hooked on
// IPv4 input lets new connections to `need` in: its first rule that
// concerns the port (one matching it by "dport", or one with no match at
// all) decides, else the chain's policy. An empty ruleset filters nothing.
bool nft_ruleset_admits(std::string_view ruleset, PortNeed need);

}  // namespace ruk
