#include "http/conn/body_reader.h"

#include <algorithm>
#include <cstring>

namespace http {

namespace asio = boost::asio;

Error BodyReader::fail(Error e) {
  failed_ = true;
  failure_ = e;
  return e;
}

std::optional<Result<std::string_view>> BodyReader::start(Stream& s) {
  // The previous piece is a view into the stream's buffer; release it now.
  release(s);
  last_ = {};
  if (ended_ || framing_ == BodyFraming::none) {
    ended_ = true;
    return std::string_view{};
  }
  if (failed_) return failure_;
  return step(s);
}

std::optional<Result<std::string_view>> BodyReader::step(Stream& s) {
  std::string_view in = s.buffered();
  switch (framing_) {
    case BodyFraming::length:
      if (remaining_ == 0) {
        ended_ = true;
        return std::string_view{};
      }
      if (!in.empty() && in.size() < remaining_ && !toppedUp_) {
        // The head's read usually ends inside the body, with its rest already arrived:
        // taking that too makes one piece where there would be two, and whoever passes
        // the body on makes one write fewer.
        toppedUp_ = true;
        uint64_t more = std::min<uint64_t>(remaining_ - in.size(), kTopUpLimit);
        s.fillNow(in.size() + static_cast<size_t>(more));
        in = s.buffered();
      }
      if (!in.empty()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
        remaining_ -= n;
        pending_ = n;
        if (remaining_ == 0) ended_ = true;
        last_ = in.substr(0, n);
        return last_;
      }
      break;
    case BodyFraming::chunked: {
      auto piece = decodeBuffered(s);
      if (!piece || !piece->empty() || ended_) return piece;
      break;
    }
    case BodyFraming::untilClose:
      if (!in.empty()) {
        pending_ = in.size();
        last_ = in;
        return last_;
      }
      break;
    case BodyFraming::none:
      break;
  }
  return std::nullopt;
}

Result<std::string_view> BodyReader::afterEmptyRead(const Stream& s) {
  // A body that runs until the close is whole only at an orderly end: on TLS one that the
  // peer's close alert announced. A TCP end without it may be anyone's cut.
  if (framing_ == BodyFraming::untilClose && s.peerClosed() && !s.readFailed() &&
      !s.endWithoutCloseAlert()) {
    ended_ = true;
    return std::string_view{};
  }
  return fail(s.readError());
}

Result<std::string_view> BodyReader::decodeBuffered(Stream& s) {
  // Everything buffered is decoded at once: the data of many small chunks becomes one piece,
  // so that whoever passes the body on writes once where it would write once per chunk.
  std::string_view in = s.buffered();
  size_t used = 0;
  std::string_view first;  // the first run of data, a view into the buffer
  gathered_.clear();       // later runs, when there are any, after a copy of the first
  while (used < in.size()) {
    auto step = chunked_.next(in.substr(used));
    if (step.state == ChunkedDecoder::State::error)
      return fail(makeError(std::string(kMalformedChunked)));
    if (!step.data.empty()) {
      if (first.empty()) {
        first = step.data;
      } else {
        if (gathered_.empty()) gathered_.assign(first);
        gathered_.append(step.data);
      }
    }
    used += step.consumed;
    if (step.state == ChunkedDecoder::State::done) {
      ended_ = true;
      break;
    }
  }
  if (first.empty()) {
    // Framing only: consumed now, as no piece will come back to release it.
    s.consume(used);
    return std::string_view{};
  }
  pending_ = used;
  last_ = gathered_.empty() ? first : std::string_view(gathered_);
  return last_;
}

size_t BodyReader::takeBuffered(Stream& s, std::span<char> room) {
  release(s);
  last_ = {};
  std::string_view in = s.buffered();
  if (framing_ != BodyFraming::length || failed_ || in.empty() || remaining_ == 0) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>({remaining_, in.size(), room.size()}));
  std::memcpy(room.data(), in.data(), n);
  s.consume(n);
  remaining_ -= n;
  if (remaining_ == 0) ended_ = true;
  if (n == in.size()) n += topUp(s, room.subspan(n));
  return n;
}

size_t BodyReader::topUp(Stream& s, std::span<char> rest) {
  // As step() tops the first piece up, through the buffer there.
  if (framing_ != BodyFraming::length || toppedUp_ || remaining_ == 0 || rest.empty()) return 0;
  toppedUp_ = true;
  uint64_t more = std::min<uint64_t>({remaining_, kTopUpLimit, rest.size()});
  size_t got = s.readNowInto(asio::buffer(rest.data(), static_cast<size_t>(more)));
  tookDirect(got);
  return got;
}

uint64_t BodyReader::directRoom(Stream& s) {
  release(s);
  last_ = {};
  if (framing_ != BodyFraming::length || ended_ || failed_ || !s.buffered().empty()) return 0;
  return remaining_;
}

std::string_view BodyReader::own(Stream& s) {
  // A piece that joins several chunks is the reader's own already.
  if (gathered_.empty()) {
    owned_.assign(last_);
    last_ = owned_;
  }
  release(s);
  return last_;
}

runtime::Task<uint64_t> BodyReader::discard(Stream& s, uint64_t limit, bool whileEndInReach) {
  uint64_t dropped = 0;
  while (dropped < limit && !ended_ && !failed_) {
    if (whileEndInReach && declaredRemaining() > limit - dropped) break;
    auto piece = co_await nextInPlace(s);
    if (!piece || piece->empty()) break;
    uint64_t take = std::min<uint64_t>(piece->size(), limit - dropped);
    dropped += take;
    if (take < piece->size()) {
      // Stop exactly at the limit: keep the rest of this piece unread. A chunked piece joins
      // runs of data across their framing, so no buffer position stands for the limit; the
      // body counts as not ended either way.
      if (framing_ == BodyFraming::length) {
        pending_ -= piece->size() - take;
        remaining_ += piece->size() - take;
      }
      ended_ = false;
      break;
    }
  }
  release(s);
  last_ = {};
  co_return dropped;
}

}  // namespace http
