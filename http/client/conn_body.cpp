#include "http/client/conn_body.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client/conn_failure.h"

namespace http {

namespace asio = boost::asio;

namespace {
// The least room a read asks the connection buffer for.
constexpr size_t kMinRead = 4096;
}  // namespace

ConnBody::ConnBody(std::unique_ptr<BackendConn> conn, Transport& transport,
                   const ReplyFraming& framing)
    : conn_(std::move(conn)),
      transport_(transport),
      kind_(framing.body),
      remaining_(framing.length),
      keepAlive_(framing.keepAlive) {
  if (framing.gunzip) gzip_.emplace();
  if (kind_ == ReplyBody::none || (kind_ == ReplyBody::length && remaining_ == 0)) rawEnd();
}

asio::awaitable<Result<std::string_view>> ConnBody::read() {
  if (closed_) co_return makeError(std::string(kReadOnClosedBody));
  if (!gzip_) co_return co_await rawRead();
  for (;;) {
    out_.clear();
    if (gzipDone_) co_return std::string_view{};
    auto piece = co_await rawRead();
    if (!piece) co_return piece.error();
    GzipDecoder::State st;
    if (!piece->empty()) {
      gzipFed_ = true;
      st = gzip_->feed(*piece, out_);
    } else {
      // A body without a single byte holds no gzip stream: there is nothing to decode,
      // and it reads as the empty body it is, whatever its framing.
      st = gzipFed_ ? gzip_->finish() : GzipDecoder::State::done;
    }
    if (st == GzipDecoder::State::error) {
      fail();
      co_return makeError(gzip_->error());
    }
    if (st == GzipDecoder::State::done && piece->empty()) {
      gzipDone_ = true;
      giveBack();
    }
    if (!out_.empty()) co_return std::string_view(out_);
    if (gzipDone_) co_return std::string_view{};
  }
}

void ConnBody::close() {
  if (closed_) return;
  closed_ = true;
  // A body closed before its end takes its connection with it.
  if (conn_) fail();
}

asio::awaitable<Result<std::string_view>> ConnBody::rawRead() {
  if (pending_ > 0) {
    conn_->consume(pending_);
    pending_ = 0;
  }
  if (ended_) co_return std::string_view{};
  if (failed_) co_return makeError(failure_);
  for (;;) {
    std::string_view in = conn_->buffered();
    switch (kind_) {
      case ReplyBody::length:
        if (!in.empty()) {
          size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
          remaining_ -= n;
          if (remaining_ == 0) co_return finishWith(in.substr(0, n), n);
          pending_ = n;
          co_return in.substr(0, n);
        }
        break;
      case ReplyBody::chunked:
        while (!in.empty()) {
          auto step = chunked_.next(in);
          if (step.state == ChunkedDecoder::State::error) {
            failure_ = "malformed chunked encoding";
            fail();
            co_return makeError(failure_);
          }
          if (!step.data.empty()) {
            size_t before = static_cast<size_t>(step.data.data() - in.data());
            conn_->consume(before);
            if (step.state == ChunkedDecoder::State::done)
              co_return finishWith(step.data, step.consumed - before);
            pending_ = step.consumed - before;
            co_return step.data;
          }
          conn_->consume(step.consumed);
          in = conn_->buffered();
          if (step.state == ChunkedDecoder::State::done) {
            rawEnd();
            co_return std::string_view{};
          }
          if (step.consumed == 0) break;
        }
        break;
      case ReplyBody::untilClose:
        if (!in.empty()) {
          pending_ = in.size();
          co_return in;
        }
        break;
      case ReplyBody::none:
        co_return std::string_view{};
    }
    boost::system::error_code ec;
    size_t n = co_await conn_->socket.async_read_some(
        asio::buffer(conn_->prepare(kMinRead), conn_->room()),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof && kind_ == ReplyBody::untilClose) {
      keepAlive_ = false;
      rawEnd();
      co_return std::string_view{};
    }
    if (ec) {
      failure_ = ec == asio::error::eof ? std::string(kUnexpectedEof) : ioFailure("read", conn_->socket, ec);
      fail();
      co_return makeError(failure_);
    }
    conn_->commit(n);
  }
}

// The end of the raw body was met. A compressed body keeps its connection until the
// decoder has accepted the whole stream: a body that fails to decompress ends it.
void ConnBody::rawEnd() {
  ended_ = true;
  if (gzip_ && !gzipDone_) return;
  giveBack();
}
// The connection goes back to the pool or is closed.
void ConnBody::giveBack() {
  if (!conn_) return;
  if (keepAlive_) {
    transport_.release(std::move(conn_));
  } else {
    boost::system::error_code ec;
    conn_->socket.close(ec);
    conn_.reset();
  }
}
// The final piece lies in the connection's buffer, which may be reused by another forward
// as soon as the connection is back in the pool: hand out a copy.
std::string_view ConnBody::finishWith(std::string_view piece, size_t consume) {
  lastPiece_.assign(piece);
  conn_->consume(consume);
  pending_ = 0;
  rawEnd();
  return lastPiece_;
}

void ConnBody::fail() {
  failed_ = true;
  if (failure_.empty()) failure_ = std::string(kReadOnClosedBody);
  if (conn_) {
    boost::system::error_code ec;
    conn_->socket.close(ec);
    conn_.reset();
  }
}

}  // namespace http
