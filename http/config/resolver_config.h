// How host names are resolved, as the name-service files say: the sources of the "hosts"
// line of nsswitch.conf and the settings of resolv.conf, read the way the C library reads
// them, and whether the hosts file and DNS can be consulted directly or every name must go
// to the system's getaddrinfo.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

enum class HostsSource { files, dns };

struct ResolverConfig {
  // False when something asks for more than the hosts file and DNS as read here: another
  // name-service source or an action on the "hosts" line, a resolver option not listed
  // below, or LOCALDOMAIN, RES_OPTIONS or HOSTALIASES in the environment. Every name then
  // goes to getaddrinfo.
  bool direct = true;
  std::vector<HostsSource> sources{HostsSource::files, HostsSource::dns};
  // The words of the "nameserver" lines in order, as written (the caller keeps the first
  // three that are addresses, as the C library does); empty means the local server.
  std::vector<std::string> nameservers;
  // The "search" list, or the "domain" name alone (the later line wins); when the file has
  // neither, the domain of the machine's own host name.
  std::vector<std::string> search;
  int ndots = 1;
  int timeoutSeconds = 5;
  int attempts = 2;
  bool rotate = false;
};

// `nsswitch` and `resolvConf` are the files' texts, nullopt when a file is missing.
// `envOverrides`: LOCALDOMAIN, RES_OPTIONS or HOSTALIASES is set. `hostDomain`: what
// follows the first "." of the machine's host name, possibly empty.
ResolverConfig parseResolverConfig(std::optional<std::string_view> nsswitch,
                                   std::optional<std::string_view> resolvConf, bool envOverrides,
                                   std::string_view hostDomain);

}  // namespace http
