// What the network diagnostics read of the commands they run and the files
// they look at: the ping's outputs and its reply time, firewalld's zone and
// service listings, ufw's settings and rule file, the nftables ruleset, and
// the commands of the repair that change the firewall. Whatever programs
// answer to these names, and whatever the files hold, their text is any
// bytes.
//
// Input: a byte for how the command ended (not started, exit status, killed),
// a length, then standard output and standard error, read as UTF-8 with
// invalid sequences replaced, as the process runner reads them.
//
// Properties: the reply time is the first line's, taken by the rule written
// out again here from its description; the ping result, the verdict and
// every step say what their tables say for these outputs; the firewall
// readers never open a port that their text does not name; every text is
// valid UTF-8 and the answers are JSON that reads back.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "core/process.hpp"
#include "core/text/utf8.hpp"
#include "fuzz_support.hpp"
#include "network/firewall.hpp"
#include "network/firewall_rules.hpp"
#include "network/ping.hpp"
#include "network/repair.hpp"
#include "reference_text.hpp"

namespace {

bool has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Lines at each line feed, a carriage return before it dropped, no empty
// last piece; the first "time", the first "=" after it, the digits after that.
std::optional<std::uint32_t> reference_latency(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t time = line.find("time");
    if (time == std::string_view::npos) continue;
    std::size_t equals = line.find('=', time);
    if (equals == std::string_view::npos) continue;
    std::string_view digits = line.substr(equals + 1);
    std::size_t n = 0;
    while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
    digits = digits.substr(0, n);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 10) continue;
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) continue;
    return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

template <class T>
void check_json(const T& value) {
  std::string text = ruk::json::to_compact(value);
  RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(text));
  auto again = ruk::json::read_text<T>(text);
  RUK_FUZZ_CHECK_MSG(again.has_value(), text);
  RUK_FUZZ_CHECK(ruk::json::to_compact(*again) == text);
}

bool trimmed_already(std::string_view s) { return ruk::fuzz::trim_white_space(s) == s; }

bool has_ignoring_ascii_case(std::string_view text, std::string_view needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string folded(text);
  for (char& c : folded) c = lower(c);
  return folded.find(needle) != std::string::npos;
}

bool refused(const ruk::process::Captured& ran) {
  return ran.exit_code == 126 || ran.exit_code == 127 || ran.exit_code == 253;
}

std::string joined(const ruk::process::Captured& ran) {
  std::string_view out = ruk::fuzz::trim_white_space(ran.out);
  std::string_view err = ruk::fuzz::trim_white_space(ran.err);
  return out.empty() ? std::string(err)
         : err.empty() ? std::string(out)
                       : std::string(out) + " " + std::string(err);
}

