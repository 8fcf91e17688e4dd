#include "http/server/response_writer.h"

#include <ctime>

#include "http/message/chunked.h"
#include "http/message/reply_head.h"
#include "http/message/text.h"

namespace http {

namespace asio = boost::asio;

namespace {
// Passed-on bytes are sent once this much has collected (and at the end of the reply).
constexpr size_t kSendThreshold = 64 * 1024;
// Room for the status line and the fields the writer adds (Date, length, type, connection,
// framing) besides the handler's own, and for the framing of a first chunk and the last one:
// the head and a small body are gathered in one allocation.
constexpr size_t kHeadRoom = 256;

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

}  // namespace

ResponseWriter::ResponseWriter(Stream& io, bool http11, bool headRequest, bool callerClose,
                               bool callerKeepAlive, BeforeHead beforeHead)
    : io_(io),
      http11_(http11),
      head_(headRequest),
      callerClose_(callerClose),
      callerKeepAlive_(callerKeepAlive),
      beforeHead_(std::move(beforeHead)) {}

runtime::Task<void> ResponseWriter::write(std::string_view p) {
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

runtime::Task<void> ResponseWriter::passOn(std::string_view piece, bool final) {
  if (!headSent_) {
    // No co_await inside a conditional expression: g++ 12 mishandles its temporaries.
    Head h;
    if (beforeHead_) h = co_await beforeHead_();
    close_ = h.close;
    writeHeaderBlock(piece, final);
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

void ResponseWriter::writeHeaderBlock(std::string_view firstPiece, bool final) {
  headSent_ = true;
  ReplyHead r;
  r.status = status_;
  r.fields = &header_;
  r.date = currentHttpDate();
  r.http11 = http11_;
  r.headRequest = head_;
  r.callerClose = callerClose_;
  r.callerKeepAlive = callerKeepAlive_;
  r.mustClose = close_;
  r.complete = final;
  r.firstPiece = firstPiece;
  size_t room = out_.size() + kHeadRoom + firstPiece.size();
  for (const auto& field : header_)
    for (std::string_view v : field.values) room += field.name.size() + v.size() + 4;
  out_.reserve(room);
  ReplyFraming f = writeReplyHead(r, out_);
  close_ = f.close;
  chunked_ = f.chunked;
}

runtime::Task<void> ResponseWriter::flushIfLarge() {
  if (out_.size() >= kSendThreshold && !abandoned_) {
    co_await io_.send(out_);
    out_.clear();
  }
}

runtime::Task<void> ResponseWriter::finish() {
  if (abandoned_) co_return;
  if (!headSent_ || n_ > 0) co_await passOn({buf_.data(), n_}, !headSent_);
  n_ = 0;
  if (chunked_) out_.append(kLastChunk);
  if (!out_.empty()) {
    // The reply's last bytes mostly fit the socket's buffer: written at once, the connection
    // goes on to its next request in this turn of the event loop instead of one later.
    size_t n = io_.sendNow(out_);
    if (n < out_.size()) co_await io_.send(std::string_view(out_).substr(n));
  }
  out_.clear();
}

}  // namespace http
