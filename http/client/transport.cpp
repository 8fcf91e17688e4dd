#include "http/client/transport.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http/client/h2_pool.h"
#include "http/conn/tls.h"
#include "runtime/park.h"

namespace http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Moves a connection onto another executor's reactor; a no-op when it is there already.
// Only an idle connection moves, so nothing buffered is lost with the old stream.
void adopt(BackendConn& c, const runtime::Executor& ex) {
  if (c.stream.socket().get_executor() == ex) return;
  c.stream.moveTo(ex);
}

// Closes idle connections the pool does not keep. They carry nothing in either direction,
// so they are reset rather than shut down: an orderly close would leave each one in
// TIME_WAIT here, and under many callers those pile up until new connections to the
// backend find no free local port.
void closeAll(std::list<std::unique_ptr<BackendConn>>& conns) {
  for (auto& c : conns) {
    boost::system::error_code ec;
    c->stream.socket().set_option(asio::socket_base::linger(true, 0), ec);
    c->stream.close();
  }
  conns.clear();
}

// The identity of the execution context an executor runs on: cheap to compare.
const void* contextOf(const runtime::Executor& ex) { return &ex.context(); }

// Keys whose waiting and idle lists are kept while empty: the few backends in steady use keep
// theirs (a request that takes and gives back a connection then allocates nothing), and keys
// met once (a redirect's target) do not pile up.
constexpr size_t kKeptEmptyKeys = 16;

// Drops the list at `it` when it is empty and `lists` knows many keys.
template <typename Map>
void forgetIfEmpty(Map& lists, typename Map::iterator it) {
  if (it->second.empty() && lists.size() > kKeptEmptyKeys) lists.erase(it);
}

// Turns of the event loop a request without a connection waits for one to be released
// before it dials.
constexpr int kDialTurns = 32;

std::atomic<uint64_t> nextPoolId{0};

// Each executor's shard, and the idle counts that every request reads, are kept apart from
// what other threads write (their shards, the pool's lock), on cache lines of their own: a
// write on one core then does not take the line from under another core's reads.
constexpr size_t kCacheLine = 64;

}  // namespace

// Lock order: a Pool's `mu` before any shard's `mu`; never two shards' locks at once, and no
// I/O under either.
struct Transport::Pool {
  explicit Pool(PoolSettings s);

  using IdleList = std::list<std::unique_ptr<BackendConn>>;  // oldest first
  struct Waiter;
  using WaiterList = std::list<std::shared_ptr<Waiter>>;  // oldest first
  // The requests waiting for one key. A release on a thread serves first one still in its
  // turns, then one whose dial is under way: that dial then carries its own request rather
  // than one served meanwhile, and none is left without a request to carry.
  enum Stage { inTurns, dialing, kStages };
  struct Waiting {
    WaiterList byStage[kStages];
    bool empty() const { return byStage[inTurns].empty() && byStage[dialing].empty(); }
  };
  using ShardMap = std::unordered_map<std::string, Waiting>;  // by pool key
  // The requests waiting for a connection on one executor, by key, under a lock of their
  // own: a release finds a request on its own executor without the pool's lock, and
  // executors do not contend with each other for it.
  struct alignas(kCacheLine) Shard {
    explicit Shard(const void* c) : context(c) {}
    const void* context;
    // Idle connections on this executor's reactor. Changed under the pool's lock, read
    // without it: a request on a thread with none of its own passes by that lock.
    std::atomic<size_t> idleHere{0};
    std::mutex mu;
    ShardMap byKey;
  };

  // An idle connection for `key` on `ex`'s own thread; with `anyThread` one on another
  // thread too when there is none there, moved onto `ex`.
  std::unique_ptr<BackendConn> takeIdle(const std::string& key, const runtime::Executor& ex,
                                        bool anyThread);
  runtime::Task<Result<std::unique_ptr<BackendConn>>> acquire(runtime::Executor ex,
                                                              const std::string& key, DialFn dial);
  void release(std::unique_ptr<BackendConn> conn);

