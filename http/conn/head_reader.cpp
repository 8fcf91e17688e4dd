/*
 * Fills the stream's buffer until a scan finds the head's end or the budget rules one out,
 * consuming nothing, so the length counts from the buffer's start.
 */
#include "http/conn/head_reader.h"

#include "http/conn/io_failure.h"
#include "http/message/head_parser.h"

namespace http {

namespace asio = boost::asio;

bool HeadScan::done(const Stream& s) {
  std::string_view in = s.buffered();
  size_t end = findHeadEnd(in, scanned_);
  if (end != std::string_view::npos) {
    end_ = end;
    tooLarge_ = end > budget_;
    return true;
  }
  scanned_ = in.size();
  // With a budget of 100, 100 bytes without an end already mean a head of at least 101.
  tooLarge_ = in.size() >= budget_;
  return tooLarge_;
}

Result<size_t> HeadScan::result() const {
  if (tooLarge_) return makeError("", Error::Kind::headTooLarge);
  return end_;
}

Error HeadScan::failure(const Stream& s) {
  // Leftover bytes make the close a read error: a head was cut short.
  if (s.peerClosed() && !s.readFailed() && s.buffered().empty())
    return makeError(std::string(kEof), Error::Kind::closedBeforeReply);
  return s.readError();
}

runtime::Task<Result<size_t>> readHead(Stream& s, size_t budget) {
  HeadScan scan(budget);
  while (!scan.done(s))
    if (co_await s.fill(scan.fillLimit()) == 0) co_return HeadScan::failure(s);
  co_return scan.result();
}

}  // namespace http
