// Streaming gzip decompression of a reply body (zlib underneath).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace http {

class GzipDecoder {
 public:
  enum class State { more, done, error };

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decompresses `in`, appending the output to `out`. Consumes all of `in` unless the state
  // becomes done or error. Several gzip members one after another form one stream.
  State feed(std::string_view in, std::string& out);
  // The compressed input has ended: done when the stream ended cleanly, else error.
  State finish();

  // The failure text once the state is error, e.g. "gzip: invalid header",
  // "gzip: invalid checksum", "flate: corrupt input before offset 12", "unexpected EOF".
  const std::string& error() const { return error_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace http
