// The order in which to try the addresses of one name, as the system's address lookup sorts
// them (RFC 6724, section 6): those that can be reached first, then a matching scope and
// label, higher precedence in the default policy table, a smaller scope and, among IPv6
// addresses (not IPv4-mapped ones), the longer prefix shared with the source; otherwise the
// order given. Rules 3, 4
// and 7 need what only the kernel's interfaces know and are left out, as the system's
// resolver leaves them out.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "http/net/ip_address.h"

namespace http {

struct Destination {
  Address address;  // IPv4 in its IPv4-mapped form
  bool v4 = false;
  // The address a connection to it would leave from; nullopt when it cannot be reached.
  std::optional<Address> source;
};

// The indices of `d` in the order to try them.
std::vector<size_t> orderDestinations(const std::vector<Destination>& d);

}  // namespace http
