#include "transport/shell_buffer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "transport/transport.h"

namespace rq::transport {
namespace {

// TCP keep-alive period: a dead device is noticed while a long command runs.
constexpr int kKeepAliveSeconds = 15;
// Connect time-out when the connection spec gives none (the parser's default).
constexpr std::int64_t kDefaultConnectSeconds = 10;

void EnableKeepAlive(int fd) {
  int on = 1, period = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // lines go out whole already
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Telnet servers write the echo in small pieces with Nagle's algorithm on,
// holding each piece until the last is acknowledged; a delayed ACK (about
// 40 ms) would then slow every command by that much. Linux clears this
// flag as it goes, so it is set again after every read.
void AckAtOnce(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

ShellBuffer::ShellBuffer(sys::UniqueFd connection) : conn_(std::move(connection)) {
  net::SetNonBlocking(conn_.Get());
  if (auto peer = net::PeerAddress(conn_.Get())) remote_ = *peer;
  reader_ = std::thread([this] { ReadLoop(); });
}

ShellBuffer::~ShellBuffer() { Close(); }

void ShellBuffer::ReadLoop() {
  std::string area(kReadSize, '\0');
  while (WaitForRoom()) {
    auto w = net::WaitFor(conn_.Get(), POLLIN, net::Clock::now() + kReadDeadline, &stop_);
    if (w == net::Wait::TimedOut) continue;
    if (w != net::Wait::Ready) break;
    ssize_t n = ::recv(conn_.Get(), area.data(), area.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    AckAtOnce(conn_.Get());
    auto out = filter_.Feed(std::string_view(area.data(), static_cast<std::size_t>(n)));
    if (!out.replies.empty()) WriteBytes(out.replies);
    if (out.data.empty()) continue;
    {
      std::lock_guard lock(dataLock_);
      data_ += out.data;
    }
    Post();
  }
  closed_.store(true, std::memory_order_release);
  Post();
}

bool ShellBuffer::WaitForRoom() {
  std::unique_lock lock(dataLock_);
  while (data_.size() >= kHoldLimit && !stop_.Fired()) roomCv_.wait_for(lock, kReadDeadline);
  return !stop_.Fired();
}

void ShellBuffer::Post() {
  {
    std::lock_guard lock(notifyLock_);
    pending_ = true;
  }
  notifyCv_.notify_one();
}

std::string ShellBuffer::ReadAvailable() {
  std::string out;
  {
    std::lock_guard lock(dataLock_);
    out.swap(data_);
  }
  roomCv_.notify_one();
  return out;
}

bool ShellBuffer::WaitForData(std::chrono::milliseconds limit) {
  std::unique_lock lock(notifyLock_);
  if (!notifyCv_.wait_for(lock, limit, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

void ShellBuffer::WriteBytes(std::string_view bytes) {
  std::lock_guard lock(writeLock_);
  if (!conn_.Valid()) return;
  net::WriteAll(conn_.Get(), bytes, net::Clock::now() + kWriteLimit, &stop_);
}

void ShellBuffer::Close() {
  std::call_once(closeOnce_, [this] {
    stop_.Fire();
    {
      std::lock_guard lock(dataLock_);  // a reader between its check and its wait gets the notification
    }
    roomCv_.notify_all();
    ::shutdown(conn_.Get(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(writeLock_);
    conn_.Reset();
  });
}

Result<std::unique_ptr<ShellBuffer>> DialShell(const std::string& host, std::int64_t port,
                                               std::int64_t timeoutSeconds, const i18n::Catalogue* catalogue) {
  const std::string address = net::JoinHostPort(host, port);
  const std::int64_t seconds = timeoutSeconds > 0 ? timeoutSeconds : kDefaultConnectSeconds;
  auto fd = net::DialTcp(host, port, net::DeadlineAfter(seconds));
  if (!fd)
    return Fail(NewTransportError(i18n::OrRussian(catalogue), "transport.connectFailed", {Arg(address)},
                                  fd.error()));
  EnableKeepAlive(fd->Get());
  return std::make_unique<ShellBuffer>(std::move(*fd));
}

}  // namespace rq::transport
