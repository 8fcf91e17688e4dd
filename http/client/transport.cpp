#include "http/client/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <optional>

namespace http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Moves a socket onto another executor's reactor; a no-op when it is there already.
void adopt(BackendConn& c, const asio::any_io_executor& ex) {
  if (c.socket.get_executor() == ex) return;
  boost::system::error_code ec;
  auto protocol = c.socket.local_endpoint(ec).protocol();
  int fd = c.socket.release(ec);
  asio::ip::tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  c.socket = std::move(moved);
}

// Closes idle connections the pool does not keep. They carry nothing in either direction,
// so they are reset rather than shut down: an orderly close would leave each one in
// TIME_WAIT here, and under many callers those pile up until new connections to the
// backend find no free local port.
void closeAll(std::list<std::unique_ptr<BackendConn>>& conns) {
  for (auto& c : conns) {
    boost::system::error_code ec;
    c->socket.set_option(asio::socket_base::linger(true, 0), ec);
    c->socket.close(ec);
  }
  conns.clear();
}

// The identity of the execution context an executor runs on: cheap to compare.
const void* contextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// Keys whose waiting lists are kept while empty: the few backends in steady use keep
// theirs, and keys met once (a redirect's target) do not pile up.
constexpr size_t kKeptWaitingKeys = 16;

// Turns of the event loop a request without a connection waits for one to be released
// before it dials.
constexpr int kDialTurns = 8;

std::atomic<uint64_t> nextPoolId{0};

}  // namespace

Transport::Transport(PoolSettings settings)
    : settings_(std::move(settings)), id_(nextPoolId.fetch_add(1) + 1) {}

Transport::~Transport() {
  std::lock_guard lock(mu_);
  for (auto& [key, list] : idle_) closeAll(list);
}

Transport& Transport::shared() {
  // Never destroyed: forwards may still run while the process exits.
  static Transport* pool = new Transport();
  return *pool;
}

void Transport::expireLocked(Clock::time_point now, IdleList& doomed) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    while (!list.empty() && now - list.front()->idleSince >= settings_.idleTimeout) {
      doomed.splice(doomed.end(), list, list.begin());
      --idleTotal_;
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

std::unique_ptr<BackendConn> Transport::takeIdle(const std::string& key,
                                                 asio::any_io_executor ex) {
  // Under many callers nothing waits idle for long: those requests pass by the lock.
  if (idleTotal_.load(std::memory_order_relaxed) == 0) return nullptr;
  std::unique_ptr<BackendConn> found;
  IdleList doomed;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end()) {
      auto& list = it->second;
      auto now = Clock::now();
      // Newest first: the most recently used connection is the least likely to be stale.
      // Prefer one that already lives on the caller's executor.
      auto pick = list.end();
      for (auto c = list.rbegin(); c != list.rend(); ++c) {
        if (now - (*c)->idleSince >= settings_.idleTimeout) break;
        if ((*c)->socket.get_executor() == ex) {
          pick = std::prev(c.base());
          break;
        }
        if (pick == list.end()) pick = std::prev(c.base());
      }
      if (pick != list.end()) {
        found = std::move(*pick);
        list.erase(pick);
        --idleTotal_;
      }
      if (list.empty()) idle_.erase(it);
    }
    expireLocked(Clock::now(), doomed);
  }
  closeAll(doomed);
  if (found) adopt(*found, ex);
  return found;
}

// A request waiting for a connection: filled by its own dial or by a released connection.
// Its fields are guarded by its shard's lock until `ready` is set; then they are the
// waiting request's alone.
struct Transport::Waiter {
  Waiter(std::string k, uint64_t n, Shard& s) : key(std::move(k)), seq(n), shard(s) {}
  std::string key;
  uint64_t seq;  // order of arrival, across executors
  Shard& shard;
  // Set under the shard's lock; read without it where a stale false only costs another look.
  std::atomic<bool> ready{false};
  WaiterList::iterator pos;  // where it waits while !ready
  std::unique_ptr<BackendConn> conn;
  std::optional<Error> error;
  runtime::Resumer resume;
};

