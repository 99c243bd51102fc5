// A TCP listener on 127.0.0.1 at a port the kernel picks, for scripted peers
// that tests run in place of a device.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "i18n/system.h"
#include "transport/telnet_socket.h"

namespace rq::testing {

class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.Get(), 8) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      fd_.Reset();
      return;
    }
    port_ = ntohs(addr.sin_port);
  }

  bool Valid() const { return fd_.Valid(); }
  std::uint16_t Port() const { return port_; }

  // The next connection; an invalid descriptor when the deadline passes or
  // cancel fires first. Blocks.
  sys::UniqueFd Accept(transport::net::Clock::time_point deadline, const transport::net::CancelSignal* cancel) {
    for (;;) {
      if (transport::net::WaitFor(fd_.Get(), POLLIN, deadline, cancel) != transport::net::Wait::Ready) return {};
      sys::UniqueFd conn(::accept4(fd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (conn.Valid() || (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)) return conn;
    }
  }

 private:
  sys::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace rq::testing
