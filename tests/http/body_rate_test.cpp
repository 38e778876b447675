// The minimum body rate as the connections apply it, second by second.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/transport/body_rate.hpp"

namespace ruk::http {
namespace {

using std::chrono::seconds;

constexpr std::uint64_t kRate = 16 * 1024;

// Runs a meter from second 0 to `until`, with the bytes `sent(t)` arriving
// during second t and the server's reader behind in the seconds `behind(t)`;
// the first second the meter gives up, or -1.
int first_failure(int until, const std::function<std::uint64_t(int)>& sent,
                  const std::function<bool(int)>& behind = [](int) { return false; }) {
  BodyRateMeter meter(BodyRateRule{seconds(10), seconds(30), kRate});
  meter.start(1000);
  for (int t = 1; t <= until; ++t) {
    meter.count(sent(t));
    if (!meter.keeps_pace(1000 + static_cast<std::uint64_t>(t), behind(t))) return t;
  }
  return -1;
}

TEST(BodyRate, AWholeWindowAfterTheGraceMustBringTheRate) {
  // Nothing at all: the first window after the grace ends at 40 s.
  EXPECT_EQ(first_failure(100, [](int) { return 0; }), 40);
  // One byte every 45 s, or a trickle just below the rate.
  EXPECT_EQ(first_failure(100, [](int t) { return t % 45 == 0 ? 1 : 0; }), 40);
  EXPECT_EQ(first_failure(100, [](int) { return kRate - 100; }), 40);
  // Exactly the rate, for ever.
  EXPECT_EQ(first_failure(300, [](int) { return kRate; }), -1);
  // Fast, then silent: the window slides past the last bytes.
  EXPECT_EQ(first_failure(300, [](int t) { return t <= 50 ? 1024 * 1024 : 0; }), 80);
}

TEST(BodyRate, ASlowStartOrABriefPauseIsNoTrickle) {
  // Silent for 25 s, then fast.
  EXPECT_EQ(first_failure(300, [](int t) { return t < 25 ? 0 : 1024 * 1024; }), -1);
  // Fast with pauses of 20 s every minute.
  EXPECT_EQ(first_failure(300, [](int t) { return t % 60 < 20 ? 0 : 1024 * 1024; }), -1);
  // A lull well below the rate that the seconds before it make up for.
  EXPECT_EQ(first_failure(300, [](int t) { return t % 30 < 25 ? 1024 : 10 * kRate; }), -1);
}

TEST(BodyRate, SecondsInWhichTheReaderIsBehindDoNotCount) {
  // The reader takes nothing from 5 s to 200 s: the client cannot send.
  auto stalled = [](int t) { return t >= 5 && t < 200; };
  auto sent_when_free = [&](int t) -> std::uint64_t { return stalled(t) ? 0 : 1024 * 1024; };
  EXPECT_EQ(first_failure(300, sent_when_free, stalled), -1);
  // Once the reader is back the client has a whole window again, not a grace.
  EXPECT_EQ(first_failure(300, [](int) { return 0; }, stalled), 199 + 30);
}

TEST(BodyRate, AStoppedMeterNeverFails) {
  BodyRateMeter meter(BodyRateRule{seconds(1), seconds(1), kRate});
  EXPECT_FALSE(meter.active());
  EXPECT_TRUE(meter.keeps_pace(100, false));
  meter.start(100);
  EXPECT_TRUE(meter.keeps_pace(101, false));
  EXPECT_FALSE(meter.keeps_pace(102, false));
  meter.stop();
  EXPECT_TRUE(meter.keeps_pace(200, false));
  EXPECT_EQ(too_slow_text(BodyRateRule{}), "the request body arrived slower than 16384 bytes per second");
}

}  // namespace
}  // namespace ruk::http
