// The HTTP/2 sessions of one pool, by pool key: each carries many requests at once, so they
// are shared rather than taken, and while a key's first connection is being opened the
// requests for it wait for that one rather than open connections of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/client/backend_conn.h"
#include "http/client/client_settings.h"
#include "runtime/task.h"

namespace http {

class H2Session;

// Safe from every thread.
class H2Sessions {
 public:
  explicit H2Sessions(const PoolSettings& settings);
  ~H2Sessions();
  H2Sessions(const H2Sessions&) = delete;
  H2Sessions& operator=(const H2Sessions&) = delete;

  // What a request for a key gets: a session with a stream taken for it, or the task of
  // dialling (then it must call dialed() once), or neither: the key speaks HTTP/1.1.
  struct Lease {
    std::shared_ptr<H2Session> session;
    bool mustDial = false;
  };
  // While a connection to a key is being opened for want of a session with room, and the key
  // is not known to speak HTTP/1.1, later requests wait for it rather than open connections
  // of their own: if it turns out HTTP/2, they share it, as many as its stream limit takes,
  // and those beyond wait for the next one. After a dial that failed, each dials on its own.
  // `avoid`, when given, is a session not to take a stream on (one that refused a request).
  runtime::Task<Lease> lease(const std::string& key, const H2Session* avoid = nullptr);
  // The same without waiting, and without a coroutine frame: nullopt while the lease would
  // wait for another request's dial.
  std::optional<Lease> leaseNow(const std::string& key, const H2Session* avoid = nullptr);
  enum class Dialed { h2, http1, failed };
  void dialed(const std::string& key, Dialed outcome);

  // Makes a session of a connection that agreed on HTTP/2; with a stream taken when `take`.
  std::shared_ptr<H2Session> adopt(std::unique_ptr<BackendConn> conn, bool take);

  // The overall idle limit counts the HTTP/1 pool's idle connections, `http1Idle`, as well
  // as these sessions; idleSessions() is what it counts of these. Read without a lock.
  void countIdleWith(const std::atomic<size_t>& http1Idle);
  size_t idleSessions() const;

  // Sessions open for `key` now, and the keys the registry holds an entry for (tests).
  size_t sessionCount(const std::string& key);
  size_t keyCount();

 private:
  struct Registry;
  // A lease, or nullopt while a dial is under way; `waited`: for a request that waited for
  // one.
  std::optional<Lease> tryLease(const std::string& key, const H2Session* avoid, bool waited);
  std::shared_ptr<Registry> reg_;
};

}  // namespace http
