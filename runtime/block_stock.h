// Per-thread stocks of freed blocks of one size, for the objects every request makes and
// frees again (a reply's body reader, a head's fields, a fan-out's shared state): the next
// request on the thread takes the block the last one gave back, instead of the allocator
// handing out and taking back the same block each time. A stock keeps few blocks, so what it
// holds stays small next to the connections that use them; beyond that, blocks go back to
// the heap. A block may be freed on another thread than the one that took it: it joins that
// thread's stock.
#pragma once

#include <cstddef>
#include <new>

namespace runtime {

// Under the address sanitizer every block goes back to the heap, so that a use after free is
// still caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kStocksBlocks = false;
#else
inline constexpr bool kStocksBlocks = true;
#endif

template <std::size_t kBytes, std::size_t kKept>
class BlockStock {
 public:
  static void* take() {
    Stock& s = stock();
    if (s.count > 0) return s.blocks[--s.count];
    return ::operator new(kBytes);
  }
  static void give(void* p) {
    Stock& s = stock();
    if (kStocksBlocks && s.open && s.count < kKept) {
      s.blocks[s.count++] = p;
      return;
    }
    ::operator delete(p);
  }

 private:
  struct Stock {
    void* blocks[kKept];
    std::size_t count = 0;
    // False once the thread's stock is gone: a block freed after that (by a static object
    // destroyed late) goes to the heap.
    bool open = true;
    ~Stock() {
      while (count > 0) ::operator delete(blocks[--count]);
      open = false;
    }
  };
  static Stock& stock() {
    thread_local Stock s;
    return s;
  }
};

// A class deriving from Recycled<Itself> is allocated from its thread's stock by new and
// delete (a derived class of another size goes to the heap).
template <typename T, std::size_t kKept = 16>
struct Recycled {
  static void* operator new(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return n == sizeof(T) ? BlockStock<sizeof(T), kKept>::take() : ::operator new(n);
  }
  static void operator delete(void* p, std::size_t n) {
    if (n == sizeof(T)) {
      BlockStock<sizeof(T), kKept>::give(p);
    } else {
      ::operator delete(p);
    }
  }
};

// An allocator of single objects from the stock (for allocate_shared: the object and its
// counts in one block); arrays come from the heap.
template <typename T, std::size_t kKept = 16>
struct StockAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = StockAllocator<U, kKept>;
  };
  StockAllocator() = default;
  template <typename U>
  StockAllocator(const StockAllocator<U, kKept>&) {}

  T* allocate(std::size_t n) {
    if (n == 1) return static_cast<T*>(BlockStock<sizeof(T), kKept>::take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (n == 1) {
      BlockStock<sizeof(T), kKept>::give(p);
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const StockAllocator<U, kKept>&) const {
    return true;
  }
};

}  // namespace runtime
