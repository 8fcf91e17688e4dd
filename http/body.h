// A body stream, read piece by piece by one reader at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "http/error.h"
#include "runtime/task.h"

namespace http {

// Text of a read after close; reported by every body that is read once closed.
inline constexpr std::string_view kReadOnClosedBody = "http: invalid Read on closed Body";

class Body {
 public:
  virtual ~Body() = default;
  // The next piece of the body; an empty view means the end. The view stays valid until
  // the next call of read() or close().
  virtual runtime::Task<Result<std::string_view>> read() = 0;
  // The next piece as read() would give it, when that needs no waiting; nullopt otherwise (and
  // for bodies that do not tell), then read() gives it. Costs no coroutine frame.
  virtual std::optional<Result<std::string_view>> readNow() { return std::nullopt; }
  // Reads the next bytes into `room` instead of handing out a view of them, where the body
  // can: straight from the connection (a large rest of a body of known length), or by a copy
  // of what it holds buffered, which is then the one copy a reader that keeps the bytes
  // makes. How many, at least one. nullopt when it cannot now: read() gives the next piece.
  // Like read(), it ends the view read() gave last.
  virtual std::optional<runtime::Task<Result<size_t>>> readInto(std::span<char> room) {
    (void)room;
    return std::nullopt;
  }
  // Keeps the piece that read() or readNow() gave last valid past later reads and a close, for
  // as long as the handle is held; nullptr when the body cannot (its pieces lie in a buffer
  // that the next read reuses): whoever keeps such a piece copies it.
  virtual std::shared_ptr<const void> holdLastPiece() { return nullptr; }
  // The number of bytes the reads will give, when the body declares it; -1 otherwise.
  virtual int64_t sizeHint() const { return -1; }
  // Ends the reader's use of the body; later reads fail. May come while a read of the same
  // reader waits (from another of its tasks, giving up on that read): a body that can end
  // such a read ends it at once, failed as a read after close is.
  virtual void close() = 0;
};

}  // namespace http
