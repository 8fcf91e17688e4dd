#include "http/server/request_body.h"

#include "http/conn/io_failure.h"

namespace http {

namespace asio = boost::asio;

RequestBody::RequestBody(std::shared_ptr<Stream> io, BodyFraming framing, uint64_t length)
    : io_(std::move(io)), reader_(framing, length) {}

asio::awaitable<Result<std::string_view>> RequestBody::read() {
  if (closed_) co_return makeError(std::string(kReadOnClosedBody));
  // Whatever broke the body before, the caller reads it as cut short from now on.
  if (reader_.failed()) co_return makeError(std::string(kUnexpectedEof));
  co_await beforeFirstRead();
  auto piece = co_await reader_.next(*io_);
  // A caller's body that stops early reads as cut short, whatever the socket said.
  if (!piece && piece.error().kind == Error::Kind::readFailed)
    co_return makeError(std::string(kUnexpectedEof));
  co_return piece;
}

asio::awaitable<uint64_t> RequestBody::discard(uint64_t limit) {
  if (!reader_.failed()) co_await beforeFirstRead();
  co_return co_await reader_.discard(*io_, limit);
}

asio::awaitable<void> RequestBody::beforeFirstRead() {
  if (!firstRead_ || reader_.ended()) co_return;
  auto hook = std::move(firstRead_);
  firstRead_ = nullptr;
  co_await hook();
}

}  // namespace http
