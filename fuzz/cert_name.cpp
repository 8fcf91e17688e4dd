// The host check of a certificate: a pattern and a host from the input. Properties: letter
// case and one trailing dot change nothing; a match without a "*" is the same name; a
// wildcard match differs from its pattern only in the first label; the mismatch text is
// absent exactly when some name matches; address text forms parse back to the same address.
#include "http/net/cert_name.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

namespace {

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string pattern = in.ConsumeRandomLengthString(256);
  std::string host = in.ConsumeRandomLengthString(256);

  bool m = http::certNameMatches(pattern, host);
  FUZZ_REQUIRE(m == http::certNameMatches(upper(pattern), host), "case of the pattern matters");
  FUZZ_REQUIRE(m == http::certNameMatches(pattern, upper(host)), "case of the host matters");
  if (!host.ends_with('.'))
    FUZZ_REQUIRE(m == http::certNameMatches(pattern, host + "."), "a trailing dot matters");
  if (m) {
    std::string_view p = pattern, h = host;
    if (p.ends_with('.')) p.remove_suffix(1);
    if (h.ends_with('.')) h.remove_suffix(1);
    if (p.starts_with("*.")) {
      FUZZ_REQUIRE(h.find('.') != std::string_view::npos && h.find('.') > 0,
                   "empty wildcard label");
      FUZZ_REQUIRE(upper(std::string(p.substr(1))) == upper(std::string(h.substr(h.find('.')))),
                   "wildcard matched beyond its label");
    } else {
      FUZZ_REQUIRE(upper(std::string(p)) == upper(std::string(h)), "match of another name");
    }
  }

  http::CertNames names{{pattern}, {}};
  if (auto a = http::parseAddress(pattern)) {
    names.addresses.push_back(*a);
    auto back = http::parseAddress(http::addressText(*a));
    FUZZ_REQUIRE(back && *back == *a, "address text does not parse back");
  }
  auto checked = http::checkCertName(names, host);
  bool isIp = http::parseAddress(host).has_value();
  bool covered =
      isIp ? !names.addresses.empty() && *http::parseAddress(host) == names.addresses[0] : m;
  FUZZ_REQUIRE(covered == checked.has_value(), "mismatch text disagrees with the match");
  return 0;
}
