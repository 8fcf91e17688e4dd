// The hosts file (/etc/hosts) read the way the system's name service reads it for an address
// lookup of any family: "ADDRESS NAME ALIAS..." per line, "#" to the end of the line a
// comment, names matched without regard to letter case, and every line that names the host
// counted, in the file's order.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/net/ip_address.h"

namespace http {

struct HostsAddress {
  Address address;  // IPv4 in its IPv4-mapped form, as everywhere
  bool v4 = false;  // written as an IPv4 address (not as an IPv4-mapped IPv6 one)
  bool operator==(const HostsAddress&) const = default;
};

class HostsTable {
 public:
  // Lines whose first field is no address (an IPv6 address with a zone included) or that
  // name no host are skipped, as the system's reader skips them.
  static HostsTable parse(std::string_view text);

  // The addresses of `name` in the file's order; empty when the file does not name it.
  const std::vector<HostsAddress>& find(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::vector<HostsAddress>> byName_;  // names in lower case
};

}  // namespace http
