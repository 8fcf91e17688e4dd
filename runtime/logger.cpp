#include "runtime/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace runtime {

namespace {
std::mutex logMutex;

void put2(std::string& s, int v) {
  s.push_back(static_cast<char>('0' + v / 10 % 10));
  s.push_back(static_cast<char>('0' + v % 10));
}
}  // namespace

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
