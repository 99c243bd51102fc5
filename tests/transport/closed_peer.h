// What a refused peer of a netcat transfer may see: its connection closed,
// and not a byte before that.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <string>

namespace rq::testing {

// True when the other end closed fd and nothing came before; waits a few seconds at most.
inline bool ClosedWithNothing(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got.empty();
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace rq::testing
