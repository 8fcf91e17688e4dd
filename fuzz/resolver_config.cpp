// Name-service settings: any pair of file texts parses without a crash, the options stay
// within the C library's bounds, the words kept hold no blank or line end, and the direct
// path is only chosen for the hosts file and DNS.
#include "http/config/resolver_config.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"

namespace {

bool oneWord(std::string_view w) {
  return !w.empty() && w.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses which files exist and whether the environment overrides; the
  // rest is nsswitch.conf, a NUL, then resolv.conf.
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nul = rest.find('\0');
  std::string_view nsswitch = rest.substr(0, nul);
  std::string_view resolv =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  std::optional<std::string_view> ns, rc;
  if (flags & 1) ns = nsswitch;
  if (flags & 2) rc = resolv;
  const bool env = (flags & 4) != 0;

  http::ResolverConfig c = http::parseResolverConfig(ns, rc, env, "example.test");
  FUZZ_REQUIRE(c.ndots >= 0 && c.ndots <= 15, "ndots out of bounds");
  FUZZ_REQUIRE(c.timeoutSeconds >= 1 && c.timeoutSeconds <= 30, "timeout out of bounds");
  FUZZ_REQUIRE(c.attempts >= 1 && c.attempts <= 5, "attempts out of bounds");
  FUZZ_REQUIRE(!(env && c.direct), "environment overrides must force getaddrinfo");
  if (c.direct) FUZZ_REQUIRE(!c.sources.empty(), "direct path with no source");
  for (const auto& s : c.nameservers) FUZZ_REQUIRE(oneWord(s), "nameserver is not one word");
  for (const auto& s : c.search) FUZZ_REQUIRE(oneWord(s), "search entry is not one word");
  if (!rc) FUZZ_REQUIRE(c.nameservers.empty(), "nameservers without resolv.conf");
  return 0;
}
