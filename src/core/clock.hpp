#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace ruk {

using TimePoint = std::chrono::system_clock::time_point;

// The wall clock, through a seam that tests can move.
TimePoint clock_now();

// Local time of `t` in the strftime pattern.
std::string format_local_time(TimePoint t, const char* pattern);

// The current local time as "%Y-%m-%d %H:%M:%S", the one form of every time
// of day in files, answers and log lines.
std::string now_local_string();

namespace testing {
// Replaces the wall clock; an empty function restores it.
void set_clock(std::function<TimePoint()> clock);
}  // namespace testing

}  // namespace ruk
