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

// Waits for a span of the clock: the service threads' pauses (the backup
// scheduler's look at the clock, the update checker's interval), which a test
// that runs the clock faster shortens with it.
void sleep_on_clock(std::chrono::nanoseconds span);

namespace testing {
// Replaces the wall clock; an empty function restores it.
void set_clock(std::function<TimePoint()> clock);
// How many times faster than real time the replaced clock runs; the pauses of
// sleep_on_clock shrink by as much. 1 restores real time.
void set_clock_rate(double rate);
}  // namespace testing

}  // namespace ruk
