// The local port a netcat transfer's device connects back to, and the proof
// that a connection is the device's own nc: the device's side sends a token,
// drawn afresh for every transfer, before anything else.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/error.h"
#include "transport/telnet_socket.h"

namespace rq::transport::netcat {

constexpr int kPortBase = 29000;
constexpr int kPortSpan = 10000;  // ports 29000 to 38999
constexpr int kPortTries = 50;
// 128 bits from the system's strong source, as hex digits: no shell or
// printf character, and no guessing it within one transfer.
constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kTokenLength = 2 * kTokenBytes;
// Connections from the device's address that have not proved themselves yet,
// held side by side so that a silent one cannot keep the device's own
// waiting; past this many the oldest is dropped. The device's nc proves
// itself as soon as it connects, so it is never the oldest for long.
constexpr std::size_t kMaxUnproven = 16;

// A fresh transfer token: kTokenLength lower-case hex digits.
Result<std::string> NewToken();

// A TCP listener on all local addresses (dual-stack); closed with its last owner.
class Listener {
 public:
  // Up to kPortTries random ports in the range; the plain error
  // "no free port available in range 29000-39000" when none opens.
  static Result<std::shared_ptr<Listener>> ListenFreePort();
  static Result<std::shared_ptr<Listener>> ListenOn(int port);

  int Port() const { return port_; }
  // Blocks until a connection from device has sent token as its first bytes
  // and returns it with nothing more read. A connection from elsewhere is
  // closed at once; one that ends first, or whose first bytes (as many as
  // the token has, judged whole so that no prefix can be probed) are not
  // the token, is closed then. None of them delays the others. Fails when
  // the deadline passes or cancel fires first.
  Result<sys::UniqueFd> AcceptProven(const net::IpAddress& device, std::string_view token,
                                     net::Clock::time_point deadline, const net::CancelSignal* cancel);

 private:
  Listener(sys::UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}
  // The next queued connection from `from`, closing those from elsewhere;
  // nullopt when the queue is empty. Never blocks.
  Result<std::optional<sys::UniqueFd>> TakeQueued(const net::IpAddress& from);
  std::string Where() const { return "accept tcp [::]:" + std::to_string(port_) + ": "; }
  sys::UniqueFd fd_;
  int port_;
};

}  // namespace rq::transport::netcat
