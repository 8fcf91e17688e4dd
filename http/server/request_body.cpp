#include "http/server/request_body.h"

#include "http/conn/io_failure.h"
#include "runtime/park.h"

namespace http {

namespace asio = boost::asio;

RequestBody::RequestBody(std::shared_ptr<Stream> io, BodyFraming framing, uint64_t length)
    : io_(std::move(io)), reader_(framing, length) {}

runtime::Task<Result<std::string_view>> RequestBody::read() {
  if (closed_) co_return makeError(std::string(kReadOnClosedBody));
  // Whatever broke the body before, the caller reads it as cut short from now on.
  if (reader_.failed()) co_return makeError(std::string(kUnexpectedEof));
  reading_ = true;
  // The hook's frame only for the read that runs it; the reader's steps with the fills
  // awaited here: a body read costs this frame alone.
  if (firstRead_) co_await beforeFirstRead();
  Result<std::string_view> piece = std::string_view{};
  if (closed_) {
    piece = makeError(std::string(kReadOnClosedBody));  // closed while the hook ran
  } else {
    for (auto step = reader_.start(*io_);; step = reader_.step(*io_)) {
      if (step) {
        piece = std::move(*step);
        break;
      }
      filling_ = true;
      size_t n = co_await io_->fill(Stream::kReadChunk, stop_.slot());
      filling_ = false;
      if (closed_) {
        // Given up while it waited: bytes that came all the same stay buffered, unread.
        piece = makeError(std::string(kReadOnClosedBody));
        break;
      }
      if (n == 0) {
        piece = reader_.afterEmptyFill(*io_);
        break;
      }
    }
  }
  reading_ = false;
  readEnded_.resume();
  // A caller's body that stops early reads as cut short, whatever the socket said.
  if (!piece && piece.error().kind == Error::Kind::readFailed)
    co_return makeError(std::string(kUnexpectedEof));
  co_return piece;
}

void RequestBody::close() {
  if (closed_) return;
  closed_ = true;
  if (reading_) {
    leftOpen_ = true;
    if (filling_) stop_.emit(asio::cancellation_type::terminal);
    return;
  }
  dropPending();
}

runtime::Task<void> RequestBody::stopReading() {
  if (!reading_) co_return;
  close();
  co_await runtime::park(readEnded_);
}

runtime::Task<uint64_t> RequestBody::discard(uint64_t limit, bool whileEndInReach) {
  if (firstRead_ && !reader_.failed()) co_await beforeFirstRead();
  co_return co_await reader_.discard(*io_, limit, whileEndInReach);
}

runtime::Task<void> RequestBody::beforeFirstRead() {
  if (!firstRead_ || reader_.ended()) co_return;
  auto hook = std::move(firstRead_);
  firstRead_ = nullptr;
  co_await hook();
}

}  // namespace http
