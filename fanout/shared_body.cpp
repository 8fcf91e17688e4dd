#include "fanout/shared_body.h"

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "runtime/block_stock.h"

namespace fanout {

namespace asio = boost::asio;

class SharedBody::Reader final : public http::Body {
 public:
  Reader(std::shared_ptr<SharedBody> owner, size_t i) : owner_(std::move(owner)), i_(i) {}
  ~Reader() override { close(); }

  runtime::Task<http::Result<std::string_view>> read() override { return owner_->readFor(i_); }
  // The chunk that holds the piece handed out last.
  std::shared_ptr<const void> holdLastPiece() override { return owner_->readers_[i_].held; }
  void close() override {
    if (!closed_) {
      closed_ = true;
      owner_->closeReader(i_);
    }
  }

 private:
  std::shared_ptr<SharedBody> owner_;
  size_t i_;
  bool closed_ = false;
};

SharedBody::SharedBody(std::shared_ptr<http::Body> source, size_t readers, size_t window)
    : source_(std::move(source)), window_(window), readers_(readers), openReaders_(readers) {}

std::shared_ptr<http::Body> SharedBody::reader(size_t i) {
  return std::allocate_shared<Reader>(runtime::StockAllocator<Reader>(), shared_from_this(), i);
}

uint64_t SharedBody::slowestOpen() const {
  uint64_t m = std::numeric_limits<uint64_t>::max();
  for (const auto& r : readers_)
    if (!r.closed) m = std::min(m, r.pos);
  return m;
}

void SharedBody::trim() {
  uint64_t keepFrom = slowestOpen();
  while (!chunks_.empty() && chunks_.front().offset + chunks_.front().size <= keepFrom)
    chunks_.pop_front();
}

void SharedBody::wakeAll() {
  // The lists trade places, so that both keep their storage: a resume only schedules its
  // task, none of them waits again before this returns.
  waking_.swap(waiters_);
  for (auto& w : waking_) w.resume();
  waking_.clear();
}

runtime::Task<void> SharedBody::waitForChange() {
  co_await asio::async_initiate<decltype(asio::deferred), void()>(
      [this](auto handler) { waiters_.emplace_back(std::move(handler)); }, asio::deferred);
}

runtime::Task<http::Result<std::string_view>> SharedBody::readFor(size_t i) {
  // Keep the owner alive across suspensions even if every reader handle is dropped.
  auto self = shared_from_this();
  ReaderState& r = readers_[i];
  r.held.reset();
  for (;;) {
    if (r.closed) co_return http::makeError(std::string(http::kReadOnClosedBody));
    if (r.pos < produced_) {
      // Hand out the rest of the chunk that holds the reader's position.
      auto it = std::upper_bound(chunks_.begin(), chunks_.end(), r.pos,
                                 [](uint64_t pos, const Chunk& c) { return pos < c.offset; });
      const Chunk& c = *std::prev(it);
      size_t from = static_cast<size_t>(r.pos - c.offset);
      r.held = c.data;
      std::string_view piece = c.bytes().substr(from);
      r.pos += piece.size();
      trim();
      wakeAll();
      co_return piece;
    }
    if (!sourceRead_) co_return sourceRead_.error();
    if (sourceEnded_) co_return std::string_view{};
    if (!maySourceBeRead()) {
      // Another reader is fetching, or the slowest reader is a window behind.
      co_await waitForChange();
      continue;
    }
    // One read of the source, in this frame. One of known length reads into the chunk itself,
    // so that its bytes are copied once at most.
    sourceBusy_ = true;
    size_t room = static_cast<size_t>(
        std::clamp<int64_t>(source_->sizeHint(), 0, produced_ == 0 ? kFirstReadRoom : kReadRoom));
    std::shared_ptr<char[]> block;
    std::optional<runtime::Task<http::Result<size_t>>> direct;
    if (room > 0) {
      block = std::make_shared_for_overwrite<char[]>(room);
      direct = source_->readInto(std::span<char>(block.get(), room));
    }
    if (direct) {
      auto n = co_await std::move(*direct);
      if (!n) {
        sourceRead_ = n.error();
      } else {
        addChunk(std::move(block), room, *n);
      }
    } else {
      auto piece = co_await source_->read();
      if (!piece) {
        sourceRead_ = piece.error();
      } else if (piece->empty()) {
        sourceEnded_ = true;
      } else {
        block = std::make_shared_for_overwrite<char[]>(piece->size());
        std::memcpy(block.get(), piece->data(), piece->size());
        addChunk(std::move(block), piece->size(), piece->size());
      }
    }
    sourceBusy_ = false;
    wakeAll();
  }
}

void SharedBody::addChunk(std::shared_ptr<char[]> block, size_t room, size_t n) {
  // A short read leaves most of the room unused: copied to a block of its size, it does not
  // hold the rest for as long as the readers keep it.
  if (n < room / 2) {
    auto fit = std::make_shared_for_overwrite<char[]>(n);
    std::memcpy(fit.get(), block.get(), n);
    block = std::move(fit);
  }
  chunks_.push_back(Chunk{produced_, std::move(block), n});
  produced_ += n;
}

bool SharedBody::maySourceBeRead() const {
  return !sourceBusy_ && produced_ - slowestOpen() < window_;
}

void SharedBody::closeReader(size_t i) {
  ReaderState& r = readers_[i];
  if (r.closed) return;
  r.closed = true;
  r.held.reset();
  if (--openReaders_ == 0) {
    // Every forward is done with the body: the caller's stream counts as closed now.
    chunks_.clear();
    source_->close();
  } else {
    trim();
  }
  wakeAll();
}

}  // namespace fanout
