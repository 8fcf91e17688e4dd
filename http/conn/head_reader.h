// Collects one complete message head in a stream's buffer, within a byte budget.
#pragma once

#include <cstddef>

#include "http/conn/stream.h"
#include "http/error.h"
#include "runtime/task.h"

namespace http {

// Reads until the buffered bytes hold a whole head (request or reply) and returns its length;
// the head stays in the buffer for the parser. Everything read for the head counts against
// `budget`: a head that cannot end within it fails with Error::Kind::headTooLarge (and no
// text: each side words that failure itself). A peer that closes its side first fails with
// kEof (Kind closedBeforeReply) when nothing was buffered, kUnexpectedEof (Kind readFailed)
// when a part of a head was; a failed read with its text (Kind readFailed).
runtime::Task<Result<size_t>> readHead(Stream& s, size_t budget);

// The same read for a caller that awaits the stream's fills itself, so that a head read
// costs no coroutine frame of its own:
//   HeadScan scan(budget);
//   while (!scan.done(s))
//     if (co_await s.fill(scan.fillLimit()) == 0) return scan.failure(s);
//   return scan.result();
class HeadScan {
 public:
  explicit HeadScan(size_t budget) : budget_(budget) {}
  // Looks at what is buffered: true once it holds a whole head or the budget is spent.
  bool done(const Stream& s);
  // The most a fill may buffer: one byte past the budget tells a head that ends right at it
  // from a longer one.
  size_t fillLimit() const { return budget_ + 1; }
  // The head's length or headTooLarge, once done().
  Result<size_t> result() const;
  // Why a fill that read nothing ends the read.
  static Error failure(const Stream& s);

 private:
  size_t budget_;
  // The search resumes where the previous one stopped: a head arriving in many pieces is
  // scanned once.
  size_t scanned_ = 0;
  size_t end_ = 0;
  bool tooLarge_ = false;
};

}  // namespace http
