/*
 * Does the fixture's work on the host: finding ports, running helper programs, starting a
 * long-lived child and gathering logs. A reserved port comes from outside the kernel's ephemeral
 * range, is claimed through a named socket and then probed with a bind; the claim travels with the
 * reservation. Helper programs are waited for here, while the tied child is handed to the caller
 * with two descriptors for talking to it.
 */
#include "tests/support/virtual_router_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/virtual_router.h"

namespace rq::testing {
namespace vr {

std::string Errno(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Looks only in these four directories, whatever PATH says, and gives an empty string when none
// has the program. The full path matters to RunQuietly and SpawnTiedChild, whose exec calls do not
// search PATH.
std::string FindProgram(std::string_view name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + std::string(name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

namespace {

// Of each log, the report shows this much of the end.
constexpr std::size_t kLogTail = 64 * 1024;

// Fixed-port services cluster below this; the reserved ports stay above it.
constexpr unsigned kLowestReservable = 20000;
// A range smaller than this is no place to pick ports at random from.
constexpr unsigned kSmallestRange = 256;

// An IPv4 or IPv6 address with port; the length is 0 for anything else.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
SocketAddress ParseAddress(const std::string& address, std::uint16_t port) {
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  // Both pointers view the same storage. The family is set only after a successful parse, and host
  // names do not parse, so "localhost" leaves the length 0.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

// The lock of one port: an abstract Unix socket name, which the kernel frees
// when its holder ends, however it ends. Invalid when someone holds it.
sys::UniqueFd LockPort(std::uint16_t port) {
  sys::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // Writing from the second byte leaves the first one NUL, which is what makes the name abstract:
  // no file appears and none has to be removed.
  int length = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "rq-virtual-router-port-%u",
                             static_cast<unsigned>(port));
  // Every byte within the length belongs to an abstract name, so the size must be exact. Port
  // 20000 gives 28 characters, plus the leading NUL and the offset of sun_path.
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(length));
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&name), size) != 0) fd.Reset();
  return fd;
}

// Whether no socket at all (listening, connected or in TIME_WAIT) holds
// port on address: a bind without SO_REUSEADDR succeeds only then.
bool PortUnused(const std::string& address, std::uint16_t port) {
  SocketAddress a = ParseAddress(address, port);
  sys::UniqueFd fd(socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The probe socket closes on return without having listened, so the port is free again for the
  // server.
  return fd.Valid() && bind(fd.Get(), reinterpret_cast<sockaddr*>(&a.storage), a.length) == 0;
}

}  // namespace

PortRange ReservablePorts() {
  unsigned ephemeralLow = 32768, ephemeralHigh = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // A half-read line could leave one value changed, so both go back to the defaults together.
    if (std::fscanf(f, "%u %u", &ephemeralLow, &ephemeralHigh) != 2) ephemeralLow = 32768, ephemeralHigh = 60999;
    std::fclose(f);
  }
  PortRange below{}, above{};
  if (ephemeralLow > kLowestReservable + 1) {
    below = {static_cast<std::uint16_t>(kLowestReservable), static_cast<std::uint16_t>(ephemeralLow - 1)};
  }
  if (ephemeralHigh < 65535) above = {static_cast<std::uint16_t>(ephemeralHigh + 1), 65535};
  auto size = [](PortRange r) { return r.high ? r.high - r.low + 1 : 0; };
  // With the defaults 32768 to 60999, below is 20000 to 32767 (12768 ports) and above is 61000 to
  // 65535 (4536), so below wins. A high of 0 marks an empty range, which is also the result when
  // neither side has 256 ports.
  PortRange best = size(below) >= size(above) ? below : above;
  return size(best) >= static_cast<int>(kSmallestRange) ? best : PortRange{};
}

Result<PortReservation> ReservePort(const std::string& address, std::uint16_t first) {
  if (ParseAddress(address, 0).length == 0) return Fail("virtual router: not an IP address: " + address);
  const PortRange range = ReservablePorts();
  if (!range.high) return Fail("virtual router: no port range outside the kernel's ephemeral ports");
  const unsigned size = range.high - range.low + 1u;
  // A first inside the range is where the search starts; otherwise a random start keeps routers
  // started side by side from trying the same ports in turn. The search wraps round, so each port
  // is tried once.
  unsigned offset = first >= range.low && first <= range.high ? first - range.low
                                                               : std::random_device{}() % size;
  for (unsigned tried = 0; tried < size; ++tried, offset = (offset + 1) % size) {
    auto port = static_cast<std::uint16_t>(range.low + offset);
    sys::UniqueFd lock = LockPort(port);
    // The lock comes before the probe: two fixtures could both find the port unused, but only one
    // can hold its name. If the probe fails, the lock is dropped at the end of this pass.
    if (lock.Valid() && PortUnused(address, port)) return PortReservation(port, std::move(lock));
  }
  return Fail("virtual router: every reservable port on " + address + " is taken");
}

std::string LogReport(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  // init.log first: it tells the story the servers' logs fill in.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    // False sorts before true, so init.log leads and the rest follow by name.
    return std::make_pair(a.filename() != "init.log", a.filename()) <
           std::make_pair(b.filename() != "init.log", b.filename());
  });
  std::string text = files.empty() ? "(no logs in " + dir.string() + ")\n" : "";
  for (const auto& file : files) {
    std::string content = ReadFile(file);
    text += "--- " + file.filename().string() + "\n";
    // A log of 70000 bytes is cut to its last 65536, under a line saying that 4464 came before.
    if (content.size() > kLogTail) {
      text += "[... " + std::to_string(content.size() - kLogTail) + " bytes before]\n";
      content.erase(0, content.size() - kLogTail);
    }
    text += content.empty() ? "(empty)\n" : content;
    if (!content.empty() && content.back() != '\n') text += '\n';
  }
  return text;
}

