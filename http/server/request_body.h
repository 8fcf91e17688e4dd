// The body stream of a caller's request, framed by Content-Length or chunked coding, read
// from the connection's buffer and socket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/body.h"
#include "http/message/chunked.h"
#include "http/message/head_parser.h"
#include "http/server/conn_io.h"

namespace http {

class RequestBody final : public Body {
 public:
  RequestBody(std::shared_ptr<ConnIo> io, BodyFraming framing, uint64_t length);

  // Runs once before the first read needs bytes from the caller (the interim reply).
  void onFirstRead(std::function<boost::asio::awaitable<void>()> hook) {
    firstRead_ = std::move(hook);
  }

  boost::asio::awaitable<Result<std::string_view>> read() override;
  // The bytes of the piece handed out last are consumed now: no read will come to do it, and
  // they must not be taken for the start of the next request.
  void close() override {
    closed_ = true;
    dropPending();
  }
  // Consumes what the last read handed out; called when the request is over.
  void dropPending() {
    io_->consume(pendingConsume_);
    pendingConsume_ = 0;
  }

  bool atEnd() const override { return sawEof_ && !closed_ && !failed_; }
  // Chunked coding is not looked into: buffered bytes may hold no whole chunk yet.
  bool readyNow() const override {
    if (closed_ || sawEof_ || failed_) return true;
    return !firstRead_ && framing_ == BodyFraming::length &&
           io_->buffered().size() > pendingConsume_;
  }
  bool sawEof() const { return sawEof_; }
  bool closed() const { return closed_; }
  bool failed() const { return failed_; }
  bool lengthKnown() const { return framing_ == BodyFraming::length; }
  uint64_t remaining() const { return remaining_; }

  // Reads and drops at most `limit` bytes of what is left. Returns the number dropped;
  // sawEof() tells whether the end was met, failed() whether reading failed.
  boost::asio::awaitable<uint64_t> discard(uint64_t limit);

 private:
  boost::asio::awaitable<Result<std::string_view>> next();
  // The body data in the buffered bytes as one piece; empty when they hold framing only (or
  // the end, then sawEof() is set).
  Result<std::string_view> decodeBuffered();

  std::shared_ptr<ConnIo> io_;
  BodyFraming framing_;
  uint64_t remaining_;  // with length framing
  ChunkedDecoder chunked_;
  size_t pendingConsume_ = 0;  // bytes of the buffer handed out by the last read
  std::string gathered_;       // the last piece, when it joins the data of several chunks
  std::function<boost::asio::awaitable<void>()> firstRead_;
  bool sawEof_ = false;
  bool toppedUp_ = false;  // the first piece was topped up from the socket
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace http
