#include "tests/support/virtual_router.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/virtual_router_events.h"
#include "tests/support/virtual_router_host.h"

namespace rq::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Building the root and starting both servers takes about a quarter second;
// the limit leaves room for a machine loaded by parallel test runs.
constexpr milliseconds kStartLimit{20000};
// The device's init ends its processes within milliseconds of SIGTERM; after
// this long it is killed outright.
constexpr milliseconds kStopLimit{5000};
// Reserved ports can still be taken by a program that binds fixed ports.
constexpr int kStartAttempts = 3;

constexpr const char* kToolAddress = "10.200.0.1/24";
constexpr const char* kDeviceAddress = "10.200.0.2";
constexpr const char* kDeviceNetwork = "10.200.0.2/24";

// The names build-root accepts for the passwd file: [a-z_][a-z0-9_-]{0,31}.
bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") == std::string_view::npos;
}

std::string InitScript() { return std::string(RQ_SOURCE_DIR) + "/tools/virtual-router/init"; }

// Whether the test (or the test suite, or the run) that is now ending has failed.
bool TestHasFailed() {
  auto* unit = ::testing::UnitTest::GetInstance();
  if (unit->current_test_info()) return ::testing::Test::HasFailure();
  if (const auto* suite = unit->current_test_suite()) return suite->Failed();
  return unit->Failed();
}

Status CheckSshServer(const VirtualRouterOptions& options) {
  for (const auto& line : options.sshdConfig) {
    if (line.find_first_of("\r\n") != std::string::npos) return Fail("virtual router: an sshd option must be one line");
  }
  if (options.sshServer != VirtualRouterOptions::SshServer::OpenSsh) {
    if (!options.sshdConfig.empty()) return Fail("virtual router: sshd options need the OpenSSH server");
    return {};
  }
  for (const char* program : {"sshd", "ssh-keygen", "setpriv"}) {
    if (vr::FindProgram(program).empty()) {
      return Fail(std::string("virtual router: ") + program + " is missing (scripts/packages/virtual-router.txt)");
    }
  }
  return {};
}

}  // namespace

struct VirtualRouter::Impl {
  VirtualRouterOptions options;
  std::string host;
  std::uint16_t sshPort = 0;
  std::uint16_t telnetPort = 0;
  vr::PortReservation sshReservation, telnetReservation;
  std::unique_ptr<TempDir> logs;  // the device's /var/log, outliving the device

  pid_t launcher = -1;  // unshare, our child
  int initPid = -1;     // the device's init, as the host numbers it
  int initFd = -1;      // pidfd of the init: readable once the whole device is gone
  int control = -1;     // the init's standard input
  int toolNs = -1;      // tool-side network namespace (networkNamespace only)
  std::filesystem::path root;

  vr::EventChannel events;   // the init's standard output
  std::string stoppedWhile;  // the state when Stop began
  bool diagnosticsShown = false;

  ~Impl() {
    Stop();
    if (toolNs >= 0) close(toolNs);
    if (!diagnosticsShown && TestHasFailed()) {
      std::string text = "=== virtual router (the test failed) ===\n" + Diagnostics() +
                         "=== end of the virtual router ===\n";
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
    }
  }

  // The state, the fixture's remarks, init's log and the servers' logs.
  std::string Diagnostics() {
    std::string text = "virtual router on " + host + ", ssh port " + std::to_string(sshPort) +
                       ", telnet port " + std::to_string(telnetPort) + ": " +
                       (stoppedWhile.empty() ? events.Describe() : "stopped by the fixture") + "\n";
    for (const auto& note : events.Notes()) text += "fixture: " + note + "\n";
    if (logs) text += vr::LogReport(logs->Path());
    return text;
  }

