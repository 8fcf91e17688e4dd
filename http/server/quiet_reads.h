// The head reads of a context's idle caller connections that wait with a read buffer, and
// the sweep that gives up those that have waited long.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "http/conn/stream.h"
#include "runtime/task.h"

namespace http {

// How long a caller may keep quiet with nothing of its next request sent before its
// connection gives back its read buffer and waits with none (at most twice this).
inline constexpr std::chrono::seconds kQuietGrace{1};

// The head reads of one io_context's connections that wait with a read buffer. Once a read
// has waited a whole kQuietGrace it is given up, and its connection waits on with no buffer
// (Stream::waitForInput). Reading first and waiting without a buffer only later costs a
// connection that goes on at once nothing more than the read itself; a wait that would come
// first would cost every request one more system call (a wait re-arms the socket's poll
// entry) for the sake of connections that stay idle for long.
//
// A service of the context, not a thread's object: a connection's frame may be destroyed
// with its context after the thread has ended, and it unlinks its read then.
class QuietReads : public boost::asio::execution_context::service {
 public:
  struct Read {
    Read* prev = nullptr;
    Read* next = nullptr;
    Stream* stream = nullptr;
    bool stopped = false;  // the read was given up

    Read() = default;
    Read(const Read&) = delete;
    ~Read() { unlink(); }
    // The read is given up by cancelling the socket's operations, its only one while it
    // waits: that needs no cancellation handler registered with every read.
    ReadStop stop() { return ReadStop{{}, &stopped}; }
    void unlink() {
      if (!prev) return;
      prev->next = next;
      next->prev = prev;
      prev = next = nullptr;
    }
  };

  static inline boost::asio::execution_context::id id;
  explicit QuietReads(boost::asio::execution_context& ctx)
      : service(ctx), ex_(static_cast<boost::asio::io_context&>(ctx).get_executor()) {
    young_.prev = young_.next = &young_;
    old_.prev = old_.next = &old_;
  }

  // `r` waits from now on; a sweep runs while any read waits.
  void start(Read& r);
  void end(Read& r) { r.unlink(); }

 private:
  void shutdown() override {}

  static void linkAfter(Read& at, Read& r) {
    r.prev = &at;
    r.next = at.next;
    at.next->prev = &r;
    at.next = &r;
  }
  static bool empty(const Read& list) { return list.next == &list; }

  // Every kQuietGrace: the reads that were already waiting at the previous turn are given up;
  // the others wait one more turn. Ends when no read waits.
  runtime::Task<void> sweep();

  runtime::Executor ex_;
  Read young_, old_;  // list heads: reads waiting less than one turn, and at least one
  bool sweeping_ = false;
};

}  // namespace http
