// The body of one message on a stream, read by its framing (length, chunked, until close) as
// pieces taken from the stream's buffer. The server's request body and the client's reply
// body are both this reader with their own rules around it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/conn/stream.h"
#include "http/error.h"
#include "http/message/body_framing.h"
#include "http/message/chunked.h"
#include "runtime/task.h"

namespace http {

// Text of a chunked body that breaks the coding.
inline constexpr std::string_view kMalformedChunked = "malformed chunked encoding";

class BodyReader {
 public:
  // `length` counts with BodyFraming::length only.
  BodyReader(BodyFraming framing, uint64_t length) : framing_(framing), remaining_(length) {}

  // The next piece of the body; an empty view at its end. The piece is a view into the
  // stream's buffer (or into the reader, when it joins the data of several chunks), and its
  // bytes stay buffered until the next read, release() or own(). A failed read of the stream
  // fails with its text and Error::Kind::readFailed ("unexpected EOF" when the peer closed
  // early); broken chunked coding with kMalformedChunked. Every read after a failure fails the
  // same way. A read given up through `stop` fails with no text (the reader that gave it up
  // words it), leaving the reader as it was.
  //
  // Awaited in place (co_await reader.nextInPlace(s)), with no coroutine frame of its own: a
  // piece already buffered costs no read, one that needs a read costs just that read.
  auto nextInPlace(Stream& s, ReadStop stop = {}) { return s.fillUntil(Steps{this}, stop); }
  // The next piece as nextInPlace() gives it when the buffered bytes hold one, without
  // reading or suspending the caller; nullopt when a read is needed. Like a read, it
  // releases the piece handed out last.
  std::optional<Result<std::string_view>> nextBuffered(Stream& s) { return start(s); }
  // What a read of the stream that read nothing means for the body, into the buffer or past
  // it: the end of a body that runs until close (on TLS only when the peer's close alert
  // ended it), else the read's failure ("unexpected EOF" for a close without the alert).
  Result<std::string_view> afterEmptyRead(const Stream& s);

  // Consumes the bytes of the piece handed out last.
  void release(Stream& s) {
    s.consume(pending_);
    pending_ = 0;
  }
  // Copies the piece handed out last into the reader and consumes its bytes, so that the
  // stream may carry the next message (or go to another user) while the piece is still read.
  // Returns the copy, valid until the next call on the reader.
  std::string_view own(Stream& s);

  // With length framing, once the stream holds nothing more of the body (the piece handed out
  // last is released here): how many of its bytes are still to come, which may be read past
  // the buffer, straight to where they go. 0 for other framing, at the end, after a failure or
  // while body bytes are buffered.
  uint64_t directRoom(Stream& s);
  // With length framing: copies the body bytes the stream holds buffered into `room` and
  // consumes them (the piece handed out last is released first). When the body's first
  // piece is topped up, that happens here too, with what has arrived since read straight into
  // the rest of `room`: the bytes come in the same pieces as nextInPlace() gives them, each
  // copied once. Returns how many; 0 when nothing of the body is buffered.
  size_t takeBuffered(Stream& s, std::span<char> room);
  // After the first bytes of a piece were read past the buffer: the top-up of the body's
  // first piece, with what has arrived since read straight into `rest` without waiting, as
  // nextInPlace() tops up after its read. Returns how many (0 when no top-up is due).
  size_t topUp(Stream& s, std::span<char> rest);
  // Counts `n` body bytes that a read past the buffer took.
  void tookDirect(uint64_t n) {
    remaining_ -= n;
    if (remaining_ == 0) ended_ = true;
  }

  // Reads and drops at most `limit` bytes of what is left. Returns the number dropped;
  // ended() tells whether the end was met, failed() whether reading failed. With
  // `whileEndInReach`, it also stops, reading nothing more, as soon as the framing declares
  // more than the rest of the limit: the end cannot be met within it, and the bytes of a
  // drain that cannot reach it are not worth waiting for.
  runtime::Task<uint64_t> discard(Stream& s, uint64_t limit, bool whileEndInReach = false);

  BodyFraming framing() const { return framing_; }
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  // Declared bytes not handed out yet, with length framing.
  uint64_t remaining() const { return remaining_; }
  // The body bytes still to come as far as the framing has declared them: the rest of the
  // length, or with chunked coding the rest of the chunk being read (the body has at least
  // that many left, and more when further chunks follow).
  uint64_t declaredRemaining() const {
    if (framing_ == BodyFraming::length) return remaining_;
    if (framing_ == BodyFraming::chunked) return chunked_.remainingInChunk();
    return 0;
  }
  // Buffered bytes that belong to the piece handed out last.
  size_t pending() const { return pending_; }

  // The most a first piece is topped up by, without waiting.
  static constexpr uint64_t kTopUpLimit = Stream::kReadChunk;

 private:
  // The steps of nextInPlace (Stream::fillUntil): the first releases the piece handed out
  // last; each gives nullopt while the buffered bytes hold no piece yet.
  struct Steps {
    BodyReader* r;
    bool started = false;
    std::optional<Result<std::string_view>> step(Stream& s) {
      if (started) return r->step(s);
      started = true;
      return r->start(s);
    }
    Result<std::string_view> empty(const Stream& s) { return r->afterEmptyRead(s); }
    static Result<std::string_view> stopped() { return makeError(""); }
    static size_t limit() { return Stream::kReadChunk; }
  };
  std::optional<Result<std::string_view>> start(Stream& s);
  std::optional<Result<std::string_view>> step(Stream& s);
  // The body data in the buffered bytes as one piece; empty when they hold framing only (or
  // the end, then ended() is set).
  Result<std::string_view> decodeBuffered(Stream& s);
  Error fail(Error e);

  BodyFraming framing_;
  uint64_t remaining_;
  ChunkedDecoder chunked_;
  size_t pending_ = 0;     // bytes of the buffer handed out by the last piece
  std::string_view last_;  // the piece handed out last
  std::string gathered_;   // the last piece, when it joins the data of several chunks
  std::string owned_;      // the last piece copied out of the buffer by own()
  Error failure_;
  bool ended_ = false;
  bool toppedUp_ = false;  // the first piece was topped up from the socket
  bool failed_ = false;
};

}  // namespace http