  Status Spawn() {
    std::string unshare = vr::FindProgram("unshare");
    if (unshare.empty()) return Fail("virtual router: unshare not found (util-linux)");
    std::vector<std::string> argv = {unshare, "--fork", "--pid", "--mount", "--uts", "--ipc",
                                     "--propagation", "private", "--kill-child=SIGKILL"};
    if (options.networkNamespace) argv.push_back("--net");
    argv.push_back(InitScript());
    std::vector<std::string> env = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "LC_ALL=C",
        "VR_ADDRESS=" + host,
        "VR_SSH_PORT=" + std::to_string(sshPort),
        "VR_TELNET_PORT=" + std::to_string(telnetPort),
        "VR_USER=" + options.username,
        "VR_PASSWORD=" + options.password,
        "VR_REBOOT_DELAY_MS=" + std::to_string(std::max<long long>(0, options.rebootDelay.count())),
        "VR_LOG_DIR=" + logs->Path().string(),
    };
    if (options.networkNamespace) env.push_back(std::string("VR_NETWORK=") + kDeviceNetwork);
    if (options.sshServer == VirtualRouterOptions::SshServer::OpenSsh) {
      std::string config;
      for (const auto& line : options.sshdConfig) config += (config.empty() ? "" : "\n") + line;
      env.push_back("VR_SSH_SERVER=openssh");
      env.push_back("VR_SSHD_CONFIG=" + config);
    }
    auto child = vr::SpawnTiedChild(std::move(argv), std::move(env));
    if (!child) return Fail(child.error());
    launcher = child->pid;
    events.Open(child->output);
    control = child->input;
    return {};
  }

  // Reads the init's report up to "up"; the error names what went wrong.
  Status AwaitUp() {
    auto deadline = Clock::now() + kStartLimit;
    for (;;) {
      auto line = events.Next(deadline);
      if (!line) {
        return Fail(Clock::now() < deadline ? "virtual router: the device stopped while starting"
                                            : "virtual router: the device did not start in time");
      }
      if (line->starts_with("pid ")) {
        initPid = std::atoi(line->c_str() + 4);
        initFd = initPid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, initPid, 0)) : -1;
        if (options.networkNamespace) {
          if (auto wired = WireNetwork(); !wired) return wired;
        }
      } else if (line->starts_with("root ")) {
        root = std::filesystem::path("/proc") / std::to_string(initPid) / "root" /
               std::filesystem::path(line->substr(5)).relative_path();
      } else if (line->starts_with("error ")) {
        return Fail("virtual router: " + line->substr(6));
      } else if (*line == "up") {
        return {};
      }
    }
  }

  // A veth pair between the tool-side namespace (veth0) and the device's
  // (eth0); the device's init configures its end once told "go".
  Status WireNetwork() {
    std::string ip = vr::FindProgram("ip");
    if (ip.empty()) return Fail("virtual router: ip not found (iproute2)");
    const std::vector<std::vector<std::string>> commands = {
        {ip, "link", "add", "veth0", "type", "veth", "peer", "name", "eth0", "netns",
         std::to_string(initPid)},
        {ip, "addr", "add", kToolAddress, "dev", "veth0"},
        {ip, "link", "set", "veth0", "up"},
        {ip, "link", "set", "lo", "up"},
    };
    for (const auto& command : commands) {
      if (!vr::RunQuietly(command, toolNs)) {
        return Fail("virtual router: network set-up failed: " + command[1] + " " + command[2]);
      }
    }
    static constexpr char kGo[] = "go\n";
    // A socket, so an init that is gone already gives an error, not SIGPIPE.
    if (send(control, kGo, sizeof kGo - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kGo - 1)) {
      return Fail(vr::Errno("virtual router: cannot start the device's network"));
    }
    return {};
  }

  bool WaitInitGone(milliseconds limit) const {
    if (initFd < 0) return false;
    pollfd p{initFd, POLLIN, 0};
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      int ready = poll(&p, 1, static_cast<int>(left));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  void Stop() {
    // An init still waiting for "go" sees the end of its input and gives up.
    if (control >= 0) close(control);
    control = -1;
    if (launcher > 0) {
      events.Drain();
      stoppedWhile = events.Describe();
      events.Note("stopping the device, which is " + stoppedWhile);
      // The init ends every device process and waits for them; unshare,
      // which ignores SIGTERM while it waits, then exits by itself. The signal
      // goes through the pidfd, so a recycled PID can never receive it.
      if (initFd >= 0) syscall(SYS_pidfd_send_signal, initFd, SIGTERM, nullptr, 0);
      if (!WaitInitGone(kStopLimit)) {
        kill(launcher, SIGKILL);  // --kill-child takes the init, the kernel the rest
        WaitInitGone(kStopLimit);
      }
      int status = 0;
      while (waitpid(launcher, &status, 0) < 0 && errno == EINTR) {
      }
      launcher = -1;
    }
    // Whatever init said last (an error while stopping, say) is kept.
    events.Close();
    for (int* fd : {&initFd, &control}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    initPid = -1;
  }
};

std::string VirtualPartitionImage(int index) {
  if (index < 0 || index >= static_cast<int>(kVirtualPartitions.size())) return {};
  std::string image(kVirtualPartitions[static_cast<std::size_t>(index)].size, '\xff');
  auto put = [&image](std::size_t offset, std::string_view bytes) {
    image.replace(offset, bytes.size(), bytes);
  };
  using namespace std::string_view_literals;
  switch (index) {
    case 0:
      put(0, "U-Boot 2024.01 virtual-router\n");
      break;
    case 1:
      put(0, "bootcmd=bootm 0x9f050000\0bootdelay=2\0ethaddr=02:52:51:12:34:56\0\0"sv);
      break;
    case 2:
      put(0, "FACT");
      put(kVirtualMacOffset, kVirtualMac);
      put(kVirtualSerialOffset, kVirtualSerial);
      put(kVirtualSerialOffset + kVirtualSerial.size(), "\0"sv);
      break;
    case 3:
      put(0, "RQFW stock 1.0\n");
      break;
  }
  return image;
}

Result<std::unique_ptr<VirtualRouter>> VirtualRouter::Start(VirtualRouterOptions options) {
  if (!VirtualRouterAvailable()) {
    return Fail("virtual router: needs root, unshare, capsh, busybox and dropbear");
  }
  if (options.password.empty() || options.password.find_first_of("\r\n") != std::string::npos) {
    return Fail("virtual router: the password must be one non-empty line");
  }
  if (!ValidUserName(options.username)) {
    return Fail("virtual router: invalid user name: " + options.username);
  }
  if (auto ssh = CheckSshServer(options); !ssh) return Fail(ssh.error());
  if (options.networkNamespace) {
    options.address = kDeviceAddress;
    options.sshPort = 22;
    options.telnetPort = 23;
  }
  bool pickPorts = options.sshPort == 0 || options.telnetPort == 0;
  std::string lastError;
  for (int attempt = 0; attempt < (pickPorts ? kStartAttempts : 1); ++attempt) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->host = options.address;
    impl->sshPort = options.sshPort;
    impl->telnetPort = options.telnetPort;
    if (options.networkNamespace) {
      // The namespace lives as long as this descriptor; no process holds it.
      std::thread([&impl] {
        if (unshare(CLONE_NEWNET) == 0) {
          impl->toolNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }
      }).join();
      if (impl->toolNs < 0) return Fail(vr::Errno("virtual router: no tool-side network namespace"));
    }
    if (!impl->sshPort) {
      auto port = vr::ReservePort(impl->host);
      if (!port) return Fail(port.error());
      impl->sshPort = port->Port();
      impl->sshReservation = std::move(*port);
    }
    if (!impl->telnetPort) {
      // A second reservation never repeats a held one; only a fixed SSH port can clash.
      auto port = vr::ReservePort(impl->host);
      if (port && port->Port() == impl->sshPort) port = vr::ReservePort(impl->host);
      if (!port) return Fail(port.error());
      impl->telnetPort = port->Port();
      impl->telnetReservation = std::move(*port);
    }
    impl->logs = std::make_unique<TempDir>();
    if (auto spawned = impl->Spawn(); !spawned) return Fail(spawned.error());
    auto up = impl->AwaitUp();
    if (up) return std::unique_ptr<VirtualRouter>(new VirtualRouter(std::move(impl)));
    impl->Stop();
    // The caller sees this attempt's story in the error itself.
    lastError += (lastError.empty() ? "" : "\n") + up.error().Text();
    if (attempt + 1 == (pickPorts ? kStartAttempts : 1)) lastError += "\n" + impl->Diagnostics();
    impl->diagnosticsShown = true;
  }
  return Fail(lastError);
}

