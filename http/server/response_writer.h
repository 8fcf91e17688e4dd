// The reply writer handed to a handler: collects body bytes in a 2048-byte response buffer,
// produces the header block the first time bytes are passed on, and frames the body by
// Content-Length (when everything fitted), chunked coding, or the connection's close.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "http/conn/stream.h"
#include "http/message/headers.h"
#include "runtime/task.h"

namespace http {

class ResponseWriter {
 public:
  struct Head {
    bool close = false;  // close the connection after this reply
  };
  // Called once, just before the header block is produced; settles the request body and
  // tells whether the connection must close.
  using BeforeHead = std::function<runtime::Task<Head>()>;

  ResponseWriter(Stream& io, bool http11, bool headRequest, bool callerClose, bool callerKeepAlive,
                 BeforeHead beforeHead);

  // Fields the writer sends before its own (sorted by name).
  HeaderMap& header() { return header_; }
  // Sets the status (200 unless set); has no effect once the header block exists.
  void setStatus(int code) {
    if (!headSent_) status_ = code;
  }

  // Adds body bytes. Failures of the connection are not reported: later writes are dropped.
  runtime::Task<void> write(std::string_view data);
  // Adds the bytes of `pieces`, in order, exactly as one write of them joined would. Large
  // ones go to the connection from where they lie, uncopied: they must stay valid until the
  // write returns.
  runtime::Task<void> write(std::span<const std::string_view> pieces);
  // Buffers `pieces` when they fit the room left, which costs no coroutine frame; false, doing
  // nothing, when they do not: then write() takes them.
  bool writeNow(std::span<const std::string_view> pieces);
  // Ends the reply: passes on what is buffered, ends the framing and sends everything.
  runtime::Task<void> finish();

  // Drops everything not yet passed to the connection (a failed handler).
  void abandon() { abandoned_ = true; }

  bool started() const { return headSent_; }
  // Whether the connection must close after this reply (known once finish() returned).
  bool closeAfter() const { return close_; }

  static constexpr size_t kBufferSize = 2048;

 private:
  // Passes on `pieces` (`total` bytes) as one piece of the reply.
  runtime::Task<void> passOn(std::span<const std::string_view> pieces, size_t total, bool final);
  runtime::Task<void> flushIfLarge();
  void writeHeaderBlock(std::span<const std::string_view> pieces, size_t total, bool final);

  Stream& io_;
  bool http11_;
  bool head_;
  bool callerClose_;
  bool callerKeepAlive_;
  BeforeHead beforeHead_;
  HeaderMap header_;
  int status_ = 200;
  std::array<char, kBufferSize> buf_{};
  size_t n_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool abandoned_ = false;
  std::string out_;  // bytes passed to the connection, sent when large or at the end
};

}  // namespace http
