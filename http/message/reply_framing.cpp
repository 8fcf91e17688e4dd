#include "http/message/reply_framing.h"

#include "http/message/text.h"

namespace http {

namespace {

// The most digits a Content-Length may have: its value stays within 64 bits.
constexpr size_t kMaxLengthDigits = 19;

bool hasNoBody(const ResponseHead& head, std::string_view method) {
  return method == "HEAD" || head.status == 204 || head.status == 304 ||
         (head.status >= 100 && head.status < 200);
}

// The one length that every Content-Length value gives, or false.
bool replyLength(HeaderValues values, uint64_t& n) {
  std::string_view v = trimSpace(values.front());
  bool ok = !v.empty() && v.size() <= kMaxLengthDigits;
  for (char ch : v) ok = ok && ch >= '0' && ch <= '9';
  for (std::string_view other : values) ok = ok && trimSpace(other) == v;
  if (!ok) return false;
  n = 0;
  for (char ch : v) n = n * 10 + static_cast<uint64_t>(ch - '0');
  return true;
}

}  // namespace

bool decideReplyFraming(const ResponseHead& head, const AnsweredRequest& req, ReplyFraming& out,
                        std::string& error) {
  out = ReplyFraming{};
  std::string_view connection = head.headers.first("Connection");
  // After "101 Switching Protocols" the connection speaks another protocol: it never serves
  // another request.
  out.keepAlive = !req.bodyCut && head.status != kSwitchingProtocols &&
                  !headerValueHasToken(connection, "close") && !req.connectionClose &&
                  (head.major > 1 || head.minor >= 1 ||
                   headerValueHasToken(connection, "keep-alive"));
  if (hasNoBody(head, req.method)) {
    out.body = ReplyBody::none;
  } else if (HeaderValues te = head.headers.values("Transfer-Encoding");
             !te.empty() && equalsIgnoreCase(trimSpace(te.back()), "chunked")) {
    out.body = ReplyBody::chunked;
  } else if (HeaderValues cl = head.headers.values("Content-Length"); !cl.empty()) {
    if (!replyLength(cl, out.length)) {
      error = "bad Content-Length " + quote(cl.front());
      return false;
    }
    out.body = ReplyBody::length;
  }
  if (out.body == ReplyBody::untilClose) out.keepAlive = false;
  // A reply that has no body at all (HEAD, 204, 304) keeps its coding fields: they describe
  // a body that was not sent. A body that turns out empty is taken care of while it is read.
  out.gunzip = req.acceptGzip && out.body != ReplyBody::none &&
               equalsIgnoreCase(head.headers.first("Content-Encoding"), "gzip");
  return true;
}

}  // namespace http