Transport::Shard& Transport::shardFor(const void* context) {
  // Each I/O thread runs one executor, so its shard is remembered per thread.
  struct Cached {
    uint64_t pool = 0;
    const void* context = nullptr;
    Shard* shard = nullptr;
  };
  thread_local Cached cached;
  if (cached.pool == id_ && cached.context == context) return *cached.shard;
  std::lock_guard lock(mu_);
  Shard* found = nullptr;
  for (auto& sh : shards_)
    if (sh->context == context) found = sh.get();
  if (!found) found = shards_.emplace_back(std::make_unique<Shard>(context)).get();
  cached = {id_, context, found};
  return *found;
}

std::shared_ptr<Transport::Waiter> Transport::popLocked(Shard& s, const std::string& key) {
  auto it = s.byKey.find(key);
  if (it == s.byKey.end() || it->second.empty()) return nullptr;
  std::shared_ptr<Waiter> w = std::move(it->second.front());
  it->second.pop_front();
  forgetIfEmptyLocked(s, it);
  return w;
}

void Transport::dequeueLocked(Waiter& w) {
  auto it = w.shard.byKey.find(w.key);
  if (it == w.shard.byKey.end()) return;
  it->second.erase(w.pos);
  forgetIfEmptyLocked(w.shard, it);
}

void Transport::forgetIfEmptyLocked(Shard& s, ShardMap::iterator it) {
  if (it->second.empty() && s.byKey.size() > kKeptWaitingKeys) s.byKey.erase(it);
}

namespace {

// Gives `conn` to `w` and takes its resumer; with w's shard lock held.
template <typename W>
void give(W& w, std::unique_ptr<BackendConn>& conn, runtime::Resumer& wake) {
  w.conn = std::move(conn);
  w.ready = true;
  wake = std::move(w.resume);
}

}  // namespace

bool Transport::handOffHere(std::unique_ptr<BackendConn>& conn) {
  Shard& here = shardFor(contextOf(conn->socket.get_executor()));
  runtime::Resumer wake;
  {
    std::lock_guard lock(here.mu);
    std::shared_ptr<Waiter> w = popLocked(here, conn->key);
    if (!w) return false;
    give(*w, conn, wake);
  }
  wake.resume();
  return true;
}

bool Transport::handOffElsewhereLocked(std::unique_ptr<BackendConn>& conn) {
  const void* here = contextOf(conn->socket.get_executor());
  Shard* best = nullptr;
  uint64_t bestSeq = 0;
  for (auto& sh : shards_) {
    if (sh->context == here) continue;
    std::lock_guard lock(sh->mu);
    auto it = sh->byKey.find(conn->key);
    if (it != sh->byKey.end() && !it->second.empty() &&
        (!best || it->second.front()->seq < bestSeq)) {
      best = sh.get();
      bestSeq = it->second.front()->seq;
    }
  }
  if (!best) return false;
  runtime::Resumer wake;
  {
    std::lock_guard lock(best->mu);
    std::shared_ptr<Waiter> w = popLocked(*best, conn->key);
    if (!w) return false;  // taken meanwhile by its own dial
    give(*w, conn, wake);
  }
  wake.resume();
  return true;
}

asio::awaitable<Result<std::unique_ptr<BackendConn>>> Transport::acquire(
    asio::any_io_executor ex, const std::string& key, DialFn dial) {
  Shard& shard = shardFor(contextOf(ex));
  auto w = std::make_shared<Waiter>(key, nextWaiter_.fetch_add(1), shard);
  {
    std::lock_guard lock(shard.mu);
    WaiterList& list = shard.byKey[key];
    w->pos = list.insert(list.end(), w);
  }
  // The request waits a few turns of the event loop before it dials: when a handler that
  // runs meanwhile releases a connection to this backend, the request takes it and no
  // connection is opened at all. On a quiet thread the turns pass in microseconds; under
  // many callers each turn handles a batch of replies, and nearly every request is served
  // by a release (measured at 256 callers: 0.6 dials per fan-out with one turn, 0.02 with 8).
  for (int turn = 0; turn < kDialTurns; ++turn) {
    co_await asio::post(asio::use_awaitable);
    if (w->ready.load(std::memory_order_acquire)) co_return takeHandedOff(*w, ex);
  }
  asio::co_spawn(
      ex,
      [this, w, dial = std::move(dial)]() -> asio::awaitable<void> {
        auto s = co_await dial();
        std::unique_ptr<BackendConn> conn;
        if (s) conn = std::make_unique<BackendConn>(std::move(*s), w->key);
        runtime::Resumer wake;
        {
          std::lock_guard lock(w->shard.mu);
          if (!w->ready) {
            // Our own waiter still waits: it gets this dial's outcome.
            w->ready = true;
            dequeueLocked(*w);
            if (conn) {
              w->conn = std::move(conn);
            } else {
              w->error = s.error();
            }
            wake = std::move(w->resume);
          }
        }
        wake.resume();
        // The waiter took a released connection first: this one serves whoever comes next.
        if (conn) release(std::move(conn));
      },
      asio::detached);
  // The initiation captures plain pointers only: g++ 12 destroys lambda captures inside a
  // co_await expression twice.
  Waiter* waiter = w.get();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [waiter](auto handler) {
        runtime::Resumer r(std::move(handler));
        std::lock_guard lock(waiter->shard.mu);
        if (waiter->ready) {
          r.resume();
        } else {
          waiter->resume = std::move(r);
        }
      },
      asio::use_awaitable);
  co_return takeHandedOff(*w, ex);
}

