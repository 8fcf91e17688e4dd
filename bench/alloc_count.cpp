// Counts the heap allocations of a process, for the benchmark's allocations-per-request figure.
// bench/run.py builds it as a shared library and loads it with LD_PRELOAD into a server started
// for that purpose only (the counting costs time, so the throughput runs never carry it).
//
// Every allocation entry point is interposed and forwarded to the next definition in the lookup
// order (dlsym RTLD_NEXT): the allocator the executable links (tcmalloc) or the C library's. The
// counts live in a file named by ALLOC_COUNT_FILE, mapped shared, so the benchmark reads them at
// any moment without the process's help: a text line naming the counters, then one slot per
// thread, each a row of counts (one per entry point) followed by the bytes requested.
//
// An allocation made by an allocator on behalf of an outer one (libstdc++'s operator new calls
// malloc) is counted once, as the outer call: a per-thread depth marks the calls made inside a
// hook.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "boot_arena.h"

namespace {

enum Kind {
  Malloc,
  Calloc,
  Realloc,
  AlignedAlloc,
  PosixMemalign,
  Memalign,
  Valloc,
  New,
  NewAligned,
  Kinds
};
// The row layout the reader parses: the names of the counters in the order of Kind, then the
// bytes column. operator new counts the throwing, nothrow and array forms.
constexpr const char* kindNames =
    "malloc,calloc,realloc,aligned_alloc,posix_memalign,memalign,valloc,new,new_aligned,bytes";

// One slot per thread, a cache line pair each so that threads do not share lines. Threads past
// the last slot share it; the adds are atomic, so the sums stay right.
constexpr unsigned slotCount = 512;
constexpr unsigned slotWords = 16;
constexpr std::size_t headerBytes = 256;
constexpr std::size_t usedOffset = 240;  // a 32-bit count of slots handed out, inside the header
static_assert(Kinds + 1 <= slotWords);

struct Slot {
  std::uint64_t word[slotWords];
};

// Until the file is mapped (allocations made while the C library starts up), counts go here.
Slot fallbackSlots[slotCount];
unsigned fallbackUsed;
Slot* slots = fallbackSlots;
unsigned* usedSlots = &fallbackUsed;

__thread int mySlot __attribute__((tls_model("initial-exec"))) = -1;
__thread int depth __attribute__((tls_model("initial-exec")));

// Set while dlsym looks the real functions up: what it allocates meanwhile comes from the
// boot area.
bool resolving;

using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);
using AlignedFn = void* (*)(std::size_t, std::size_t);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);
using NewFn = void* (*)(std::size_t);
using NewNothrowFn = void* (*)(std::size_t, const std::nothrow_t&);
using NewAlignedFn = void* (*)(std::size_t, std::align_val_t);
using NewAlignedNothrowFn = void* (*)(std::size_t, std::align_val_t, const std::nothrow_t&);

struct Next {
  MallocFn malloc;
  CallocFn calloc;
  ReallocFn realloc;
  FreeFn free;
  AlignedFn alignedAlloc;
  PosixMemalignFn posixMemalign;
  AlignedFn memalign;
  MallocFn valloc;
  MallocFn pvalloc;
  NewFn newScalar, newArray;
  NewNothrowFn newScalarNothrow, newArrayNothrow;
  NewAlignedFn newAlignedScalar, newAlignedArray;
  NewAlignedNothrowFn newAlignedScalarNothrow, newAlignedArrayNothrow;
} next;

