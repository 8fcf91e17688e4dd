// Replaces the global operator new and delete of the unit test binary with ones that count the
// bytes they hold. Each block carries its size in front of it.
#include "tests/unit/live_bytes.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> live{0};
std::atomic<size_t> made{0};
// Keeps the block after the header aligned as malloc's own blocks are.
constexpr size_t kHeader = alignof(std::max_align_t);

void* allocate(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  live.fetch_add(n, std::memory_order_relaxed);
  made.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(p) + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  live.fetch_sub(*static_cast<size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

namespace testsupport {
size_t liveHeapBytes() { return live.load(std::memory_order_relaxed); }
size_t heapAllocations() { return made.load(std::memory_order_relaxed); }
}  // namespace testsupport

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
// The nothrow forms too (the standard library's temporary buffers use them): a block from
// another allocator would otherwise reach the counting delete above.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
