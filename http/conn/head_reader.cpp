#include "http/conn/head_reader.h"

#include "http/conn/io_failure.h"
#include "http/message/head_parser.h"

namespace http {

namespace asio = boost::asio;

asio::awaitable<Result<size_t>> readHead(Stream& s, size_t budget) {
  // The search resumes where the previous one stopped: a head arriving in many pieces is
  // scanned once.
  size_t scanned = 0;
  for (;;) {
    std::string_view in = s.buffered();
    size_t end = findHeadEnd(in, scanned);
    if (end != std::string_view::npos) {
      if (end > budget) co_return makeError("", Error::Kind::headTooLarge);
      co_return end;
    }
    scanned = in.size();
    if (in.size() >= budget) co_return makeError("", Error::Kind::headTooLarge);
    // One byte past the budget tells a head that ends right at it from a longer one.
    if (co_await s.fill(budget + 1) == 0) {
      if (s.peerClosed() && !s.readFailed() && s.buffered().empty())
        co_return makeError(std::string(kEof), Error::Kind::closedBeforeReply);
      co_return s.readError();
    }
  }
}

}  // namespace http
