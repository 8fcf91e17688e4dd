#include "runtime/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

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

// A zone file of one zone, five hours east of UTC, with no transitions.
std::string writeZoneFile() {
  std::string path = ::testing::TempDir() + "zone-" + std::to_string(::getpid());
  auto be32 = [](std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift & 0xff));
  };
  std::string data = "TZif";
  data.append(16, '\0');                                              // version 1, reserved bytes
  for (uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) be32(data, count);  // one type, 4 name bytes
  be32(data, 5 * 3600);
  data.append({'\0', '\0'});  // not daylight time; its name is at index 0
  data.append("PLF", 4);
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

TEST(Logger, TimeZoneFallsBackToTheSystemZone) {
  const std::string system = writeZoneFile();
  struct Case {
    std::string tz;
    const char* line;  // for 2009-02-03 04:05:06 UTC
  };
  const std::vector<Case> cases = {
      {"", "2009/02/03 04:05:06 m\n"},
      {"UTC", "2009/02/03 04:05:06 m\n"},
      {"UTC-3", "2009/02/03 07:05:06 m\n"},
      {":" + system, "2009/02/03 09:05:06 m\n"},
      // Names of no zone that can be loaded: the system zone.
      {"No/Such_Zone", "2009/02/03 09:05:06 m\n"},
      {":No/Such_Zone", "2009/02/03 09:05:06 m\n"},
      {"/no/such/file", "2009/02/03 09:05:06 m\n"},
      {"Nowhere", "2009/02/03 09:05:06 m\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tz);
    setenv("TZ", tc.tz.c_str(), 1);
    runtime::settleLogTimeZone(system.c_str());
    EXPECT_EQ(runtime::formatLogLine(1233633906, "m"), tc.line);
  }
  unsetenv("TZ");
  tzset();
  std::remove(system.c_str());
}

}  // namespace
