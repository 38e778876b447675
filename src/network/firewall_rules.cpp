/*
 * Turns the text of firewalld, ufw and nftables into answers about one port and transport. Small
 * shared helpers cut the text into lines, words and port ranges, and the readers of the three
 * formats build on them. The helpers return views into the caller's text, so that text must
 * outlive them; what is kept longer is copied into strings. For ufw and nftables the order of the
 * lines matters, as the first rule that concerns the port decides and a policy applies when none
 * does. Text that does not parse is passed over, not reported.
 */
#include "network/firewall_rules.hpp"

#include <algorithm>
#include <charconv>

namespace ruk {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // Without the check for npos, end + 1 would wrap to 0 on a last line that has no newline, and
    // the loop would not end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Words split at blanks and at any of `extra`.
std::vector<std::string_view> words(std::string_view s, std::string_view extra = "") {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto separates = [&](char c) { return is_blank(c) || extra.find(c) != std::string_view::npos; };
  while (i < s.size()) {
    while (i < s.size() && separates(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !separates(s[i])) ++i;
    // Runs of separators give no empty words: "80,,443" split at commas is "80" and "443".
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<unsigned> port_number(std::string_view s) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be digits: "80x", "+80", an empty text and 65536 all give none.
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return value;
}

// "18765" or a range "18000<sep>19000".
bool port_item_covers(std::string_view item, char range_separator, unsigned port) {
  auto sep = item.find(range_separator);
  // An item that is no number gives none, which equals no port, so a service name does not match.
  if (sep == std::string_view::npos) return port_number(item) == port;
  auto low = port_number(item.substr(0, sep));
  auto high = port_number(item.substr(sep + 1));
  // Both ends are included, and a range with its ends swapped covers nothing. "18000-19000" covers
  // 18765, as 18000 <= 18765 <= 19000.
  return low && high && *low <= port && port <= *high;
}

char ascii_upper(char c) {
  // Done by hand so that the result does not depend on the process's locale.
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_upper(x) == ascii_upper(y);
         });
}

// The value of `KEY=value` lines of a shell-style settings file, quotes
// removed; the last assignment wins, as when the shell reads it.
std::optional<std::string_view> setting(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    // The "=" must follow the key at once, so ENABLED does not match "ENABLED_X=yes", and a line
    // starting with "#" does not match either.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = trim(line.substr(key.size() + 1));
    // The length check keeps a lone quote from being taken as both the opening and the closing
    // one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = value;
  }
  return found;
}

}  // namespace

// --- firewalld ---

FirewalldListing read_firewalld_listing(std::string_view output) {
  FirewalldListing listing;
  for (std::string_view line : split_lines(output)) {
    line = trim(line);
    auto colon = line.find(':');
    // Drops lines such as the heading with the zone's name, which has no colon.
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    auto values = words(line.substr(colon + 1));
    auto assign = [&](std::vector<std::string>& into) {
      // Replaces what was there, so the last line with a key wins; the words are copied because
      // the listing outlives the output.
      into.assign(values.begin(), values.end());
    };
    // Keys are compared whole, which keeps "source-ports" and "forward-ports" from being read as
    // "ports".
    if (key == "target") {
      listing.target = values.empty() ? "" : std::string(values.front());
    } else if (key == "services") {
      assign(listing.services);
    } else if (key == "ports") {
      assign(listing.ports);
    } else if (key == "protocols") {
      assign(listing.protocols);
    }
  }
  return listing;
}

bool firewalld_entries_cover(const FirewalldListing& listing, PortNeed need) {
  for (const auto& protocol : listing.protocols) {
    // An allowed protocol opens all of its ports, so the port number does not matter here.
    if (protocol == need.protocol) return true;
  }
  for (std::string_view entry : listing.ports) {
    auto slash = entry.find('/');
    // "18000-19000/tcp" is cut at the slash; for a udp need it is skipped before its range is
    // looked at.
    if (slash == std::string_view::npos || entry.substr(slash + 1) != need.protocol) continue;
    if (port_item_covers(entry.substr(0, slash), '-', need.port)) return true;
  }
  return false;
}

bool is_private_firewalld_zone(std::string_view zone) {
  // Matches fixed names, so a zone the user has made counts as not private.
  return zone == "home" || zone == "internal" || zone == "trusted" || zone == "work";
}

// --- ufw ---

bool ufw_enabled(std::string_view ufw_conf) {
  auto value = setting(ufw_conf, "ENABLED");
  return value && equals_ignoring_ascii_case(*value, "yes");
}

