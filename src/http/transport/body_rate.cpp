/*
 * Judges whether a request body arrives fast enough, by comparing running byte totals sampled over
 * a sliding window. A meter gives no verdict until started, nor during the grace period after
 * that. Its rule can come from an environment variable only in builds with RUK_TEST_SETTINGS.
 */
#include "http/transport/body_rate.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace ruk::http {

namespace {

#ifdef RUK_TEST_SETTINGS
std::optional<BodyRateRule> parse_rule(std::string_view text) {
  std::uint64_t values[3] = {};
  for (int i = 0; i < 3; ++i) {
    // The last part takes all the rest, so "5,10,100" parses, while "5,10,100,7" fails where the
    // number stops at the comma.
    std::size_t comma = i < 2 ? text.find(',') : text.size();
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, comma);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), values[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    text.remove_prefix(i < 2 ? comma + 1 : comma);
  }
  // With a zero window, keeps_pace would compare the newest sample with itself and pass every
  // body.
  if (values[1] == 0) return std::nullopt;
  return BodyRateRule{limits::seconds(values[0]), limits::seconds(values[1]), values[2]};
}
#endif

}  // namespace

BodyRateRule rate_rule_from_environment(const char* variable, const BodyRateRule& standard) {
#ifdef RUK_TEST_SETTINGS
  const char* value = std::getenv(variable);
  if (value == nullptr) return standard;
  return parse_rule(value).value_or(standard);
#else
  (void)variable;
  return standard;
#endif
}

BodyRateRule body_rate_rule_from_environment() {
  static const BodyRateRule rule = rate_rule_from_environment("RUK_TEST_BODY_RATE", {});
  return rule;
}

std::string too_slow_text(const BodyRateRule& rule) {
  return "the request body arrived slower than " + std::to_string(rule.min_bytes_per_second) +
         " bytes per second";
}

void BodyRateMeter::start(std::uint64_t now) {
  active_ = true;
  origin_ = now + static_cast<std::uint64_t>(rule_.grace.count());
  total_ = 0;
  samples_.clear();
}

void BodyRateMeter::stop() {
  active_ = false;
  samples_.clear();
}

bool BodyRateMeter::keeps_pace(std::uint64_t now, bool excused) {
  if (!active_) return true;
  if (excused) {
    // Excused time restarts the window from here; during the grace period origin_ stays, so the
    // grace is not cut short.
    if (now >= origin_) {
      origin_ = now;
      samples_.assign(1, Sample{now, total_});
    }
    return true;
  }
  if (now < origin_) return true;
  const auto window = static_cast<std::uint64_t>(rule_.window.count());
  samples_.push_back(Sample{now, total_});
  // The front stays the latest sample at or before the window's start.
  while (samples_.size() > 1 && samples_[1].at + window <= now) samples_.pop_front();
  if (now - origin_ < window) return true;
  const Sample& from = samples_.front();
  return total_ - from.total >= rule_.min_bytes_per_second * (now - from.at);
}

}  // namespace ruk::http
