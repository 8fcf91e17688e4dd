#include "http/config/resolver_config.h"

#include <algorithm>
#include <charconv>

#include "http/message/text.h"

namespace http {

namespace {

// The C library's bounds on the resolver options.
constexpr int kMaxNdots = 15;
constexpr int kMaxTimeoutSeconds = 30;
constexpr int kMaxAttempts = 5;

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// What separates the words of a line.
constexpr std::string_view kBlanks = " \t\r";

std::vector<std::string_view> words(std::string_view s) { return splitWords(s, kBlanks); }

// The services of the first "hosts" line; nullopt when there is none or it names none.
// Returns false in `plain` when a service other than files and dns, or an action such as
// "[NOTFOUND=return]", stands on it.
std::optional<std::vector<HostsSource>> hostsLine(std::string_view text, bool& plain) {
  for (std::string_view line : lines(text)) {
    line = line.substr(0, line.find('#'));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = words(line.substr(0, colon));
    if (name.size() != 1 || name[0] != "hosts") continue;
    std::vector<HostsSource> sources;
    for (std::string_view w : words(line.substr(colon + 1))) {
      if (w == "files") {
        sources.push_back(HostsSource::files);
      } else if (w == "dns") {
        sources.push_back(HostsSource::dns);
      } else {
        plain = false;
      }
    }
    if (sources.empty() && plain) return std::nullopt;
    return sources;
  }
  return std::nullopt;
}

// "name:N" read as the C library does: the digits that follow, 0 when there are none.
int optionValue(std::string_view w, size_t nameLength) {
  int v = 0;
  std::string_view digits = w.substr(nameLength);
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return std::max(v, 0);
}

void readResolvConf(std::string_view text, ResolverConfig& c, bool& haveSearch) {
  for (std::string_view line : lines(text)) {
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "nameserver" && w.size() > 1) {
      c.nameservers.emplace_back(w[1]);
    } else if (w[0] == "domain" && w.size() > 1) {
      c.search = {std::string(w[1])};
      haveSearch = true;
    } else if (w[0] == "search") {
      c.search.assign(w.begin() + 1, w.end());
      haveSearch = true;
    } else if (w[0] == "options") {
      for (auto o = w.begin() + 1; o != w.end(); ++o) {
        if (o->starts_with("ndots:")) {
          c.ndots = std::min(optionValue(*o, 6), kMaxNdots);
        } else if (o->starts_with("timeout:")) {
          c.timeoutSeconds = std::clamp(optionValue(*o, 8), 1, kMaxTimeoutSeconds);
        } else if (o->starts_with("attempts:")) {
          c.attempts = std::clamp(optionValue(*o, 9), 1, kMaxAttempts);
        } else if (*o == "rotate") {
          c.rotate = true;
        } else {
          c.direct = false;
        }
      }
    }
    // Other keywords ("sortlist", ...) do not change what getaddrinfo answers.
  }
}

}  // namespace

ResolverConfig parseResolverConfig(std::optional<std::string_view> nsswitch,
                                   std::optional<std::string_view> resolvConf, bool envOverrides,
                                   std::string_view hostDomain) {
  ResolverConfig c;
  bool plain = true;
  if (nsswitch) {
    if (auto sources = hostsLine(*nsswitch, plain)) c.sources = std::move(*sources);
  }
  bool haveSearch = false;
  if (resolvConf) readResolvConf(*resolvConf, c, haveSearch);
  if (!haveSearch && !hostDomain.empty()) c.search = {std::string(hostDomain)};
  c.direct = c.direct && plain && !envOverrides;
  return c;
}

}  // namespace http
