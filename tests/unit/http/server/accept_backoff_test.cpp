/*
 * Checks two tables, one of the pause that follows a number of failures and one of the text a
 * duration is written as.
 */
#include "http/server/accept_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecond) {
  // The pause is 5ms doubled for each failure after the first: 8 failures give 5 * 128 = 640ms,
  // while 9 would give 1280ms and are held at 1000ms. The count of 1000 shows that the cap also
  // holds far past any doubling that fits an integer.
  const std::vector<std::pair<unsigned, std::chrono::milliseconds>> cases = {
      {1, 5ms},   {2, 10ms},  {3, 20ms},   {4, 40ms},    {5, 80ms},      {6, 160ms},
      {7, 320ms}, {8, 640ms}, {9, 1000ms}, {10, 1000ms}, {1000, 1000ms},
  };
  for (const auto& [failures, want] : cases)
    EXPECT_EQ(http::acceptBackoff(failures), want) << failures;
}

TEST(AcceptBackoff, DurationText) {
  // Seconds are the largest unit, so 90s stays as it is; fractions lose their trailing zeros, as
  // in 1.25ms.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {5ms, "5ms"},
      {10ms, "10ms"},
      {640ms, "640ms"},
      {1250us, "1.25ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "90s"},
      {1000000001ns, "1.000000001s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(http::durationText(d), want) << want;
}

}  // namespace
