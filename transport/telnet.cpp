#include "transport/telnet.h"

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "transport/netcat.h"
#include "transport/shell_buffer.h"
#include "transport/telnet_script.h"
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
// Removing a script that did not run is a rm in /tmp, which a shell at its
// prompt answers at once: one that takes longer is stalled.
constexpr std::int64_t kRemoveSeconds = 10;

// How the wait for a marker ended.
enum class End { Marker, TimedOut, Closed, Overflow, Quiet };
// How a line is run. allowDisconnect: a started command that drops the
// connection or outlives the deadline succeeds with an empty output.
// interrupt: a shell still busy at the deadline gets ^C.
struct Rules {
  bool allowNonZero;
  bool allowDisconnect;
  bool interrupt;
};
struct Waited {
  End end;
  bool started = false;   // the command's start line came: the shell runs it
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
  // Types text in its wrapper lines and waits for its marker; sends nothing
  // once the deadline has passed. command is what the caller asked for (text
  // may be what runs it). started tells whether the shell began to run text.
  Result<std::string> RunLine(const std::string& text, const std::string& command, net::Clock::time_point deadline,
                              Rules rules, bool* started = nullptr);
  // Writes the command into a script file in pieces, then sources it, all
  // within the one deadline.
  Result<std::string> RunScript(const std::string& command, net::Clock::time_point deadline, Rules rules);
  // Best effort, for a script that did not run.
  void RemoveScript(const std::string& path, const Error& failure, Rules rules);
  // keep: collect everything, up to kMaxCommandOutput; otherwise only the
  // marker window is kept (what comes before the marker is dropped). start:
  // the start line to look for. Ends as Quiet when no byte came for quiet.
  Waited WaitForMarker(const RE2& marker, const RE2* start, net::Clock::time_point deadline, bool keep,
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
  if (auto refused = telnet::Refusal(command)) return Fail(WrapError(std::move(*refused)));
  const std::int64_t seconds = timeout.value_or(spec_->command_timeout);
  // No time to run: nothing is sent, so nothing runs after the call failed.
  if (seconds <= 0) return Fail(NewTransportError(catalogue_, "transport.telnetCommandTimeout"));
  const auto deadline = net::DeadlineAfter(seconds);
  const Rules rules{allowNonZero, allowDisconnect, !allowDisconnect};
  if (telnet::TypedAsIs(command)) return RunLine(command, command, deadline, rules);
  return RunScript(command, deadline, rules);
}

Result<std::string> TelnetTransport::RunLine(const std::string& text, const std::string& command,
                                             net::Clock::time_point deadline, Rules rules, bool* started) {
  if (started) *started = false;
  if (net::Clock::now() >= deadline) return Fail(NewTransportError(catalogue_, "transport.telnetCommandTimeout"));
  const std::string marker = NextMarker();
  const auto pattern = telnet::MarkerPattern(marker);
  const auto start = telnet::StartPattern(marker);
  shell_->WriteString(telnet::CommandLine(text, marker));

  auto waited = WaitForMarker(*pattern, start.get(), deadline, true);
  if (started) *started = waited.started;
  if (waited.end == End::Overflow) {
    std::string message = "command output passed the limit of " + std::to_string(kMaxCommandOutput >> 20) +
                          " MiB; the command was interrupted";
    if (!Resync()) message += ", and the telnet session was closed: the shell did not come back";
    return Fail(WrapError(std::move(message)));
  }
  if (waited.end != End::Marker) {
    const Error error = NewTransportError(
        catalogue_, waited.end == End::TimedOut ? "transport.telnetCommandTimeout" : "transport.telnetSessionClosed");
    // Only a command that runs can be what took the connection down, or be
    // still at work when its time ran out.
    if (rules.allowDisconnect && waited.started) {
      if (!IsRebootCommand(command))
        journal_.Key("warning", "transport.telnetExpectedDisconnect", {Arg(error.Message())});
      return std::string();
    }
    // Under allowDisconnect nothing is interrupted: a flash write that
    // outlives its time-out must finish, and a line the shell has not taken
    // yet may be waiting behind such a write. The next command's unique
    // marker waits for both. A shell that does not come back is closed:
    // later calls say so.
    if (rules.interrupt && waited.end == End::TimedOut) Resync();
    return Fail(error);
  }
  auto parsed = telnet::ParseOutput(waited.collected, *pattern, catalogue_);
  if (!parsed) return Fail(parsed.error());
  if (parsed->exitStatus != 0 && !rules.allowNonZero)
    return Fail(NewTransportError(catalogue_, "transport.commandFailed",
                                  {Arg(parsed->exitStatus), Arg(parsed->output)}));
  return std::move(parsed->output);
}

Result<std::string> TelnetTransport::RunScript(const std::string& command, net::Clock::time_point deadline,
                                               Rules rules) {
  const std::string path = telnet::ScriptPath(lastMarker_ + 1, std::random_device{}());
  const Rules write{false, false, rules.interrupt};
  for (const auto& piece : telnet::WriteCommands(path, telnet::ScriptText(path, command))) {
    if (auto wrote = RunLine(piece, piece, deadline, write); !wrote) {
      RemoveScript(path, wrote.error(), rules);
      // A time-out or a drop means for the command what it means for a
      // short one: it never started.
      if (wrote.error().Key() != "transport.commandFailed") return Fail(wrote.error());
      return Fail(WrapError("the command could not be written to the device: " + wrote.error().Text()));
    }
  }
  bool started = false;
  auto ran = RunLine(telnet::SourceCommand(path), command, deadline, rules, &started);
  // A script that started has removed itself.
  if (!ran && !started) RemoveScript(path, ran.error(), rules);
  return ran;
}

void TelnetTransport::RemoveScript(const std::string& path, const Error& failure, Rules rules) {
  if (!shell_) return;
  const std::string remove = "rm -f " + ShellQuote(path);
  // A shell left busy without an interrupt still holds the lines sent so
  // far: the removal goes behind them, unawaited; the next command's own
  // marker passes over its output.
  if (!rules.interrupt && failure.Key() == "transport.telnetCommandTimeout") {
    shell_->WriteString(telnet::CommandLine(remove, NextMarker()));
    return;
  }
  (void)RunLine(remove, remove, net::DeadlineAfter(kRemoveSeconds), {true, false, false});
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
    const End end = WaitForMarker(*pattern, nullptr, deadline, false, kResyncQuiet).end;
    if (end == End::Marker) return true;
    if (end != End::Quiet) break;
    shell_->WriteString(line);
  }
  Disconnect();
  return false;
}

Waited TelnetTransport::WaitForMarker(const RE2& marker, const RE2* start, net::Clock::time_point deadline,
                                     bool keep, std::optional<std::chrono::milliseconds> quiet) {
  std::string collected;
  bool started = false;
  auto lastData = net::Clock::now();
  for (;;) {
    const auto now = net::Clock::now();
    if (now >= deadline) return {End::TimedOut, started, {}};
    std::string bytes = shell_->ReadAvailable();
    if (bytes.empty()) {
      if (shell_->IsClosed()) {
        // Bytes that came just before the close are still taken first.
        bytes = shell_->ReadAvailable();
        if (bytes.empty()) return {End::Closed, started, {}};
      } else {
        auto wait = std::min<std::chrono::milliseconds>(
            kMarkerPoll, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        if (quiet) {
          const auto silent = now - lastData;
          if (silent >= *quiet) return {End::Quiet, started, {}};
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
    const std::string window = StripAnsi(std::string_view(collected).substr(from));
    if (RE2::PartialMatch(window, marker)) return {End::Marker, true, std::move(collected)};
    if (start && !started) started = RE2::PartialMatch(window, *start);
    if (keep && collected.size() > kMaxCommandOutput) return {End::Overflow, started, {}};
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
