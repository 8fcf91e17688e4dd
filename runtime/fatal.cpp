#include "runtime/fatal.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>

#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace runtime {

namespace {

constexpr int kFaultExitStatus = 2;

void writeAll(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void onTerminate() {
  std::string what = "unknown failure";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  writeAll("fatal: " + what + "\n\n" + trace.str());
  std::_Exit(kFaultExitStatus);
}

void onSignal(int sig) {
  // Only async-signal-safe calls here: a fixed text, then the raw frames.
  const char* name = strsignal(sig);
  ::write(STDERR_FILENO, "fatal: signal ", 14);
  ::write(STDERR_FILENO, name, strlen(name));
  ::write(STDERR_FILENO, "\n\n", 2);
  boost::stacktrace::safe_dump_to(STDERR_FILENO);
  ::_exit(kFaultExitStatus);
}

}  // namespace

void installFatalHandlers() {
  std::set_terminate(onTerminate);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
}

}  // namespace runtime
