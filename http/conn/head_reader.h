// Collects one complete message head in a stream's buffer, within a byte budget.
#pragma once

#include <cstddef>
#include <optional>

#include "http/conn/stream.h"
#include "http/error.h"

namespace http {

namespace detail {

// The steps of a head read (Stream::fillUntil): the buffered bytes searched for the head's
// end, resuming where the previous search stopped, so that a head arriving in many pieces is
// scanned once.
class HeadScan {
 public:
  explicit HeadScan(size_t budget) : budget_(budget) {}
  // The head's length or headTooLarge, once the buffered bytes hold a whole head or the
  // budget is spent.
  std::optional<Result<size_t>> step(const Stream& s);
  static Result<size_t> empty(const Stream& s);
  static Result<size_t> stopped() { return makeError(""); }  // no head read takes a stop
  // One byte past the budget tells a head that ends right at it from a longer one.
  size_t limit() const { return budget_ + 1; }

 private:
  size_t budget_;
  size_t scanned_ = 0;
};

}  // namespace detail

// Reads until the buffered bytes hold a whole head (request or reply) and gives its length;
// the head stays in the buffer for the parser. Everything read for the head counts against
// `budget`: a head that cannot end within it fails with Error::Kind::headTooLarge (and no
// text: each side words that failure itself). A peer that closes its side first fails with
// kEof (Kind closedBeforeReply) when nothing was buffered, kUnexpectedEof (Kind readFailed)
// when a part of a head was; a failed read with its text (Kind readFailed).
//
// Awaited in place (co_await readHeadInPlace(s, budget)), with no coroutine frame of its own:
// a head already buffered (a pipelined request) costs no read, one that needs a read costs
// just that read. Ends with the awaiting task's cancellation.
inline auto readHeadInPlace(Stream& s, size_t budget) {
  return s.fillUntil(detail::HeadScan(budget));
}
// The same, given up through `stop` (see ReadStop): the outcome is then to be ignored, and
// whatever arrived stays buffered for the next read.
inline auto readHeadInPlace(Stream& s, size_t budget, ReadStop stop) {
  return s.fillUntil(detail::HeadScan(budget), stop);
}

}  // namespace http
