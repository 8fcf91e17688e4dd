// Failures of the HTTP library as values: a text that names what went wrong, as it should
// read in a log or result line.
#pragma once

#include <boost/system/result.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace http {

struct Error {
  // How a read or send failed on its connection: the client's resend rules look at it, and a
  // head over its budget is told apart from other failures.
  enum class Kind { other, closedBeforeReply, readFailed, nothingWritten, headTooLarge };

  // Built through makeError only, so that a Result<std::string> never confuses a value with
  // an error.
  Error() = default;
  Error(std::in_place_t, std::string t, Kind k) : text(std::move(t)), kind(k) {}

  std::string text;
  Kind kind = Kind::other;
};

inline Error makeError(std::string text, Error::Kind kind = Error::Kind::other) {
  return Error(std::in_place, std::move(text), kind);
}

// Needed by boost::system::result for a custom error type; our code checks before access.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

template <typename T>
using Result = boost::system::result<T, Error>;

}  // namespace http
