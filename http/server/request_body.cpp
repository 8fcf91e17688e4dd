#include "http/server/request_body.h"

#include <algorithm>

namespace http {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kUnexpectedEof = "unexpected EOF";
constexpr std::string_view kMalformedChunked = "malformed chunked encoding";
// The most a first piece is topped up by, without waiting.
constexpr uint64_t kTopUpLimit = ConnIo::kReadChunk;
}  // namespace

RequestBody::RequestBody(std::shared_ptr<ConnIo> io, BodyFraming framing, uint64_t length)
    : io_(std::move(io)), framing_(framing), remaining_(length) {}

asio::awaitable<Result<std::string_view>> RequestBody::read() {
  if (closed_) co_return makeError(std::string(kReadOnClosedBody));
  co_return co_await next();
}

asio::awaitable<Result<std::string_view>> RequestBody::next() {
  // The previous piece is a view into the connection buffer; release it now.
  io_->consume(pendingConsume_);
  pendingConsume_ = 0;
  if (sawEof_) co_return std::string_view{};
  if (failed_) co_return makeError(std::string(kUnexpectedEof));
  if (firstRead_) {
    auto hook = std::move(firstRead_);
    firstRead_ = nullptr;
    co_await hook();
  }
  for (;;) {
    std::string_view in = io_->buffered();
    if (framing_ == BodyFraming::length) {
      if (remaining_ == 0) {
        sawEof_ = true;
        co_return std::string_view{};
      }
      if (!in.empty() && in.size() < remaining_ && !toppedUp_) {
        // The head's read usually ends inside the body, with its rest already arrived:
        // taking that too makes one piece where there would be two, and whoever passes
        // the body on makes one write fewer.
        toppedUp_ = true;
        uint64_t more = std::min<uint64_t>(remaining_ - in.size(), kTopUpLimit);
        io_->fillNow(in.size() + static_cast<size_t>(more));
        in = io_->buffered();
      }
      if (!in.empty()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
        remaining_ -= n;
        pendingConsume_ = n;
        if (remaining_ == 0) sawEof_ = true;
        co_return in.substr(0, n);
      }
    } else {
      auto piece = decodeBuffered();
      if (!piece) co_return piece;
      if (!piece->empty() || sawEof_) co_return piece;
    }
    if (co_await io_->fill() == 0) {
      failed_ = true;
      co_return makeError(std::string(kUnexpectedEof));
    }
  }
}

Result<std::string_view> RequestBody::decodeBuffered() {
  // Everything buffered is decoded at once: the data of many small chunks becomes one piece,
  // so that whoever passes the body on writes once where it would write once per chunk.
  std::string_view in = io_->buffered();
  size_t used = 0;
  std::string_view first;  // the first run of data, a view into the buffer
  gathered_.clear();       // later runs, when there are any, after a copy of the first
  while (used < in.size()) {
    auto step = chunked_.next(in.substr(used));
    if (step.state == ChunkedDecoder::State::error) {
      failed_ = true;
      return makeError(std::string(kMalformedChunked));
    }
    if (!step.data.empty()) {
      if (first.empty()) {
        first = step.data;
      } else {
        if (gathered_.empty()) gathered_.assign(first);
        gathered_.append(step.data);
      }
    }
    used += step.consumed;
    if (step.state == ChunkedDecoder::State::done) {
      sawEof_ = true;
      break;
    }
  }
  if (first.empty()) {
    // Framing only: consumed now, as no piece will come back to release it.
    io_->consume(used);
    return std::string_view{};
  }
  pendingConsume_ = used;
  return gathered_.empty() ? first : std::string_view(gathered_);
}

asio::awaitable<uint64_t> RequestBody::discard(uint64_t limit) {
  uint64_t dropped = 0;
  while (dropped < limit && !sawEof_ && !failed_) {
    auto piece = co_await next();
    if (!piece) break;
    if (piece->empty()) break;
    uint64_t take = std::min<uint64_t>(piece->size(), limit - dropped);
    dropped += take;
    if (take < piece->size()) {
      // Stop exactly at the limit: keep the rest of this piece unread. A chunked piece joins
      // runs of data across their framing, so no buffer position stands for the limit; the
      // body counts as not ended either way, and the connection is not kept.
      if (framing_ == BodyFraming::length) {
        pendingConsume_ -= piece->size() - take;
        remaining_ += piece->size() - take;
      }
      sawEof_ = false;
      break;
    }
  }
  io_->consume(pendingConsume_);
  pendingConsume_ = 0;
  co_return dropped;
}

}  // namespace http
