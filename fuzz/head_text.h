// The field block of a parsed head written back out, for the re-serialisation checks.
#pragma once

#include <string>

#include "http/message/headers.h"

namespace fuzz {

// Appends every field line (canonical name, one line per value) and the empty line.
inline void appendFieldBlock(std::string& out, const http::HeaderMap& headers) {
  for (const http::HeaderField& f : headers) {
    for (std::string_view v : f.values) out.append(f.name).append(": ").append(v).append("\r\n");
  }
  out += "\r\n";
}

}  // namespace fuzz
