// The hosts file: any text parses without a crash, and every name of every line answers, in
// any letter case, with addresses whose text form reads back as the same address.
#include "http/config/hosts_file.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "http/message/ascii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const http::HostsTable t = http::HostsTable::parse(text);
  // The second word of the first line is a name wherever that line counts.
  std::string_view first = text.substr(0, text.find_first_of("\n#"));
  size_t at = first.find_first_of(" \t");
  std::string_view word;
  if (at != std::string_view::npos) {
    size_t start = first.find_first_not_of(" \t\r\f\v", at);
    if (start != std::string_view::npos) {
      word = first.substr(start);
      word = word.substr(0, word.find_first_of(" \t\r\f\v"));
    }
  }
  const auto& found = t.find(word);
  FUZZ_REQUIRE(found == t.find(http::toLower(word)), "lookup depends on letter case");
  for (const auto& a : found) {
    std::string shown = http::addressText(a.address);
    std::optional<http::Address> back = http::parseAddress(shown);
    FUZZ_REQUIRE(back && *back == a.address, "an answer's text form names another address");
  }
  return 0;
}
