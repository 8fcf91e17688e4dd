// What a process holds on its heap, for the idle-connection memory figures (idle_memory.py):
// loaded with LD_PRELOAD into a server started for that purpose only.
//
// Two things, through a small file named by LIVE_HEAP_FILE and mapped shared, so the driver
// reads and steers it at any moment without the process's help:
// - every 20 ms a thread of the library copies the allocator's own figures into the file
//   (bytes handed out and not freed, bytes held in its caches and free lists), when the
//   process runs with the thread-caching allocator;
// - while the driver sets the file's tracking word, every allocation is recorded with its
//   size and its call stack until it is freed; when the driver sets the dump word, the
//   allocations still live are written, grouped by call stack, to the file named by
//   LIVE_HEAP_DUMP (count, bytes asked for, bytes of the allocator's size classes, return
//   addresses), together with the process's mappings so that the driver can name the
//   functions. An allocation made before tracking started is never recorded, so what a dump
//   shows is what the tracked span left behind.
//
// Every allocation entry point that the server uses is interposed and forwarded to the next
// definition (dlsym RTLD_NEXT); calls made inside a hook (the unwinder's, the allocator's own)
// are forwarded without being recorded.

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "boot_arena.h"

namespace {

// The mapped file's words, in this order (the driver reads them as 64-bit integers).
enum Word {
  Magic,
  Allocated,      // generic.current_allocated_bytes
  HeapSize,       // generic.heap_size
  PageHeapFree,   // tcmalloc.pageheap_free_bytes
  Unmapped,       // tcmalloc.pageheap_unmapped_bytes
  ThreadCaches,   // tcmalloc.current_total_thread_cache_bytes
  CentralCaches,  // tcmalloc.central_cache_free_bytes
  Track,          // set by the driver: record allocations from now on
  Dump,           // set by the driver: write the live records; cleared once written
  Words
};
constexpr std::uint64_t kMagic = 0x6865617076310000;  // "heapv1"
constexpr const char* kProperties[] = {"generic.current_allocated_bytes",
                                       "generic.heap_size",
                                       "tcmalloc.pageheap_free_bytes",
                                       "tcmalloc.pageheap_unmapped_bytes",
                                       "tcmalloc.current_total_thread_cache_bytes",
                                       "tcmalloc.central_cache_free_bytes"};

constexpr int kFrames = 10;
constexpr std::size_t kRecordSlots = std::size_t{1} << 22;  // live allocations tracked at once
constexpr std::size_t kStackSlots = std::size_t{1} << 15;   // distinct call stacks

struct Record {
  void* p;
  std::uint32_t size;
  std::uint32_t usable;  // what the allocator set aside for it: its size class
  std::uint32_t stack;   // index into stacks + 1; 0: free slot; kGone: freed
};
constexpr std::uint32_t kGone = ~0u;

struct Stack {
  std::uint64_t hash;
  int depth;
  void* frames[kFrames];
};

std::uint64_t* words;
Record* records;
Stack* stacks;
std::atomic_flag lock = ATOMIC_FLAG_INIT;
__thread int depth __attribute__((tls_model("initial-exec")));

using MallocFn = void* (*)(std::size_t);
using FreeFn = void (*)(void*);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using AlignedFn = void* (*)(std::size_t, std::size_t);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);
using NewFn = void* (*)(std::size_t);
using NewAlignedFn = void* (*)(std::size_t, std::align_val_t);
using DeleteAlignedFn = void (*)(void*, std::align_val_t);
using NewNothrowFn = void* (*)(std::size_t, const std::nothrow_t&);
using DeleteFn = void (*)(void*);
using PropertyFn = int (*)(const char*, std::size_t*);
using UsableFn = std::size_t (*)(void*);

MallocFn nextMalloc;
FreeFn nextFree;
CallocFn nextCalloc;
ReallocFn nextRealloc;
AlignedFn nextAlignedAlloc, nextMemalign;
PosixMemalignFn nextPosixMemalign;
NewAlignedFn nextNewAligned, nextNewArrayAligned;
DeleteAlignedFn nextDeleteAligned, nextDeleteArrayAligned;
NewFn nextNew, nextNewArray;
NewNothrowFn nextNewNothrow;
DeleteFn nextDelete, nextDeleteArray;
PropertyFn property;
UsableFn usableSize;

// Set while dlsym looks the real functions up: what it allocates meanwhile comes from the
// boot area.
bool resolving;

