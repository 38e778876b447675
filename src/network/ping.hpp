#pragma once

// The ping test: iputils' `ping` against a target that the operator or a
// client names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/job_gate.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"
#include "network/diagnostic_command.hpp"

namespace ruk {

// The refusal of an empty (or unusable) target.
inline constexpr std::string_view kPingTargetMissing = "请输入目标 IP 地址";

struct PingTestRequest {
  std::string target;
};

struct PingTestResult {
  bool reachable = false;
  std::optional<std::uint32_t> latencyMs;
  std::string output;
};

// The target as it will be pinged: trimmed of white space. None when nothing
// is left, when it begins with "-" (ping would read it as an option) or when
// it holds a control character: each is refused like an empty target.
std::optional<std::string> usable_ping_target(std::string_view target);

// Runs `ping -c 1 -W 2 -4 <target>` (one request, two seconds' wait, IPv4)
// and reads its outputs. The error is kPingTargetMissing for a target that
// usable_ping_target refuses, else "执行 ping 失败: {}" when ping cannot be
// started. Blocks while ping runs (at most `limit`).
Result<PingTestResult> ping_target(std::string_view target,
                                   std::chrono::milliseconds limit = CommandLimits{}.quick);

// The pings of the route and of the window's command, a few at a time for
// the whole program: a ping of a silent target holds a pool thread for its
// whole wait, and anyone on the network may ask for thousands at once.
JobGate& ping_runs();

// What a ping that ran says: reachable when it exited 0 and its standard
// output holds a reply line ("ttl=" in any letter case), the latency read
// from that output, and both outputs one after the other, trimmed.
PingTestResult read_ping_outputs(const process::Captured& ran);

// The reply time of the first line whose first "time" is followed, somewhere
// after it, by "=" and decimal digits that fit 32 bits: iputils' "time=7.12
// ms" reads as 7, "time=0.045 ms" as 0. Only "=" separates, so Windows'
// "time<1ms TTL=128" reads as 128.
std::optional<std::uint32_t> parse_ping_latency(std::string_view output);

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<PingTestRequest> {
  static constexpr std::string_view name = "PingTestRequest";
  static constexpr auto fields = std::make_tuple(field("target", &PingTestRequest::target));
};

template <>
struct RecordTraits<PingTestResult> {
  static constexpr std::string_view name = "PingTestResult";
  static constexpr auto fields = std::make_tuple(
      field("reachable", &PingTestResult::reachable),
      field("latencyMs", &PingTestResult::latencyMs), field("output", &PingTestResult::output));
};

}  // namespace ruk::json
