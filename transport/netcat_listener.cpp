#include "transport/netcat_listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

namespace rq::transport::netcat {
namespace {

// Room for every stranger that is held unproven, and the device behind them.
constexpr int kBacklog = 64;

int DrawPort() {
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard guard(lock);
  return kPortBase + std::uniform_int_distribution<int>(0, kPortSpan - 1)(generator);
}

// No early exit: how long a refusal takes tells nothing of the token.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A connection from the device's address that has not proved itself yet.
struct Unproven {
  sys::UniqueFd fd;
  std::string got;  // the first bytes so far, at most the token's length
};

enum class Proof { Pending, Proven, Refused };

// Reads no byte past the token: what follows it is the transfer's.
Proof ReadProof(Unproven& peer, std::string_view token) {
  char buf[kTokenLength];
  const std::size_t want = std::min(sizeof buf, token.size() - peer.got.size());
  const ssize_t n = ::recv(peer.fd.Get(), buf, want, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Proof::Pending;
  if (n <= 0) return Proof::Refused;  // ended, or reset, before the token
  peer.got.append(buf, static_cast<std::size_t>(n));
  if (peer.got.size() < token.size()) return Proof::Pending;
  return SameSecret(peer.got, token) ? Proof::Proven : Proof::Refused;
}

}  // namespace

Result<std::string> NewToken() {
  unsigned char bytes[kTokenBytes];
  for (std::size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("cannot draw a transfer token: " + sys::ErrnoText(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) token += {kHex[b >> 4], kHex[b & 15]};
  return token;
}

Result<std::shared_ptr<Listener>> Listener::ListenOn(int port) {
  sys::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int on = 1, off = 0;
  if (fd.Valid()) {
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) fd.Reset();
  }
  if (!fd.Valid()) {  // no IPv6 on this host: IPv4 only
    int v6error = errno;
    fd = sys::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return Fail("listen tcp :" + std::to_string(port) + ": " + sys::ErrnoText(v6error));
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      return Fail("listen tcp :" + std::to_string(port) + ": " + sys::ErrnoText(errno));
  }
  if (::listen(fd.Get(), kBacklog) != 0)
    return Fail("listen tcp :" + std::to_string(port) + ": " + sys::ErrnoText(errno));
  return std::shared_ptr<Listener>(new Listener(std::move(fd), port));
}

Result<std::shared_ptr<Listener>> Listener::ListenFreePort() {
  for (int i = 0; i < kPortTries; ++i)
    if (auto l = ListenOn(DrawPort())) return l;
  return Fail(Error::Transport("no free port available in range " + std::to_string(kPortBase) + "-" +
                                   std::to_string(kPortBase + kPortSpan),
                               "", {}));
}

Result<std::optional<sys::UniqueFd>> Listener::TakeQueued(const net::IpAddress& from) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    sys::UniqueFd conn(::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn.Valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Fail(Where() + sys::ErrnoText(errno));
    }
    // Someone else on the network: closed at once.
    if (net::IpAddress::From(reinterpret_cast<sockaddr*>(&peer)) == from) return conn;
  }
}

Result<sys::UniqueFd> Listener::AcceptProven(const net::IpAddress& device, std::string_view token,
                                             net::Clock::time_point deadline, const net::CancelSignal* cancel) {
  std::deque<Unproven> unproven;
  std::vector<pollfd> fds;
  for (;;) {
    // Checked on every turn: a stream of wrong peers cannot stretch the wait.
    if (net::Clock::now() >= deadline) return Fail(Where() + "i/o timeout");
    fds.assign({{cancel ? cancel->Fd() : -1, POLLIN, 0}, {fd_.Get(), POLLIN, 0}});
    for (const auto& peer : unproven) fds.push_back({peer.fd.Get(), POLLIN, 0});
    const int rc = ::poll(fds.data(), fds.size(), net::RemainingMs(deadline, net::kLongestPoll));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(Where() + sys::ErrnoText(errno));
    if (fds[0].revents) return Fail(Where() + "use of closed network connection");
    // From the back, so that erasing keeps the indices of those still to look at.
    for (std::size_t i = unproven.size(); i-- > 0;) {
      if (!fds[i + 2].revents) continue;
      switch (ReadProof(unproven[i], token)) {
        case Proof::Pending: break;
        case Proof::Proven: return std::move(unproven[i].fd);  // the others close here
        case Proof::Refused: unproven.erase(unproven.begin() + static_cast<std::ptrdiff_t>(i)); break;
      }
    }
    // Everything queued, so that the device's connection waits behind no one.
    while (fds[1].revents) {
      auto conn = TakeQueued(device);
      if (!conn) return Fail(conn.error());
      if (!*conn) break;
      unproven.push_back({std::move(**conn), {}});
      if (unproven.size() > kMaxUnproven) unproven.pop_front();
    }
  }
}

}  // namespace rq::transport::netcat
