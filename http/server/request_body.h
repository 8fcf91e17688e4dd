// The body stream of a caller's request, framed by Content-Length or chunked coding, read
// from the connection's stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "http/body.h"
#include "http/conn/body_reader.h"
#include "http/conn/stream.h"
#include "runtime/task.h"

namespace http {

class RequestBody final : public Body {
 public:
  RequestBody(std::shared_ptr<Stream> io, BodyFraming framing, uint64_t length);

  // Runs once before the first read needs bytes from the caller (the interim reply).
  void onFirstRead(std::function<runtime::Task<void>()> hook) { firstRead_ = std::move(hook); }

  runtime::Task<Result<std::string_view>> read() override;
  // The bytes of the piece handed out last are consumed now: no read will come to do it, and
  // they must not be taken for the start of the next request.
  void close() override {
    closed_ = true;
    dropPending();
  }
  // Consumes what the last read handed out; called when the request is over.
  void dropPending() { reader_.release(*io_); }

  bool sawEof() const { return reader_.ended(); }
  bool closed() const { return closed_; }
  bool failed() const { return reader_.failed(); }
  bool lengthKnown() const { return reader_.framing() == BodyFraming::length; }
  uint64_t remaining() const { return reader_.remaining(); }

  // Reads and drops at most `limit` bytes of what is left. Returns the number dropped;
  // sawEof() tells whether the end was met, failed() whether reading failed.
  runtime::Task<uint64_t> discard(uint64_t limit);

 private:
  // The first-read hook, when it has not run yet and the body still needs bytes.
  runtime::Task<void> beforeFirstRead();

  std::shared_ptr<Stream> io_;
  BodyReader reader_;
  std::function<runtime::Task<void>()> firstRead_;
  bool closed_ = false;
};

}  // namespace http
