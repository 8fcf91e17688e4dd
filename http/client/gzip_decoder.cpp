#include "http/client/gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "http/conn/io_failure.h"

// The gzip framing (header, trailer, member boundaries) is parsed here and only the deflate
// data goes through zlib's raw inflate, so every fault maps to one of our own texts and the
// trailer is checked against our own running CRC-32 and length.
//
// Deflate faults read "flate: corrupt input before offset N", where N counts the bytes of the
// current member's deflate data (header excluded, restarting at 0 for each member) that had
// been read when the fault showed: the bad bits lie in the bytes before offset N.

namespace http {

namespace {

constexpr unsigned char kMagic1 = 0x1f;
constexpr unsigned char kMagic2 = 0x8b;
constexpr unsigned char kMethodDeflate = 8;

constexpr unsigned char kFlagText = 0x01;  // a hint only: the data is decoded the same way
constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kFlagsKnown =
    kFlagText | kFlagHeaderCrc | kFlagExtra | kFlagName | kFlagComment;

// Magic, method, flags, mtime (4), extra flags, OS.
constexpr size_t kFixedHeaderSize = 10;
constexpr size_t kExtraLengthSize = 2;
constexpr size_t kHeaderCrcSize = 2;
// CRC-32 and ISIZE, both little endian.
constexpr size_t kTrailerSize = 8;

constexpr size_t kOutputChunk = 16 * 1024;

constexpr std::string_view kInvalidHeader = "gzip: invalid header";
constexpr std::string_view kInvalidChecksum = "gzip: invalid checksum";
constexpr std::string_view kNoMemory = "gzip: out of memory";
constexpr std::string_view kCorruptBefore = "flate: corrupt input before offset ";

// raw deflate: no zlib wrapper, full 32 KiB window
constexpr int kRawWindowBits = -MAX_WBITS;

uint32_t readLe16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

uint32_t readLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

struct GzipDecoder::Impl {
  enum class Phase {
    fixedHeader,
    extraLength,
    extra,
    name,
    comment,
    headerCrc,
    deflate,
    trailer,
    betweenMembers,  // a member has ended and no byte of the next one has arrived
  };

  Phase phase = Phase::fixedHeader;
  State state = State::more;
  bool streamReady = false;
  z_stream stream{};

  // Bytes of the current fixed-size field (fixed header, XLEN, header CRC or trailer).
  std::array<unsigned char, kFixedHeaderSize> field{};
  size_t fieldHave = 0;

  unsigned char flags = 0;
  uint32_t extraLeft = 0;
  uLong headerCrc = 0;    // over the header bytes so far, for FHCRC
  uLong dataCrc = 0;      // over the current member's output
  uint32_t dataSize = 0;  // current member's output length modulo 2^32, as ISIZE stores it

  std::array<unsigned char, kOutputChunk> chunk{};

  ~Impl() {
    if (streamReady) inflateEnd(&stream);
  }

  void startMember() {
    phase = Phase::fixedHeader;
    fieldHave = 0;
    flags = 0;
    headerCrc = crc32(0, nullptr, 0);
    dataCrc = crc32(0, nullptr, 0);
    dataSize = 0;
  }

  // Collects up to `size` bytes of a fixed-size field; true once the field is complete.
  bool takeField(std::string_view& in, size_t size) {
    size_t n = std::min(size - fieldHave, in.size());
    std::memcpy(field.data() + fieldHave, in.data(), n);
    fieldHave += n;
    in.remove_prefix(n);
    if (fieldHave < size) return false;
    fieldHave = 0;
    return true;
  }

  void hashHeader(const void* p, size_t n) {
    headerCrc = crc32(headerCrc, static_cast<const Bytef*>(p), static_cast<uInt>(n));
  }

  // The next header part that the flags call for after `current`.
  Phase nextHeaderPhase(Phase current) const {
    if (current < Phase::extraLength && (flags & kFlagExtra)) return Phase::extraLength;
    if (current < Phase::name && (flags & kFlagName)) return Phase::name;
    if (current < Phase::comment && (flags & kFlagComment)) return Phase::comment;
    if (current < Phase::headerCrc && (flags & kFlagHeaderCrc)) return Phase::headerCrc;
    return Phase::deflate;
  }

  // Checks the fixed header byte by byte, so that stray bytes after a member fail as a bad
  // header at once instead of waiting for ten bytes.
  bool fixedHeaderValid(std::string_view in) const {
    for (size_t i = 0; i < in.size(); ++i) {
      auto b = static_cast<unsigned char>(in[i]);
      switch (fieldHave + i) {
        case 0:
          if (b != kMagic1) return false;
          break;
        case 1:
          if (b != kMagic2) return false;
          break;
        case 2:
          if (b != kMethodDeflate) return false;
          break;
        case 3:
          if (b & ~kFlagsKnown) return false;
          break;
        default:
          break;
      }
    }
    return true;
  }