template <class F>
void lookUp(F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool ready() {
  if (!nextMalloc && !resolving) {
    resolving = true;
    lookUp(nextFree, "free");
    lookUp(nextCalloc, "calloc");
    lookUp(nextRealloc, "realloc");
    lookUp(nextAlignedAlloc, "aligned_alloc");
    lookUp(nextMemalign, "memalign");
    lookUp(nextPosixMemalign, "posix_memalign");
    lookUp(nextNewAligned, "_ZnwmSt11align_val_t");
    lookUp(nextNewArrayAligned, "_ZnamSt11align_val_t");
    lookUp(nextDeleteAligned, "_ZdlPvSt11align_val_t");
    lookUp(nextDeleteArrayAligned, "_ZdaPvSt11align_val_t");
    lookUp(nextNew, "_Znwm");
    lookUp(nextNewArray, "_Znam");
    lookUp(nextNewNothrow, "_ZnwmRKSt9nothrow_t");
    lookUp(nextDelete, "_ZdlPv");
    lookUp(nextDeleteArray, "_ZdaPv");
    lookUp(nextMalloc, "malloc");  // last: the mark that every entry is known
    resolving = false;
  }
  return nextMalloc != nullptr;
}

struct Guard {
  bool outer;
  Guard() : outer(depth++ == 0) {}
  ~Guard() { --depth; }
};

void acquire() {
  while (lock.test_and_set(std::memory_order_acquire)) {
  }
}
void release() { lock.clear(std::memory_order_release); }

std::size_t slotOf(const void* p) {
  return (reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 42;
}

std::uint32_t stackIndex(void** frames, int n) {
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < n; ++i)
    h = (h ^ reinterpret_cast<std::uintptr_t>(frames[i])) * 1099511628211ull;
  for (std::size_t i = h % kStackSlots, tries = 0; tries < kStackSlots;
       i = (i + 1) % kStackSlots, ++tries) {
    Stack& s = stacks[i];
    if (s.depth == 0) {
      s.hash = h;
      s.depth = n;
      std::memcpy(s.frames, frames, sizeof(void*) * n);
      return static_cast<std::uint32_t>(i);
    }
    if (s.hash == h && s.depth == n) return static_cast<std::uint32_t>(i);
  }
  return 0;
}

void recordAlloc(void* p, std::size_t n) {
  if (!p || !words || !words[Track]) return;
  void* frames[kFrames + 2];
  int got = backtrace(frames, kFrames + 2);
  // The two innermost frames are this function and the hook.
  int skip = got > 2 ? 2 : 0;
  acquire();
  std::uint32_t s = stackIndex(frames + skip, got - skip);
  for (std::size_t i = slotOf(p), tries = 0; tries < kRecordSlots;
       i = (i + 1) % kRecordSlots, ++tries) {
    Record& r = records[i];
    if (r.stack == 0 || r.stack == kGone) {
      std::size_t u = usableSize ? usableSize(p) : n;
      r = {p, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(u), s + 1};
      break;
    }
  }
  release();
}

void recordFree(void* p) {
  if (!p || !records) return;
  acquire();
  for (std::size_t i = slotOf(p), tries = 0; tries < kRecordSlots;
       i = (i + 1) % kRecordSlots, ++tries) {
    Record& r = records[i];
    if (r.stack == 0) break;
    if (r.stack != kGone && r.p == p) {
      r.stack = kGone;
      break;
    }
  }
  release();
}

void dump() {
  const char* path = std::getenv("LIVE_HEAP_DUMP");
  if (!path) return;
  FILE* f = std::fopen(path, "w");
  if (!f) return;
  // Live records summed per stack: count and bytes, kept in the stacks' own order.
  static std::uint64_t count[kStackSlots], bytes[kStackSlots], usable[kStackSlots];
  acquire();
  std::memset(count, 0, sizeof count);
  std::memset(bytes, 0, sizeof bytes);
  std::memset(usable, 0, sizeof usable);
  for (std::size_t i = 0; i < kRecordSlots; ++i) {
    Record& r = records[i];
    if (r.stack == 0 || r.stack == kGone) continue;
    ++count[r.stack - 1];
    bytes[r.stack - 1] += r.size;
    usable[r.stack - 1] += r.usable;
  }
  for (std::size_t i = 0; i < kStackSlots; ++i) {
    if (!count[i]) continue;
    std::fprintf(f, "stack %llu %llu %llu", static_cast<unsigned long long>(count[i]),
                 static_cast<unsigned long long>(bytes[i]),
                 static_cast<unsigned long long>(usable[i]));
    for (int k = 0; k < stacks[i].depth; ++k) std::fprintf(f, " %p", stacks[i].frames[k]);
    std::fputc('\n', f);
  }
  release();
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps) {
    char line[512];
    while (std::fgets(line, sizeof line, maps)) std::fprintf(f, "map %s", line);
    std::fclose(maps);
  }
  std::fclose(f);
}

