// Reading a reply body decoded from gzip as it comes: the one read loop of HTTP/1 and HTTP/2
// reply bodies alike, over the decoder's bounded pieces (GunzipPieces).
#pragma once

#include <memory>
#include <string_view>

#include "http/body.h"
#include "http/client/gzip_decoder.h"
#include "http/error.h"
#include "runtime/task.h"

namespace http {

// The next decoded piece of a body, an empty one at its end: raw pieces come from `readRaw()`
// (a task giving Result<std::string_view>, empty at the raw end) as the decoder asks for them.
// `ended()` runs when the decoded stream has ended cleanly, `failed()` when it does not decode;
// a raw read that fails is handed on as it failed. The reader's own frame is the only one: the
// raw reads run in theirs.
template <typename ReadRaw, typename Ended, typename Failed>
runtime::Task<Result<std::string_view>> readGunzipped(GunzipPieces& gzip, ReadRaw readRaw,
                                                      Ended ended, Failed failed) {
  for (;;) {
    auto step = gzip.next();
    switch (step.kind) {
      case GunzipPieces::Step::Kind::piece:
        co_return step.data;
      case GunzipPieces::Step::Kind::end:
        ended();
        co_return std::string_view{};
      case GunzipPieces::Step::Kind::failed:
        failed();
        co_return makeError(gzip.error());
      case GunzipPieces::Step::Kind::needRaw: {
        auto raw = co_await readRaw();
        if (!raw) co_return raw.error();
        gzip.give(*raw);
        break;
      }
    }
  }
}

// A body decoded from gzip as it is read, over a raw body of its own; the raw body is closed
// when this one is, or when it does not decode.
class GunzipBody final : public Body {
 public:
  explicit GunzipBody(std::unique_ptr<Body> raw) : raw_(std::move(raw)) {}
  runtime::Task<Result<std::string_view>> read() override {
    Body* raw = raw_.get();
    return readGunzipped(
        gzip_, [raw] { return raw->read(); }, [] {}, [raw] { raw->close(); });
  }
  void close() override { raw_->close(); }

 private:
  std::unique_ptr<Body> raw_;
  GunzipPieces gzip_;
};

}  // namespace http
