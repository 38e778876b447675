/*
 * A token bucket in front of a log. `admit` and `overdue_count` both pay through `take`, which
 * refills by the time passed, and they share one count of the lines refused since the last
 * success. Nothing here locks, so callers must not overlap; the client registry calls it under its
 * mutex.
 */
#include "services/client_log_budget.hpp"

#include <algorithm>
#include <chrono>

namespace ruk {

std::string left_out_client_lines(std::uint64_t count) {
  return "客户端连接日志过于频繁，已略去 " + std::to_string(count) + " 行";
}

ClientLogBudget::ClientLogBudget(double burst, double per_second)
    : burst_(burst), per_second_(per_second), tokens_(burst) {}

bool ClientLogBudget::take(double lines, TimePoint now) {
  if (last_) {
    // A clock set back refills nothing and does not stall the budget.
    double elapsed = std::chrono::duration<double>(now - *last_).count();
    // With the default rates, 20 tokens and 5 seconds passed give min(100, 20 + 5 * 4) = 40.
    if (elapsed > 0) tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
  }
  last_ = now;
  if (tokens_ < lines) return false;
  tokens_ -= lines;
  return true;
}

std::vector<std::string> ClientLogBudget::admit(std::vector<std::string> lines, TimePoint now) {
  if (lines.empty()) return lines;
  if (!take(static_cast<double>(lines.size()), now)) {
    left_out_ += lines.size();
    return {};
  }
  if (left_out_ > 0) {
    // The count line is not paid for: two admitted lines cost 2 tokens though three are written.
    lines.insert(lines.begin(), left_out_client_lines(left_out_));
    left_out_ = 0;
  }
  return lines;
}

std::optional<std::string> ClientLogBudget::overdue_count(TimePoint now) {
  if (left_out_ == 0 || !take(1, now)) return std::nullopt;
  auto line = left_out_client_lines(left_out_);
  left_out_ = 0;
  return line;
}

}  // namespace ruk