bool RunQuietly(const std::vector<std::string>& argv, int netnsFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Joined in the child, so the calling thread stays in its own network namespace.
    if (netnsFd >= 0 && setns(netnsFd, CLONE_NEWNET) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      // Standard error is left alone, so a failing program's message still shows up in the test
      // output.
      dup2(null, 0);
      dup2(null, 1);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// On success the caller owns both descriptors and has to reap the child.
Result<Child> SpawnTiedChild(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(Errno("virtual router: pipe"));
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    close(out[0]);
    close(out[1]);
    return Fail(Errno("virtual router: socketpair"));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before the prctl call, no death signal will ever come; the changed
    // parent PID reveals that.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    // A blocked signal mask and ignored signals survive exec, so both are reset for the new
    // program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    // The copies made by dup2 lack the close-on-exec flag, so descriptors 0 and 1 stay open across
    // exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    close_range(3, ~0U, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  int forkErrno = errno;
  // The parent must drop its copy of the write end, or reading out[0] would never reach end of
  // file after the child's side has closed.
  close(out[1]);
  close(in[0]);
  if (pid < 0) {
    close(out[0]);
    close(in[1]);
    // The closes above may overwrite errno, so fork's own value is put back for the message.
    errno = forkErrno;
    return Fail(Errno("virtual router: fork"));
  }
  return Child{pid, out[0], in[1]};
}

}  // namespace vr

Result<std::uint16_t> PickFreePort(const std::string& address) {
  vr::SocketAddress a = vr::ParseAddress(address, 0);
  if (a.length == 0) return Fail("virtual router: not an IP address: " + address);
  int fd = socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(vr::Errno("virtual router: socket"));
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. Unlike
  // ReservePort, this takes no lock.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a.storage), a.length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) == 0) {
    port = ntohs(a.storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port);
  }
  // Built before close, which could change errno.
  std::string failure = port ? "" : vr::Errno("virtual router: no free port on " + address);
  close(fd);
  if (!port) return Fail(failure);
  return port;
}

}  // namespace rq::testing
