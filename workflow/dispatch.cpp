#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "i18n/system.h"
#include "profile/options.h"
#include "workflow/steps.h"

namespace rq::workflow {
namespace {

using Clock = std::chrono::steady_clock;

// One attempt may hang on a device that drops packets while it reboots.
constexpr std::chrono::milliseconds kConnectTimeout{2000};
// Gives a rebooting device time between attempts without flooding it.
constexpr std::chrono::milliseconds kRetryPause{2000};
// Keeps deadline arithmetic far from overflow; longer waits are not meaningful.
constexpr std::int64_t kMaxWaitSeconds = std::int64_t{10} * 365 * 24 * 3600;

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

// The host as the resolver takes it. Profiles join host and port as
// "host:port", where an IPv6 address is written in brackets ("[::1]"); the
// bare form ("::1") is taken too.
std::string ResolverHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// One TCP connect within limit to any address of host; closes at once.
// Name resolution blocks for at most the system resolver's own time-out.
bool TryConnect(const std::string& host, std::int64_t port, std::chrono::milliseconds limit) {
  if (port < 0 || port > 65535) return false;
  Clock::time_point deadline = Clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfo addrs;
  std::string service = std::to_string(port);
  const std::string name = ResolverHost(host);
  if (name.empty() || ::getaddrinfo(name.c_str(), service.c_str(), &hints, &addrs.list) != 0) return false;
  for (addrinfo* a = addrs.list; a; a = a->ai_next) {
    sys::UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.Valid()) continue;
    if (::connect(s.Get(), a->ai_addr, a->ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) continue;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{s.Get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return true;
      break;
    }
  }
  return false;
}

// An optional sign and decimal digits within the 64-bit range, nothing else.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  std::string buf = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc() || end != buf.data() + buf.size()) return std::nullopt;
  return value;
}

std::optional<Status> RunLocalStep(Runner& runner, const profile::Step& step) {
  const std::string& type = step.type;
  if (type == "sleep") return StepSleep(runner, step);
  if (type == "build_image") return StepBuildImage(runner, step);
  if (type == "instruction") return StepInstruction(runner, step);
  if (type == "binary_patch") return StepBinaryPatch(runner, step);
  if (type == "wait_for_port") return StepWaitForPort(runner, step);
  if (type == "read_bytes_to_variable") return StepReadBytesToVariable(runner, step);
  return std::nullopt;
}

}  // namespace

Status RunStep(Runner& runner, const profile::Step& step, transport::Transport* transport) {
  RunContext& ctx = runner.Context();
  ctx.journal.StepLabel(step.id, step.label);
  if (auto done = RunLocalStep(runner, step)) return *done;
  if (!transport) return Fail(ctx.NewError("workflow.stepNeedsConn", {step.id}));
  const std::string& type = step.type;
  if (type == "flash_image") return StepFlashImage(runner, step, *transport);
  if (type == "run_command") return StepRunCommand(runner, step, *transport);
  if (type == "upload_file") return StepUploadFile(runner, step, *transport);
  if (type == "backup_partition") return StepBackupPartition(runner, step, *transport);
  return Fail(ctx.NewError("workflow.unknownStepType", {step.type}));
}

Status StepSleep(Runner& runner, const profile::Step& step) {
  std::int64_t seconds = profile::OptionWhole(step.options, "seconds", 1);
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, kMaxWaitSeconds)));
  runner.Context().journal.Key("info", "workflow.waitSeconds", {seconds});
  return {};
}

Status StepInstruction(Runner& runner, const profile::Step& step) {
  RunContext& ctx = runner.Context();
  std::string message = ctx.Render(profile::OptionString(step.options, "message"));
  bool pause = profile::OptionFlag(step.options, "pause", false);
  ctx.journal.Raw("info", message);
  if (!pause) return {};
  // Without a way to ask, nobody consented.
  bool consent = ctx.confirm && ctx.confirm(ctx.HumanizeStep(step), message);
  if (!consent) return Fail(ctx.NewError("workflow.userCancelled"));
  return {};
}

Status StepWaitForPort(Runner& runner, const profile::Step& step) {
  RunContext& ctx = runner.Context();
  auto host = profile::RequireOptionString(step.options, "host");
  if (!host) return Fail(std::move(host.error()));
  std::string hostText = ctx.Render(*host);
  auto port = profile::RequireOptionString(step.options, "port");
  if (!port) return Fail(std::move(port.error()));
  std::string portText = ctx.Render(*port);
  std::optional<std::int64_t> portNumber = ParseDecimal(portText);
  if (!portNumber) return Fail(ctx.NewError("workflow.portTimeout", {hostText, portText, std::int64_t{0}}));
  std::int64_t timeout = profile::OptionWhole(step.options, "timeout", 120);
  return WaitForPort(runner, hostText, *portNumber, timeout);
}

Status WaitForPort(Runner& runner, const std::string& host, std::int64_t port, std::int64_t timeoutSeconds) {
  RunContext& ctx = runner.Context();
  ctx.journal.Key("info", "workflow.waitingPort", {host, port});
  Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(std::clamp<std::int64_t>(timeoutSeconds, 0, kMaxWaitSeconds));
  while (Clock::now() < deadline) {
    if (TryConnect(host, port, kConnectTimeout)) {
      ctx.journal.Key("success", "workflow.portAvailable", {host, port});
      return {};
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  return Fail(ctx.NewError("workflow.portTimeout", {host, port, timeoutSeconds}));
}

}  // namespace rq::workflow