std::string ufw_default_input_policy(std::string_view defaults) {
  auto value = setting(defaults, "DEFAULT_INPUT_POLICY");
  // An empty value is treated like a missing one.
  std::string policy(value && !value->empty() ? *value : "DROP");
  // Callers compare with "ACCEPT", so a policy written in lower case must come out the same.
  for (char& c : policy) c = ascii_upper(c);
  return policy;
}

std::optional<bool> ufw_rules_decide(std::string_view user_rules, PortNeed need) {
  constexpr std::string_view kTuple = "### tuple ###";
  for (std::string_view line : split_lines(user_rules)) {
    if (!line.starts_with(kTuple)) continue;
    line.remove_prefix(kTuple.size());
    // ufw writes the comment last, hex-encoded.
    if (auto comment = line.find(" comment="); comment != std::string_view::npos) {
      line = line.substr(0, comment);
    }
    auto fields = words(line);
    // action proto dport dst sport src [dapp sapp] [direction[_iface]]
    if (fields.size() < 6 || fields.size() > 9) continue;
    std::string_view direction = "in";
    if (fields.size() == 7 || fields.size() == 9) {
      direction = fields.back().substr(0, fields.back().find('_'));
    }
    if (direction != "in") continue;
    std::string_view action = fields[0];
    if (action.find(':') != std::string_view::npos) continue;  // "route:allow": forwarded traffic
    action = action.substr(0, action.find('_'));               // "allow_log", "deny_log-all"
    std::string_view protocol = fields[1];
    if (protocol != "any" && protocol != need.protocol) continue;
    std::string_view dport = fields[2];
    bool covers = dport == "any";
    // The port field may be a list with ranges, as in "80,443,18000:19000"; ufw writes ranges with
    // a colon.
    for (std::string_view item : words(dport, ","))
      covers = covers || port_item_covers(item, ':', need.port);
    if (!covers) continue;
    if (action == "allow" || action == "limit") return true;
    // Any other action decides nothing, and the search goes on with the next line.
    if (action == "deny" || action == "reject") return false;
  }
  // None is kept apart from false so that the caller can apply the default policy.
  return std::nullopt;
}

// --- nftables ---

