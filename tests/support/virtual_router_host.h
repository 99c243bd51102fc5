// Host-side plumbing of the virtual router: programs, child processes,
// network namespaces, ports and the device's logs. Internal to the fixture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/error.h"
#include "i18n/system.h"

namespace rq::testing::vr {

// "what: <strerror(errno)>".
std::string Errno(std::string_view what);

// The absolute path of a program in the system directories; empty if missing.
std::string FindProgram(std::string_view name);

// A TCP port for one device, held against every other fixture on the
// machine (in any process) until the reservation ends. The port lies outside
// the kernel's ephemeral range, from which every connect() and every bind()
// to port 0 on the machine is served: a device's ports stay closed for
// seconds at each reboot, and a port from that range could be handed to
// anyone then. Move-only; owns its lock, an abstract Unix socket.
class PortReservation {
 public:
  PortReservation() = default;
  PortReservation(std::uint16_t port, sys::UniqueFd lock) : port_(port), lock_(std::move(lock)) {}
  PortReservation(PortReservation&& other) noexcept
      : port_(std::exchange(other.port_, 0)), lock_(std::move(other.lock_)) {}
  PortReservation& operator=(PortReservation&& other) noexcept {
    port_ = std::exchange(other.port_, 0);
    lock_ = std::move(other.lock_);
    return *this;
  }

  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  sys::UniqueFd lock_;
};

// Reserves a port that nothing uses on address (IPv4 or IPv6) now, trying
// from `first` upwards when it is in the range, else from a random place.
// Does not block.
Result<PortReservation> ReservePort(const std::string& address, std::uint16_t first = 0);

// The ports ReservePort hands out: [low, high], below the ephemeral range.
struct PortRange {
  std::uint16_t low = 0, high = 0;
};
PortRange ReservablePorts();

// Every log in dir, init.log first, each under a "--- NAME" line and cut to
// its last 64 KiB.
std::string LogReport(const std::filesystem::path& dir);

// Runs argv (argv[0] an absolute path) with standard input and output on
// /dev/null, inside network namespace netnsFd unless it is -1, and waits for
// it (blocks). True on exit status 0.
bool RunQuietly(const std::vector<std::string>& argv, int netnsFd = -1);

// A child that dies with the calling thread (SIGKILL on its death) and runs
// argv with exactly env, default signal handling, no inherited descriptors
// but its standard output (a pipe) and input (a stream socket, so writes to a
// child that is gone fail with EPIPE under MSG_NOSIGNAL instead of raising
// SIGPIPE). The caller owns the pid and both descriptors.
struct Child {
  pid_t pid = -1;
  int output = -1;  // read end of the child's standard output
  int input = -1;   // our end of the child's standard input
};
Result<Child> SpawnTiedChild(std::vector<std::string> argv, std::vector<std::string> env);

}  // namespace rq::testing::vr
