#include "http/message/reply_framing.h"

#include "http/message/ascii.h"

namespace http {

namespace {

bool hasNoBody(const ResponseHead& head, std::string_view method) {
  return method == "HEAD" || head.status == 204 || head.status == 304 ||
         (head.status >= 100 && head.status < 200);
}

}  // namespace

ContentLengthError decideReplyFraming(const ResponseHead& head, const AnsweredRequest& req,
                                      ReplyFraming& out) {
  out = ReplyFraming{};
  std::string_view connection = head.headers.first("Connection");
  // After "101 Switching Protocols" the connection speaks another protocol: it never serves
  // another request.
  out.keepAlive =
      !req.bodyCut && head.status != kSwitchingProtocols &&
      !headerValueHasToken(connection, "close") && !req.connectionClose &&
      (head.major > 1 || head.minor >= 1 || headerValueHasToken(connection, "keep-alive"));
  if (hasNoBody(head, req.method)) {
    out.body = BodyFraming::none;
  } else if (HeaderValues te = head.headers.values("Transfer-Encoding");
             !te.empty() && equalsIgnoreCase(trimSpace(te.back()), "chunked")) {
    out.body = BodyFraming::chunked;
  } else if (HeaderValues cl = head.headers.values("Content-Length"); !cl.empty()) {
    ContentLengthError e = parseContentLength(cl, out.length, kMaxReplyLengthDigits);
    if (e != ContentLengthError::none) return e;
    out.body = BodyFraming::length;
  }
  if (out.body == BodyFraming::untilClose) out.keepAlive = false;
  // A reply that has no body at all (HEAD, 204, 304) keeps its coding fields: they describe
  // a body that was not sent. A body that turns out empty is taken care of while it is read.
  out.gunzip = req.acceptGzip && out.body != BodyFraming::none &&
               equalsIgnoreCase(head.headers.first("Content-Encoding"), "gzip");
  return ContentLengthError::none;
}

}  // namespace http
