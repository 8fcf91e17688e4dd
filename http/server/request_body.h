// The body stream of a caller's request, framed by Content-Length or chunked coding, read
// from the connection's stream.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/body.h"
#include "http/conn/body_reader.h"
#include "http/conn/stream.h"
#include "runtime/resumer.h"
#include "runtime/task.h"

namespace http {

class RequestBody final : public Body {
 public:
  RequestBody(std::shared_ptr<Stream> io, BodyFraming framing, uint64_t length);

  // Runs once before the first read needs bytes from the caller (the interim reply).
  void onFirstRead(std::function<runtime::Task<void>()> hook) { firstRead_ = std::move(hook); }

  runtime::Task<Result<std::string_view>> read() override;
  // A body of known length is also read into the reader's own storage: what is buffered is
  // copied there (as read() would give it), the rest read straight from the connection. A
  // reader that keeps the bytes (the fan-out's shared body) so makes the only copy of them.
  std::optional<runtime::Task<Result<size_t>>> readInto(std::span<char> room) override;
  // The body bytes still declared, with length framing.
  int64_t sizeHint() const override;
  // Ends the reader's use of the body. The bytes of the piece handed out last are consumed
  // now: no read will come to do it, and they must not be taken for the start of the next
  // request.
  //
  // A close that comes while a read waits for the caller (from another task of a reader that
  // gives up on that read) ends the read at once, failed as a read after close is. The read
  // never came back, so the body was never finished with: it counts as left open, and what
  // is left of it is dealt with after the reply as for a body nobody closed.
  void close() override;
  // Consumes what the last read handed out; called when the request is over.
  void dropPending() { reader_.release(*io_); }

  // Ends a read still waiting for the caller, as a close during it does, and waits until it
  // has returned: from then on the connection's stream is the server's alone.
  runtime::Task<void> stopReading();

  bool sawEof() const { return reader_.ended(); }
  // Closed by its reader between reads (a close that came during a read left it open).
  bool closed() const { return closed_ && !leftOpen_; }
  bool failed() const { return reader_.failed(); }
  // Body bytes the framing still declares (BodyReader::declaredRemaining).
  uint64_t declaredRemaining() const { return reader_.declaredRemaining(); }

  // Reads and drops at most `limit` bytes of what is left (BodyReader::discard). Returns the
  // number dropped; sawEof() tells whether the end was met, failed() whether reading failed.
  runtime::Task<uint64_t> discard(uint64_t limit, bool whileEndInReach = false);

 private:
  runtime::Task<Result<size_t>> readIntoRoom(std::span<char> room);
  // Ends a read: one given up by a close fails as a read after close, and a caller's body
  // that stops early reads as cut short, whatever the socket said.
  template <typename T>
  Result<T> readEnded(Result<T> got);
  // The first-read hook, when it has not run yet and the body still needs bytes.
  runtime::Task<void> beforeFirstRead();

  std::shared_ptr<Stream> io_;
  BodyReader reader_;
  std::function<runtime::Task<void>()> firstRead_;
  boost::asio::cancellation_signal stop_;  // ends the fill of a read given up
  runtime::Resumer readEnded_;             // stopReading() waiting for the read to return
  bool closed_ = false;                    // no more reads
  bool leftOpen_ = false;                  // closed while a read waited
  bool reading_ = false;                   // a read is under way
  bool filling_ = false;                   // that read waits for the caller's bytes
};

}  // namespace http
