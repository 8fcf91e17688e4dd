// A whole file read at once, telling a file that does not exist from one that cannot be read.
#pragma once

#include <optional>
#include <string>

namespace runtime {

struct FileRead {
  std::optional<std::string> text;  // nullopt: not read
  int err = 0;                      // why not: 0 when the file does not exist, else the errno
};

FileRead readFile(const std::string& path);

}  // namespace runtime
