#include "http/message/chunked.h"

#include <charconv>
#include <cstring>
#include <limits>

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The chunk size of a size line: hex digits, optional spaces or tabs, then optionally ';' and
// extensions, which are ignored. A CR that does not end the line is refused anywhere, so that
// the line cannot be read differently by a peer that treats a bare CR as a line end.
bool parseSizeLine(std::string_view line, uint64_t& size) {
  size_t i = 0;
  uint64_t value = 0;
  for (; i < line.size(); ++i) {
    int digit = hexValue(line[i]);
    if (digit < 0) break;
    if (value > (std::numeric_limits<uint64_t>::max() >> 4)) return false;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size()) {
    if (line[i] != ';') return false;
    if (line.find('\r', i) != std::string_view::npos) return false;
  }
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
        // line_ holds a CR seen at the end of the previous input, if any.
        char c = in[pos++];
        if (c == '\n') {
          line_.clear();
          phase_ = Phase::size;
        } else if (c == '\r' && line_.empty()) {
          line_.push_back('\r');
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
        bool bareCr = line.find('\r') != std::string_view::npos;
        bool last = line.empty();
        line_.clear();
        if (bareCr) {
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
