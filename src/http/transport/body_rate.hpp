#pragma once

// The minimum average rate of request bodies (limits.hpp), as the
// connections measure it on their loop's once-a-second sweep.

#include <cstdint>
#include <deque>
#include <string>

#include "http/transport/limits.hpp"

namespace ruk::http {

struct BodyRateRule {
  limits::seconds grace = limits::kBodyRateGrace;
  limits::seconds window = limits::kBodyRateWindow;
  std::uint64_t min_bytes_per_second = limits::kBodyMinBytesPerSecond;
};

// The rule a program serves with: the standard one, except in builds with
// the tests, where RUK_TEST_BODY_RATE ("<grace s>,<window s>,<bytes per
// second>") shortens it for tests of the real program. Read once.
BodyRateRule body_rate_rule_from_environment();
// `standard`, or in builds with the tests the rule that `variable` gives in
// that form when it is set and well formed.
BodyRateRule rate_rule_from_environment(const char* variable, const BodyRateRule& standard);

// The reader's error when a body falls below the rule.
std::string too_slow_text(const BodyRateRule& rule);

class BodyRateMeter {
 public:
  explicit BodyRateMeter(const BodyRateRule& rule = {}) : rule_(rule) {}

  // The body is awaited from `now` (whole seconds of the loop's clock) on.
  void start(std::uint64_t now);
  void stop();
  bool active() const { return active_; }
  void count(std::uint64_t bytes) { total_ += bytes; }

  // Asked once a second while active. `excused`: the server is the slow side
  // this second (its reader is behind), so the window starts again after it.
  // False once a whole window after the grace brought too few bytes.
  bool keeps_pace(std::uint64_t now, bool excused);

 private:
  struct Sample {
    std::uint64_t at;
    std::uint64_t total;
  };

  BodyRateRule rule_;
  bool active_ = false;
  // No window begins before this second.
  std::uint64_t origin_ = 0;
  std::uint64_t total_ = 0;
  // Totals of the seconds since the oldest window start still needed.
  std::deque<Sample> samples_;
};

}  // namespace ruk::http
