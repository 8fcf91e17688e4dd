#include "http/server/response_writer.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "http/message/chunked.h"
#include "http/message/reply_head_writer.h"
#include "http/message/sniff.h"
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

runtime::Task<void> ResponseWriter::write(std::string_view data) {
  co_await write(std::span<const std::string_view>(&data, 1));
}

bool ResponseWriter::writeNow(std::span<const std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  if (total > kBufferSize - n_) return false;
  for (std::string_view p : pieces) {
    std::copy_n(p.data(), p.size(), buf_.data() + n_);
    n_ += p.size();
  }
  return true;
}

runtime::Task<void> ResponseWriter::write(std::span<const std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // Where the bytes not yet buffered start: piece `at`, `offset` bytes in.
  size_t at = 0;
  size_t offset = 0;
  auto copyOut = [&](char* to, size_t n) {
    while (n > 0) {
      size_t k = std::min(n, pieces[at].size() - offset);
      std::copy_n(pieces[at].data() + offset, k, to);
      to += k;
      n -= k;
      offset += k;
      if (offset == pieces[at].size()) {
        ++at;
        offset = 0;
      }
    }
  };
  // The buffering of a plain buffered writer: a write larger than the room left is passed
  // on whole when the buffer is empty, else it fills the buffer, which is passed on.
  while (total > kBufferSize - n_) {
    if (n_ == 0) {
      std::vector<std::string_view> rest(pieces.begin() + at, pieces.end());
      rest.front().remove_prefix(offset);
      co_await passOn(rest, total, false);
      co_return;
    }
    size_t room = kBufferSize - n_;
    copyOut(buf_.data() + n_, room);
    n_ = kBufferSize;
    total -= room;
    std::string_view full(buf_.data(), n_);
    co_await passOn(std::span<const std::string_view>(&full, 1), n_, false);
    n_ = 0;
  }
  copyOut(buf_.data() + n_, total);
  n_ += total;
}

runtime::Task<void> ResponseWriter::passOn(std::span<const std::string_view> pieces, size_t total,
                                           bool final) {
  if (!headSent_) {
    // No co_await inside a conditional expression: g++ 12 mishandles its temporaries.
    Head h;
    if (beforeHead_) h = co_await beforeHead_();
    close_ = h.close;
    writeHeaderBlock(pieces, total, final);
  }
  if (!head_ && total > 0) {
    if (chunked_) out_.append(chunkHeader(total));
    if (total >= kSendThreshold && !abandoned_) {
      // Sent from where the bytes lie, behind what has collected, in one gather write.
      std::vector<asio::const_buffer> gather;
      gather.reserve(pieces.size() + 2);
      gather.emplace_back(out_.data(), out_.size());
      for (std::string_view p : pieces) gather.emplace_back(p.data(), p.size());
      if (chunked_) gather.emplace_back(kChunkEnd.data(), kChunkEnd.size());
      co_await io_.send(std::span<const asio::const_buffer>(gather));
      out_.clear();
      co_return;
    }
    for (std::string_view p : pieces) out_.append(p);
    if (chunked_) out_.append(kChunkEnd);
  }
  co_await flushIfLarge();
}

void ResponseWriter::writeHeaderBlock(std::span<const std::string_view> pieces, size_t total,
                                      bool final) {
  headSent_ = true;
  // The first bytes of the body in one view, for the sniffed type (and the length of a
  // complete body, which is always one piece).
  std::array<char, kSniffLength> joined;
  std::string_view first = pieces.empty() ? std::string_view{} : pieces.front();
  if (first.size() < std::min(total, kSniffLength)) {
    size_t n = 0;
    for (std::string_view p : pieces) {
      size_t k = std::min(p.size(), joined.size() - n);
      std::copy_n(p.data(), k, joined.data() + n);
      n += k;
      if (n == joined.size()) break;
    }
    first = std::string_view(joined.data(), n);
  }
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
  r.firstPiece = first;
  // A small body is gathered behind the head in the same allocation; a large one is sent from
  // where it lies.
  size_t room = out_.size() + kHeadRoom + (total < kSendThreshold ? total : 0);
  for (const auto& field : header_)
    for (std::string_view v : field.values) room += field.name.size() + v.size() + 4;
  out_.reserve(room);
  WrittenFraming f = writeReplyHead(r, out_);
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
  if (!headSent_ || n_ > 0) {
    std::string_view rest(buf_.data(), n_);
    co_await passOn(std::span<const std::string_view>(&rest, 1), n_, !headSent_);
  }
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
