// The process's descriptor limit and how many executors and listening sockets it affords.
#pragma once

#include <cstdint>

namespace runtime {

// Raises the soft RLIMIT_NOFILE to the hard limit, as servers do, and returns the soft limit
// then in force (the old one when it cannot be raised; RLIM_INFINITY when none is known).
uint64_t raiseDescriptorLimit();

struct RuntimeSize {
  unsigned threads = 1;    // executors, each an io_context run by one thread
  unsigned listeners = 1;  // listening sockets, each serving threads / listeners executors
};

// The executors and listeners for `cpus` usable CPUs under a limit of `nofile` descriptors:
// one executor and one listener per CPU where the limit affords them, fewer where it is
// small, so that most descriptors are left for callers and backend connections.
RuntimeSize sizeRuntime(unsigned cpus, uint64_t nofile);

}  // namespace runtime
