// The chunked transfer coding: an incremental decoder over byte spans and the encoder pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

class ChunkedDecoder {
 public:
  enum class State { more, done, error };
  struct Step {
    size_t consumed = 0;    // bytes of the input used by this step
    std::string_view data;  // decoded body bytes found in this step (a view into the input)
    State state = State::more;
  };

  // Consumes framing bytes and at most one contiguous run of body data from `in`. Call again
  // with the rest of the input (or with more bytes when `consumed` used everything) until the
  // state is done or error. Chunk extensions are checked and ignored; the trailer section is
  // checked (field lines only) and dropped. Chunk data must end in CR LF. Once done,
  // `consumed` stops at the end of the trailer section, so bytes after the body stay with the
  // caller.
  Step next(std::string_view in);

  State state() const { return state_; }
  // Declared body bytes of the current chunk not delivered yet.
  uint64_t remainingInChunk() const { return remaining_; }

 private:
  enum class Phase { size, data, dataEnd, trailer, finished, failed };
  Phase phase_ = Phase::size;
  State state_ = State::more;
  uint64_t remaining_ = 0;
  std::string line_;  // a partial size or trailer line across calls
};

// "%x\r\n" for a chunk of `n` bytes (n > 0).
std::string chunkHeader(size_t n);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace http
