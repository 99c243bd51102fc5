#include "transport/telnet.h"

#include <chrono>
#include <optional>
#include <thread>

#include "transport/netcat.h"
#include "transport/shell_buffer.h"
#include "transport/telnet_socket.h"
#include "transport/telnet_text.h"

namespace rq::transport {
namespace {

using namespace std::chrono_literals;

// The device's banner and first prompt arrive meanwhile.
constexpr auto kLoginPause = 500ms;
// A device that shows no prompt this long after the pause refused the login.
constexpr auto kLoginLimit = 15s;
// Longest sleep between login passes; new data cuts it short.
constexpr auto kLoginPoll = 300ms;
// Longest sleep while waiting for the marker; new data cuts it short, so a
// fast command returns at once. Bounds how late a closed connection is seen.
constexpr auto kMarkerPoll = 50ms;
// Marker bytes may straddle two takes; the window reaches this far back.
constexpr std::size_t kMarkerWindow = 128;
// A shell answers ^C and a fresh marker line at once; one that has not
// within this is hung (or ignores ^C), and its session is given up.
constexpr auto kResyncLimit = 10s;
// A command that reads the terminal takes the marker line sent with the ^C
// before it dies; a shell back at its prompt answers within milliseconds, so
// silence this long after the ^C means the line was taken: it goes again.
constexpr auto kResyncQuiet = 300ms;

// How the wait for a marker ended.
enum class End { Marker, TimedOut, Closed, Overflow, Quiet };
struct Waited {
  End end;
  std::string collected;  // everything taken, up to and with the marker
};

class TelnetTransport final : public Transport {
 public:
  TelnetTransport(std::shared_ptr<const profile::ConnectionSpec> spec, profile::Endpoint endpoint, Journal journal,
                  const i18n::Catalogue& catalogue, std::unique_ptr<RE2> prompt)
      : spec_(std::move(spec)), endpoint_(std::move(endpoint)), journal_(journal), catalogue_(catalogue),
        prompt_(std::move(prompt)) {}
  ~TelnetTransport() override { Disconnect(); }

  Status Connect() override;
  void Disconnect() override;
  Result<std::string> RunCommand(const std::string& command, Timeout timeout, bool allowNonZero,
                                 bool allowDisconnect) override;
  Status DownloadFile(const std::string& devicePath, const std::string& localPath, Timeout timeout) override;
  Status UploadFile(const std::string& localPath, const std::string& devicePath, Timeout timeout) override;

 private:
  Status Login();
  std::string NextMarker();
  // keep: collect everything, up to kMaxCommandOutput; otherwise only the
  // marker window is kept (what comes before the marker is dropped). Ends
  // as Quiet when no byte came for quiet.
  Waited WaitForMarker(const RE2& marker, net::Clock::time_point deadline, bool keep,
                       std::optional<std::chrono::milliseconds> quiet = std::nullopt);
  bool Resync();
  Error NotConnected() const { return NewTransportError(catalogue_, "transport.telnetNotConnected"); }
  netcat::Device Device();

