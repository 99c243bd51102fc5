#include "transport/telnet_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rq::transport::net {

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CancelSignal::Fire() {
  const std::uint64_t one = 1;
  // The counter only grows, so the descriptor stays readable once fired.
  [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

bool CancelSignal::Fired() const {
  pollfd p{fd_.Get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

IpAddress IpAddress::From(const sockaddr* address) {
  IpAddress ip;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &v4->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(ip.bytes.data(), &v6->sin6_addr, 16);
  }
  return ip;
}

std::string IpAddress::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMapped, 12) == 0)
    ::inet_ntop(AF_INET, &bytes[12], buf, sizeof buf);
  else
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string JoinHostPort(std::string_view host, std::int64_t port) {
  std::string p = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + p;
  return std::string(host) + ":" + p;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

namespace {

// Name resolution has no deadline of its own; the system resolver's time-outs bound it.
Result<AddrInfoList> Resolve(const std::string& host, std::int64_t port, int socktype) {
  if (port < 0 || port > 65535) return Fail("invalid port " + std::to_string(port));
  auto list = Lookup(host, port, socktype);
  if (!list) return Fail(list.error());
  return std::move(*list);
}

}  // namespace

Wait WaitFor(int fd, short events, Clock::time_point deadline, const CancelSignal* cancel) {
  pollfd fds[2] = {{fd, events, 0}, {cancel ? cancel->Fd() : -1, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, cancel ? 2 : 1, RemainingMs(deadline, kLongestPoll));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (cancel && fds[1].revents) return Wait::Cancelled;
    if (rc > 0 && fds[0].revents) return Wait::Ready;
    if (Clock::now() >= deadline) return Wait::TimedOut;
  }
}

bool WriteAll(int fd, std::string_view bytes, Clock::time_point deadline, const CancelSignal* cancel,
              std::string* error) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Wait w = WaitFor(fd, POLLOUT, deadline, cancel);
      if (w == Wait::Ready) continue;
      if (error) *error = w == Wait::Cancelled ? "write: cancelled" : "write: i/o timeout";
      return false;
    }
    if (error) *error = "write: " + sys::ErrnoText(errno);
    return false;
  }
  return true;
}

Result<sys::UniqueFd> DialTcp(const std::string& host, std::int64_t port, Clock::time_point deadline) {
  const std::string address = JoinHostPort(host, port);
  auto list = Resolve(host, port, SOCK_STREAM);
  if (!list) return Fail("dial " + address + ": " + list.error().Text());
  std::string last = "no address";
  for (addrinfo* a = list->get(); a; a = a->ai_next) {
    sys::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.Valid()) {
      last = sys::ErrnoText(errno);
      continue;
    }
    int rc = ::connect(fd.Get(), a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = sys::ErrnoText(errno);
      continue;
    }
    if (rc != 0) {
      auto err = AwaitConnect(fd.Get(), deadline);
      if (!err) return Fail("dial " + address + ": i/o timeout");
      if (*err != 0) {
        last = sys::ErrnoText(*err);
        continue;
      }
    }
    return fd;
  }
  return Fail("dial " + address + ": connect: " + last);
}

Result<std::string> LocalAddressToward(const std::string& host, std::int64_t port) {
  auto list = Resolve(host, port, SOCK_DGRAM);
  if (!list) return Fail(list.error().Text());
  std::string last = "no address";
  for (addrinfo* a = list->get(); a; a = a->ai_next) {
    sys::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.Valid() || ::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = "dial udp " + JoinHostPort(host, port) + ": " + sys::ErrnoText(errno);
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      last = "getsockname: " + sys::ErrnoText(errno);
      continue;
    }
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = local.ss_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    ::inet_ntop(local.ss_family, raw, buf, sizeof buf);
    return std::string(buf);
  }
  return Fail(last);
}

Result<IpAddress> PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    return Fail("getpeername: " + sys::ErrnoText(errno));
  return IpAddress::From(reinterpret_cast<sockaddr*>(&peer));
}

}  // namespace rq::transport::net
