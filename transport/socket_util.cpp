#include "transport/socket_util.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace rq::transport::net {

using namespace std::chrono_literals;

Clock::time_point DeadlineAfter(std::int64_t seconds) {
  constexpr std::int64_t kMaxSeconds = std::int64_t{100} * 365 * 24 * 3600;
  return Clock::now() + std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kMaxSeconds));
}

int RemainingMs(Clock::time_point deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, 0ms, cap).count());
}

std::expected<AddrInfoList, std::string> Lookup(const std::string& host, std::int64_t port, int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    return std::unexpected("lookup " + host + ": " + ::gai_strerror(rc));
  return AddrInfoList(list);
}

std::optional<int> AwaitConnect(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int rc = ::poll(&p, 1, RemainingMs(deadline, kLongestPoll));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      if (Clock::now() >= deadline) return std::nullopt;
      continue;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err;
  }
}

}  // namespace rq::transport::net
