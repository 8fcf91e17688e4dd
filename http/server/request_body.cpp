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
      while (!in.empty()) {
        auto step = chunked_.next(in);
        if (step.state == ChunkedDecoder::State::error) {
          failed_ = true;
          co_return makeError(std::string(kMalformedChunked));
        }
        if (!step.data.empty()) {
          // Framing bytes before the data are consumed now, the data on the next call.
          size_t framing = static_cast<size_t>(step.data.data() - in.data());
          io_->consume(framing);
          pendingConsume_ = step.consumed - framing;
          if (step.state == ChunkedDecoder::State::done) sawEof_ = true;
          co_return step.data;
        }
        io_->consume(step.consumed);
        in = io_->buffered();
        if (step.state == ChunkedDecoder::State::done) {
          sawEof_ = true;
          co_return std::string_view{};
        }
        if (step.consumed == 0) break;
      }
    }
    if (co_await io_->fill() == 0) {
      failed_ = true;
      co_return makeError(std::string(kUnexpectedEof));
    }
  }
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
      // Stop exactly at the limit: keep the rest of this piece unread. The body has not
      // ended, even when the decoder already passed a chunked body's end with this piece:
      // what follows is body, not the next request.
      pendingConsume_ -= piece->size() - take;
      sawEof_ = false;
      if (framing_ == BodyFraming::length) remaining_ += piece->size() - take;
      break;
    }
  }
  io_->consume(pendingConsume_);
  pendingConsume_ = 0;
  co_return dropped;
}

}  // namespace http
