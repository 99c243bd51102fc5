// POSIX descriptor and socket pieces shared by the SSH dial, the telnet
// socket and the transfers. Internal to the transport module.
#pragma once

#include <netdb.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "i18n/system.h"

namespace rq::transport::net {

using Clock = std::chrono::steady_clock;

// now + seconds; zero or less is now, and absurd values are capped so the
// clock arithmetic cannot overflow (a time-out comes from profile input).
Clock::time_point DeadlineAfter(std::int64_t seconds);

// poll() counts in int milliseconds; a longer wait takes several turns.
inline constexpr std::chrono::milliseconds kLongestPoll{1'000'000'000};

// Milliseconds left until the deadline, at most cap and never negative.
int RemainingMs(Clock::time_point deadline, std::chrono::milliseconds cap);

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Blocks in the system resolver, which has no deadline of its own; its own
// time-outs bound it. The error reads "lookup HOST: reason".
std::expected<AddrInfoList, std::string> Lookup(const std::string& host, std::int64_t port, int socktype);

// Blocks until a non-blocking connect on fd ends: 0 when connected, else the
// errno; nothing when the deadline passed first.
std::optional<int> AwaitConnect(int fd, Clock::time_point deadline);

}  // namespace rq::transport::net
