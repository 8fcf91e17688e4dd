#include "runtime/memory_trim.h"

#include <dlfcn.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/task.h"

namespace runtime {

namespace {

// The allocator's own call for handing free memory back, when the process runs with the
// thread-caching allocator; null with the C library's.
using ReleaseFn = void (*)();
ReleaseFn allocatorRelease() {
  static const ReleaseFn fn =
      reinterpret_cast<ReleaseFn>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  return fn;
}

// The thread-caching allocator keeps up to 32 MiB in its per-thread caches by default,
// which would stay resident after a burst; a smaller bound lets most of it go back.
constexpr size_t kThreadCacheBytes = 4 << 20;

void boundAllocatorCaches() {
  using SetFn = int (*)(const char*, size_t);
  auto set = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, "MallocExtension_SetNumericProperty"));
  if (set) set("tcmalloc.max_total_thread_cache_bytes", kThreadCacheBytes);
}

void giveBackFreeMemory() {
  if (ReleaseFn release = allocatorRelease()) {
    release();
    return;
  }
  // Every arena, not just the top of the main heap: the freed blocks of many threads lie
  // between blocks still in use.
  malloc_trim(0);
}

runtime::Task<void> trimLoop(std::chrono::seconds interval) {
  runtime::SteadyTimer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(runtime::kUseTask, ec));
    if (ec) co_return;
    giveBackFreeMemory();
  }
}

}  // namespace

void trimMemoryPeriodically(boost::asio::io_context& io, std::chrono::seconds interval) {
  boundAllocatorCaches();
  boost::asio::co_spawn(io, trimLoop(interval), boost::asio::detached);
}

}  // namespace runtime
