#include "http/conn/idle_probe.h"

#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "runtime/block_stock.h"

namespace http {

namespace asio = boost::asio;

namespace {

using Service = asio::detail::reactive_socket_service<asio::ip::tcp>;
using Reactor = asio::detail::reactor;

// What a derived class may reach: the socket's implementation, and its service's start of a
// reactor operation.
struct SocketAccess : runtime::TcpSocket {
  static auto& io(runtime::TcpSocket& s) { return s.*(&SocketAccess::impl_); }
};
struct ServiceAccess : Service {
  static void startRead(Service& svc, Service::implementation_type& impl,
                        asio::detail::reactor_op* op) {
    (svc.*(&ServiceAccess::start_op))(impl, Reactor::read_op, op, false, true, false);
  }
};

// The peek as a read operation. The reactor performs it at once, inside its start, unless it
// knows the socket to be empty already; "exhausted" is how an operation tells it the socket
// is empty now. Its completion does nothing.
class PeekOp : public asio::detail::reactor_op {
 public:
  struct Handler {
    void operator()() const {}
    // Three looks are under way at once in every fan-out: their blocks come from the
    // thread's stock.
    using allocator_type = runtime::StockAllocator<char>;
    allocator_type get_allocator() const { return {}; }
  };
  BOOST_ASIO_DEFINE_HANDLER_PTR(PeekOp);

  PeekOp(int socket, Handler& h, const runtime::Executor& ex)
      : reactor_op(boost::system::error_code(), &PeekOp::perform, &PeekOp::complete),
        socket_(socket),
        work_(h, ex) {}

  // The operation being started on this thread; whether the start performed it, and what it
  // found. Performed anywhere else (the reactor's news came first), it only completes.
  static thread_local PeekOp* starting;
  static thread_local bool performed;
  static thread_local bool found;

  static status perform(reactor_op* base) {
    if (base != starting) return done;
    performed = true;
    found = peek(static_cast<PeekOp*>(base)->socket_);
    return found ? done : done_and_exhausted;
  }

  static bool peek(int socket) {
    char byte;
    ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  static void complete(void* owner, asio::detail::operation* base,
                       const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<PeekOp*>(base);
    Handler h;
    ptr p = {std::addressof(h), o, o};
    asio::detail::handler_work<Handler, runtime::Executor> w(std::move(o->work_));
    p.reset();
    if (owner) w.complete(h, h);
  }

 private:
  int socket_;
  asio::detail::handler_work<Handler, runtime::Executor> work_;
};

thread_local PeekOp* PeekOp::starting = nullptr;
thread_local bool PeekOp::performed = false;
thread_local bool PeekOp::found = false;

}  // namespace

bool idleInputArrived(runtime::TcpSocket& s) {
  auto& io = SocketAccess::io(s);
  auto& impl = io.get_implementation();
  PeekOp::Handler h;
  PeekOp::ptr p = {std::addressof(h), PeekOp::ptr::allocate(h), 0};
  p.p = new (p.v) PeekOp(impl.socket_, h, s.get_executor());
  void* key = p.p;
  p.p->cancellation_key_ = key;
  PeekOp::performed = false;
  PeekOp::starting = p.p;
  ServiceAccess::startRead(io.get_service(), impl, p.p);
  PeekOp::starting = nullptr;
  p.v = p.p = 0;
  if (PeekOp::performed) return PeekOp::found;
  // Not performed: the reactor holds the socket empty, and has had no news since; bytes may
  // have come all the same, news it has not taken from the kernel yet. The operation waits in
  // the socket's queue: taken off at once (its completion joins the turn's other work, and
  // the next read is the first in the queue again), and the socket peeked at directly.
  // (A lookup of the context's reactor under its service lock: this case is rare, a second
  // look with no news since the first.)
  asio::use_service<Reactor>(s.get_executor().context())
      .cancel_ops_by_key(impl.socket_, impl.reactor_data_, Reactor::read_op, key);
  return PeekOp::peek(impl.socket_);
}

}  // namespace http
