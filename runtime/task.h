// The task type of every coroutine, and the I/O objects they await, on the concrete executor
// of the thread's io_context.
//
// Why not Asio's defaults: they carry the type-erased any_io_executor, which is copied (a
// call through a table of functions, and a reference count on the context) every time an
// operation starts, completes or resumes a task. Each thread runs one io_context, so nothing
// needs the erasure; the concrete executor is one pointer, copied for free.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

using Executor = boost::asio::io_context::executor_type;

template <typename T = void>
using Task = boost::asio::awaitable<T, Executor>;

// The completion token that makes an operation a Task of its own.
inline constexpr boost::asio::use_awaitable_t<Executor> kUseTask{};

using SteadyTimer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using TcpAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor>;

}  // namespace runtime
