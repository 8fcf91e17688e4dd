#include "http/server/request_body.h"

#include <algorithm>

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
  co_return readEnded(std::move(piece));
}

template <typename T>
Result<T> RequestBody::readEnded(Result<T> got) {
  if (closed_) got = makeError(std::string(kReadOnClosedBody));
  reading_ = false;
  readEnded_.resume();
  if (!got && got.error().kind == Error::Kind::readFailed)
    return makeError(std::string(kUnexpectedEof));
  return got;
}

int64_t RequestBody::sizeHint() const {
  if (reader_.framing() != BodyFraming::length) return -1;
  return static_cast<int64_t>(reader_.remaining());
}

std::optional<runtime::Task<Result<size_t>>> RequestBody::readInto(std::span<char> room) {
  if (closed_ || reader_.failed() || reader_.framing() != BodyFraming::length ||
      reader_.remaining() == 0 || room.empty())
    return std::nullopt;
  return readIntoRoom(room);
}

runtime::Task<Result<size_t>> RequestBody::readIntoRoom(std::span<char> room) {
  reading_ = true;
  if (firstRead_) co_await beforeFirstRead();
  Result<size_t> got = size_t{0};
  if (!closed_) {
    size_t n = reader_.takeBuffered(*io_, room);
    if (n == 0) {
      uint64_t left = reader_.directRoom(*io_);
      filling_ = true;
      // A read as long as one through the buffer, so that the pieces are the same.
      size_t want =
          static_cast<size_t>(std::min<uint64_t>({room.size(), left, Stream::kReadChunk}));
      n = co_await io_->readInto(asio::buffer(room.data(), want), ReadStop{stop_.slot(), &closed_});
      filling_ = false;
      // Bytes a read took before it was given up are the body's all the same: the framing
      // counts them, so that what is left of the body is dropped right after the reply.
      if (n > 0) {
        reader_.tookDirect(n);
        if (!closed_) n += reader_.topUp(*io_, room.subspan(n));
      } else if (!closed_) {
        auto end = reader_.afterEmptyRead(*io_);
        got = end ? makeError(std::string(kUnexpectedEof)) : end.error();
      }
    }
    if (got) got = n;
  }
  co_return readEnded(std::move(got));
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