Result<std::unique_ptr<BackendConn>> Transport::takeHandedOff(Waiter& w,
                                                              const asio::any_io_executor& ex) {
  // Once ready, the waiter is out of every list and its fields are no one else's: they
  // were filled before `ready` was set.
  if (w.error) return *w.error;
  std::unique_ptr<BackendConn> conn = std::move(w.conn);
  adopt(*conn, ex);
  return conn;
}

void Transport::release(std::unique_ptr<BackendConn> conn) {
  if (!conn->buffered().empty()) {
    // Bytes the backend sent beyond its reply: the connection is out of step.
    boost::system::error_code ec;
    conn->socket.close(ec);
    return;
  }
  conn->idleSince = Clock::now();
  auto ex = conn->socket.get_executor();
  // A request waiting for a connection to this backend takes it at once.
  if (handOffHere(conn)) return;
  IdleList doomed;
  bool startSweep = false;
  {
    std::lock_guard lock(mu_);
    if (handOffElsewhereLocked(conn)) return;
    keepIdleLocked(std::move(conn), doomed);
    if (!sweepScheduled_ && idleTotal_ > 0) {
      sweepScheduled_ = true;
      startSweep = true;
    }
  }
  closeAll(doomed);
  if (startSweep) scheduleSweep(ex);
}

void Transport::keepIdleLocked(std::unique_ptr<BackendConn> conn, IdleList& doomed) {
  conn->shrink();
  auto& list = idle_[conn->key];
  if (list.size() >= settings_.maxIdlePerKey) {
    doomed.push_back(std::move(conn));
    return;
  }
  list.push_back(std::move(conn));
  ++idleTotal_;
  if (idleTotal_ <= settings_.maxIdle) return;
  // Close the connection idle longest, whatever its key.
  auto oldest = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it)
    if (!it->second.empty() &&
        (oldest == idle_.end() ||
         it->second.front()->idleSince < oldest->second.front()->idleSince))
      oldest = it;
  doomed.splice(doomed.end(), oldest->second, oldest->second.begin());
  --idleTotal_;
  if (oldest->second.empty()) idle_.erase(oldest);
}

void Transport::scheduleSweep(asio::any_io_executor ex) {
  // One timer closes idle connections when their time is up, even when nothing else
  // touches the pool; it stops while the pool is empty.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  Clock::time_point next;
  {
    std::lock_guard lock(mu_);
    next = Clock::now() + settings_.idleTimeout;
    for (auto& [key, list] : idle_)
      if (!list.empty()) next = std::min(next, list.front()->idleSince + settings_.idleTimeout);
  }
  timer->expires_at(next);
  timer->async_wait([this, timer, ex](boost::system::error_code) {
    IdleList doomed;
    bool again;
    {
      std::lock_guard lock(mu_);
      expireLocked(Clock::now(), doomed);
      again = idleTotal_ > 0;
      sweepScheduled_ = again;
    }
    closeAll(doomed);
    if (again) scheduleSweep(ex);
  });
}

size_t Transport::idleCount() {
  std::lock_guard lock(mu_);
  return idleTotal_.load();
}

size_t Transport::idleCount(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace http
