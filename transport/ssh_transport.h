// The SSH transport's class, shared by its command and transfer halves, and a
// seam for tests. Internal to the transport module.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "transport/socket_util.h"
#include "transport/ssh.h"
#include "transport/ssh_session.h"

namespace rq::transport {

using ssh::kKeepalivePeriod;

struct SshTuning {
  std::chrono::milliseconds keepalivePeriod = kKeepalivePeriod;
  // Called on the session's owner thread after each keep-alive request:
  // whether the link lives.
  std::function<void(bool alive)> onKeepalive;
};

Result<std::unique_ptr<Transport>> NewSSHTransportTuned(std::shared_ptr<const profile::ConnectionSpec> spec,
                                                        profile::Endpoint endpoint, Journal journal,
                                                        const i18n::Catalogue* catalogue, SshTuning tuning);

namespace ssh {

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
  std::unique_ptr<ssh::Session> session_;  // present exactly while connected
};

}  // namespace rq::transport
