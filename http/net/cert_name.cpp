/*
 * Decides whether a certificate covers a host and words the refusal when it does not.
 * checkCertName first tries the host as an IP literal, and that outcome picks the one list to
 * search. For a name, certNameMatches tests the DNS entries until one fits. No state is kept
 * between calls.
 */
#include "http/net/cert_name.h"

#include <algorithm>
#include <optional>

#include "http/message/ascii.h"

namespace http {

namespace {

constexpr std::string_view kWildcardLabel = "*.";
// "*.com" would cover a whole top-level domain: a wildcard needs two labels after it.
constexpr size_t kMinLabelsAfterWildcard = 2;

std::string_view withoutTrailingDot(std::string_view s) {
  // Only one dot goes: "a.example.." keeps its second, and wellFormedName then refuses the empty
  // last label.
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

// Every label non-empty: "a..b", ".a" and "" are no names.
bool wellFormedName(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    size_t end = dot == std::string_view::npos ? s.size() : dot;
    if (end == start) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool certNameMatches(std::string_view pattern, std::string_view host) {
  pattern = withoutTrailingDot(pattern);
  host = withoutTrailingDot(host);
  if (!wellFormedName(host) || host.find('*') != std::string_view::npos) return false;
  if (!pattern.starts_with(kWildcardLabel)) {
    return pattern.find('*') == std::string_view::npos && wellFormedName(pattern) &&
           equalsIgnoreCase(pattern, host);
  }
  std::string_view rest = pattern.substr(kWildcardLabel.size());
  // Dots plus one is the label count: "example" gives 1 and is refused, "b.example" gives 2 and
  // passes.
  if (!wellFormedName(rest) || rest.find('*') != std::string_view::npos ||
      static_cast<size_t>(std::count(rest.begin(), rest.end(), '.')) + 1 < kMinLabelsAfterWildcard)
    return false;
  size_t dot = host.find('.');
  if (dot == std::string_view::npos) return false;
  // Cutting the host at its first dot confines the wildcard to one label: for "*.b.example",
  // "x.b.example" leaves "b.example" and matches, while "x.y.b.example" leaves "y.b.example" and
  // does not.
  return equalsIgnoreCase(rest, host.substr(dot + 1));
}

Result<void> checkCertName(const CertNames& names, std::string_view host) {
  std::optional<Address> ip = parseAddress(host);
  if (ip) {
    if (std::find(names.addresses.begin(), names.addresses.end(), *ip) != names.addresses.end())
      return {};
  } else if (std::any_of(names.dnsNames.begin(), names.dnsNames.end(),
                         [&](const std::string& p) { return certNameMatches(p, host); })) {
    return {};
  }
  std::string valid;
  auto add = [&](std::string_view name) {
    if (!valid.empty()) valid += ", ";
    valid += name;
  };
  for (const auto& n : names.dnsNames) add(n);
  for (const auto& a : names.addresses) add(addressText(a));
  // Without this the message would have a gap where the names belong.
  if (valid.empty()) valid = "no host (it has no subject alternative names)";
  return makeError("x509: certificate is valid for " + valid + ", not " + std::string(host));
}

}  // namespace http
