// The static area that serves an interposing allocator library's requests before the real
// functions are known (dlsym itself may allocate). What it hands out never reaches the real
// allocator: free ignores it, and realloc moves it out. Included by one translation unit of
// each library.
#pragma once

#include <cstddef>
#include <cstring>

namespace {

alignas(64) char bootArea[64 * 1024];
std::size_t bootUsed;

bool fromBoot(const void* p) { return p >= bootArea && p < bootArea + sizeof bootArea; }

void* bootAlloc(std::size_t n, std::size_t align = 16) {
  std::size_t at = (bootUsed + align - 1) & ~(align - 1);
  if (at + n > sizeof bootArea) return nullptr;
  bootUsed = at + n;
  return bootArea + at;
}

// A realloc of `p`, a block of the area: a new one from `allocate` holding what `p` held
// (its size is not kept, so as much as lies between it and the area's end, up to `n`).
template <typename Allocate>
void* reallocFromBoot(void* p, std::size_t n, Allocate allocate) {
  void* q = allocate(n);
  if (q) {
    std::size_t left = static_cast<std::size_t>(bootArea + sizeof bootArea - static_cast<char*>(p));
    std::memcpy(q, p, n < left ? n : left);
  }
  return q;
}

}  // namespace