void* publish(void*) {
  depth = 1;  // this thread's own allocations are never recorded
  for (;;) {
    if (property) {
      for (int i = 0; i < static_cast<int>(sizeof kProperties / sizeof *kProperties); ++i) {
        std::size_t v = 0;
        if (property(kProperties[i], &v)) words[Allocated + i] = v;
      }
    }
    if (words[Dump]) {
      dump();
      words[Dump] = 0;
    }
    usleep(20000);
  }
  return nullptr;
}

__attribute__((constructor(101))) void start() {
  ready();
  const char* path = std::getenv("LIVE_HEAP_FILE");
  if (!path || !*path) return;
  Guard g;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* m = MAP_FAILED;
  if (ftruncate(fd, sizeof(std::uint64_t) * Words) == 0)
    m = mmap(nullptr, sizeof(std::uint64_t) * Words, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return;
  // The tables come straight from the system: untouched, they cost nothing resident.
  void* r = mmap(nullptr, sizeof(Record) * kRecordSlots, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  void* s = mmap(nullptr, sizeof(Stack) * kStackSlots, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED || s == MAP_FAILED) return;
  records = static_cast<Record*>(r);
  stacks = static_cast<Stack*>(s);
  property =
      reinterpret_cast<PropertyFn>(dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  usableSize = reinterpret_cast<UsableFn>(dlsym(RTLD_DEFAULT, "malloc_usable_size"));
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder now, not inside the first recorded allocation
  words = static_cast<std::uint64_t*>(m);
  words[Magic] = kMagic;
  pthread_t thread;
  pthread_create(&thread, nullptr, publish, nullptr);
}

template <class F, class... A>
void* allocVia(F& f, std::size_t n, A... a) {
  ready();
  Guard g;
  void* p = f(n, a...);
  if (g.outer) recordAlloc(p, n);
  return p;
}

void freeVia(void (*&f)(void*), void* p) {
  ready();
  Guard g;
  if (g.outer) recordFree(p);
  f(p);
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) {
  if (!ready()) return bootAlloc(n);
  return allocVia(nextMalloc, n);
}

void* calloc(std::size_t n, std::size_t size) {
  if (!ready()) {
    void* p = bootAlloc(n * size);
    return p ? std::memset(p, 0, n * size) : nullptr;
  }
  Guard g;
  void* p = nextCalloc(n, size);
  if (g.outer) recordAlloc(p, n * size);
  return p;
}

void* realloc(void* p, std::size_t n) {
  if (!ready()) return bootAlloc(n);
  if (fromBoot(p)) return reallocFromBoot(p, n, malloc);
  Guard g;
  if (g.outer) recordFree(p);
  void* q = nextRealloc(p, n);
  if (g.outer) recordAlloc(q, n);
  return q;
}

void free(void* p) {
  if (!p || fromBoot(p)) return;
  if (ready()) freeVia(nextFree, p);
}

void* aligned_alloc(std::size_t align, std::size_t n) {
  if (!ready()) return bootAlloc(n, align);
  Guard g;
  void* p = nextAlignedAlloc(align, n);
  if (g.outer) recordAlloc(p, n);
  return p;
}

void* memalign(std::size_t align, std::size_t n) {
  if (!ready()) return bootAlloc(n, align);
  Guard g;
  void* p = nextMemalign(align, n);
  if (g.outer) recordAlloc(p, n);
  return p;
}

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (!ready()) {
    *out = bootAlloc(n, align);
    return *out ? 0 : ENOMEM;
  }
  Guard g;
  int rc = nextPosixMemalign(out, align, n);
  if (g.outer && rc == 0) recordAlloc(*out, n);
  return rc;
}

}  // extern "C"

void* operator new(std::size_t n) { return allocVia(nextNew, n); }
void* operator new[](std::size_t n) { return allocVia(nextNewArray, n); }
void* operator new(std::size_t n, const std::nothrow_t& t) noexcept {
  return allocVia(nextNewNothrow, n, t);
}
void* operator new(std::size_t n, std::align_val_t a) { return allocVia(nextNewAligned, n, a); }
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocVia(nextNewArrayAligned, n, a);
}
void operator delete(void* p, std::align_val_t a) noexcept {
  ready();
  Guard g;
  if (g.outer) recordFree(p);
  nextDeleteAligned(p, a);
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  ready();
  Guard g;
  if (g.outer) recordFree(p);
  nextDeleteArrayAligned(p, a);
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { operator delete(p, a); }
void operator delete(void* p) noexcept { freeVia(nextDelete, p); }
void operator delete[](void* p) noexcept { freeVia(nextDeleteArray, p); }
void operator delete(void* p, std::size_t) noexcept { freeVia(nextDelete, p); }
void operator delete[](void* p, std::size_t) noexcept { freeVia(nextDeleteArray, p); }
