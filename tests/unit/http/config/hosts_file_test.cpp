// Reading the hosts file: which lines count and what each name answers, in the file's order.
#include "http/config/hosts_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> texts(const std::vector<http::HostsAddress>& found) {
  std::vector<std::string> out;
  for (const auto& a : found) out.push_back((a.v4 ? "v4 " : "v6 ") + http::addressText(a.address));
  return out;
}

TEST(HostsFileTest, NamesAndTheirAddresses) {
  const auto table = http::HostsTable::parse(
      "# comment line\n"
      "127.0.0.11 Backend1 alias1 # trailing comment\n"
      "127.0.0.12\tbackend1\tbackend1\r\n"
      "::1 backend1\n"
      "10.0.0.1#x backend2\n"
      "010.0.0.2 backend3\n"
      "fe80::1%lo backend4\n"
      "::ffff:127.0.0.5 backend5\n"
      "127.0.0.6\n"
      "   127.0.0.7   backend7   \n"
      "1.2.3 backend8\n"
      "backend9 127.0.0.9\n"
      "127.0.0.10 last");  // no line feed at the end
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           // Every line that names it, once a line, whatever the letter case.
           {"backend1", {"v4 127.0.0.11", "v4 127.0.0.12", "v6 ::1"}},
           {"BACKEND1", {"v4 127.0.0.11", "v4 127.0.0.12", "v6 ::1"}},
           {"alias1", {"v4 127.0.0.11"}},
           // A comment ends the line wherever it starts.
           {"backend2", {}},
           {"10.0.0.1#x", {}},
           // Lines whose address the system's reader refuses are skipped.
           {"backend3", {}},
           {"backend4", {}},
           {"backend8", {}},
           {"backend9", {}},
           {"127.0.0.9", {}},
           // An IPv4-mapped address stays an IPv6 one.
           {"backend5", {"v6 127.0.0.5"}},
           {"backend7", {"v4 127.0.0.7"}},
           {"last", {"v4 127.0.0.10"}},
           {"backend", {}},
           {"", {}},
       }) {
    EXPECT_EQ(texts(table.find(c.name)), c.want) << c.name;
  }
}

}  // namespace