  // Consumes a zero-terminated header string; true once its terminator has been read.
  bool skipString(std::string_view& in) {
    const void* zero = std::memchr(in.data(), 0, in.size());
    size_t n = zero ? static_cast<const char*>(zero) - in.data() + 1 : in.size();
    hashHeader(in.data(), n);
    in.remove_prefix(n);
    return zero != nullptr;
  }
};

GzipDecoder::GzipDecoder() : impl_(std::make_unique<Impl>()) {
  impl_->startMember();
  if (inflateInit2(&impl_->stream, kRawWindowBits) != Z_OK) {
    impl_->state = State::error;
    fault_ = Fault::outOfMemory;
    return;
  }
  impl_->streamReady = true;
}

GzipDecoder::~GzipDecoder() = default;

GzipDecoder::State GzipDecoder::feed(std::string_view in, std::string& out) {
  return feedSome(in, out, static_cast<size_t>(-1));
}

GzipDecoder::State GzipDecoder::feedSome(std::string_view& in, std::string& out, size_t room) {
  Impl& d = *impl_;
  const size_t start = out.size();
  auto fail = [&](Fault f) {
    d.state = State::error;
    fault_ = f;
    return d.state;
  };

  while (!in.empty() && d.state == State::more && out.size() - start < room) {
    switch (d.phase) {
      case Impl::Phase::betweenMembers:
        d.startMember();
        break;

      case Impl::Phase::fixedHeader: {
        size_t n = std::min(kFixedHeaderSize - d.fieldHave, in.size());
        if (!d.fixedHeaderValid(in.substr(0, n))) return fail(Fault::invalidHeader);
        d.hashHeader(in.data(), n);
        if (!d.takeField(in, kFixedHeaderSize)) break;
        d.flags = d.field[3];
        d.phase = d.nextHeaderPhase(Impl::Phase::fixedHeader);
        break;
      }

      case Impl::Phase::extraLength: {
        size_t n = std::min(kExtraLengthSize - d.fieldHave, in.size());
        d.hashHeader(in.data(), n);
        if (!d.takeField(in, kExtraLengthSize)) break;
        d.extraLeft = readLe16(d.field.data());
        d.phase = Impl::Phase::extra;
        break;
      }

      case Impl::Phase::extra: {
        size_t n = std::min<size_t>(d.extraLeft, in.size());
        d.hashHeader(in.data(), n);
        in.remove_prefix(n);
        d.extraLeft -= static_cast<uint32_t>(n);
        if (d.extraLeft == 0) d.phase = d.nextHeaderPhase(Impl::Phase::extra);
        break;
      }

      case Impl::Phase::name:
      case Impl::Phase::comment:
        if (d.skipString(in)) d.phase = d.nextHeaderPhase(d.phase);
        break;

      case Impl::Phase::headerCrc:
        // The stored value is the low half of the CRC-32 of every header byte before it.
        if (!d.takeField(in, kHeaderCrcSize)) break;
        if (readLe16(d.field.data()) != (d.headerCrc & 0xffff)) {
          return fail(Fault::invalidHeader);
        }
        d.phase = Impl::Phase::deflate;
        break;

      case Impl::Phase::deflate: {
        z_stream& s = d.stream;
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        s.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
        uInt offered = s.avail_in;
        int rc;
        do {
          s.next_out = d.chunk.data();
          s.avail_out = static_cast<uInt>(d.chunk.size());
          rc = inflate(&s, Z_NO_FLUSH);
          size_t produced = d.chunk.size() - s.avail_out;
          d.dataCrc = crc32(d.dataCrc, d.chunk.data(), static_cast<uInt>(produced));
          d.dataSize += static_cast<uint32_t>(produced);
          out.append(reinterpret_cast<const char*>(d.chunk.data()), produced);
        } while (rc == Z_OK && (s.avail_in > 0 || s.avail_out == 0) && out.size() - start < room);
        in.remove_prefix(offered - s.avail_in);

        if (rc == Z_STREAM_END) {
          inflateReset(&s);  // total_in restarts at 0 for the next member's offsets
          d.phase = Impl::Phase::trailer;
        } else if (rc == Z_MEM_ERROR) {
          return fail(Fault::outOfMemory);
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          // Z_BUF_ERROR only says no progress was possible without more input.
          corruptBefore_ = s.total_in;
          return fail(Fault::corruptInput);
        }
        break;
      }

      case Impl::Phase::trailer:
        if (!d.takeField(in, kTrailerSize)) break;
        if (readLe32(d.field.data()) != d.dataCrc || readLe32(d.field.data() + 4) != d.dataSize) {
          return fail(Fault::invalidChecksum);
        }
        d.phase = Impl::Phase::betweenMembers;
        break;
    }
  }
  return d.state;
}

GzipDecoder::State GzipDecoder::finish() {
  Impl& d = *impl_;
  if (d.state != State::more) return d.state;
  if (d.phase != Impl::Phase::betweenMembers) {
    d.state = State::error;
    fault_ = Fault::unexpectedEof;
    return d.state;
  }
  d.state = State::done;
  return d.state;
}

std::string GzipDecoder::error() const {
  switch (fault_) {
    case Fault::none:
      break;
    case Fault::invalidHeader:
      return std::string(kInvalidHeader);
    case Fault::invalidChecksum:
      return std::string(kInvalidChecksum);
    case Fault::outOfMemory:
      return std::string(kNoMemory);
    case Fault::corruptInput:
      return std::string(kCorruptBefore) + std::to_string(corruptBefore_);
    case Fault::unexpectedEof:
      return std::string(kUnexpectedEof);
  }
  return {};
}

void GunzipPieces::give(std::string_view raw) {
  if (raw.empty()) {
    rawEnded_ = true;
  } else {
    fed_ = true;
    raw_ = raw;
  }
}

GunzipPieces::Step GunzipPieces::next() {
  out_.clear();
  if (done_) return {Step::Kind::end, {}};
  if (!raw_.empty()) {
    if (gzip_.feedSome(raw_, out_, kPiece) == GzipDecoder::State::error)
      return {Step::Kind::failed, {}};
    // Nothing made means all of the raw piece went in. Output that the decoder holds back for
    // it comes with the next piece: the stream's trailer is still to come.
    if (!out_.empty()) return {Step::Kind::piece, out_};
  }
  if (!rawEnded_) return {Step::Kind::needRaw, {}};
  // A body without a single byte holds no gzip stream: it reads as the empty body it is.
  if (fed_ && gzip_.finish() == GzipDecoder::State::error) return {Step::Kind::failed, {}};
  done_ = true;
  return {Step::Kind::end, {}};
}

}  // namespace http
