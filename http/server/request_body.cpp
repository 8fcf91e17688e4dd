#include "http/server/request_body.h"

#include "http/conn/io_failure.h"

namespace http {

namespace asio = boost::asio;

RequestBody::RequestBody(std::shared_ptr<Stream> io, BodyFraming framing, uint64_t length)
    : io_(std::move(io)), reader_(framing, length) {}

runtime::Task<Result<std::string_view>> RequestBody::read() {
  if (closed_) co_return makeError(std::string(kReadOnClosedBody));
  // Whatever broke the body before, the caller reads it as cut short from now on.
  if (reader_.failed()) co_return makeError(std::string(kUnexpectedEof));
  // The hook's frame only for the read that runs it; the reader's steps with the fills
  // awaited here: a body read costs this frame alone.
  if (firstRead_) co_await beforeFirstRead();
  Result<std::string_view> piece = std::string_view{};
  for (auto step = reader_.start(*io_);; step = reader_.step(*io_)) {
    if (step) {
      piece = std::move(*step);
      break;
    }
    if (co_await io_->fill() == 0) {
      piece = reader_.afterEmptyFill(*io_);
      break;
    }
  }
  // A caller's body that stops early reads as cut short, whatever the socket said.
  if (!piece && piece.error().kind == Error::Kind::readFailed)
    co_return makeError(std::string(kUnexpectedEof));
  co_return piece;
}

runtime::Task<uint64_t> RequestBody::discard(uint64_t limit) {
  if (firstRead_ && !reader_.failed()) co_await beforeFirstRead();
  co_return co_await reader_.discard(*io_, limit);
}

runtime::Task<void> RequestBody::beforeFirstRead() {
  if (!firstRead_ || reader_.ended()) co_return;
  auto hook = std::move(firstRead_);
  firstRead_ = nullptr;
  co_await hook();
}

}  // namespace http
