#include "http/message/chunked.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "http/message/ascii.h"
#include "http/message/head_parser.h"
#include "http/message/headers.h"

namespace http {

namespace {

// Longest size or trailer line accepted, not counting its CR LF.
constexpr size_t kMaxLineLength = 4096;

enum class LineResult { partial, complete, tooLong };

// Gathers one line ending in LF from in[pos...], across calls through `carry`. On `complete`,
// `line` holds the line without its LF and without one CR before it; it views either `in`
// (the common case, no copy) or `carry`. `pos` always moves past what was used.
LineResult readLine(std::string_view in, size_t& pos, std::string& carry, std::string_view& line) {
  const char* start = in.data() + pos;
  size_t avail = in.size() - pos;
  const void* lf = std::memchr(start, '\n', avail);
  if (lf == nullptr) {
    // One byte of slack for a CR that may turn out to end the line.
    if (carry.size() + avail > kMaxLineLength + 1) return LineResult::tooLong;
    carry.append(start, avail);
    pos = in.size();
    return LineResult::partial;
  }
  size_t len = static_cast<const char*>(lf) - start;
  pos += len + 1;
  if (carry.empty()) {
    line = std::string_view(start, len);
  } else {
    carry.append(start, len);
    line = carry;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLineLength) return LineResult::tooLong;
  return LineResult::complete;
}

// A quoted string starting at s[i] == '"': text bytes (tab, space, visible ASCII other than '"'
// and '\\', bytes above 127) and backslash pairs, up to the closing quote. Moves `i` past it.
bool skipQuotedString(std::string_view s, size_t& i) {
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      if (++i == s.size()) return false;
      c = static_cast<unsigned char>(s[i]);
    }
    if (c < 0x20 ? c != '\t' : c == 0x7f) return false;
  }
  return false;
}

// Chunk extensions: any number of ';' name ['=' value], blanks allowed around ';' and '=', the
// name a token, the value a token or a quoted string. They carry nothing we use, but one that
// does not parse is refused: a peer may have split the line, and so the body, elsewhere.
bool validExtensions(std::string_view s) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < s.size() && isSpaceOrTab(s[i])) ++i;
  };
  auto token = [&] {
    size_t from = i;
    while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    return i > from;
  };
  blanks();
  while (i < s.size()) {
    if (s[i++] != ';') return false;
    blanks();
    if (!token()) return false;
    blanks();
    if (i < s.size() && s[i] == '=') {
      ++i;
      blanks();
      if (i < s.size() && s[i] == '"') {
        if (!skipQuotedString(s, i)) return false;
      } else if (!token()) {
        return false;
      }
      blanks();
    }
  }
  return true;
}

// The chunk size of a size line: hex digits, optional blanks, then the extensions. A CR that
// does not end the line parses nowhere, so the line cannot be read differently by a peer that
// treats a bare CR as a line end.
bool parseSizeLine(std::string_view line, uint64_t& size) {
  size_t i = 0;
  uint64_t value = 0;
  for (; i < line.size(); ++i) {
    int digit = hexValue(line[i]);
    if (digit < 0) break;
    if (value > (std::numeric_limits<uint64_t>::max() >> 4)) return false;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  if (i == 0 || !validExtensions(line.substr(i))) return false;
  size = value;
  return true;
}

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::next(std::string_view in) {
  Step step;
  size_t pos = 0;
  auto fail = [&] {
    phase_ = Phase::failed;
    state_ = State::error;
    line_.clear();
  };
  // Framing before and after the data is consumed greedily; a second run of data would not be
  // contiguous with the first, so the loop stops when it reaches one.
  while (pos < in.size() && phase_ != Phase::finished && phase_ != Phase::failed) {
    switch (phase_) {
      case Phase::size: {
        std::string_view line;
        LineResult r = readLine(in, pos, line_, line);
        if (r == LineResult::tooLong) {
          fail();
          break;
        }
        if (r == LineResult::partial) break;
        uint64_t size = 0;
        bool ok = parseSizeLine(line, size);
        line_.clear();
        if (!ok) {
          fail();
          break;
        }
        remaining_ = size;
        phase_ = size == 0 ? Phase::trailer : Phase::data;
        break;
      }
      case Phase::data: {
        if (!step.data.empty()) {
          step.consumed = pos;
          return step;
        }
        size_t n = in.size() - pos;
        if (remaining_ < n) n = static_cast<size_t>(remaining_);
        step.data = in.substr(pos, n);
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) phase_ = Phase::dataEnd;
        break;
      }
      case Phase::dataEnd: {
        // The data ends in CR LF, nothing else: a peer that took a bare LF as the end would
        // read what follows as the next chunk, and we would not. line_ holds the CR when the
        // input ended between the two.
        char c = in[pos++];
        if (line_.empty() && c == '\r') {
          line_.push_back('\r');
        } else if (!line_.empty() && c == '\n') {
          line_.clear();
          phase_ = Phase::size;
        } else {
          fail();
        }
        break;
      }
      case Phase::trailer: {
        std::string_view line;
        LineResult r = readLine(in, pos, line_, line);
        if (r == LineResult::tooLong) {
          fail();
          break;
        }
        if (r == LineResult::partial) break;
        // Only field lines belong here: anything else (a request line, say) means the body
        // was framed differently by whoever sent it, and must not be skipped as a trailer.
        bool last = line.empty();
        bool field = last || isFieldLine(line);
        line_.clear();
        if (!field) {
          fail();
        } else if (last) {
          phase_ = Phase::finished;
          state_ = State::done;
        }
        break;
      }
      case Phase::finished:
      case Phase::failed:
        break;
    }
  }
  step.consumed = pos;
  step.state = state_;
  return step;
}

std::string chunkHeader(size_t n) {
  char buf[sizeof(size_t) * 2 + 2];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(size_t) * 2, n, 16);
  (void)ec;  // the buffer holds every size_t
  *end++ = '\r';
  *end++ = '\n';
  return std::string(buf, end);
}

}  // namespace http
