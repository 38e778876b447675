#pragma once

// How many lines of the client registry reach the "service" log: a burst
// (a studio's clients all starting at once), then a few a second. Anyone on
// the network can send requests with new client ids, and each new client
// logs two lines: without a bound those lines would fill the disk. Lines
// beyond it are left out and counted; the count goes into the log before
// the next lines that are let through.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace ruk {

class ClientLogBudget {
 public:
  static constexpr double kBurst = 100;
  static constexpr double kPerSecond = 4;

  explicit ClientLogBudget(double burst = kBurst, double per_second = kPerSecond);

  // The lines of one event at `now`, all or none: those to write, after a
  // line that tells how many were left out since lines were last let
  // through; none when they are left out.
  std::vector<std::string> admit(std::vector<std::string> lines, TimePoint now);
  // The line that tells how many were left out, when any were and a line
  // may be written at `now`: for a pass that has nothing else to write, so
  // that the count of a burst that has ended is told.
  std::optional<std::string> overdue_count(TimePoint now);

 private:
  bool take(double lines, TimePoint now);

  double burst_;
  double per_second_;
  double tokens_;
  std::optional<TimePoint> last_;
  std::uint64_t left_out_ = 0;
};

// The line that tells how many client lines were left out.
std::string left_out_client_lines(std::uint64_t count);

}  // namespace ruk
