// The shared connection pool: idle backend connections kept for reuse, per key (scheme,
// host, port and proxy), within the per-key and overall limits, each for a limited time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/client/backend_conn.h"
#include "http/client/dialer.h"
#include "http/error.h"
#include "runtime/resumer.h"

namespace http {

struct PoolSettings {
  size_t maxIdlePerKey = 2;
  size_t maxIdle = 100;
  std::chrono::milliseconds idleTimeout{90000};
  size_t maxResponseHeaderBytes = 10485760;
  std::chrono::milliseconds continueTimeout{1000};
  // How long a GET-like request waits for the first byte of a body stream before it is
  // sent chunked anyway.
  std::chrono::milliseconds bodyProbeTimeout{200};
  DialSettings dial;
};

class Transport {
 public:
  explicit Transport(PoolSettings settings = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The process-wide pool that every client with default settings uses.
  static Transport& shared();

  const PoolSettings& settings() const { return settings_; }

  // An idle connection for `key`, moved onto `ex`, or nullptr when none is kept.
  std::unique_ptr<BackendConn> takeIdle(const std::string& key, boost::asio::any_io_executor ex);
  // A connection for `key` when none is idle: one that another request releases within the
  // next few turns of the event loop, else `dial` is started and whichever comes first is
  // taken, that dial or a released connection (the dial then goes on and its connection
  // joins the pool).
  using DialFn = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>()>;
  boost::asio::awaitable<Result<std::unique_ptr<BackendConn>>> acquire(
      boost::asio::any_io_executor ex, const std::string& key, DialFn dial);
  // Gives a healthy connection back after its reply was read to the end; the pool keeps it
  // or closes it under the limits.
  void release(std::unique_ptr<BackendConn> conn);

  // Idle connections kept now (tests).
  size_t idleCount();
  size_t idleCount(const std::string& key);

 private:
  using IdleList = std::list<std::unique_ptr<BackendConn>>;  // oldest first
  struct Waiter;
  using WaiterList = std::list<std::shared_ptr<Waiter>>;  // oldest first
  using ShardMap = std::unordered_map<std::string, WaiterList>;  // by pool key
  // The requests waiting for a connection on one executor, by key, under a lock of their
  // own: a release finds a request on its own executor without the pool's lock, and
  // executors do not contend with each other for it.
  struct Shard {
    explicit Shard(const void* c) : context(c) {}
    const void* context;
    std::mutex mu;
    ShardMap byKey;
  };
  Shard& shardFor(const void* context);
  // Takes the longest-waiting request for `key` out of `s`; with s.mu held.
  std::shared_ptr<Waiter> popLocked(Shard& s, const std::string& key);
  // Takes `w` out of its shard; with its shard's lock held.
  void dequeueLocked(Waiter& w);
  // Drops an empty list of `s` when the shard knows many keys (a redirect's target met
  // once) and keeps it for the few in steady use; with s.mu held.
  void forgetIfEmptyLocked(Shard& s, ShardMap::iterator it);
  // Hands `conn` to a request waiting for its key on the connection's own executor; false
  // when none waits there.
  bool handOffHere(std::unique_ptr<BackendConn>& conn);
  // The same for requests on the other executors, the one waiting longest first; with the
  // pool's lock held.
  bool handOffElsewhereLocked(std::unique_ptr<BackendConn>& conn);
  // What a waiter was given, moved onto the waiter's executor.
  Result<std::unique_ptr<BackendConn>> takeHandedOff(Waiter& w,
                                                     const boost::asio::any_io_executor& ex);

  // Keeps `conn` idle under the per-key and overall limits; what must close goes to `doomed`.
  void keepIdleLocked(std::unique_ptr<BackendConn> conn, IdleList& doomed);
  // Closes connections idle past the limit; called with the lock held.
  void expireLocked(std::chrono::steady_clock::time_point now, IdleList& doomed);
  void scheduleSweep(boost::asio::any_io_executor ex);

  PoolSettings settings_;
  const uint64_t id_;  // tells pools apart in the per-thread shard cache
  std::mutex mu_;      // the idle lists and the shard list; taken before a shard's lock
  std::unordered_map<std::string, IdleList> idle_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<uint64_t> nextWaiter_{0};
  // Changed under the lock; read without it to skip the lock when nothing is idle.
  std::atomic<size_t> idleTotal_{0};
  bool sweepScheduled_ = false;
};

}  // namespace http
