// The order of one name's addresses: each case lists the destinations with the source that a
// connection to each would use ("-": unreachable), and the order wanted. The first case is the
// order that the system's resolver library gave for the same hosts file and routes.
#include "http/net/address_order.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Builds one input of the sort from text. Both addresses must parse, since the optionals are
// dereferenced unchecked; a source of "-" leaves d.source unset, which is how an unreachable
// destination is expressed.
http::Destination dest(const std::string& address, const std::string& source) {
  http::Destination d;
  d.v4 = http::parseIpv4(address).has_value();
  d.address = *http::parseAddress(address);
  if (source != "-") d.source = *http::parseAddress(source);
  return d;
}

TEST(AddressOrderTest, FollowsTheDestinationRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> dests;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"every rule at once",
            {{"10.9.0.1", "10.9.0.2"},
             {"192.0.2.1", "-"},
             {"2001:db8:2::1", "-"},
             {"fd00::1", "fd00::2"},
             {"2001:db8:1::1", "2001:db8:1::2"},
             {"127.0.0.5", "127.0.0.1"},
             {"::1", "::1"},
             {"169.254.1.1", "-"}},
            {"::1", "2001:db8:1::1", "127.0.0.5", "10.9.0.1", "fd00::1", "2001:db8:2::1",
             "169.254.1.1", "192.0.2.1"}},
           {"reachable first",
            {{"2001:db8::1", "-"}, {"10.0.0.1", "10.0.0.2"}},
            {"10.0.0.1", "2001:db8::1"}},
           {"higher precedence",
            {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}},
            {"::1", "127.0.0.1"}},
           {"matching scope",
            {{"fe80::1", "2001:db8::2"}, {"10.0.0.1", "10.0.0.2"}},
            {"10.0.0.1", "fe80::1"}},
           {"matching label before precedence",
            {{"2001:db8::1", "2002:c000:201::2"}, {"10.0.0.1", "10.0.0.2"}},
            {"10.0.0.1", "2001:db8::1"}},
           {"smaller scope",
            {{"10.0.0.1", "10.0.0.2"}, {"127.0.0.9", "127.0.0.1"}},
            {"127.0.0.9", "10.0.0.1"}},
           {"longer prefix with the source, among IPv6",
            {{"2001:db8:2::1", "2001:db8:1::2"}, {"2001:db8:1::5", "2001:db8:1::2"}},
            {"2001:db8:1::5", "2001:db8:2::1"}},
           {"no prefix rule among IPv4",
            {{"10.1.0.1", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}},
            {"10.1.0.1", "192.0.2.1"}},
           {"otherwise as given",
            {{"10.0.0.3", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}, {"10.0.0.2", "10.0.0.2"}},
            {"10.0.0.3", "10.0.0.1", "10.0.0.2"}},
           {"none reachable, as given by precedence and scope",
            {{"192.0.2.1", "-"}, {"169.254.0.1", "-"}, {"2001:db8::1", "-"}},
            {"2001:db8::1", "169.254.0.1", "192.0.2.1"}},
       }) {
    std::vector<http::Destination> dests;
    for (const auto& [a, s] : c.dests) dests.push_back(dest(a, s));
    std::vector<std::string> got;
    // The result holds indices into dests, which was filled in the order of c.dests, so each index
    // also finds the original text. Comparing whole vectors makes a dropped or repeated index fail
    // too.
    for (size_t i : http::orderDestinations(dests)) got.push_back(c.dests[i].first);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
