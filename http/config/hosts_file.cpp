#include "http/config/hosts_file.h"

#include <algorithm>
#include <optional>

#include "http/message/ascii.h"
#include "http/message/text.h"

namespace http {

namespace {

// What separates the fields of a line.
constexpr std::string_view kBlanks = " \t\r\f\v";

std::optional<HostsAddress> hostsAddress(std::string_view s) {
  if (auto v4 = parseIpv4(s)) return HostsAddress{mapIpv4(*v4), true};
  // The reader takes no zone ("%eth0") after an IPv6 address.
  if (s.find('%') != std::string_view::npos) return std::nullopt;
  if (auto v6 = parseIpv6(s)) return HostsAddress{*v6, false};
  return std::nullopt;
}

}  // namespace

HostsTable HostsTable::parse(std::string_view text) {
  HostsTable t;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto f = splitWords(line.substr(0, line.find('#')), kBlanks);
    if (f.size() < 2) continue;
    auto a = hostsAddress(f[0]);
    if (!a) continue;
    // A line names a host once, however often the name stands on it.
    std::vector<std::string> names;
    for (size_t i = 1; i < f.size(); ++i) {
      std::string name = toLower(f[i]);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    for (auto& name : names) t.byName_[std::move(name)].push_back(*a);
  }
  return t;
}

const std::vector<HostsAddress>& HostsTable::find(std::string_view name) const {
  static const std::vector<HostsAddress> kNone;
  auto it = byName_.find(toLower(name));
  return it == byName_.end() ? kNone : it->second;
}

}  // namespace http
