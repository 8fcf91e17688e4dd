// The accept loop's back-off after temporary failures, and the duration text of its log line.
#pragma once

#include <chrono>
#include <string>

namespace http {

// The delay before retrying after the `failures`-th temporary accept failure in a row:
// 5 ms doubling each time, at most 1 s.
std::chrono::milliseconds acceptBackoff(unsigned failures);

// "5ms", "1s", "1.5s": a duration with its unit.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace http
