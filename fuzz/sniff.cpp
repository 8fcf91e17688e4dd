// Content sniffing: the answer is always one of the known types, and only the first
// kSniffLength bytes decide it.
#include "http/message/sniff.h"

#include <array>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

namespace {

constexpr std::array<std::string_view, 32> kKnownTypes = {
    "text/html; charset=utf-8",
    "text/plain; charset=utf-8",
    "text/xml; charset=utf-8",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "application/octet-stream",
    "application/pdf",
    "application/postscript",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/aiff",
    "audio/mpeg",
    "application/ogg",
    "audio/midi",
    "video/avi",
    "audio/wave",
    "video/mp4",
    "video/webm",
    "application/vnd.ms-fontobject",
    "font/ttf",
    "font/otf",
    "font/collection",
    "font/woff",
    "font/woff2",
    "application/x-gzip",
    "application/zip",
    "application/x-rar-compressed",
    "application/wasm",
};

bool known(std::string_view t) {
  for (std::string_view k : kKnownTypes) {
    if (k == t) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view type = http::sniffContentType(in);
  FUZZ_REQUIRE(known(type), "an unknown type");

  // The same bytes in a buffer of their own (no reading past the end goes unnoticed), and with
  // the first kSniffLength bytes kept and anything after them.
  std::string copy(in);
  FUZZ_REQUIRE(http::sniffContentType(copy) == type, "a copy sniffs differently");
  std::string_view head = in.substr(0, http::kSniffLength);
  FUZZ_REQUIRE(http::sniffContentType(head) == type, "bytes after the sniff length matter");
  if (size <= http::kSniffLength) {
    std::string padded(head);
    padded.resize(http::kSniffLength, '\0');
    padded += in;  // arbitrary bytes past the limit
    FUZZ_REQUIRE(http::sniffContentType(padded.substr(0, http::kSniffLength)) ==
                     http::sniffContentType(padded),
                 "bytes after the sniff length matter");
  } else {
    std::string longer(in);
    longer += std::string_view("\0\x01<html>", 8);
    FUZZ_REQUIRE(http::sniffContentType(longer) == type,
                 "appended bytes past the sniff length matter");
  }
  return 0;
}
