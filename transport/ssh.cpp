#include "transport/ssh.h"

#include <algorithm>
#include <string>

#include "i18n/text.h"
#include "transport/ssh_transport.h"

namespace rq::transport {
namespace {

std::string JoinOutput(std::string_view out, std::string_view err) {
  std::string o(text::TrimSpace(out)), e(text::TrimSpace(err));
  if (!o.empty() && !e.empty()) return o + "\n" + e;
  return o.empty() ? e : o;
}

// A command's two streams, together at most kMaxCommandOutput bytes: past
// that the sink fails, which ends the command.
struct Captured {
  std::string out, err;
  ssh::Sink Into(std::string& text) {
    return [this, &text](std::span<const char> chunk) -> std::expected<void, std::string> {
      if (out.size() + err.size() + chunk.size() > kMaxCommandOutput)
        return std::unexpected("ssh: the command's output passed the limit of " +
                               std::to_string(kMaxCommandOutput >> 20) + " MiB; the command was ended");
      text.append(chunk.data(), chunk.size());
      return {};
    };
  }
};

}  // namespace

Result<std::unique_ptr<Transport>> NewSSHTransportTuned(std::shared_ptr<const profile::ConnectionSpec> spec,
                                                        profile::Endpoint endpoint, Journal journal,
                                                        const i18n::Catalogue* catalogue, SshTuning tuning) {
  if (!spec) return Fail("ssh transport: no connection spec");
  return std::make_unique<SSHTransport>(std::move(spec), std::move(endpoint), journal, i18n::OrRussian(catalogue),
                                        std::move(tuning));
}

Result<std::unique_ptr<Transport>> NewSSHTransport(std::shared_ptr<const profile::ConnectionSpec> spec,
                                                   profile::Endpoint endpoint, Journal journal,
                                                   const i18n::Catalogue* catalogue) {
  return NewSSHTransportTuned(std::move(spec), std::move(endpoint), journal, catalogue, SshTuning{});
}

SSHTransport::SSHTransport(std::shared_ptr<const profile::ConnectionSpec> spec, profile::Endpoint endpoint,
                           Journal journal, const i18n::Catalogue& catalogue, SshTuning tuning)
    : spec_(std::move(spec)),
      endpoint_(std::move(endpoint)),
      journal_(journal),
      catalogue_(catalogue),
      tuning_(std::move(tuning)) {}

SSHTransport::~SSHTransport() { Disconnect(); }

Error SSHTransport::Keyed(std::string_view key, Args args, std::optional<Error> cause) const {
  return NewTransportError(catalogue_, key, std::move(args), std::move(cause));
}

std::int64_t SSHTransport::Seconds(Timeout timeout) const { return timeout.value_or(spec_->command_timeout); }

Status SSHTransport::Connect() {
  if (session_) return {};  // already connected: keep the live connection
  const std::string address = endpoint_.host + ":" + std::to_string(endpoint_.port);
  // The connection's time-out bounds the connect, the key exchange and the
  // log-in together: a server that accepts but never speaks holds the run
  // no longer than one that does not accept at all.
  const ssh::Deadline deadline = ssh::DeadlineAfter(spec_->timeout);
  ssh::DialParams params{endpoint_.host,     endpoint_.port, endpoint_.username,
                         endpoint_.password, deadline,       deadline,
                         {tuning_.keepalivePeriod, tuning_.onKeepalive}};
  auto session = ssh::Session::Dial(std::move(params));
  if (!session) return Fail(WrapError(session.error().text));
  session_ = std::move(*session);
  journal_.Key("success", "transport.sshConnected", {address});
  return {};
}

void SSHTransport::Disconnect() { session_.reset(); }

Result<std::string> SSHTransport::RunCommand(const std::string& command, Timeout timeout, bool allowNonZero,
                                             bool allowDisconnect) {
  if (!session_) return Fail(Keyed("transport.sshNotConnected"));
  // Refused before anything runs, so no flag can turn it into a success.
  if (command.find('\0') != std::string::npos) return Fail(WrapError("ssh: the command contains a NUL byte"));
  const auto deadline = ssh::DeadlineAfter(Seconds(timeout));
  // No time at all: nothing is started, and a command that never ran cannot
  // have ended by the disconnect it was expected to cause.
  if (ssh::Clock::now() >= deadline) return Fail(Keyed("transport.sshCommandTimeout"));

  Captured captured;
  const ssh::Command job{command, deadline, nullptr, captured.Into(captured.out), captured.Into(captured.err), nullptr};
  auto exit = session_->Run(job);
  if (exit) {
    std::string output = JoinOutput(captured.out, captured.err);
    // A status the device reported is that status, whatever the flags say.
    if ((exit->status == 0 && exit->signal.empty()) || allowNonZero) return output;
    return Fail(Keyed("transport.commandFailed", {std::int64_t{exit->status}, output}));
  }
  const ssh::Failure& failure = exit.error();
  using Kind = ssh::Failure::Kind;
  using Stage = ssh::Failure::Stage;
  // Only a command the device had started can end by the time-out or the
  // drop that a reboot or a flash write is expected to cause. One that never
  // ran (no session, or its start not confirmed) fails whatever the flags
  // say: a flash write that never began must not read as installed.
  const bool running = failure.stage == Stage::Run;
  if (failure.kind == Kind::TimedOut && failure.stage != Stage::Open) {
    if (running && allowDisconnect) return std::string();
    return Fail(Keyed("transport.sshCommandTimeout"));
  }
  if (running && allowDisconnect && failure.kind == Kind::Dropped) {
    if (!IsRebootCommand(command)) journal_.Key("warning", "transport.connectionDropped", {failure.text});
    return std::string();
  }
  return Fail(WrapError(failure.text));
}

}  // namespace rq::transport
