/*
 * Collects bytes in the connection's buffer until a whole reply head is there, then parses it and
 * either returns it or drops it as interim and starts on the next. Bytes past a head stay
 * buffered, so one read may serve several rounds.
 */
#include "http/client/reply_head.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "http/client/conn_failure.h"
#include "http/message/reply_framing.h"

namespace http {

namespace asio = boost::asio;

namespace {
// The least room a read asks the connection buffer for.
constexpr size_t kMinRead = 4096;
constexpr int kMaxInterimReplies = 5;  // 1xx replies skipped per request

Error headTooLarge(size_t limit) {
  return makeError("server response headers exceeded " + std::to_string(limit) + " bytes");
}
}  // namespace

asio::awaitable<Result<ResponseHead>> readReplyHead(BackendConn& c, size_t limit,
                                                    bool stopAtContinue, bool peek) {
  int interim = 0;
  bool gotAny = false;
  for (;;) {
    // Tells each search how much was looked at before; it restarts at 0 for each head, since
    // consume() has dropped the previous one.
    size_t scanned = 0;
    size_t end;
    for (;;) {
      std::string_view in = c.buffered();
      end = findHeadEnd(in, scanned);
      if (end != std::string_view::npos) break;
      scanned = in.size();
      if (in.size() > limit) co_return headTooLarge(limit);
      boost::system::error_code ec;
      char* into = c.prepare(kMinRead);
      size_t n = co_await c.socket.async_read_some(asio::buffer(into, c.room()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // An end of stream counts as closed before the reply only if no head was parsed and
        // nothing is buffered; after a 100 or half a head it is a failed read.
        if (ec == asio::error::eof)
          co_return gotAny || !c.buffered().empty()
              ? makeError(std::string(kUnexpectedEof), Error::Kind::readFailed)
              : makeError("EOF", Error::Kind::closedBeforeReply);
        co_return makeError(ioFailure("read", c.socket, ec), Error::Kind::readFailed);
      }
      c.commit(n);
    }
    // One read can bring the head's end and pass the limit together: with a limit of 100, an end
    // at 150 never reaches the check above.
    if (end > limit) co_return headTooLarge(limit);
    ResponseHead head;
    std::string err;
    if (!parseResponseHead(c.buffered().substr(0, end), head, err)) co_return makeError(err);
    gotAny = true;
    bool interimReply = head.status >= 100 && head.status < 200 &&
                        head.status != kSwitchingProtocols;
    if ((stopAtContinue && head.status == 100) || !interimReply) {
      if (!peek) c.consume(end);
      co_return head;
    }
    c.consume(end);
    // Five interim replies are skipped; the sixth raises the count to 6 and fails.
    if (++interim > kMaxInterimReplies) co_return makeError("too many 1xx informational responses");
  }
}

}  // namespace http