VirtualRouter::VirtualRouter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VirtualRouter::~VirtualRouter() = default;

const std::string& VirtualRouter::Host() const { return impl_->host; }
std::uint16_t VirtualRouter::SshPort() const { return impl_->sshPort; }
std::uint16_t VirtualRouter::TelnetPort() const { return impl_->telnetPort; }
const std::string& VirtualRouter::Username() const { return impl_->options.username; }
const std::string& VirtualRouter::Password() const { return impl_->options.password; }
int VirtualRouter::InitPid() const { return impl_->initPid; }

std::filesystem::path VirtualRouter::HostPath(const std::string& devicePath) const {
  // Normalising below "/" drops every ".." that would climb above the root.
  auto inside = ("/" / std::filesystem::path(devicePath)).lexically_normal().relative_path();
  return impl_->root / inside;
}

std::string VirtualRouter::Partition(int index) const {
  if (index < 0 || index >= static_cast<int>(kVirtualPartitions.size())) return {};
  return ReadFile(HostPath("/dev/mtd" + std::to_string(index)));
}

bool VirtualRouter::WaitReady(std::chrono::milliseconds limit) const { return impl_->events.WaitUp(limit); }

bool VirtualRouter::WaitClosed(std::chrono::milliseconds limit) const { return impl_->events.WaitDown(limit); }

std::string VirtualRouter::Diagnostics() const { return impl_->Diagnostics(); }

Status VirtualRouter::RunInToolNamespace(const std::function<void()>& fn) const {
  Status result;
  std::thread([&] {
    if (impl_->toolNs >= 0 && setns(impl_->toolNs, CLONE_NEWNET) != 0) {
      result = Fail(vr::Errno("virtual router: cannot join the tool-side namespace"));
      return;
    }
    fn();
  }).join();
  return result;
}

bool VirtualRouterAvailable() {
  // Checked once: root alone is not enough inside a container that forbids
  // new namespaces, so a throw-away unshare tries it.
  static const bool available = [] {
    if (geteuid() != 0) return false;
    for (const char* program : {"unshare", "capsh", "busybox", "dropbear", "dropbearkey", "ss"}) {
      if (vr::FindProgram(program).empty()) return false;
    }
    if (access(InitScript().c_str(), X_OK) != 0) return false;
    const std::string unshare = vr::FindProgram("unshare");
    // The device's init mounts a proc of its own, as --mount-proc does.
    const std::vector<std::string> argv = {unshare, "--fork", "--pid", "--mount", "--uts",
                                           "--propagation", "private", "--mount-proc", "true"};
    return vr::RunQuietly(argv);
  }();
  return available;
}

}  // namespace rq::testing