namespace {

bool is_verdict(std::string_view w) {
  return w == "accept" || w == "drop" || w == "reject";
}

// Statements that do not narrow what a rule matches.
bool is_plain_statement(std::string_view w) {
  // Lets "counter packets 12 bytes 3456 accept" pass as a rule without a match: the numbers belong
  // to the counter.
  return w == "counter" || w == "packets" || w == "bytes" ||
         std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the port expression starting at `at` ("18765", "18000-19000",
// "{ 22, 18765 }", "!= 22") holds `port`.
bool dport_expression_covers(const std::vector<std::string_view>& w, std::size_t at,
                             unsigned port) {
  bool negated = false;
  if (at < w.size() && w[at] == "!=") {
    negated = true;
    ++at;
  }
  if (at >= w.size()) return false;
  bool covers = false;
  if (w[at] == "{") {
    // Stops at the closing brace, or at the end of the words if there is none.
    for (std::size_t i = at + 1; i < w.size() && w[i] != "}"; ++i) {
      std::string_view item = w[i];
      while (!item.empty() && item.back() == ',') item.remove_suffix(1);
      for (std::string_view part : words(item, ","))
        covers = covers || port_item_covers(part, '-', port);
    }
  } else {
    covers = port_item_covers(w[at], '-', port);
  }
  // Negation flips the result: for port 18765, "!= 22" has covers false and negated true, which
  // gives true.
  return covers != negated;
}

// What one rule of an input chain does with a new connection to `need`:
// none when the rule does not concern it.
std::optional<bool> nft_rule_decides(std::string_view rule, PortNeed need) {
  // Braces of anonymous sets as words of their own.
  std::string spaced;
  // "{22" would otherwise stay one word, and the search for a set looks for "{" alone. The words
  // found below are views into `spaced`, so it must not change after the split.
  for (char c : rule) {
    if (c == '{' || c == '}') {
      spaced += ' ';
      spaced += c;
      spaced += ' ';
    } else {
      spaced += c;
    }
  }
  auto w = words(spaced);
  std::size_t verdict = 0;
  while (verdict < w.size() && !is_verdict(w[verdict])) ++verdict;
  if (verdict == w.size()) return std::nullopt;  // jumps, counters, logging
  bool concerns = true;
  bool has_dport = false;
  for (std::size_t i = 0; i < verdict; ++i) {
    // The transport is the word before "dport", so a "dport" in first place has none and is passed
    // over.
    if (w[i] != "dport" || i == 0) continue;
    has_dport = true;
    std::string_view transport = w[i - 1];
    // "th" stands for the transport header of either protocol, so it fits tcp and udp needs alike.
    bool covers = (transport == need.protocol || transport == "th") &&
                  dport_expression_covers(w, i + 1, need.port);
    // Matches in one rule must all hold, so a single port expression that misses makes the rule
    // irrelevant.
    concerns = concerns && covers;
  }
  if (!has_dport) {
    // Only a rule without any match takes every connection; one that
    // matches a state, an interface or an address is about other traffic.
    for (std::size_t i = 0; i < verdict; ++i) {
      if (!is_plain_statement(w[i])) return std::nullopt;
    }
  }
  if (!concerns) return std::nullopt;
  // Reached with a rule that concerns the port; drop and reject both count as refusal. "tcp dport
  // { 22, 18765 } accept" gives true for 18765/tcp and none for 18766/udp.
  return w[verdict] == "accept";
}

// State of the chain being read, reset at each chain's opening line. A chain without a "type" line
// keeps ipv4_input false and so has no say; a policy that is not stated is accept, as in nftables.
struct NftChain {
  bool ipv4_input = false;
  bool policy_accept = true;
  std::optional<bool> decided;
};

}  // namespace

bool nft_ruleset_admits(std::string_view ruleset, PortNeed need) {
  enum class Block { table, chain, other };
  struct Open {
    Block kind;
    std::string family;
  };
  // Mirrors the braces that are open, with the table's family handed down to its chains, whose own
  // lines do not name it.
  std::vector<Open> open;
  NftChain chain;
  std::string pending;  // a rule whose anonymous set goes on over several lines
  int pending_balance = 0;
  // One refusing chain is enough to block: an accept ends just its own base chain, while a drop is
  // final.
  bool admits = true;

  auto braces = [](std::string_view s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '{')) -
           static_cast<int>(std::count(s.begin(), s.end(), '}'));
  };
  auto chain_line = [&](std::string_view line) {
    if (line.starts_with("type ")) {
      // Needs the chain on top of `open`, which holds because chain_line is called for lines
      // inside a chain.
      chain.ipv4_input = line.find("type filter") != std::string_view::npos &&
                         line.find("hook input") != std::string_view::npos &&
                         (open.back().family == "ip" || open.back().family == "inet");
      if (line.find("policy drop") != std::string_view::npos) chain.policy_accept = false;
      return;
    }
    if (line.starts_with("policy ")) {
      chain.policy_accept = line.find("drop") == std::string_view::npos;
      return;
    }
    // Once a rule has decided, the later ones no longer count.
    if (!chain.decided) chain.decided = nft_rule_decides(line, need);
  };

  for (std::string_view raw : split_lines(ruleset)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (!pending.empty()) {
      pending += ' ';
      pending += line;
      pending_balance += braces(line);
      // "tcp dport { 22," leaves a balance of 1 and "18765 } accept" brings it to 0, so the two
      // are judged as one rule.
      if (pending_balance > 0) continue;
      chain_line(pending);
      pending.clear();
      continue;
    }
    if (!open.empty() && open.back().kind == Block::chain) {
      if (line == "}") {
        // The chain's result is settled at its closing brace, when its rules and policy are all
        // known.
        if (chain.ipv4_input) admits = admits && chain.decided.value_or(chain.policy_accept);
        open.pop_back();
        continue;
      }
      if (int balance = braces(line); balance > 0) {
        pending = std::string(line);
        pending_balance = balance;
        continue;
      }
      chain_line(line);
      continue;
    }
    int balance = braces(line);
    if (balance > 0 && line.starts_with("table ")) {
      auto w = words(line);
      // "table inet filter {"; a table without a family is an ip table.
      std::string family = w.size() >= 4 ? std::string(w[1]) : "ip";
      open.push_back({Block::table, family});
      // The table's own brace is already on the stack, so the loops below must not push it again.
      balance -= 1;
    } else if (balance > 0 && line.starts_with("chain ") && !open.empty() &&
               open.back().kind == Block::table) {
      open.push_back({Block::chain, open.back().family});
      chain = NftChain{};
      continue;
    }
    // Sets, maps and other blocks are pushed as well; otherwise their closing brace would pop the
    // table and the chains after them would be missed.
    for (; balance > 0; --balance) open.push_back({Block::other, ""});
    for (; balance < 0 && !open.empty(); ++balance) open.pop_back();
  }
  return admits;
}

}  // namespace ruk
