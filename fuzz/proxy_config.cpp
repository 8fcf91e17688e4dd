// The proxy exclusion list: matching a joined list is matching either part, spaces around
// entries and letter case (of the entries and of the host) do not matter, "*" matches
// everything, and a domain entry matches itself and the names below it (only those when
// written with a leading "." or "*."), on its port alone when it names one. Also: proxy values
// that parse have a scheme and a host, and the Base64 of the credentials decodes back.
#include "http/config/proxy_config.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool excluded(std::string_view list, std::string_view host, std::string_view port) {
  return http::excludedFromProxy(http::parseProxyExclusions(list), host, port);
}

// A domain name of lower-case labels, each starting with a letter, built from the input.
std::string domainFrom(std::string_view raw) {
  static constexpr std::string_view kLabelChars = "abcdefghijklmnopqrstuvwxyz0123456789-";
  std::string out;
  bool labelStart = true;
  for (unsigned char c : raw) {
    if (c % 8 == 0 && !labelStart) {
      out += '.';
      labelStart = true;
      continue;
    }
    out += labelStart ? static_cast<char>('a' + c % 26) : kLabelChars[c % kLabelChars.size()];
    labelStart = false;
  }
  if (out.empty() || labelStart) out += 'a';
  return out;
}

std::string base64Decode(std::string_view s) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (char c : s) {
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    FUZZ_REQUIRE(v != std::string_view::npos, "a byte outside the Base64 alphabet");
    bits = bits << 6 | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xff);
    }
  }
  return out;
}

void checkLists(std::string_view a, std::string_view b, std::string_view host,
                std::string_view port) {
  bool inA = excluded(a, host, port);
  bool inB = excluded(b, host, port);
  std::string joined = std::string(a) + "," + std::string(b);
  FUZZ_REQUIRE(excluded(joined, host, port) == (inA || inB), "a joined list is not the union");

  std::string loud = " ";
  for (char c : a) loud += c == ',' ? std::string(" , ") : std::string(1, upperAscii(c));
  loud += ' ';
  FUZZ_REQUIRE(excluded(loud, host, port) == inA, "spaces or letter case change the match");
  std::string loudHost;
  for (char c : host) loudHost += upperAscii(c);
  FUZZ_REQUIRE(excluded(a, loudHost, port) == inA, "the host's letter case changes the match");
  FUZZ_REQUIRE(excluded(std::string(a) + ",*", host, port), "\"*\" does not match");
}

void checkDomain(const std::string& name, const std::string& port) {
  std::string below = "x." + name;
  std::string other = port + "1";
  FUZZ_REQUIRE(excluded(name, name, port) && excluded(name, below, port),
               "a domain entry misses itself or a name below it");
  FUZZ_REQUIRE(!excluded(name, "x" + name, port), "a domain entry matches a longer name");
  for (const char* lead : {".", "*."}) {
    std::string entry = lead + name;
    FUZZ_REQUIRE(!excluded(entry, name, port) && excluded(entry, below, port),
                 "a leading-dot entry is not limited to the names below it");
  }
  std::string withPort = name + ":" + port;
  FUZZ_REQUIRE(excluded(withPort, name, port) && excluded(withPort, below, port),
               "an entry with a port misses on that port");
  FUZZ_REQUIRE(!excluded(withPort, name, other), "an entry with a port matches another port");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  std::string a = p.ConsumeRandomLengthString(200);
  std::string b = p.ConsumeRandomLengthString(200);
  std::string host = p.ConsumeRandomLengthString(80);
  for (char& c : host) c = lowerAscii(c);
  std::string port = std::to_string(p.ConsumeIntegralInRange(1, 65535));
  checkLists(a, b, host, port);
  checkDomain(domainFrom(host), port);

  if (std::optional<http::Url> proxy = http::parseProxyValue(a)) {
    FUZZ_REQUIRE(!proxy->scheme.empty() && !proxy->host.empty(),
                 "a proxy value without a scheme or a host");
    // "@host" names an empty user without a password: no credentials to send.
    std::string auth = http::proxyAuthorization(*proxy);
    if (proxy->hasUser && (!proxy->user.empty() || proxy->hasPassword)) {
      FUZZ_REQUIRE(auth.starts_with("Basic "), "credentials without Basic");
      FUZZ_REQUIRE(base64Decode(auth.substr(6)) == proxy->user + ":" + proxy->password,
                   "the credentials do not decode back");
    } else {
      FUZZ_REQUIRE(auth.empty(), "credentials for a URL without any");
    }
  }
  std::string bytes = p.ConsumeRemainingBytesAsString();
  std::string encoded = http::base64Encode(bytes);
  FUZZ_REQUIRE(encoded.size() == (bytes.size() + 2) / 3 * 4, "Base64 of the wrong length");
  FUZZ_REQUIRE(base64Decode(encoded) == bytes, "Base64 does not decode back");
  return 0;
}
