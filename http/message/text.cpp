/*
 * Turns status codes, times and raw bytes into the texts that messages and diagnostics need, and
 * cuts strings into words. The public functions do not call one another and share no mutable
 * state; what they look up sits in constant tables, and the ones that are binary searched must
 * stay sorted. The longest path runs through quote, which handles ASCII itself, passes other bytes
 * to decodeUtf8, asks isPrintable about the resulting code point and falls back to
 * appendHexEscape. Results are owned strings, except that statusText returns a view into its
 * static table and splitWords returns views into the caller's text.
 */
#include "http/message/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace http {

namespace {

struct StatusText {
  int code;
  std::string_view text;
};

// Sorted by code.
constexpr StatusText kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The binary search in statusText depends on this order, so a row added in the wrong place stops
// the build instead of making some codes unfindable.
static_assert(std::is_sorted(std::begin(kStatusTexts), std::end(kStatusTexts),
                             [](const StatusText& a, const StatusText& b) {
                               return a.code < b.code;
                             }));

}  // namespace

std::string_view statusText(int code) {
  const auto* end = std::end(kStatusTexts);
  const auto* at = std::lower_bound(std::begin(kStatusTexts), end, code,
                                    [](const StatusText& s, int c) { return s.code < c; });
  // lower_bound gives the first row whose code is not below the one asked for, so a gap has to be
  // caught by comparing: 306 lands on the 307 row and yields an empty view. A code above 511 gives
  // `end`, which must be tested before the row is read.
  return at != end && at->code == code ? at->text : std::string_view{};
}

namespace {

// Has to match the offsets in formatHttpDate, whose last write is the three bytes from 26 to 28.
constexpr size_t kHttpDateLength = 29;
// Indexed by tm_wday, which counts from Sunday as 0; the month table is indexed by tm_mon, with
// January as 0. The fourth byte of each entry holds the terminator and is not copied.
constexpr char kDayNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int kTmYearBase = 1900;

// Needs v in 0..99, since a larger value would give a first character past '9'. Writes exactly two
// bytes and no terminator.
void putTwoDigits(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

// Starts from 29 spaces and writes each field at a fixed offset. Positions 4, 7, 11, 16 and 25 are
// not written again, so the original spaces there become the separators.
std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Filled by hand: strftime would follow the process locale.
  std::string out(kHttpDateLength, ' ');
  char* p = out.data();
  std::copy_n(kDayNames[tm.tm_wday], 3, p);
  p[3] = ',';
  putTwoDigits(p + 5, tm.tm_mday);
  std::copy_n(kMonthNames[tm.tm_mon], 3, p + 8);
  int year = tm.tm_year + kTmYearBase;
  // The year goes out as two pairs: 1994 gives 19 here and 94 on the next line.
  putTwoDigits(p + 12, year / 100 % 100);
  putTwoDigits(p + 14, year % 100);
  putTwoDigits(p + 17, tm.tm_hour);
  p[19] = ':';
  putTwoDigits(p + 20, tm.tm_min);
  p[22] = ':';
  putTwoDigits(p + 23, tm.tm_sec);
  std::copy_n("GMT", 3, p + 26);
  return out;
}

namespace {

// Appends `prefix` and `digits` lowercase hex digits of v.
void appendHexEscape(std::string& out, const char* prefix, uint32_t v, int digits) {
  out += prefix;
  // Highest digit first: with 4 digits the shift runs 12, 8, 4, 0, so 0x200B gives "200b". Bits
  // above the requested digits are dropped, so the caller must choose a width that fits v.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not
// valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t len;
  uint32_t min;
  // The lead byte ranges already turn away stray continuation bytes (80..BF), C0 and C1, which
  // could only start overlong forms, and F5 and above, which would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid. The subtraction cannot wrap,
  // because the caller passes i below s.size().
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = cp << 6 | (b & 0x3F);
  }
  // Catches what the lead byte alone cannot show: E0 80 80 decodes to 0, below the three-byte
  // minimum, ED A0 80 to the surrogate D800, and F4 90 80 80 to 0x110000. cp has been written by
  // then, so callers must go by the returned length.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Both ends are inclusive. The table built from these must stay sorted and free of overlaps,
// because isPrintable looks at a single candidate range.
struct CodeRange {
  uint32_t first, last;
};

// Code points above ASCII that are not shown as they are: C1 controls, space separators other
// than U+0020, line and paragraph separators, format characters, private use areas, surrogates
// and noncharacters. This approximates the Unicode categories (letters, marks, numbers,
// punctuation, symbols) without shipping full tables: code points not listed here, unassigned
// ones included, count as printable.
constexpr CodeRange kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrintable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // U+xFFFE and U+xFFFF are noncharacters in every plane.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  // Finds the first range that starts after cp, so the one before it is the only one that can hold
  // cp. For U+00AE that is {0x00AD, 0x00AD}, which ends too early, so the code point is printable.
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                             [](uint32_t v, const CodeRange& r) { return v < r.first; });
  return it == std::begin(kNonPrintable) || cp > std::prev(it)->last;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Advances before the switch, because its cases use `continue` to go straight to the next
      // byte of the text.
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (isPrintable(c)) {
        out += static_cast<char>(c);
      } else {
        appendHexEscape(out, "\\x", c, 2);
      }
      continue;
    }
    uint32_t cp = 0;
    size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      // Just one byte is consumed, so decoding starts afresh at the next one: the bytes E2 41 come
      // out as \xe2A, with the A intact.
      appendHexEscape(out, "\\x", c, 2);
      ++i;
    } else if (isPrintable(cp)) {
      out.append(s, i, len);
      i += len;
    } else {
      if (cp <= 0xFFFF) {
        appendHexEscape(out, "\\u", cp, 4);
      } else {
        appendHexEscape(out, "\\U", cp, 8);
      }
      i += len;
    }
  }
  out += '"';
  return out;
}

// Works byte by byte; the bytes of a multi-byte UTF-8 character never equal one of the escaped
// ASCII characters and pass through. Existing entities are escaped again ("&lt;" becomes
// "&amp;lt;"), so apply it once.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The words are views into `s`, which must outlive them. With empty `blanks` a non-empty text
// comes back as one word.
std::vector<std::string_view> splitWords(std::string_view s, std::string_view blanks) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(blanks, i);
    if (i == std::string_view::npos) break;
    // The last word may have no blank after it; min then turns npos into the end of the text.
    size_t end = std::min(s.find_first_of(blanks, i), s.size());
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace http
