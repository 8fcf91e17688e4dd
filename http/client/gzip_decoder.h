// Streaming gzip decompression of a reply body (zlib underneath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace http {

class GzipDecoder {
 public:
  enum class State { more, done, error };
  // Why the state became error.
  enum class Fault {
    none,
    invalidHeader,
    invalidChecksum,
    outOfMemory,
    corruptInput,
    unexpectedEof
  };

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decompresses `in`, appending the output to `out`. Consumes all of `in` unless the state
  // becomes done or error. Several gzip members one after another form one stream.
  State feed(std::string_view in, std::string& out);
  // The same in bounded steps: decompresses from the front of `in` until `out` has grown by
  // `room` bytes (one output chunk more at most) or `in` is used up, and removes what it
  // consumed from `in`. Output still held back for consumed input comes with the next input.
  State feedSome(std::string_view& in, std::string& out, size_t room);
  // The compressed input has ended: done when the stream ended cleanly, else error.
  State finish();

  Fault fault() const { return fault_; }
  // The failure text once the state is error (empty before), made from the fault:
  // "gzip: invalid header", "gzip: invalid checksum", "gzip: out of memory",
  // "flate: corrupt input before offset 12", "unexpected EOF".
  std::string error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Fault fault_ = Fault::none;
  uint64_t corruptBefore_ = 0;  // with Fault::corruptInput, the offset its text names
};

// A gzip body decoded a bounded piece at a time: each piece is at most about kPiece bytes,
// however much a few compressed bytes expand to, so a reader that holds a bound meets it
// before the decoder has made more.
class GunzipPieces {
 public:
  static constexpr size_t kPiece = 64 * 1024;

  struct Step {
    enum class Kind { piece, needRaw, end, failed };
    Kind kind;
    std::string_view data;  // of a piece: valid until the next call of next()
  };

  // The next raw piece, after next() asked for one; empty when the raw body ended. Its bytes
  // must stay where they are until next() asks again.
  void give(std::string_view raw);
  Step next();
  // The failure text once next() failed.
  std::string error() const { return gzip_.error(); }

 private:
  GzipDecoder gzip_;
  std::string out_;
  std::string_view raw_;
  bool rawEnded_ = false;
  bool fed_ = false;  // the decoder has had a byte of the body
  bool done_ = false;
};

}  // namespace http