template <class F>
void lookUp(F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void resolve() {
  resolving = true;
  lookUp(next.calloc, "calloc");
  lookUp(next.realloc, "realloc");
  lookUp(next.free, "free");
  lookUp(next.alignedAlloc, "aligned_alloc");
  lookUp(next.posixMemalign, "posix_memalign");
  lookUp(next.memalign, "memalign");
  lookUp(next.valloc, "valloc");
  lookUp(next.pvalloc, "pvalloc");
  lookUp(next.newScalar, "_Znwm");
  lookUp(next.newArray, "_Znam");
  lookUp(next.newScalarNothrow, "_ZnwmRKSt9nothrow_t");
  lookUp(next.newArrayNothrow, "_ZnamRKSt9nothrow_t");
  lookUp(next.newAlignedScalar, "_ZnwmSt11align_val_t");
  lookUp(next.newAlignedArray, "_ZnamSt11align_val_t");
  lookUp(next.newAlignedScalarNothrow, "_ZnwmSt11align_val_tRKSt9nothrow_t");
  lookUp(next.newAlignedArrayNothrow, "_ZnamSt11align_val_tRKSt9nothrow_t");
  lookUp(next.malloc, "malloc");  // last: it is the mark that every entry is known
  resolving = false;
}

bool ready() {
  if (!next.malloc && !resolving) resolve();
  return next.malloc != nullptr;
}

// Marks the calls made while a hook runs, so that only the outermost one is counted.
struct Depth {
  bool outer;
  Depth() : outer(depth++ == 0) {}
  ~Depth() { --depth; }
};

void count(Kind k, std::size_t bytes) {
  if (mySlot < 0) {
    unsigned s = __atomic_fetch_add(usedSlots, 1u, __ATOMIC_RELAXED);
    mySlot = static_cast<int>(s < slotCount ? s : slotCount - 1);
  }
  Slot& slot = slots[mySlot];
  __atomic_fetch_add(&slot.word[k], 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&slot.word[Kinds], bytes, __ATOMIC_RELAXED);
}

__attribute__((constructor(101))) void mapCounters() {
  ready();
  const char* path = std::getenv("ALLOC_COUNT_FILE");
  if (!path || !*path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t size = headerBytes + sizeof(Slot) * slotCount;
  void* m = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0)
    m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return;
  char* base = static_cast<char*>(m);
  std::snprintf(base, usedOffset, "allocation counts v1 slots=%u words=%u counters=%s\n", slotCount,
                slotWords, kindNames);
  auto* used = reinterpret_cast<unsigned*>(base + usedOffset);
  *used = fallbackUsed;  // threads that already hold a slot keep its number
  slots = reinterpret_cast<Slot*>(base + headerBytes);
  usedSlots = used;
}

// Counts the call unless a hook is already running on this thread, then makes it.
template <class R, class... P, class... A>
R countAndCall(Kind k, std::size_t bytes, R (*f)(P...), A... a) {
  Depth d;
  if (d.outer) count(k, bytes);
  return f(a...);
}

template <class F, class... A>
void* newVia(F f, Kind k, std::size_t n, A... a) {
  ready();
  return countAndCall(k, n, f, n, a...);
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) {
  if (!ready()) return bootAlloc(n);
  return countAndCall(Malloc, n, next.malloc, n);
}

void* calloc(std::size_t n, std::size_t size) {
  if (!ready()) {
    void* p = bootAlloc(n * size);
    return p ? std::memset(p, 0, n * size) : nullptr;
  }
  return countAndCall(Calloc, n * size, next.calloc, n, size);
}

void* realloc(void* p, std::size_t n) {
  if (!ready()) return bootAlloc(n);
  if (fromBoot(p)) return reallocFromBoot(p, n, malloc);
  return countAndCall(Realloc, n, next.realloc, p, n);
}

void free(void* p) {
  if (!p || fromBoot(p)) return;
  if (ready()) next.free(p);
}

void* aligned_alloc(std::size_t align, std::size_t n) {
  if (!ready()) return bootAlloc(n, align);
  return countAndCall(AlignedAlloc, n, next.alignedAlloc, align, n);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (!ready()) {
    *out = bootAlloc(n, align);
    return *out ? 0 : ENOMEM;
  }
  return countAndCall(PosixMemalign, n, next.posixMemalign, out, align, n);
}

void* memalign(std::size_t align, std::size_t n) {
  if (!ready()) return bootAlloc(n, align);
  return countAndCall(Memalign, n, next.memalign, align, n);
}

void* valloc(std::size_t n) {
  if (!ready()) return bootAlloc(n, 4096);
  return countAndCall(Valloc, n, next.valloc, n);
}

void* pvalloc(std::size_t n) {
  if (!ready()) return bootAlloc(n, 4096);
  return countAndCall(Valloc, n, next.pvalloc, n);
}

}  // extern "C"

void* operator new(std::size_t n) { return newVia(next.newScalar, New, n); }

void* operator new[](std::size_t n) { return newVia(next.newArray, New, n); }

void* operator new(std::size_t n, const std::nothrow_t& t) noexcept {
  return newVia(next.newScalarNothrow, New, n, t);
}

void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return newVia(next.newArrayNothrow, New, n, t);
}

void* operator new(std::size_t n, std::align_val_t a) {
  return newVia(next.newAlignedScalar, NewAligned, n, a);
}

void* operator new[](std::size_t n, std::align_val_t a) {
  return newVia(next.newAlignedArray, NewAligned, n, a);
}

void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return newVia(next.newAlignedScalarNothrow, NewAligned, n, a, t);
}

void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return newVia(next.newAlignedArrayNothrow, NewAligned, n, a, t);
}
