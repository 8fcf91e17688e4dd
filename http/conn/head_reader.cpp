/*
 * Judges after each fill whether the buffered bytes hold a whole head, need more or overrun the
 * budget, and picks the error when a fill reads nothing.
 */
#include "http/conn/head_reader.h"

#include "http/conn/io_failure.h"
#include "http/message/head_parser.h"

namespace http::detail {

std::optional<Result<size_t>> HeadScan::step(const Stream& s) {
  std::string_view in = s.buffered();
  size_t end = findHeadEnd(in, scanned_);
  if (end != std::string_view::npos) {
    if (end > budget_) return makeError("", Error::Kind::headTooLarge);
    return end;
  }
  scanned_ = in.size();
  // With a budget of 100, 100 bytes without an end already fail: the end could only come at 101 or
  // later.
  if (in.size() >= budget_) return makeError("", Error::Kind::headTooLarge);
  return std::nullopt;
}

Result<size_t> HeadScan::empty(const Stream& s) {
  if (s.peerClosed() && !s.readFailed() && s.buffered().empty())
    return makeError(std::string(kEof), Error::Kind::closedBeforeReply);
  return s.readError();
}

}  // namespace http::detail
