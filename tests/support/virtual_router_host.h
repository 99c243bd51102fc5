// Host-side plumbing of the virtual router: programs, child processes,
// network namespaces and the kernel's socket tables. Internal to the fixture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/error.h"

namespace rq::testing::vr {

// "what: <strerror(errno)>".
std::string Errno(std::string_view what);

// The absolute path of a program in the system directories; empty if missing.
std::string FindProgram(std::string_view name);

// Whether the network namespace of process pid has a TCP socket listening on
// port, from /proc/PID/net/tcp and tcp6 (no connection is made).
bool Listening(int pid, std::uint16_t port);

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