  Shard& shardFor(const void* context);
  // The shard of `context`, made when there is none yet; with the pool's lock held.
  Shard& shardLocked(const void* context);
  // Takes the longest-waiting request for `key` at `stage` out of `s`; with s.mu held.
  std::shared_ptr<Waiter> popLocked(Shard& s, const std::string& key, Stage stage);
  // Takes `w` out of its shard; with its shard's lock held.
  void dequeueLocked(Waiter& w);
  // Drops an empty list of `s` when the shard knows many keys (a redirect's target met
  // once) and keeps it for the few in steady use; with s.mu held.
  void forgetIfEmptyLocked(Shard& s, ShardMap::iterator it);
  // Hands `conn` to a request waiting for its key on the connection's own executor, one in
  // its turns first; false when none waits there.
  bool handOffHere(std::unique_ptr<BackendConn>& conn);
  // The same for requests on the other executors, the one waiting longest first, again one
  // in its turns first; with the pool's lock held.
  bool handOffElsewhereLocked(std::unique_ptr<BackendConn>& conn);
  // For each stage, the shard other than `here` whose request for `key` waits longest
  // (nullptr: none), found in one look at each shard.
  struct Longest {
    Shard* byStage[kStages] = {};
  };
  Longest longestWaitingLocked(const void* here, const std::string& key);
  // Gives `conn` to the longest-waiting request at `stage` in `s`; false when none waits.
  bool giveFrom(Shard& s, std::unique_ptr<BackendConn>& conn, Stage stage);
  // Whether requests other than `w` wait for its key on its executor; `w` is out of the list.
  bool othersWaiting(Waiter& w);
  // What a waiter was given, moved onto the waiter's executor.
  Result<std::unique_ptr<BackendConn>> takeHandedOff(Waiter& w, const runtime::Executor& ex);

  // Keeps `conn` idle under the per-key and overall limits; what must close goes to `doomed`.
  void keepIdleLocked(std::unique_ptr<BackendConn> conn, IdleList& doomed);
  // Moves the idle connection at `pos` out of `list` to the end of `to`, and out of the
  // idle counts; with the lock held.
  void unlistLocked(IdleList& list, IdleList::iterator pos, IdleList& to);
  // Closes connections idle past the limit; called with the lock held.
  void expireLocked(std::chrono::steady_clock::time_point now, IdleList& doomed);
  void scheduleSweep(runtime::Executor ex);

  PoolSettings settings;
  H2Sessions* h2 = nullptr;  // where a connection that speaks HTTP/2 goes instead
  const uint64_t id;         // tells pools apart in the per-thread shard cache
  std::mutex mu;             // the idle lists and the shard list; taken before a shard's lock
  std::unordered_map<std::string, IdleList> idle;
  // List nodes of connections taken out of the idle lists, reused by the next one kept idle.
  // There are never more of them than connections were idle at once.
  IdleList spareNodes;
  std::vector<std::unique_ptr<Shard>> shards;
  // Changed under the lock; read without it to skip the lock when nothing is idle.
  alignas(kCacheLine) std::atomic<size_t> idleTotal{0};
  // Idle lists at their per-key limit, from which a connection of another thread is taken
  // at once (see takeIdle); changed under the lock, read without it.
  std::atomic<size_t> fullLists{0};
  bool sweepScheduled = false;
};

Transport::Pool::Pool(PoolSettings s) : settings(std::move(s)), id(nextPoolId.fetch_add(1) + 1) {}

Transport::Transport(PoolSettings settings)
    : pool_(std::make_unique<Pool>(settings)), h2_(std::make_unique<H2Sessions>(settings)) {
  pool_->h2 = h2_.get();
  h2_->countIdleWith(pool_->idleTotal);
}

Transport::~Transport() {
  std::lock_guard lock(pool_->mu);
  for (auto& [key, list] : pool_->idle) closeAll(list);
}

H2Sessions& Transport::h2() { return *h2_; }

