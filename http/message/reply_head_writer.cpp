/*
 * Decides first whether the connection stays open and whether the body is chunked, then appends
 * the status line and fields to the caller's buffer. The Connection and Transfer-Encoding lines
 * follow from those decisions. The same decisions are returned, so the body can be sent as
 * announced.
 */
#include "http/message/reply_head_writer.h"

#include "http/message/sniff.h"
#include "http/message/text.h"

namespace http {

namespace {
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}
}  // namespace

WrittenFraming writeReplyHead(const ReplyHead& r, std::string& out) {
  static const HeaderMap kNoFields;
  const HeaderMap& fields = r.fields ? *r.fields : kNoFields;
  bool hasLength = r.complete || fields.has("Content-Length");
  bool explicitClose = headerValueHasToken(fields.first("Connection"), "close");
  bool keepAlive;
  if (r.http11) {
    keepAlive = !r.callerClose && !r.mustClose && !explicitClose;
  } else {
    // Below 1.1 a connection is kept only when asked for and when the reply's end is known
    // without closing it.
    keepAlive = r.callerKeepAlive && (hasLength || r.headRequest) && !r.mustClose && !explicitClose;
  }
  WrittenFraming f;
  f.close = !keepAlive;
  // HTTP/1.0 has no chunked coding: an incomplete 1.0 reply without Content-Length, unless it
  // answers HEAD, gets close = true and ends with the connection.
  f.chunked = !r.complete && r.http11 && !r.headRequest;

  out.append(r.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(std::to_string(r.status));
  out.push_back(' ');
  out.append(statusText(r.status));
  out.append("\r\n");
  for (const auto& field : fields)
    for (const auto& v : field.values) appendField(out, field.name, v);
  appendField(out, "Date", r.date);
  if (r.complete && !fields.has("Content-Length"))
    appendField(out, "Content-Length", std::to_string(r.firstPiece.size()));
  // An empty piece gives nothing to sniff, so no type is added.
  if (!r.firstPiece.empty() && !fields.has("Content-Type"))
    appendField(out, "Content-Type", sniffContentType(r.firstPiece));
  // Only a departure from the version's default is written: 1.1 persists, 1.0 closes. A handler's
  // Connection field suppresses both lines.
  if (!fields.has("Connection")) {
    if (r.http11 && f.close) appendField(out, "Connection", "close");
    if (!r.http11 && keepAlive) appendField(out, "Connection", "keep-alive");
  }
  if (f.chunked) appendField(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");
  return f;
}

}  // namespace http