  std::shared_ptr<const profile::ConnectionSpec> spec_;
  profile::Endpoint endpoint_;
  Journal journal_;
  const i18n::Catalogue& catalogue_;
  std::unique_ptr<RE2> prompt_;
  std::unique_ptr<ShellBuffer> shell_;
  std::string localIP_;
  std::int64_t lastMarker_ = 0;
};

Status TelnetTransport::Connect() {
  auto shell = DialShell(endpoint_.host, endpoint_.port, spec_->timeout, &catalogue_);
  if (!shell) return Fail(shell.error());
  shell_ = std::move(*shell);
  auto local = net::LocalAddressToward(endpoint_.host, 80);
  if (!local) {
    Disconnect();
    return Fail(NewTransportError(catalogue_, "transport.localIPFailed", {}, local.error()));
  }
  localIP_ = *local;
  if (auto login = Login(); !login) {
    Disconnect();
    return Fail(login.error());
  }
  journal_.Key("success", "transport.telnetConnected", {Arg(endpoint_.host), Arg(endpoint_.port)});
  return {};
}

Status TelnetTransport::Login() {
  std::this_thread::sleep_for(kLoginPause);
  const auto deadline = net::Clock::now() + kLoginLimit;
  for (;;) {
    const auto now = net::Clock::now();
    if (now >= deadline) return Fail(NewTransportError(catalogue_, "transport.telnetAuthTimeout"));
    std::string bytes = shell_->ReadAvailable();
    if (bytes.empty()) {
      shell_->WaitForData(std::min<std::chrono::milliseconds>(
          kLoginPoll, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
      continue;
    }
    const std::string text = StripAnsi(bytes);
    switch (telnet::AnswerFor(text)) {
      case telnet::LoginAnswer::Username: shell_->WriteString(endpoint_.username + "\r\n"); break;
      case telnet::LoginAnswer::Password: shell_->WriteString(endpoint_.password + "\r\n"); break;
      case telnet::LoginAnswer::None: break;
    }
    if (telnet::ShowsPrompt(text, *prompt_)) return {};
  }
}

void TelnetTransport::Disconnect() {
  if (!shell_) return;
  shell_->Close();
  shell_.reset();
}

std::string TelnetTransport::NextMarker() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Never the same marker twice: the late marker line of a command that timed
  // out in this same millisecond would otherwise end the next command.
  lastMarker_ = std::max<std::int64_t>(now, lastMarker_ + 1);
  return telnet::MarkerFor(lastMarker_);
}

Result<std::string> TelnetTransport::RunCommand(const std::string& command, Timeout timeout, bool allowNonZero,
                                                bool allowDisconnect) {
  if (!shell_) return Fail(NotConnected());
  const std::int64_t seconds = timeout.value_or(spec_->command_timeout);
  const std::string marker = NextMarker();
  const auto pattern = telnet::MarkerPattern(marker);
  shell_->WriteString(telnet::CommandLine(command, marker));

  auto waited = WaitForMarker(*pattern, net::DeadlineAfter(seconds), true);
  if (waited.end == End::Overflow) {
    std::string text = "command output passed the limit of " + std::to_string(kMaxCommandOutput >> 20) +
                       " MiB; the command was interrupted";
    if (!Resync()) text += ", and the telnet session was closed: the shell did not come back";
    return Fail(WrapError(std::move(text)));
  }
  if (waited.end != End::Marker) {
    const Error error = NewTransportError(
        catalogue_, waited.end == End::TimedOut ? "transport.telnetCommandTimeout" : "transport.telnetSessionClosed");
    if (allowDisconnect) {
      // Never interrupted: a flash write that outlives its time-out must
      // finish. The next command's unique marker waits for it.
      if (!IsRebootCommand(command))
        journal_.Key("warning", "transport.telnetExpectedDisconnect", {Arg(error.Message())});
      return std::string();
    }
    // A shell that does not come back is closed: later calls say so.
    if (waited.end == End::TimedOut) Resync();
    return Fail(error);
  }
  auto parsed = telnet::ParseOutput(waited.collected, *pattern, catalogue_);
  if (!parsed) return Fail(parsed.error());
  if (parsed->exitStatus != 0 && !allowNonZero)
    return Fail(NewTransportError(catalogue_, "transport.commandFailed",
                                  {Arg(parsed->exitStatus), Arg(parsed->output)}));
  return std::move(parsed->output);
}

// After a command that did not end (timed out, or its output ran away): ^C,
// then a fresh marker; everything before that marker is dropped, so the next
// command's output and status are its own.
bool TelnetTransport::Resync() {
  const std::string marker = NextMarker();
  const auto pattern = telnet::MarkerPattern(marker);
  const std::string line = telnet::MarkerLine(marker);
  shell_->WriteString(std::string(telnet::kInterrupt) + line);
  const auto deadline = net::Clock::now() + kResyncLimit;
  for (;;) {
    const End end = WaitForMarker(*pattern, deadline, false, kResyncQuiet).end;
    if (end == End::Marker) return true;
    if (end != End::Quiet) break;
    shell_->WriteString(line);
  }
  Disconnect();
  return false;
}

Waited TelnetTransport::WaitForMarker(const RE2& marker, net::Clock::time_point deadline, bool keep,
                                     std::optional<std::chrono::milliseconds> quiet) {
  std::string collected;
  auto lastData = net::Clock::now();
  for (;;) {
    const auto now = net::Clock::now();
    if (now >= deadline) return {End::TimedOut, {}};
    std::string bytes = shell_->ReadAvailable();
    if (bytes.empty()) {
      if (shell_->IsClosed()) {
        // Bytes that came just before the close are still taken first.
        bytes = shell_->ReadAvailable();
        if (bytes.empty()) return {End::Closed, {}};
      } else {
        auto wait = std::min<std::chrono::milliseconds>(
            kMarkerPoll, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        if (quiet) {
          const auto silent = now - lastData;
          if (silent >= *quiet) return {End::Quiet, {}};
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*quiet - silent));
        }
        shell_->WaitForData(wait);
        continue;
      }
    }
    lastData = net::Clock::now();
    const std::size_t before = collected.size();
    collected += bytes;
    const std::size_t from = before > kMarkerWindow ? before - kMarkerWindow : 0;
    if (RE2::PartialMatch(StripAnsi(std::string_view(collected).substr(from)), marker))
      return {End::Marker, std::move(collected)};
    if (keep && collected.size() > kMaxCommandOutput) return {End::Overflow, {}};
    if (!keep && collected.size() > kMarkerWindow) collected.erase(0, collected.size() - kMarkerWindow);
  }
}

netcat::Device TelnetTransport::Device() {
  return netcat::Device{
      catalogue_, localIP_, shell_->RemoteAddress(),
      [this](const std::string& command, std::int64_t seconds) { return RunCommand(command, seconds, false, false); }};
}

Status TelnetTransport::DownloadFile(const std::string& devicePath, const std::string& localPath, Timeout timeout) {
  if (!shell_) return Fail(NotConnected());
  return netcat::Download(Device(), devicePath, localPath, timeout);
}

Status TelnetTransport::UploadFile(const std::string& localPath, const std::string& devicePath, Timeout timeout) {
  if (!shell_) return Fail(NotConnected());
  return netcat::Upload(Device(), localPath, devicePath, timeout);
}

}  // namespace

Result<std::unique_ptr<Transport>> NewTelnetTransport(std::shared_ptr<const profile::ConnectionSpec> spec,
                                                      profile::Endpoint endpoint, Journal journal,
                                                      const i18n::Catalogue* catalogue) {
  if (!spec) return Fail("telnet transport: no connection spec");
  RE2::Options options;
  options.set_log_errors(false);
  auto prompt = std::make_unique<RE2>(spec->prompt_regex, options);
  if (!prompt->ok()) return Fail(WrapError(prompt->error()));
  return std::unique_ptr<Transport>(std::make_unique<TelnetTransport>(
      std::move(spec), std::move(endpoint), journal, i18n::OrRussian(catalogue), std::move(prompt)));
}

}  // namespace rq::transport
