// Options every TCP connection of the system gets: no small-packet delay, and keep-alive
// probes that end a connection whose peer has vanished.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "runtime/task.h"

namespace http {

struct KeepAlive {
  std::chrono::seconds idle;      // silence before the first probe
  std::chrono::seconds interval;  // between probes
  int probes;                     // unanswered probes that end the connection
};

// Failures are ignored: the connection works without these options.
inline void setNoDelayAndKeepAlive(runtime::TcpSocket& s, const KeepAlive& k) {
  int fd = s.native_handle();
  int on = 1;
  int idle = static_cast<int>(k.idle.count());
  int interval = static_cast<int>(k.interval.count());
  int probes = k.probes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace http
