/*
 * Computes the growing accept delay and prints durations in the largest unit that leaves a whole
 * part of at least 1.
 */
#include "http/server/accept_backoff.h"

namespace http {

namespace {
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  auto fmt = [](long long v, long long unit, const char* suffix) {
    std::string s = std::to_string(v / unit);
    long long frac = v % unit;
    if (frac != 0) {
      // Adding the unit keeps the fraction's leading zeros: 1050 ms leaves 50000000 ns, which
      // becomes "050000000" and, trimmed, "1.05s".
      std::string f = std::to_string(frac + unit).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + suffix;
  };
  if (ns == 0) return "0s";
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return fmt(ns, 1000, "µs");
  if (ns < 1000000000) return fmt(ns, 1000000, "ms");
  return fmt(ns, 1000000000, "s");
}

std::chrono::milliseconds acceptBackoff(unsigned failures) {
  auto d = kFirstBackoff;
  // Stopping at the cap keeps a large count from overflowing. The ninth failure reaches 1280 ms
  // and is cut to 1000.
  for (unsigned i = 1; i < failures && d < kMaxBackoff; ++i) d *= 2;
  return d > kMaxBackoff ? kMaxBackoff : d;
}

}  // namespace http
