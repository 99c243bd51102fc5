#include "transport/ssh_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace rq::transport::ssh {
namespace {

using namespace std::chrono_literals;

// Longest time one blocking send may hold the lock when the peer reads slowly;
// libssh then retries with the rest.
constexpr std::chrono::seconds kSendStall{1};

Failure Broken(std::string text) { return {Failure::Kind::Broken, std::move(text)}; }
Failure TimedOut(std::string text) { return {Failure::Kind::TimedOut, std::move(text)}; }

// Owns a socket descriptor until released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Release() { return std::exchange(fd, -1); }
};

// One address attempt: a non-blocking connect bounded by the deadline.
Outcome<int> ConnectOne(const addrinfo& ai, Deadline deadline) {
  Fd sock(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (sock.fd < 0) return std::unexpected(Broken(std::strerror(errno)));
  if (::connect(sock.fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(Broken(std::string("connect: ") + std::strerror(errno)));
    pollfd p{sock.fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, RemainingMs(deadline, 24h));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return std::unexpected(TimedOut("i/o timeout"));
    int err = 0;
    socklen_t len = sizeof err;
    if (rc < 0 || ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(Broken(std::string("connect: ") + std::strerror(err)));
  }
  // libssh expects a blocking descriptor that it only touches after poll()
  // says it is ready; the send time-out bounds a write that cannot finish.
  int flags = ::fcntl(sock.fd, F_GETFL);
  ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval stall{static_cast<time_t>(kSendStall.count()), 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  int one = 1;
  ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // commands are short exchanges
  return sock.Release();
}

}  // namespace

int RemainingMs(Deadline deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, 0ms, cap).count());
}

// Blocks until connected or the deadline passes. DNS look-up itself cannot be
// bounded through getaddrinfo; device hosts are normally literal addresses.
Outcome<int> ConnectTcp(const std::string& host, std::int64_t port, Deadline deadline) {
  const std::string prefix = "dial tcp " + host + ":" + std::to_string(port) + ": ";
  if (port < 1 || port > 65535) return std::unexpected(Broken(prefix + "invalid port"));
  if (Clock::now() >= deadline) return std::unexpected(TimedOut(prefix + "i/o timeout"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    return std::unexpected(Broken(prefix + "lookup " + host + ": " + ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  Failure last = Broken("no address");
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto fd = ConnectOne(*ai, deadline);
    if (fd) return fd;
    last = fd.error();
    if (last.kind == Failure::Kind::TimedOut) break;
  }
  last.text = prefix + last.text;
  return std::unexpected(last);
}

}  // namespace rq::transport::ssh
