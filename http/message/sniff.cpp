#include "http/message/sniff.h"

#include <cstdint>

namespace http {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

bool isSkippedWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Control bytes that mark data as binary: below 32 except tab, LF, FF, CR and ESC.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A tag name that opens an HTML document, matched without regard to letter case and followed by
// a space or '>'.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 folds ASCII lower case letters onto upper case.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// A byte pattern with a mask: data[i] & mask[i] must equal pattern[i]. An empty mask means every
// byte must match exactly.
struct MaskedPattern {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// Exact and masked signatures, in the order they are tried after the markup tests.
constexpr MaskedPattern kPatterns[] = {
    {"%PDF-"sv, {}, "application/pdf"sv},
    {"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    // Byte order marks.
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"sv},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    {"BM"sv, {}, "image/bmp"sv},
    {"GIF87a"sv, {}, "image/gif"sv},
    {"GIF89a"sv, {}, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"sv},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    // Audio and video with fixed signatures.
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, {}, "audio/mpeg"sv},
    {"OggS\x00"sv, {}, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
};

constexpr MaskedPattern kLatePatterns[] = {
    // Fonts. Embedded OpenType is recognised by its two magic bytes at offset 34 alone.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
    {"OTTO"sv, {}, "font/otf"sv},
    {"ttcf"sv, {}, "font/collection"sv},
    {"wOFF"sv, {}, "font/woff"sv},
    {"wOF2"sv, {}, "font/woff2"sv},
    // Archives.
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    {"PK\x03\x04"sv, {}, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
    {"\x00"
     "asm"sv,
     {},
     "application/wasm"sv},
};

constexpr size_t kEmbeddedOpenTypeLength = 36;
static_assert(kLatePatterns[0].pattern.size() == kEmbeddedOpenTypeLength &&
              kLatePatterns[0].mask.size() == kEmbeddedOpenTypeLength);

bool matches(std::string_view data, const MaskedPattern& p) {
  if (data.size() < p.pattern.size()) return false;
  if (p.mask.empty()) return data.substr(0, p.pattern.size()) == p.pattern;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    auto byte = [](char c) { return static_cast<unsigned char>(c); };
    if ((byte(data[i]) & byte(p.mask[i])) != byte(p.pattern[i])) return false;
  }
  return true;
}

uint32_t readBigEndian32(std::string_view data, size_t at) {
  auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, as the major brand or as one of
// the compatible brands listed in the box.
bool isMp4(std::string_view data) {
  constexpr size_t kMinLength = 12;
  constexpr size_t kFirstCompatibleBrand = 16;
  if (data.size() < kMinLength) return false;
  uint32_t boxSize = readBigEndian32(data, 0);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // The minor version (bytes 12..15) is skipped.
  for (size_t at = kFirstCompatibleBrand; at < boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The length of an EBML variable-length integer, from the number of leading zero bits of its
// first byte.
size_t vintLength(unsigned char first) {
  constexpr size_t kMaxVintLength = 8;
  size_t n = 1;
  for (unsigned mask = 0x80; n < kMaxVintLength && (first & mask) == 0; mask >>= 1) ++n;
  return n;
}

// An EBML header whose DocType element (ID 42 82), found within its first bytes, holds "webm",
// possibly after zero padding.
bool isWebm(std::string_view data) {
  constexpr std::string_view kEbmlMagic = "\x1A\x45\xDF\xA3";
  constexpr size_t kDocTypeSearchEnd = 38;
  constexpr std::string_view kDocType = "webm";
  if (data.substr(0, kEbmlMagic.size()) != kEbmlMagic) return false;
  for (size_t i = kEbmlMagic.size(); i + 1 < data.size() && i < kDocTypeSearchEnd; ++i) {
    if (data[i] != '\x42' || data[i + 1] != '\x82') continue;
    size_t at = i + 2;
    if (at >= data.size()) return false;
    at += vintLength(static_cast<unsigned char>(data[at]));
    if (at + kDocType.size() > data.size()) return false;
    while (at < data.size() && data[at] == '\0') ++at;
    return data.substr(at, kDocType.size()) == kDocType;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  size_t start = 0;
  while (start < data.size() && isSkippedWhitespace(static_cast<unsigned char>(data[start]))) {
    ++start;
  }
  std::string_view markup = data.substr(start);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(markup, tag)) return kHtml;
  }
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const MaskedPattern& p : kPatterns) {
    if (matches(data, p)) return p.type;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  for (const MaskedPattern& p : kLatePatterns) {
    if (matches(data, p)) return p.type;
  }

  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return kOctetStream;
  }
  return kText;
}

}  // namespace http
