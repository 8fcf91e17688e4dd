#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

TEST(Logger, LineFormUtcZeroPadded) {
  setenv("TZ", "", 1);  // set but empty: UTC
  tzset();
  // 2009-02-03 04:05:06 UTC
  EXPECT_EQ(runtime::formatLogLine(1233633906, "hello"), "2009/02/03 04:05:06 hello\n");
  // A message that already ends in a line feed gets no second one.
  EXPECT_EQ(runtime::formatLogLine(1233633906, "x\n"), "2009/02/03 04:05:06 x\n");
}

TEST(Logger, LocalTimeFromTz) {
  setenv("TZ", "UTC-3", 1);
  tzset();
  EXPECT_EQ(runtime::formatLogLine(1233633906, "m"), "2009/02/03 07:05:06 m\n");
  unsetenv("TZ");
  tzset();
}

}  // namespace
