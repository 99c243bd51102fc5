#include "transport/telnet.h"

#include <chrono>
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
  Result<std::string> WaitForMarker(const RE2& marker, std::int64_t seconds);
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

Result<std::string> TelnetTransport::RunCommand(const std::string& command, Timeout timeout, bool allowNonZero,
                                                bool allowDisconnect) {
  if (!shell_) return Fail(NotConnected());
  const std::int64_t seconds = timeout.value_or(spec_->command_timeout);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Never the same marker twice: the late marker line of a command that timed
  // out in this same millisecond would otherwise end the next command.
  lastMarker_ = std::max<std::int64_t>(now, lastMarker_ + 1);
  const std::string marker = telnet::MarkerFor(lastMarker_);
  const auto pattern = telnet::MarkerPattern(marker);
  shell_->WriteString(telnet::CommandLine(command, marker));

  auto collected = WaitForMarker(*pattern, seconds);
  if (!collected) {
    if (!allowDisconnect) return Fail(collected.error());
    if (!IsRebootCommand(command))
      journal_.Key("warning", "transport.telnetExpectedDisconnect", {Arg(collected.error().Message())});
    return std::string();
  }
  auto parsed = telnet::ParseOutput(*collected, *pattern, catalogue_);
  if (!parsed) return Fail(parsed.error());
  if (parsed->exitStatus != 0 && !allowNonZero)
    return Fail(NewTransportError(catalogue_, "transport.commandFailed",
                                  {Arg(parsed->exitStatus), Arg(parsed->output)}));
  return std::move(parsed->output);
}

Result<std::string> TelnetTransport::WaitForMarker(const RE2& marker, std::int64_t seconds) {
  const auto deadline = net::DeadlineAfter(seconds);
  std::string collected;
  for (;;) {
    const auto now = net::Clock::now();
    if (now >= deadline) return Fail(NewTransportError(catalogue_, "transport.telnetCommandTimeout"));
    std::string bytes = shell_->ReadAvailable();
    if (bytes.empty()) {
      if (shell_->IsClosed()) {
        // Bytes that came just before the close are still taken first.
        bytes = shell_->ReadAvailable();
        if (bytes.empty()) return Fail(NewTransportError(catalogue_, "transport.telnetSessionClosed"));
      } else {
        shell_->WaitForData(std::min<std::chrono::milliseconds>(
            kMarkerPoll, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
        continue;
      }
    }
    const std::size_t before = collected.size();
    collected += bytes;
    const std::size_t from = before > kMarkerWindow ? before - kMarkerWindow : 0;
    if (RE2::PartialMatch(StripAnsi(std::string_view(collected).substr(from)), marker)) return collected;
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
