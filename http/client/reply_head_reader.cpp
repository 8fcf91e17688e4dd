/*
 * Turns the bytes of a connection's stream into one parsed reply head, looping over interim
 * replies. Finding a head's end is left to readHeadInPlace; the loop decides what to skip, and the
 * helpers word the failures.
 */
#include "http/client/reply_head_reader.h"

#include <string>

#include "http/conn/head_reader.h"
#include "http/conn/io_failure.h"
#include "http/message/reply_framing.h"
#include "http/message/text.h"

namespace http {

namespace asio = boost::asio;

Error replyHeadTooLarge(size_t limit) {
  return makeError("server response headers exceeded " + std::to_string(limit) + " bytes");
}

Error tooManyInterimReplies() { return makeError("too many 1xx informational responses"); }

// The pieces are quoted, except a bad field line, which is appended as it stands.
Error malformedReplyHead(const ResponseHeadError& e) {
  switch (e.fault) {
    case ResponseHeadFault::malformedResponse:
      return makeError("malformed HTTP response " + quote(e.piece));
    case ResponseHeadFault::malformedStatusCode:
      return makeError("malformed HTTP status code " + quote(e.piece));
    case ResponseHeadFault::malformedVersion:
      return makeError("malformed HTTP version " + quote(e.piece));
    case ResponseHeadFault::malformedFieldLine:
      return makeError("malformed MIME header line: " + std::string(e.piece));
    case ResponseHeadFault::none:
      break;
  }
  return makeError("");  // not a failure: never asked for
}

runtime::Task<Result<ResponseHead>> readReplyHead(BackendConn& c, size_t limit, bool stopAtContinue,
                                                  bool peek) {
  int interim = 0;
  for (;;) {
    auto end = co_await readHeadInPlace(c.stream, limit);
    if (!end) {
      // The size failure is reworded to name the limit for response headers; other read errors
      // pass through, save the one below.
      if (end.error().kind == Error::Kind::headTooLarge) co_return replyHeadTooLarge(limit);
      // After an interim reply the connection owes the final one.
      if (interim > 0 && end.error().kind == Error::Kind::closedBeforeReply)
        co_return makeError(std::string(kUnexpectedEof), Error::Kind::readFailed);
      co_return end.error();
    }
    ResponseHead head;
    if (auto e = parseResponseHead(c.stream.buffered().substr(0, *end), head);
        e.fault != ResponseHeadFault::none)
      co_return malformedReplyHead(e);
    // 101 counts as final although it is a 1xx, because the connection changes protocol after it.
    bool interimReply =
        head.status >= 100 && head.status < 200 && head.status != kSwitchingProtocols;
    if ((stopAtContinue && head.status == 100) || !interimReply) {
      // awaitGoAhead peeks while racing a timer, then calls again to consume the 100; a final head
      // stays buffered for the later read.
      if (!peek) c.stream.consume(*end);
      co_return head;
    }
    // Must come before the next round, which would otherwise find this same head again. It happens
    // even with `peek`.
    c.stream.consume(*end);
    if (++interim > kMaxInterimReplies) co_return tooManyInterimReplies();
  }
}

}  // namespace http
