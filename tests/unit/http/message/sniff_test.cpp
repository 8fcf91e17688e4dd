#include "http/message/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

struct Case {
  const char* name;
  std::string data;
  const char* want;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(http::sniffContentType(c.data), c.want) << c.name;
  }
}

std::string withByteAt(size_t at, char byte, size_t total) {
  std::string s(total, 'a');
  s[at] = byte;
  return s;
}

TEST(Sniff, Markup) {
  runCases({
      {"html page", "<html><body>hi</body></html>", kHtml},
      {"doctype any case", "<!doctype HtMl>", kHtml},
      {"leading whitespace skipped", " \t\r\n\f<HTML>", kHtml},
      {"tag then space", "<p class=x>", kHtml},
      {"comment", "<!-- c -->", kHtml},
      {"short tags", "<a href=x>", kHtml},
      {"bold", "<b>x</b>", kHtml},
      {"heading", "<h1>t</h1>", kHtml},
      {"each tag", "<iframe><div><font><table><style><title><body><br><script><head>", kHtml},
      {"tag needs a terminating byte", "<htmlx>", kText},
      {"tag at the very end", "<html", kText},
      {"tag after text", "x<html>", kText},
      {"vertical tab is not skipped", "\v<html>", kBinary},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n <?xml", "text/xml; charset=utf-8"},
      {"xml is case sensitive", "<?XML", kText},
  });
}

TEST(Sniff, Signatures) {
  runCases({
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf after whitespace is text", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"ico", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"bmp", "BMxxxx", "image/bmp"},
      {"gif87a", "GIF87a..", "image/gif"},
      {"gif89a", "GIF89a..", "image/gif"},
      {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n....", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"wave", "RIFF\x01\x02\x03\x04WAVEfmt ", "audio/wave"},
      {"avi",
       "RIFF\x01\x02\x03\x04"
       "AVI LIST",
       "video/avi"},
      {"aiff",
       "FORM\x01\x02\x03\x04"
       "AIFFCOMM",
       "audio/aiff"},
      {"id3", "ID3\x03", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg needs the zero", "OggS\x01", kBinary},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFFOTTO", "font/woff"},
      {"woff2", "wOF2OTTO", "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00", "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  });
}

std::string mp4(std::string majorBrand, std::vector<std::string> compatible) {
  std::string box = "ftyp" + majorBrand + "\x00\x00\x02\x00"s;
  for (const auto& b : compatible) box += b;
  uint32_t size = static_cast<uint32_t>(box.size() + 4);
  std::string out = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                     static_cast<char>(size >> 8), static_cast<char>(size)};
  return out + box;
}

TEST(Sniff, Mp4AndWebm) {
  std::string misaligned = mp4("isom", {"mp41"}) + "xx";
  misaligned[3] = static_cast<char>(misaligned.size());  // a size that is not a multiple of 4
  std::string tooBig = mp4("isom", {"mp41"});
  tooBig[3] = static_cast<char>(tooBig.size() + 4);
  const std::string ebml = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01";
  runCases({
      {"mp4 major brand", mp4("mp42", {}), "video/mp4"},
      {"mp4 compatible brand", mp4("isom", {"iso2", "avc1", "mp41"}), "video/mp4"},
      {"no mp4 brand", mp4("isom", {"iso2", "avc1"}), kBinary},
      {"box size not a multiple of 4", misaligned, kBinary},
      {"box larger than the data", tooBig, kBinary},
      {"webm", ebml + "\x42\x82\x84webm\x42\x87\x81\x02"s, "video/webm"},
      {"webm with zero padding", ebml + "\x42\x82\x86\x00\x00webm\x42\x87"s, "video/webm"},
      {"matroska", ebml + "\x42\x82\x88matroska\x42\x87"s, kBinary},
  });
}

TEST(Sniff, TextTestAndWindow) {
  std::string lp = std::string(34, 'a') + "LP";
  std::string lpAfterControl = lp;
  lpAfterControl[0] = '\x01';
  runCases({
      {"empty", "", kText},
      {"plain", "Response from http://backend1: ok\n", kText},
      {"tab CR LF FF ESC are text", "a\tb\rc\nd\fe\x1B", kText},
      {"DEL and high bytes are text", "\x7F\x80\xFF\xC3\xA9", kText},
      {"control byte at 10", withByteAt(10, '\x01', 700), kBinary},
      {"control byte at 511", withByteAt(511, '\x01', 700), kBinary},
      {"control byte at 512", withByteAt(512, '\x01', 700), kText},
      {"control byte at 600", withByteAt(600, '\x01', 700), kText},
      {"NUL", withByteAt(3, '\0', 5), kBinary},
      {"vertical tab", "a\vb", kBinary},
      {"unit separator", "a\x1F", kBinary},
      {"embedded opentype at 34", lp, "application/vnd.ms-fontobject"},
      {"embedded opentype beats a control byte", lpAfterControl, "application/vnd.ms-fontobject"},
      {"LP one byte early", lp.substr(1), kText},
      {"LP truncated", lp.substr(0, 35), kText},
      {"html beyond the window", std::string(508, ' ') + "<html>", kText},
  });
}

}  // namespace
