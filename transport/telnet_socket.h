// Plain POSIX socket helpers of the telnet transport and its netcat transfers.
// Every wait takes a deadline; a wait may also watch a CancelSignal so another
// thread can end it at once without closing a descriptor under it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "i18n/error.h"
#include "transport/socket_util.h"

namespace rq::transport::net {

// A one-shot, thread-safe signal another thread's waits can watch (an eventfd).
class CancelSignal {
 public:
  CancelSignal();
  void Fire();  // idempotent; never blocks
  bool Fired() const;
  int Fd() const { return fd_.Get(); }

 private:
  sys::UniqueFd fd_;
};

// An IP address as a value; an IPv4-mapped IPv6 address equals its IPv4 form.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
  bool operator==(const IpAddress&) const = default;
  static IpAddress From(const sockaddr* address);
  std::string Text() const;
};

// "host:port", or "[host]:port" when host holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::int64_t port);

// Opens a TCP connection (non-blocking descriptor) before the deadline.
// The error text names the address.
Result<sys::UniqueFd> DialTcp(const std::string& host, std::int64_t port, Clock::time_point deadline);
// The local address the system would use to reach host (a UDP association; nothing is sent).
Result<std::string> LocalAddressToward(const std::string& host, std::int64_t port);
Result<IpAddress> PeerAddress(int fd);

enum class Wait { Ready, TimedOut, Cancelled, Failed };
// Waits until fd has the events (POLLIN/POLLOUT), the deadline passes or cancel fires.
Wait WaitFor(int fd, short events, Clock::time_point deadline, const CancelSignal* cancel);
// Writes everything; false when the deadline passes, cancel fires or the write fails.
bool WriteAll(int fd, std::string_view bytes, Clock::time_point deadline, const CancelSignal* cancel,
              std::string* error = nullptr);
void SetNonBlocking(int fd);

}  // namespace rq::transport::net
