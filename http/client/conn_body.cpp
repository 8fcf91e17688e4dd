#include "http/client/conn_body.h"

#include "http/client/gunzip_body.h"

namespace http {

namespace asio = boost::asio;

namespace {
// A rest of a plain body this large is read past the connection's buffer, straight into where
// the body is kept.
constexpr size_t kDirectFrom = Stream::kReadChunk;
}  // namespace

ConnBody::ConnBody(std::unique_ptr<BackendConn> conn, Transport& transport,
                   const ReplyFraming& framing)
    : conn_(std::move(conn)),
      transport_(transport),
      reader_(framing.body, framing.length),
      keepAlive_(framing.keepAlive) {
  if (framing.gunzip) gzip_.emplace();
  if (framing.body == BodyFraming::none ||
      (framing.body == BodyFraming::length && framing.length == 0))
    rawEnd();
}

runtime::Task<Result<std::string_view>> ConnBody::read() {
  // Not a coroutine itself: a plain body is read by rawRead's frame alone, one nested frame
  // fewer per read. A closed body fails there too, compressed or not.
  if (!gzip_ || closed_) return rawRead();
  // The connection goes back only once the decoder has taken the whole stream.
  return readGunzipped(
      *gzip_, [this] { return rawRead(); },
      [this] {
        if (!gzipDone_) {
          gzipDone_ = true;
          giveBack();
        }
      },
      [this] { fail(); });
}

void ConnBody::close() {
  if (closed_) return;
  closed_ = true;
  // A body closed before its end takes its connection with it.
  if (conn_) fail();
}

runtime::Task<Result<std::string_view>> ConnBody::rawRead() {
  if (closed_) co_return makeError(std::string(kReadOnClosedBody));
  if (ended_) co_return std::string_view{};
  if (failed_) co_return makeError(failure_);
  // A body read costs this frame alone.
  co_return took(co_await reader_.nextInPlace(conn_->stream));
}

Result<std::string_view> ConnBody::took(Result<std::string_view> piece) {
  if (!piece) {
    failure_ = piece.error().text;
    fail();
    return makeError(failure_);
  }
  if (!reader_.ended()) return *piece;
  // The final piece lies in the connection's buffer, which may be reused by another request
  // as soon as the connection is back in the pool: hand out a copy.
  std::string_view last = piece->empty() ? std::string_view{} : reader_.own(conn_->stream);
  rawEnd();
  return last;
}

std::optional<Result<std::string_view>> ConnBody::readNow() {
  // A small reply's body mostly came with its head: read from the buffer, it costs no frame.
  if (gzip_ || closed_ || failed_) return std::nullopt;
  if (ended_) return std::string_view{};
  auto piece = reader_.nextBuffered(conn_->stream);
  if (!piece) return std::nullopt;
  return took(std::move(*piece));
}

std::optional<runtime::Task<Result<size_t>>> ConnBody::readInto(std::span<char> room) {
  // Only where it saves much: a rest smaller than a buffer's read comes as well through it.
  if (gzip_ || closed_ || failed_ || ended_ || room.size() < kDirectFrom) return std::nullopt;
  uint64_t left = reader_.directRoom(conn_->stream);
  if (left < kDirectFrom) return std::nullopt;
  return readDirect(room.first(static_cast<size_t>(std::min<uint64_t>(room.size(), left))));
}

runtime::Task<Result<size_t>> ConnBody::readDirect(std::span<char> into) {
  size_t n = co_await conn_->stream.readInto(asio::buffer(into.data(), into.size()));
  if (n == 0) {
    // A body of known length that stops short fails as a read through the buffer would.
    auto end = reader_.afterEmptyRead(conn_->stream);
    failure_ = end ? std::string(kUnexpectedEof) : end.error().text;
    fail();
    co_return makeError(failure_);
  }
  reader_.tookDirect(n);
  if (reader_.ended()) rawEnd();
  co_return n;
}

// The end of the raw body was met. A compressed body keeps its connection until the
// decoder has accepted the whole stream: a body that fails to decompress ends it.
void ConnBody::rawEnd() {
  ended_ = true;
  if (gzip_ && !gzipDone_) return;
  giveBack();
}
// The connection goes back to the pool or is closed.
void ConnBody::giveBack() {
  if (!conn_) return;
  if (keepAlive_) {
    transport_.release(std::move(conn_));
  } else {
    conn_->stream.close();
    conn_.reset();
  }
}
void ConnBody::fail() {
  failed_ = true;
  if (failure_.empty()) failure_ = std::string(kReadOnClosedBody);
  if (conn_) {
    conn_->stream.close();
    conn_.reset();
  }
}

}  // namespace http
