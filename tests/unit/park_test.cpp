#include "runtime/park.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/task.h"

namespace {

namespace asio = boost::asio;

// Runs what is ready; the context stops whenever it runs out of work, as it does while every
// task is parked.
void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

// A parked task waits for its slot and goes on through its executor, never inside resume();
// one whose place resumes it at once goes on at the next turn.
TEST(Park, ResumedThroughTheExecutor) {
  asio::io_context io;
  runtime::Resumer slot;
  int stage = 0;
  asio::co_spawn(
      io,
      [&]() -> runtime::Task<void> {
        co_await runtime::park(slot);
        stage = 1;
        co_await runtime::parkWith([](runtime::Resumer r) { r.resume(); });
        stage = 2;
      },
      asio::detached);
  poll(io);
  ASSERT_TRUE(slot);
  EXPECT_EQ(stage, 0);
  slot.resume();
  EXPECT_EQ(stage, 0);
  poll(io);
  EXPECT_EQ(stage, 2);
}

// A cancellation ends a cancellable wait; a wait that has ended, by its slot, leaves no
// handler behind for a cancellation that comes later, in another wait.
TEST(Park, CancellationEndsOnlyTheWaitItCameIn) {
  asio::io_context io;
  runtime::Resumer slot, plain;
  int cancels = 0, ended = 0;
  auto cancellable = [&] {
    return runtime::parkWith([&slot](runtime::Resumer r) { slot = std::move(r); },
                             [&] {
                               ++cancels;
                               slot.resume();
                             });
  };
  asio::cancellation_signal late;
  asio::co_spawn(
      io,
      [&]() -> runtime::Task<void> {
        co_await cancellable();
        ++ended;
        co_await runtime::park(plain);
        ++ended;
      },
      asio::bind_cancellation_slot(late.slot(), asio::detached));
  poll(io);
  slot.resume();
  poll(io);
  EXPECT_EQ(ended, 1);
  late.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_EQ(cancels, 0);
  EXPECT_EQ(ended, 1);
  plain.resume();
  poll(io);
  EXPECT_EQ(ended, 2);

  asio::cancellation_signal now;
  asio::co_spawn(
      io,
      [&]() -> runtime::Task<void> {
        co_await cancellable();
        ++ended;
      },
      asio::bind_cancellation_slot(now.slot(), asio::detached));
  poll(io);
  ASSERT_TRUE(slot);
  now.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(ended, 3);
}

}  // namespace
