// The process-wide line logger on standard error: "YYYY/MM/DD hh:mm:ss message\n" in local
// time, each line formatted whole and written with one write(2) under one lock.
#pragma once

#include <string>
#include <string_view>

namespace runtime {

// Settles the log's time zone; called before any thread starts. It is the zone that TZ names
// (set but empty: UTC), else the one of the system's zone file `systemZone`, else UTC.
void settleLogTimeZone(const char* systemZone = "/etc/localtime");

// Formats one log line for the moment `t` (seconds since the epoch, local time).
std::string formatLogLine(long long t, std::string_view message);

// Writes one line to standard error; adds the line feed unless the message ends with one.
void logLine(std::string_view message);

}  // namespace runtime
