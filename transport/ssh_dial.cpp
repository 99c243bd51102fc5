#include "transport/ssh_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace rq::transport::ssh {
namespace {

// Longest time one blocking send may hold the lock when the peer reads slowly;
// libssh then retries with the rest.
constexpr std::chrono::seconds kSendStall{1};

Failure Broken(std::string text) { return {Failure::Kind::Broken, std::move(text)}; }
Failure TimedOut(std::string text) { return {Failure::Kind::TimedOut, std::move(text)}; }

// One address attempt: a non-blocking connect bounded by the deadline.
Outcome<int> ConnectOne(const addrinfo& ai, Deadline deadline) {
  sys::UniqueFd sock(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!sock.Valid()) return std::unexpected(Broken(sys::ErrnoText(errno)));
  if (::connect(sock.Get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(Broken(std::string("connect: ") + sys::ErrnoText(errno)));
    auto err = net::AwaitConnect(sock.Get(), deadline);
    if (!err) return std::unexpected(TimedOut("i/o timeout"));
    if (*err != 0) return std::unexpected(Broken(std::string("connect: ") + sys::ErrnoText(*err)));
  }
  // libssh expects a blocking descriptor that it only touches after poll()
  // says it is ready; the send time-out bounds a write that cannot finish.
  int flags = ::fcntl(sock.Get(), F_GETFL);
  ::fcntl(sock.Get(), F_SETFL, flags & ~O_NONBLOCK);
  timeval stall{static_cast<time_t>(kSendStall.count()), 0};
  ::setsockopt(sock.Get(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  int one = 1;
  ::setsockopt(sock.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // commands are short exchanges
  return sock.Release();
}

}  // namespace

// Blocks until connected or the deadline passes. DNS look-up itself cannot be
// bounded through getaddrinfo; device hosts are normally literal addresses.
Outcome<int> ConnectTcp(const std::string& host, std::int64_t port, Deadline deadline) {
  const std::string prefix = "dial tcp " + host + ":" + std::to_string(port) + ": ";
  if (port < 1 || port > 65535) return std::unexpected(Broken(prefix + "invalid port"));
  if (Clock::now() >= deadline) return std::unexpected(TimedOut(prefix + "i/o timeout"));
  auto list = net::Lookup(host, port, SOCK_STREAM);
  if (!list) return std::unexpected(Broken(prefix + list.error()));
  Failure last = Broken("no address");
  for (const addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
    auto fd = ConnectOne(*ai, deadline);
    if (fd) return fd;
    last = fd.error();
    if (last.kind == Failure::Kind::TimedOut) break;
  }
  last.text = prefix + last.text;
  return std::unexpected(last);
}

}  // namespace rq::transport::ssh
