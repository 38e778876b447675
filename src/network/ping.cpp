#include "network/ping.hpp"

#include <limits>

#include "core/text/utf8.hpp"

namespace ruk {

namespace {

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool holds_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool holds_reply_line(std::string_view out) {
  for (std::size_t at = out.find('='); at != std::string_view::npos; at = out.find('=', at + 1)) {
    if (at >= 3) {
      auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      };
      if (lower(out[at - 3]) == 't' && lower(out[at - 2]) == 't' && lower(out[at - 1]) == 'l')
        return true;
    }
  }
  return false;
}

std::optional<std::uint32_t> latency_of_line(std::string_view line) {
  auto time = line.find("time");
  if (time == std::string_view::npos) return std::nullopt;
  auto equals = line.find('=', time);
  if (equals == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (std::size_t i = equals + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::string> usable_ping_target(std::string_view target) {
  std::string_view trimmed = text::trim_unicode_whitespace(target);
  if (trimmed.empty() || trimmed.front() == '-' || holds_control_character(trimmed)) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

Result<PingTestResult> ping_target(std::string_view target, std::chrono::milliseconds limit) {
  auto usable = usable_ping_target(target);
  if (!usable) return fail(std::string(kPingTargetMissing));
  auto ran = run_diagnostic({"ping", "-c", "1", "-W", "2", "-4", *usable}, limit);
  if (!ran) return fail("执行 ping 失败: " + ran.error());
  return read_ping_outputs(*ran);
}

JobGate& ping_runs() {
  // Never torn down: a ping may still run on a pool thread at exit.
  static JobGate* gate = new JobGate(4);
  return *gate;
}

PingTestResult read_ping_outputs(const process::Captured& ran) {
  PingTestResult result;
  // iputils exits 0 only when a reply came; the reply line must be there as
  // well, so that a ping of another kind that exits 0 without one (or an
  // error text that quotes "ttl=") is not taken for an answer.
  result.reachable = ran.succeeded() && holds_reply_line(ran.out);
  if (result.reachable) result.latencyMs = parse_ping_latency(ran.out);
  result.output = std::string(text::trim_unicode_whitespace(ran.out + ran.err));
  return result;
}

std::optional<std::uint32_t> parse_ping_latency(std::string_view output) {
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto value = latency_of_line(line)) return value;
  }
  return std::nullopt;
}

}  // namespace ruk
