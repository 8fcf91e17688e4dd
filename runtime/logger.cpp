#include "runtime/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string_view>

namespace runtime {

namespace {
std::mutex logMutex;

// Where the C library looks for zone names when TZDIR is not set.
constexpr const char* kZoneDir = "/usr/share/zoneinfo";
constexpr std::string_view kZoneFileMagic = "TZif";

bool isZoneFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  char magic[kZoneFileMagic.size()];
  return f.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == kZoneFileMagic;
}

// A zone written out as a rule ("UTC-3", "EST5EDT", "<+03>-3"): a name of three or more
// letters, or of any in angle brackets, then an offset.
bool isZoneRule(std::string_view tz) {
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  if (tz.starts_with('<')) {
    size_t close = tz.find('>');
    if (close == std::string_view::npos || close < 4) return false;
    i = close + 1;
  } else {
    while (i < tz.size() && isAlpha(tz[i])) ++i;
    if (i < 3) return false;
  }
  if (i < tz.size() && (tz[i] == '+' || tz[i] == '-')) ++i;
  return i < tz.size() && isDigit(tz[i]);
}

// Whether the C library can load the zone that a non-empty TZ names, as a zone file (after
// an optional ":"; a relative name under TZDIR) or as a rule.
bool namesLoadableZone(std::string_view tz) {
  if (tz.starts_with(':')) tz.remove_prefix(1);
  // Nothing after the colon means the system's zone; "UTC" is UTC with or without a file.
  if (tz.empty() || tz == "UTC") return true;
  std::string path;
  if (!tz.starts_with('/')) {
    const char* dir = std::getenv("TZDIR");
    path.append(dir != nullptr && *dir != '\0' ? dir : kZoneDir).push_back('/');
  }
  path.append(tz);
  return isZoneFile(path) || isZoneRule(tz);
}

void put2(std::string& s, int v) {
  s.push_back(static_cast<char>('0' + v / 10 % 10));
  s.push_back(static_cast<char>('0' + v % 10));
}
}  // namespace

void settleLogTimeZone(const char* systemZone) {
  const char* tz = std::getenv("TZ");
  // The C library would take an unloadable name for UTC; the system's zone is the fallback.
  if (tz != nullptr && *tz != '\0' && !namesLoadableZone(tz)) {
    std::string system(":");
    system.append(systemZone);
    setenv("TZ", system.c_str(), 1);
  }
  tzset();
}

std::string formatLogLine(long long t, std::string_view message) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string line;
  line.reserve(20 + message.size() + 1);
  int year = tm.tm_year + 1900;
  put2(line, year / 100);
  put2(line, year % 100);
  line.push_back('/');
  put2(line, tm.tm_mon + 1);
  line.push_back('/');
  put2(line, tm.tm_mday);
  line.push_back(' ');
  put2(line, tm.tm_hour);
  line.push_back(':');
  put2(line, tm.tm_min);
  line.push_back(':');
  put2(line, tm.tm_sec);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  // The timestamp is taken before the lock; lines may land slightly out of time order.
  std::string line = formatLogLine(static_cast<long long>(std::time(nullptr)), message);
  std::lock_guard lock(logMutex);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace runtime
