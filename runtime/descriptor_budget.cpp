#include "runtime/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace runtime {

namespace {

// What the threads may hold of their own is sized here. Measured with ls /proc/PID/fd on a
// 15-CPU machine, the server holds before its first caller 3 descriptors of standard input,
// output and error and 4 per executor: the reactor's epoll set, its eventfd wake-up and its
// timerfd (made at start, so that they are never wanted just when descriptors run out),
// and one listening socket. Nothing else takes a descriptor per thread: the lookup workers,
// the logger and the timers hold none. Everything else is the callers': a caller's
// connection, a backend connection per forward, the lookups' sockets and files. Left at one
// executor and one listener per CPU, 64 descriptors on 15 CPUs were all spent before the
// first caller (every accept then failed), and 40 not even enough to listen. So the threads
// take at most a quarter of the limit: first as many executors as fit, each with its three,
// beside one listener; then a listener of their own for as many of them as still fit, up to
// one each (the kernel spreads callers over the listeners; each deals its callers to its
// executors in turn). One executor and one listener are the least the server runs with.
constexpr uint64_t kExecutorDescriptors = 3;
constexpr uint64_t kListenerDescriptors = 1;
constexpr uint64_t kThreadsShareDivisor = 4;  // the threads' own: a quarter of the limit

// The kernel's ceiling on any process's descriptors, where the hard limit is unlimited.
uint64_t kernelDescriptorCeiling() {
  std::ifstream f("/proc/sys/fs/nr_open");
  uint64_t n = 0;
  return f >> n ? n : 0;
}

}  // namespace

uint64_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return RLIM_INFINITY;
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    uint64_t ceiling = kernelDescriptorCeiling();
    if (ceiling == 0) return lim.rlim_cur;
    target = static_cast<rlim_t>(ceiling);
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target) return lim.rlim_cur;
  rlimit raised{target, lim.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return lim.rlim_cur;
  return target;
}

RuntimeSize sizeRuntime(unsigned cpus, uint64_t nofile) {
  uint64_t budget = nofile / kThreadsShareDivisor;
  uint64_t wanted = std::max(cpus, 1u);
  uint64_t threads = 1;
  if (budget > kListenerDescriptors)
    threads =
        std::clamp<uint64_t>((budget - kListenerDescriptors) / kExecutorDescriptors, 1, wanted);
  uint64_t left =
      budget > threads * kExecutorDescriptors ? budget - threads * kExecutorDescriptors : 0;
  uint64_t listeners = std::clamp<uint64_t>(left / kListenerDescriptors, 1, threads);
  return {static_cast<unsigned>(threads), static_cast<unsigned>(listeners)};
}

}  // namespace runtime
