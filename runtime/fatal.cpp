#include "runtime/fatal.h"

#include <execinfo.h>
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
constexpr int kMaxFrames = 128;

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
  bool ok = ::write(STDERR_FILENO, "fatal: signal ", 14) > 0;
  ok = ok && ::write(STDERR_FILENO, name, strlen(name)) > 0;
  ok = ok && ::write(STDERR_FILENO, "\n\n", 2) > 0;
  // backtrace_symbols_fd writes one readable line per frame without allocating.
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  if (ok) backtrace_symbols_fd(frames, n, STDERR_FILENO);
  ::_exit(kFaultExitStatus);
}

}  // namespace

void installFatalHandlers() {
  // The first backtrace() loads its unwinder; do that now, not inside a signal handler.
  void* warm[1];
  backtrace(warm, 1);
  std::set_terminate(onTerminate);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
}

}  // namespace runtime
