// An emulated router for integration tests: busybox and dropbear in their own
// PID and mount namespaces, with SSH and telnet on free loopback ports, fake
// flash partitions and a reboot that closes and reopens the ports. Needs root.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "i18n/error.h"

namespace rq::testing {

struct VirtualRouterOptions {
  std::string username = "root";
  std::string password = "admin";
  std::string address = "127.0.0.1";  // listen address of both servers
  std::uint16_t sshPort = 0;          // 0: pick a free port
  std::uint16_t telnetPort = 0;       // 0: pick a free port
  std::chrono::milliseconds rebootDelay{3000};  // ports closed this long after "reboot"
};

class VirtualRouter {
 public:
  // Builds the device root in a fresh temporary directory and starts the
  // servers; returns once both ports accept connections.
  static Result<std::unique_ptr<VirtualRouter>> Start(VirtualRouterOptions options = {});
  // Stops every process of the device and removes its root.
  ~VirtualRouter();

  const std::string& Host() const;
  std::uint16_t SshPort() const;
  std::uint16_t TelnetPort() const;
  const std::string& Username() const;
  const std::string& Password() const;
  // Host path of a device path ("/dev/mtd2", "/tmp/x"); the device's /tmp is
  // reachable here while the device runs.
  std::filesystem::path HostPath(const std::string& devicePath) const;
  // The fake flash partition N's bytes as they are now.
  std::string Partition(int index) const;
  // Waits until both ports accept connections (after a reboot, say).
  bool WaitReady(std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  explicit VirtualRouter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether this process can run the virtual router (root with namespaces).
bool VirtualRouterAvailable();

}  // namespace rq::testing
