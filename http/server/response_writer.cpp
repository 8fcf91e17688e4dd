#include "http/server/response_writer.h"

#include <ctime>

#include "http/message/chunked.h"
#include "http/message/sniff.h"
#include "http/message/text.h"

namespace http {

namespace asio = boost::asio;

namespace {
// Passed-on bytes are sent once this much has collected (and at the end of the reply).
constexpr size_t kSendThreshold = 64 * 1024;

// The Date value, formatted once per second per thread.
std::string_view currentHttpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cachedAt = now;
    cached = formatHttpDate(now);
  }
  return cached;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}
}  // namespace

ResponseWriter::ResponseWriter(Stream& io, bool http11, bool headRequest, bool callerClose,
                               bool callerKeepAlive, BeforeHead beforeHead)
    : io_(io),
      http11_(http11),
      head_(headRequest),
      callerClose_(callerClose),
      callerKeepAlive_(callerKeepAlive),
      beforeHead_(std::move(beforeHead)) {}

asio::awaitable<void> ResponseWriter::write(std::string_view p) {
  // The buffering of a plain buffered writer: a write larger than the room left is passed
  // on whole when the buffer is empty, else it fills the buffer, which is passed on.
  while (p.size() > kBufferSize - n_) {
    if (n_ == 0) {
      co_await passOn(p, false);
      co_return;
    }
    size_t room = kBufferSize - n_;
    std::copy_n(p.data(), room, buf_.data() + n_);
    n_ = kBufferSize;
    p.remove_prefix(room);
    co_await passOn({buf_.data(), n_}, false);
    n_ = 0;
  }
  std::copy_n(p.data(), p.size(), buf_.data() + n_);
  n_ += p.size();
}

asio::awaitable<void> ResponseWriter::passOn(std::string_view piece, bool final) {
  if (!headSent_) {
    // No co_await inside a conditional expression: g++ 12 mishandles its temporaries.
    Head h;
    if (beforeHead_) h = co_await beforeHead_();
    close_ = h.close;
    writeHeaderBlock(piece, final, piece.size());
  }
  if (!head_ && !piece.empty()) {
    if (chunked_) {
      out_.append(chunkHeader(piece.size()));
      out_.append(piece);
      out_.append(kChunkEnd);
    } else {
      out_.append(piece);
    }
  }
  co_await flushIfLarge();
}

void ResponseWriter::writeHeaderBlock(std::string_view firstPiece, bool final, size_t length) {
  headSent_ = true;
  bool hasLength = final || header_.has("Content-Length");
  bool explicitClose = headerValueHasToken(header_.first("Connection"), "close");
  bool keepAlive;
  if (http11_) {
    keepAlive = !callerClose_ && !close_ && !explicitClose;
  } else {
    keepAlive = callerKeepAlive_ && (hasLength || head_) && !close_ && !explicitClose;
  }
  close_ = !keepAlive;
  chunked_ = !final && http11_ && !head_;

  out_.append(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
  out_.append(std::to_string(status_));
  out_.push_back(' ');
  out_.append(statusText(status_));
  out_.append("\r\n");
  for (const auto& f : header_)
    for (const auto& v : f.values) appendField(out_, f.name, v);
  appendField(out_, "Date", currentHttpDate());
  if (final && !header_.has("Content-Length"))
    appendField(out_, "Content-Length", std::to_string(length));
  if (!firstPiece.empty() && !header_.has("Content-Type"))
    appendField(out_, "Content-Type", sniffContentType(firstPiece));
  if (!header_.has("Connection")) {
    if (http11_ && close_) appendField(out_, "Connection", "close");
    if (!http11_ && keepAlive) appendField(out_, "Connection", "keep-alive");
  }
  if (chunked_) appendField(out_, "Transfer-Encoding", "chunked");
  out_.append("\r\n");
}

asio::awaitable<void> ResponseWriter::flushIfLarge() {
  if (out_.size() >= kSendThreshold && !abandoned_) {
    co_await io_.send(out_);
    out_.clear();
  }
}

asio::awaitable<void> ResponseWriter::finish() {
  if (abandoned_) co_return;
  if (!headSent_ || n_ > 0) co_await passOn({buf_.data(), n_}, !headSent_);
  n_ = 0;
  if (chunked_) out_.append(kLastChunk);
  if (!out_.empty()) co_await io_.send(out_);
  out_.clear();
}

}  // namespace http