const PoolSettings& Transport::settings() const { return pool_->settings; }

std::unique_ptr<BackendConn> Transport::takeIdle(const std::string& key, runtime::Executor ex) {
  return pool_->takeIdle(key, ex, false);
}

runtime::Task<Result<std::unique_ptr<BackendConn>>> Transport::acquire(runtime::Executor ex,
                                                                       const std::string& key,
                                                                       DialFn dial) {
  return pool_->acquire(std::move(ex), key, std::move(dial));
}

void Transport::release(std::unique_ptr<BackendConn> conn) { pool_->release(std::move(conn)); }

Transport& Transport::shared() {
  // Never destroyed: forwards may still run while the process exits.
  static Transport* pool = new Transport();
  return *pool;
}

void Transport::Pool::expireLocked(Clock::time_point now, IdleList& doomed) {
  for (auto it = idle.begin(); it != idle.end();) {
    auto& list = it->second;
    while (!list.empty() && now - list.front()->idleSince >= settings.idleTimeout)
      unlistLocked(list, list.begin(), doomed);
    it = list.empty() && idle.size() > kKeptEmptyKeys ? idle.erase(it) : std::next(it);
  }
}

std::unique_ptr<BackendConn> Transport::Pool::takeIdle(const std::string& key,
                                                       const runtime::Executor& ex,
                                                       bool anyThread) {
  // Under many callers nothing waits idle for long: those requests pass by the lock, and so
  // do those on a thread that keeps none idle while no list is full.
  if (idleTotal.load(std::memory_order_relaxed) == 0) return nullptr;
  if (!anyThread && fullLists.load(std::memory_order_relaxed) == 0 &&
      shardFor(contextOf(ex)).idleHere.load(std::memory_order_relaxed) == 0)
    return nullptr;
  std::unique_ptr<BackendConn> found;
  IdleList doomed;
  {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it != idle.end()) {
      auto& list = it->second;
      auto now = Clock::now();
      // Newest first: the most recently used connection is the least likely to be stale.
      // One that already lives on the caller's executor first.
      auto pick = list.end();
      // A full list closes a connection at the next release that no request takes, so
      // moving one then costs the other threads nothing.
      anyThread = anyThread || list.size() >= settings.maxIdlePerKey;
      for (auto c = list.rbegin(); c != list.rend(); ++c) {
        if (now - (*c)->idleSince >= settings.idleTimeout) break;
        if ((*c)->stream.socket().get_executor() == ex) {
          pick = std::prev(c.base());
          break;
        }
        if (anyThread && pick == list.end()) pick = std::prev(c.base());
      }
      if (pick != list.end()) {
        unlistLocked(list, pick, spareNodes);
        found = std::move(spareNodes.back());
      }
      forgetIfEmpty(idle, it);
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
struct Transport::Pool::Waiter {
  Waiter(std::string k, Clock::time_point t, Shard& s) : key(std::move(k)), since(t), shard(s) {}
  std::string key;
  // Order of arrival, across executors: the clock rather than a shared counter, which every
  // request on every thread would write.
  Clock::time_point since;
  Shard& shard;
  // Set under the shard's lock; read without it where a stale false only costs another look.
  std::atomic<bool> ready{false};
  WaiterList::iterator pos;  // where it waits while !ready
  Stage stage = inTurns;     // the list that holds it
  std::unique_ptr<BackendConn> conn;
  std::optional<Error> error;
  runtime::Resumer resume;
  // The request's own dial, when it started one: under way while `dialing`, and given up
  // through `stopDial`. Both only on the request's executor, where the dial runs too.
  bool dialing = false;
  asio::cancellation_signal stopDial;
};

Transport::Pool::Shard& Transport::Pool::shardFor(const void* context) {
  // Each I/O thread runs one executor, so its shard is remembered per thread.
  struct Cached {
    uint64_t pool = 0;
    const void* context = nullptr;
    Shard* shard = nullptr;
  };
  thread_local Cached cached;
  if (cached.pool == id && cached.context == context) return *cached.shard;
  std::lock_guard lock(mu);
  Shard& found = shardLocked(context);
  cached = {id, context, &found};
  return found;
}

Transport::Pool::Shard& Transport::Pool::shardLocked(const void* context) {
  for (auto& sh : shards)
    if (sh->context == context) return *sh;
  return *shards.emplace_back(std::make_unique<Shard>(context));
}

std::shared_ptr<Transport::Pool::Waiter> Transport::Pool::popLocked(Shard& s,
                                                                    const std::string& key,
                                                                    Stage stage) {
  auto it = s.byKey.find(key);
  if (it == s.byKey.end()) return nullptr;
  WaiterList& list = it->second.byStage[stage];
  if (list.empty()) return nullptr;
  std::shared_ptr<Waiter> w = std::move(list.front());
  list.pop_front();
  forgetIfEmptyLocked(s, it);
  return w;
}

void Transport::Pool::dequeueLocked(Waiter& w) {
  auto it = w.shard.byKey.find(w.key);
  if (it == w.shard.byKey.end()) return;
  it->second.byStage[w.stage].erase(w.pos);
  forgetIfEmptyLocked(w.shard, it);
}

void Transport::Pool::forgetIfEmptyLocked(Shard& s, ShardMap::iterator it) {
  forgetIfEmpty(s.byKey, it);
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

bool Transport::Pool::giveFrom(Shard& s, std::unique_ptr<BackendConn>& conn, Stage stage) {
  runtime::Resumer wake;
  {
    std::lock_guard lock(s.mu);
    std::shared_ptr<Waiter> w = popLocked(s, conn->key, stage);
    if (!w) return false;  // taken meanwhile (by its own dial, say)
    give(*w, conn, wake);
  }
  wake.resume();
  return true;
}

bool Transport::Pool::handOffHere(std::unique_ptr<BackendConn>& conn) {
  Shard& here = shardFor(contextOf(conn->stream.socket().get_executor()));
  runtime::Resumer wake;
  {
    std::lock_guard lock(here.mu);
    std::shared_ptr<Waiter> w = popLocked(here, conn->key, inTurns);
    if (!w) w = popLocked(here, conn->key, dialing);
    if (!w) return false;
    give(*w, conn, wake);
  }
  wake.resume();
  return true;
}

Transport::Pool::Longest Transport::Pool::longestWaitingLocked(const void* here,
                                                               const std::string& key) {
  Longest best;
  Clock::time_point since[kStages];
  for (auto& sh : shards) {
    if (sh->context == here) continue;
    std::lock_guard lock(sh->mu);
    auto it = sh->byKey.find(key);
    if (it == sh->byKey.end()) continue;
    for (int stage = 0; stage < kStages; ++stage) {
      const WaiterList& list = it->second.byStage[stage];
      if (!list.empty() && (!best.byStage[stage] || list.front()->since < since[stage])) {
        best.byStage[stage] = sh.get();
        since[stage] = list.front()->since;
      }
    }
  }
  return best;
}

bool Transport::Pool::handOffElsewhereLocked(std::unique_ptr<BackendConn>& conn) {
  Longest best = longestWaitingLocked(contextOf(conn->stream.socket().get_executor()), conn->key);
  for (Stage stage : {inTurns, dialing})
    if (Shard* s = best.byStage[stage]; s && giveFrom(*s, conn, stage)) return true;
  return false;
}

runtime::Task<Result<std::unique_ptr<BackendConn>>> Transport::Pool::acquire(runtime::Executor ex,
                                                                             const std::string& key,
                                                                             DialFn dial) {
  Shard& shard = shardFor(contextOf(ex));
  auto w = std::make_shared<Waiter>(key, Clock::now(), shard);
  {
    std::lock_guard lock(shard.mu);
    WaiterList& list = shard.byKey[key].byStage[inTurns];
    w->pos = list.insert(list.end(), w);
  }
  // The request waits a few turns of the event loop before it dials: when a handler that
  // runs meanwhile releases a connection to this backend, the request takes it and no
  // connection is opened at all. On a quiet thread the turns pass in microseconds; under
  // many callers each turn handles a batch of replies, and nearly every request is served
  // by a release (measured at 256 callers: 0.6 dials per fan-out with one turn, 0.02 with 8).
  // On a saturated thread 8 were too few: the release came while the dial was under way, the
  // dial's connection found the idle list full and was closed, and the dials' own cost kept
  // the thread saturated (backends answering after 2 ms, 256 callers, 1 CPU: 2.2 dials per
  // fan-out in one run of two, nearly all of them overtaken by a release; with 32 turns 0.02
  // and 0.04, at 5-9% more CPU per request where 16 callers meet fast backends).
  for (int turn = 0; turn < kDialTurns; ++turn) {
    co_await asio::post(asio::deferred);
    if (w->ready.load(std::memory_order_acquire)) co_return takeHandedOff(*w, ex);
  }
  // Nothing released here or elsewhere meanwhile: a connection idle on another thread, left
  // to that thread until now (it moves, and the thread may want it itself), still saves
  // opening one.
  if (std::unique_ptr<BackendConn> moved = takeIdle(key, ex, true)) {
    bool handedOff;
    {
      std::lock_guard lock(shard.mu);
      handedOff = w->ready;
      if (!handedOff) {
        w->ready = true;
        dequeueLocked(*w);
      }
    }
    if (!handedOff) co_return std::move(moved);
    release(std::move(moved));  // a release came first: this one goes back
    co_return takeHandedOff(*w, ex);
  }
  // Listed with the requests that dial from now on, unless a release came since the last turn.
  bool served;
  {
    std::lock_guard lock(shard.mu);
    served = w->ready;
    if (!served) {
      Waiting& lists = shard.byKey[key];
      WaiterList& to = lists.byStage[dialing];
      to.splice(to.end(), lists.byStage[inTurns], w->pos);
      w->stage = dialing;
    }
  }
  if (served) co_return takeHandedOff(*w, ex);
  w->dialing = true;
  asio::co_spawn(
      ex,
      [this, w, dial = std::move(dial)]() -> runtime::Task<void> {
        // Given up, the dial ends through the failure of the step under way.
        co_await asio::this_coro::throw_if_cancelled(false);
        auto s = co_await dial();
        w->dialing = false;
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
      asio::bind_cancellation_slot(w->stopDial.slot(), asio::detached));
  Waiter* waiter = w.get();
  co_await runtime::parkWith([waiter](runtime::Resumer r) {
    std::lock_guard lock(waiter->shard.mu);
    if (waiter->ready) {
      r.resume();
    } else {
      waiter->resume = std::move(r);
    }
  });
  // A released connection came while the dial is still under way (connecting, or in a
  // handshake). With no other request for the key waiting here, its connection would serve
  // no one and mostly be closed, the idle list being full: it is given up. Its failure
  // counts for nothing and is told to no one; its socket closes as its steps unwind.
  if (w->dialing && !othersWaiting(*w)) w->stopDial.emit(asio::cancellation_type::terminal);
  co_return takeHandedOff(*w, ex);
}

bool Transport::Pool::othersWaiting(Waiter& w) {
  std::lock_guard lock(w.shard.mu);
  auto it = w.shard.byKey.find(w.key);
  return it != w.shard.byKey.end() && !it->second.empty();
}

Result<std::unique_ptr<BackendConn>> Transport::Pool::takeHandedOff(Waiter& w,
                                                                    const runtime::Executor& ex) {
  // Once ready, the waiter is out of every list and its fields are no one else's: they
  // were filled before `ready` was set.
  if (w.error) return *w.error;
  std::unique_ptr<BackendConn> conn = std::move(w.conn);
  adopt(*conn, ex);
  return conn;
}

void Transport::Pool::release(std::unique_ptr<BackendConn> conn) {
  if (negotiatedH2(conn->stream)) {
    // A dial that lost its race to a released connection: it serves as a shared session.
    h2->adopt(std::move(conn), false);
    return;
  }
  if (!conn->stream.buffered().empty()) {
    // Bytes the backend sent beyond its reply: the connection is out of step.
    conn->stream.close();
    return;
  }
  conn->idleSince = Clock::now();
  conn->rested = false;
  auto ex = conn->stream.socket().get_executor();
  // A request waiting for a connection to this backend takes it at once: first one on the
  // connection's own thread, where it stays without moving (a move costs its registration
  // with two reactors, and takes from the other thread a request its own releases would
  // have served), then one elsewhere.
  if (handOffHere(conn)) return;
  IdleList doomed;
  bool startSweep = false;
  {
    std::lock_guard lock(mu);
    if (handOffElsewhereLocked(conn)) return;
    keepIdleLocked(std::move(conn), doomed);
    if (!sweepScheduled && idleTotal > 0) {
      sweepScheduled = true;
      startSweep = true;
    }
  }
  closeAll(doomed);
  if (startSweep) scheduleSweep(ex);
}

void Transport::Pool::keepIdleLocked(std::unique_ptr<BackendConn> conn, IdleList& doomed) {
  conn->stream.releaseBuffer();
  conn->rested = true;
  auto& list = idle[conn->key];
  if (list.size() >= settings.maxIdlePerKey) {
    doomed.push_back(std::move(conn));
    return;
  }
  Shard& home = shardLocked(contextOf(conn->stream.socket().get_executor()));
  if (spareNodes.empty()) {
    list.push_back(std::move(conn));
  } else {
    list.splice(list.end(), spareNodes, spareNodes.begin());
    list.back() = std::move(conn);
  }
  ++idleTotal;
  ++home.idleHere;
  if (list.size() == settings.maxIdlePerKey) ++fullLists;
  // Idle HTTP/2 sessions count against the same limit.
  if (idleTotal + h2->idleSessions() <= settings.maxIdle) return;
  // Close the connection idle longest, whatever its key.
  auto oldest = idle.end();
  for (auto it = idle.begin(); it != idle.end(); ++it)
    if (!it->second.empty() &&
        (oldest == idle.end() || it->second.front()->idleSince < oldest->second.front()->idleSince))
      oldest = it;
  unlistLocked(oldest->second, oldest->second.begin(), doomed);
  forgetIfEmpty(idle, oldest);
}

void Transport::Pool::unlistLocked(IdleList& list, IdleList::iterator pos, IdleList& to) {
  if (list.size() == settings.maxIdlePerKey) --fullLists;
  --shardLocked(contextOf((*pos)->stream.socket().get_executor())).idleHere;
  --idleTotal;
  to.splice(to.end(), list, pos);
}

void Transport::Pool::scheduleSweep(runtime::Executor ex) {
  // One timer closes idle connections when their time is up, even when nothing else
  // touches the pool; it stops while the pool is empty.
  auto timer = std::make_shared<runtime::SteadyTimer>(ex);
  Clock::time_point next;
  {
    std::lock_guard lock(mu);
    next = Clock::now() + settings.idleTimeout;
    for (auto& [key, list] : idle)
      if (!list.empty()) next = std::min(next, list.front()->idleSince + settings.idleTimeout);
  }
  timer->expires_at(next);
  timer->async_wait([this, timer, ex](boost::system::error_code) {
    IdleList doomed;
    bool again;
    {
      std::lock_guard lock(mu);
      expireLocked(Clock::now(), doomed);
      again = idleTotal > 0;
      sweepScheduled = again;
    }
    closeAll(doomed);
    if (again) scheduleSweep(ex);
  });
}

size_t Transport::idleCount() {
  std::lock_guard lock(pool_->mu);
  return pool_->idleTotal.load();
}

size_t Transport::idleCount(const std::string& key) {
  std::lock_guard lock(pool_->mu);
  auto it = pool_->idle.find(key);
  return it == pool_->idle.end() ? 0 : it->second.size();
}

}  // namespace http
