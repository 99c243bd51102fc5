// The SSH transport's class, shared by its command and transfer halves, and a
// seam for tests. Internal to the transport module.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "transport/socket_util.h"
#include "transport/ssh.h"
#include "transport/ssh_session.h"

namespace rq::transport {

// OpenSSH's ServerAliveInterval habit: often enough for router NAT and idle
// timers, rare enough to cost nothing.
inline constexpr std::chrono::seconds kKeepalivePeriod{15};
// Key exchange and login together; a slow router CPU needs seconds, and a
// server that accepts TCP but never speaks must not hang the run.
inline constexpr std::chrono::seconds kLoginTimeout{30};

struct SshTuning {
  std::chrono::milliseconds keepalivePeriod = kKeepalivePeriod;
  std::chrono::milliseconds loginTimeout = kLoginTimeout;
  // Called on the keep-alive thread after each request: whether the link lives.
  std::function<void(bool alive)> onKeepalive;
};

Result<std::unique_ptr<Transport>> NewSSHTransportTuned(std::shared_ptr<const profile::ConnectionSpec> spec,
                                                        profile::Endpoint endpoint, Journal journal,
                                                        const i18n::Catalogue* catalogue, SshTuning tuning);

namespace ssh {

// Sends a keep-alive every period until stopped or the link dies. Its thread
// is joined by the destructor, before the session it uses can go away.
class Keepalive {
 public:
  Keepalive(Session& session, std::chrono::milliseconds period, std::function<void(bool)> onTick);
  ~Keepalive();
  Keepalive(const Keepalive&) = delete;
  Keepalive& operator=(const Keepalive&) = delete;
  // Wakes the worker at once; it ends without another request.
  void RequestStop();

 private:
  void Loop();
  Session& session_;
  const std::chrono::milliseconds period_;
  const std::function<void(bool)> onTick_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

// Seconds from now; zero or less is already over; huge values saturate.
using net::DeadlineAfter;

}  // namespace ssh

class SSHTransport final : public Transport {
 public:
  SSHTransport(std::shared_ptr<const profile::ConnectionSpec> spec, profile::Endpoint endpoint, Journal journal,
               const i18n::Catalogue& catalogue, SshTuning tuning);
  ~SSHTransport() override;

  Status Connect() override;
  void Disconnect() override;
  Result<std::string> RunCommand(const std::string& command, Timeout timeout, bool allowNonZero,
                                 bool allowDisconnect) override;
  Status DownloadFile(const std::string& devicePath, const std::string& localPath, Timeout timeout) override;
  Status UploadFile(const std::string& localPath, const std::string& devicePath, Timeout timeout) override;

 private:
  enum class Direction { Download, Upload };
  // One copy through the device's cat, after the checks of either direction;
  // blocks until it ends or its deadline passes.
  Status Copy(Direction direction, const std::string& localPath, const std::string& devicePath, Timeout timeout);
  Error Keyed(std::string_view key, Args args = {}, std::optional<Error> cause = std::nullopt) const;
  std::int64_t Seconds(Timeout timeout) const;

  const std::shared_ptr<const profile::ConnectionSpec> spec_;
  const profile::Endpoint endpoint_;
  const Journal journal_;
  const i18n::Catalogue& catalogue_;
  const SshTuning tuning_;
  std::unique_ptr<ssh::Session> session_;      // present exactly while connected
  std::unique_ptr<ssh::Keepalive> keepalive_;  // declared after: destroyed first
};

}  // namespace rq::transport
