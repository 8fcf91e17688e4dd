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
  // The hook's frame only for the read that runs it: a body read costs this frame alone.
  if (firstRead_) co_await beforeFirstRead();
  Result<std::string_view> piece = std::string_view{};
  if (!closed_) {
    // A piece already buffered (a small body mostly comes with the head) is taken at once:
    // the read operation would give it too, but would suspend and resume this task for it,
    // some hundreds of instructions per read.
    if (auto now = reader_.nextBuffered(*io_)) {
      piece = std::move(*now);
    } else {
      filling_ = true;
      piece = co_await reader_.nextInPlace(*io_, ReadStop{stop_.slot(), &closed_});
      filling_ = false;
    }
  }
  // Closed while the hook ran, or given up while the read waited: bytes that came all the
  // same stay buffered, unread.
  if (closed_) piece = makeError(std::string(kReadOnClosedBody));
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
