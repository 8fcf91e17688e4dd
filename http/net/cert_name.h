// Whether a server certificate names the host a connection was opened to: the certificate's
// DNS names (wildcards only as the whole left-most label) and IP addresses against the host of
// the URL. Pure code: the TLS set-up extracts the names and asks here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/error.h"
#include "http/net/ip_address.h"

namespace http {

// The subject alternative names of a certificate that take part in the check.
struct CertNames {
  std::vector<std::string> dnsNames;  // as written in the certificate
  std::vector<Address> addresses;     // IPv4 held in its IPv4-mapped form
};

// Whether the DNS name `pattern` of a certificate covers the host name `host`. Letter case
// and one trailing dot on either side are ignored. A "*" stands for exactly one whole label,
// and only as the left-most label of a pattern with at least two labels after it; a partial
// label ("f*.example", "xn--*.example") matches nothing but itself.
bool certNameMatches(std::string_view pattern, std::string_view host);

// Whether `names` covers `host` (a URL host without brackets); fails with the reason, e.g.
// "x509: certificate is valid for a.example, *.b.example, not c.example". A host that is an
// IP address is matched against the addresses only, never against a DNS name.
Result<void> checkCertName(const CertNames& names, std::string_view host);

}  // namespace http