// The firewall readers over one text: a port is opened only by a text that
// names it, its range or its whole protocol (or, for nftables, one that
// has no input chain at all).
void check_firewall_readers(std::string_view text) {
  const ruk::PortNeed needs[] = {ruk::kHttpPortNeed, ruk::kDiscoveryPortNeed};

  ruk::FirewalldListing listing = ruk::read_firewalld_listing(text);
  for (const auto* list : {&listing.services, &listing.ports, &listing.protocols}) {
    for (const auto& word : *list) {
      RUK_FUZZ_CHECK(!word.empty() && has(text, word));
      RUK_FUZZ_CHECK(word.find_first_of(" \t\n") == std::string::npos);
    }
  }
  for (auto need : needs) {
    if (ruk::firewalld_entries_cover(listing, need)) {
      RUK_FUZZ_CHECK(has(text, need.protocol));
    }
  }

  (void)ruk::ufw_enabled(text);
  std::string policy = ruk::ufw_default_input_policy(text);
  for (char c : policy) RUK_FUZZ_CHECK(!(c >= 'a' && c <= 'z'));
  for (auto need : needs) {
    if (ruk::ufw_rules_decide(text, need)) RUK_FUZZ_CHECK(has(text, "### tuple ###"));
    if (!has(text, "input")) RUK_FUZZ_CHECK(ruk::nft_ruleset_admits(text, need));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ruk::fuzz::Bytes in(data, size);
  const std::uint8_t how = in.byte();
  std::size_t out_length = static_cast<std::size_t>(in.byte() | (in.byte() << 8));
  std::string_view raw_out = in.take(out_length);
  std::string_view raw_err = in.rest();

  // The reader of reply times takes any text, valid or not.
  RUK_FUZZ_CHECK(ruk::parse_ping_latency(raw_out) == reference_latency(raw_out));

  ruk::process::Captured ran;
  switch (how % 5) {
    case 0: ran.exit_code = 0; break;
    case 1: ran.exit_code = 1; break;
    case 2: ran.exit_code = how; break;
    case 3: ran.timed_out = true; break;  // killed at its limit: no exit status
    case 4: break;                        // ended by a signal
  }
  ran.out = ruk::text::to_valid_utf8_lossy(raw_out);
  ran.err = ruk::text::to_valid_utf8_lossy(raw_err);
  const bool started = (how & 0x80) == 0;
  ruk::Result<ruk::process::Captured> outcome =
      started ? ruk::Result<ruk::process::Captured>(ran) : ruk::fail(ran.err);

  // The ping.
  ruk::PingTestResult ping = ruk::read_ping_outputs(ran);
  RUK_FUZZ_CHECK(ping.reachable == (ran.exit_code == 0 && has_ignoring_ascii_case(ran.out, "ttl=")));
  RUK_FUZZ_CHECK(ping.latencyMs == (ping.reachable ? reference_latency(ran.out) : std::nullopt));
  RUK_FUZZ_CHECK(ping.output == ruk::fuzz::trim_white_space(ran.out + ran.err));
  check_json(ping);

  // The firewall check's readers and its verdict.
  check_firewall_readers(ran.out);
  const bool exists = has(ran.err, "open");
  const bool is_private = has(ran.err, "private");
  ruk::FirewallReading reading;
  reading.http_open = reading.discovery_open = exists;
  reading.is_private = is_private;
  ruk::FirewallStatus status = ruk::firewall_status_of(reading);
  std::string advice = is_private ? "" : "建议将网络设为专用";
  std::string fault = !exists ? "防火墙未配置入站规则" : "";
  std::string verdict = fault.empty() ? advice : advice.empty() ? fault : fault + "；" + advice;
  RUK_FUZZ_CHECK(status.ruleExists == exists && status.ruleEnabled == exists);
  RUK_FUZZ_CHECK(status.message == (verdict.empty() ? "网络状态正常" : verdict));
  check_json(status);
  reading.unreadable = ran.out;
  if (!ran.out.empty()) {
    status = ruk::firewall_status_of(reading);
    RUK_FUZZ_CHECK(!status.ruleExists && !status.ruleEnabled);
    RUK_FUZZ_CHECK(status.message == ran.out + (is_private ? "" : "；建议将网络设为专用"));
    check_json(status);
  }

  // The repair's first two steps.
  ruk::NetworkFixStep add = ruk::add_rule_outcome(outcome);
  RUK_FUZZ_CHECK(add.step == "防火墙规则");
  RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(add.message));
  if (!started) {
    RUK_FUZZ_CHECK(!add.ok && add.message == "执行失败: " + ran.err);
  } else if (ran.exit_code == 0) {
    RUK_FUZZ_CHECK(add.ok && add.message == "入站规则已添加");
  } else if (refused(ran) || has(ran.err, "权限") || has(ran.out, "权限")) {
    RUK_FUZZ_CHECK(!add.ok && add.message == "需要以管理员身份运行才能添加防火墙规则");
  } else if (has(ran.err, "已存在") || has(ran.out, "已存在")) {
    RUK_FUZZ_CHECK(!add.ok && add.message == "规则已存在");
  } else {
    RUK_FUZZ_CHECK(!add.ok && trimmed_already(add.message));
    RUK_FUZZ_CHECK(add.message == joined(ran));
  }
  check_json(add);

  ruk::NetworkFixStep type = ruk::network_type_outcome(outcome);
  RUK_FUZZ_CHECK(type.step == "网络类型");
  if (!started) {
    RUK_FUZZ_CHECK(type.ok && type.message == "跳过（" + ran.err + "）");
  } else if (ran.exit_code == 0) {
    RUK_FUZZ_CHECK(type.ok && type.message == "已将网络设为专用");
  } else if (refused(ran) || has(ran.err, "权限") || has(ran.err, "拒绝")) {
    RUK_FUZZ_CHECK(!type.ok && type.message == "需要以管理员身份运行才能设置网络类型");
  } else {
    RUK_FUZZ_CHECK(!type.ok && type.message == joined(ran));
  }
  check_json(type);
  return 0;
}
