// The TCP half of an SSH dial: a connect bounded by a deadline. Internal to
// the transport module; touches no libssh.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "transport/socket_util.h"
#include "transport/ssh_session.h"

namespace rq::transport::ssh {

// Blocks until connected or the deadline passes. Returns a blocking socket,
// owned by the caller, with TCP_NODELAY and a send time-out.
Outcome<int> ConnectTcp(const std::string& host, std::int64_t port, Deadline deadline);

// Milliseconds left until the deadline, at most cap and never negative.
using net::RemainingMs;

}  // namespace rq::transport::ssh
