// Reply bodies held whole in memory, and the budget they are held under.
//
// A body is kept where it was read to, in blocks that are never moved or joined, and handed on
// as views of those blocks: the caller's reply is written from them, so a body costs its own
// size once. Large blocks are mapped pages of their own, which go back to the system the
// moment the body is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body.h"
#include "http/error.h"
#include "runtime/task.h"

namespace http {

// What held reply bodies may take: a share of the process's memory for all of them at once,
// and a smaller share for any one of them, so that one backend cannot starve the others.
class ReplyBudget {
 public:
  ReplyBudget(uint64_t forAll, uint64_t forOne) : forAll_(forAll), forOne_(forOne) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // The process's budget, from the memory it may use (runtime::processMemoryLimit): all
  // bodies together at most 1/kAllShare of it, one body at most 1/kOneShare.
  static ReplyBudget& process();
  static constexpr uint64_t kAllShare = 2;
  static constexpr uint64_t kOneShare = 8;

  uint64_t forAll() const { return forAll_; }
  uint64_t forOne() const { return forOne_; }
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }

  // Counts `n` more bytes as held; false, counting nothing, when that would pass forAll().
  bool take(uint64_t n);
  void give(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const uint64_t forAll_;
  const uint64_t forOne_;
  std::atomic<uint64_t> held_{0};
};

// One reply body in memory. Move-only; gives its storage and its share of the budget back when
// destroyed.
class HeldBody {
 public:
  HeldBody() = default;
  explicit HeldBody(ReplyBudget& budget) : budget_(&budget) {}
  // Moves are frequent on a body's way to the caller, and mostly of a few bytes held inline.
  HeldBody(HeldBody&& o) noexcept { take(o); }
  HeldBody& operator=(HeldBody&& o) noexcept {
    if (this != &o) {
      drop();
      take(o);
    }
    return *this;
  }
  ~HeldBody() { drop(); }

  // Makes room for `n` bytes in one block (a body whose length is known). Fails, holding
  // nothing more, when `n` passes a bound.
  Result<void> reserve(uint64_t n);
  // Appends `piece`; fails when the body would pass a bound or no memory is left for it.
  Result<void> append(std::string_view piece);

  // The free room at the end of the last block (of a body whose length was reserved), to read
  // into; commit() counts what was read there.
  std::span<char> room() {
    Block& last = more_.empty() ? first_ : more_.back();
    return {last.data + last.size, last.cap - last.size};
  }
  void commit(size_t n) {
    (more_.empty() ? first_ : more_.back()).size += n;
    size_ += n;
  }

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Calls `f` with views of the bytes, in order; they stay valid while the body lives
  // unchanged.
  template <typename F>
  void forEachPiece(F&& f) const {
    if (first_.size) f(std::string_view(first_.data, first_.size));
    for (const Block& b : more_)
      if (b.size) f(std::string_view(b.data, b.size));
  }
  // The bytes as one string (a copy).
  std::string str() const;

 private:
  struct Block {
    char* data = nullptr;
    size_t size = 0;
    size_t cap = 0;
  };
  Result<void> addBlock(size_t n);
  // Takes over what `o` holds, leaving it empty; this one holds nothing.
  void take(HeldBody& o) noexcept {
    budget_ = o.budget_;
    first_ = std::exchange(o.first_, Block{});
    if (first_.data == o.inline_) {
      std::memcpy(inline_, o.inline_, first_.size);
      first_.data = inline_;
    }
    more_.swap(o.more_);
    size_ = std::exchange(o.size_, 0);
    taken_ = std::exchange(o.taken_, 0);
  }
  void drop() {
    if (first_.data) release();
  }
  void release();
  bool isInline(const Block& b) const { return b.data == inline_; }

  // Most replies are a few bytes: they are held here, with no block and no share of the
  // budget's count, which every thread would otherwise write.
  static constexpr size_t kInline = 96;

  ReplyBudget* budget_ = nullptr;
  Block first_;  // most bodies fit one block
  std::vector<Block> more_;
  uint64_t size_ = 0;
  uint64_t taken_ = 0;  // bytes of block storage counted against the budget
  char inline_[kInline];
};

// Reads `body` to its end into `held` (made with the budget it is held under), then closes it.
// A body that passes a bound fails with a text that names the bound, and is closed before its
// end, so that its connection is not kept; on a failure `held` is left empty.
runtime::Task<Result<void>> readBody(Body& body, HeldBody& held);

}  // namespace http
