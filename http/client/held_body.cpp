#include "http/client/held_body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/memory_limit.h"

namespace http {

namespace {

// A body of unknown length starts in the body's own few bytes, then in a block this large; each
// further block is as large as the body so far, up to kLargestBlock, so a body holds at most about
// kLargestBlock more than its size (and untouched pages of a mapped block take no memory at all).
constexpr size_t kFirstBlock = 4 * 1024;
constexpr size_t kLargestBlock = 4 * 1024 * 1024;
// Blocks from this size on are pages mapped for the block alone: the allocator would keep
// them once freed, and a burst of large replies would leave the process at its peak.
constexpr size_t kMappedFrom = 256 * 1024;

constexpr std::string_view kTooLarge = "reply body too large: over the bound of ";
constexpr std::string_view kNoMemory = "reply body: no memory left for it";

Error tooLarge(uint64_t bound, std::string_view what) {
  return makeError(std::string(kTooLarge) + std::to_string(bound) + " bytes " + std::string(what));
}
Error tooLargeForOne(const ReplyBudget& b) { return tooLarge(b.forOne(), "for one reply"); }
Error tooLargeForAll(const ReplyBudget& b) {
  return tooLarge(b.forAll(), "for all replies held at once");
}

size_t pageRounded(size_t n) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// What a block asked to hold `n` bytes really holds: mapped blocks are whole pages.
size_t blockCapacity(size_t n) { return n < kMappedFrom ? n : pageRounded(n); }

char* allocateBlock(size_t cap) {
  if (cap < kMappedFrom) return static_cast<char*>(::operator new(cap, std::nothrow));
  void* p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void freeBlock(char* data, size_t cap) {
  if (!data) return;
  if (cap < kMappedFrom) {
    ::operator delete(data);
  } else {
    munmap(data, cap);
  }
}

}  // namespace

ReplyBudget& ReplyBudget::process() {
  static ReplyBudget budget(runtime::processMemoryLimit() / kAllShare,
                            runtime::processMemoryLimit() / kOneShare);
  return budget;
}

bool ReplyBudget::take(uint64_t n) {
  uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > forAll_ - std::min(held, forAll_)) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void HeldBody::release() {
  if (!isInline(first_)) freeBlock(first_.data, first_.cap);
  for (const Block& b : more_) freeBlock(b.data, b.cap);
  first_ = Block{};
  more_.clear();
  if (budget_ && taken_) budget_->give(taken_);
  taken_ = 0;
  size_ = 0;
}

Result<void> HeldBody::addBlock(size_t n) {
  if (!first_.data && n <= kInline) {
    first_ = Block{inline_, 0, kInline};
    return {};
  }
  size_t cap = blockCapacity(n);
  if (budget_ && !budget_->take(cap)) return tooLargeForAll(*budget_);
  char* data = allocateBlock(cap);
  if (!data) {
    if (budget_) budget_->give(cap);
    return makeError(std::string(kNoMemory));
  }
  taken_ += cap;
  if (!first_.data) {
    first_ = Block{data, 0, cap};
  } else {
    more_.push_back(Block{data, 0, cap});
  }
  return {};
}

Result<void> HeldBody::reserve(uint64_t n) {
  if (budget_ && n > budget_->forOne()) return tooLargeForOne(*budget_);
  if (n == 0 || first_.data) return {};
  return addBlock(static_cast<size_t>(n));
}

Result<void> HeldBody::append(std::string_view piece) {
  if (budget_ && piece.size() > budget_->forOne() - std::min(size_, budget_->forOne()))
    return tooLargeForOne(*budget_);
  while (!piece.empty()) {
    Block* last = more_.empty() ? &first_ : &more_.back();
    if (!last->data || last->size == last->cap) {
      size_t cap = first_.data ? std::clamp(static_cast<size_t>(size_), kFirstBlock, kLargestBlock)
                               : kInline;
      if (auto added = addBlock(cap); !added) return added;
      last = more_.empty() ? &first_ : &more_.back();
    }
    size_t n = std::min(piece.size(), last->cap - last->size);
    std::memcpy(last->data + last->size, piece.data(), n);
    last->size += n;
    size_ += n;
    piece.remove_prefix(n);
  }
  return {};
}

std::string HeldBody::str() const {
  std::string s;
  s.reserve(size_);
  forEachPiece([&](std::string_view p) { s.append(p); });
  return s;
}

runtime::Task<Result<void>> readBody(Body& body, HeldBody& held) {
  auto failed = [&](Error e) {
    body.close();
    held = HeldBody();
    return e;
  };
  // A body of known length is read into one block of that size, and one that cannot fit the
  // budget fails before a byte of it is read.
  if (int64_t hint = body.sizeHint(); hint > 0) {
    if (auto r = held.reserve(static_cast<uint64_t>(hint)); !r) co_return failed(r.error());
  }
  for (;;) {
    // The large rest of a body of known length goes straight into its block.
    if (auto direct = body.readInto(held.room())) {
      auto n = co_await std::move(*direct);
      if (!n) co_return failed(n.error());
      held.commit(*n);
      continue;
    }
    // What needs no waiting is taken without a read's coroutine frame.
    Result<std::string_view> piece = std::string_view{};
    if (auto now = body.readNow()) {
      piece = std::move(*now);
    } else {
      piece = co_await body.read();
    }
    if (!piece) co_return failed(piece.error());
    if (piece->empty()) break;
    if (auto r = held.append(*piece); !r) co_return failed(r.error());
  }
  body.close();
  co_return Result<void>();
}

}  // namespace http
