// An emulated router for integration tests: busybox and dropbear in their own
// PID and mount namespaces, with SSH and telnet on free loopback ports, fake
// flash partitions and a reboot that closes and reopens the ports. Needs root.
//
// What the device holds (built by tools/virtual-router/build-root):
//   /proc/mtd    a plain file listing the four partitions below
//   /dev/mtd0    "u-boot"       64 KiB  "U-Boot 2024.01 virtual-router\n", then 0xFF
//   /dev/mtd1    "u-boot-env"   64 KiB  "bootcmd=bootm 0x9f050000\0bootdelay=2\0
//                                       ethaddr=02:52:51:12:34:56\0\0", then 0xFF
//   /dev/mtd2    "factory"      64 KiB  "FACT" at 0, the MAC 02 52 51 12 34 56 as
//                                       6 raw bytes at 4, "SN=1234567890\0" at 256,
//                                       0xFF everywhere else
//   /dev/mtd3    "firmware"      1 MiB  "RQFW stock 1.0\n", then 0xFF
//   /sbin/mtd    mtd [-r] write FILE PART | mtd [-r] erase PART; PART is a name
//                above, mtdN or /dev/mtdN; an unknown partition, a missing file or
//                an image larger than the partition exits 1 with the flash
//                untouched; a write fills the rest of the partition with 0xFF;
//                -r reboots afterwards
//   /sbin/reboot reboots: it returns once the device's init has taken the
//                request; half a second later every device process ends,
//                /tmp is emptied, and the ports stay closed for rebootDelay;
//                the flash keeps what was written
//   busybox applets (sh, cat, gzip, wc, rm, mkdir, printf, nc, sleep, ...), no
//   real reboot/halt/poweroff/init; /tmp is a tmpfs; the prompt is
//   "user@router:~# " on SSH and telnet logins.
// Telnet: busybox telnetd, then a banner, "router login: " and "Password: "
// (echo off). SSH: dropbear with an ed25519 host key, password logins only;
// or OpenSSH's sshd (sshServer) with an ed25519 and a 1024-bit RSA key.
//
// The whole device root lives in a tmpfs of the device's own mount namespace,
// so nothing stays on the host, not even after a crash of the test; only its
// /var/log (init's log of its events and steps, the servers' logs) is a
// temporary host directory, so that it outlives a device that stopped. When
// the router ends in a test that has failed, it prints its Diagnostics().
// Start() must be called from a thread that lives as long as the router: the
// device is killed when the thread that started it ends.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/error.h"

namespace rq::testing {

struct VirtualPartition {
  std::string_view name;
  std::size_t size;
};
inline constexpr std::array<VirtualPartition, 4> kVirtualPartitions{{
    {"u-boot", 64 * 1024},
    {"u-boot-env", 64 * 1024},
    {"factory", 64 * 1024},
    {"firmware", 1024 * 1024},
}};
inline constexpr int kVirtualFactoryPartition = 2;
inline constexpr std::size_t kVirtualMacOffset = 4;
inline constexpr std::string_view kVirtualMac{"\x02\x52\x51\x12\x34\x56", 6};
inline constexpr std::string_view kVirtualMacHex = "025251123456";
inline constexpr std::size_t kVirtualSerialOffset = 256;
inline constexpr std::string_view kVirtualSerial = "SN=1234567890";  // then one NUL byte

// The bytes partition `index` holds on a freshly started router; empty for an
// index out of range.
std::string VirtualPartitionImage(int index);

// A TCP port nobody listens on at address (IPv4 or IPv6) right now: bound,
// read back and released, so another process may still take it first.
Result<std::uint16_t> PickFreePort(const std::string& address = "127.0.0.1");

struct VirtualRouterOptions {
  std::string username = "root";
  std::string password = "admin";
  std::string address = "127.0.0.1";  // listen address of both servers
  // 0: a free port reserved for this router, outside the ports the kernel
  // hands to other programs, so no one takes it while a reboot closes it.
  std::uint16_t sshPort = 0;
  std::uint16_t telnetPort = 0;       // 0: as sshPort
  std::chrono::milliseconds rebootDelay{3000};  // ports closed this long after "reboot"
  // The device and the tool side each in a network namespace of their own,
  // joined by a veth pair: the device is 10.200.0.2 with ports 22 and 23 (the
  // address and port options are then ignored), the tool side 10.200.0.1.
  // Code that talks to the device runs through RunInToolNamespace.
  bool networkNamespace = false;
  // OpenSSH's server in place of dropbear plays an old router's: sshdConfig
  // holds sshd_config lines that win over the fixture's own, for example
  // "KexAlgorithms diffie-hellman-group1-sha1" (tools/virtual-router/add-sshd).
  enum class SshServer { Dropbear, OpenSsh };
  SshServer sshServer = SshServer::Dropbear;
  std::vector<std::string> sshdConfig{};
};

class VirtualRouter {
 public:
  // Builds the device root in a fresh tmpfs of the device's own mount
  // namespace and starts the servers; returns once both ports accept
  // connections. Auto-picked ports that turn out taken are picked again.
  static Result<std::unique_ptr<VirtualRouter>> Start(VirtualRouterOptions options = {});
  // Stops every process of the device; its root vanishes with its namespace.
  ~VirtualRouter();

  const std::string& Host() const;
  std::uint16_t SshPort() const;
  std::uint16_t TelnetPort() const;
  const std::string& Username() const;
  const std::string& Password() const;
  // Host path of a device path ("/dev/mtd2", "/tmp/x"); the device's /tmp is
  // reachable here while the device runs. ".." never leads out of the device
  // root; symbolic links inside the device resolve on the host.
  std::filesystem::path HostPath(const std::string& devicePath) const;
  // The fake flash partition N's bytes as they are now.
  std::string Partition(int index) const;
  // Waits until the device is up: both servers listen, each on its own
  // socket. A reboot counts from the moment the device's init takes it,
  // before any connection drops and before the device's reboot command
  // returns, so a caller that has seen either waits for the device to come
  // back. False at once if the device stopped by itself.
  bool WaitReady(std::chrono::milliseconds limit) const;
  // Waits until the device goes down in a reboot: every device process has
  // ended and neither port accepts connections. A down that came and went
  // since the last call counts too (a short reboot may be over before the
  // caller looks). False at once if the device stopped by itself first.
  bool WaitClosed(std::chrono::milliseconds limit) const;
  // What the device is doing now, what the fixture waited for in vain, and
  // the device's logs: init's timed events and steps, then each server's.
  std::string Diagnostics() const;
  // The host's PID of the device's init (PID 1 inside the device).
  int InitPid() const;
  // Runs fn on a fresh thread and waits for it; with networkNamespace the
  // thread (and every thread it starts) lives in the tool-side namespace,
  // where Host() is reachable. Fails when the namespace cannot be joined.
  Status RunInToolNamespace(const std::function<void()>& fn) const;

  struct Impl;

 private:
  explicit VirtualRouter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether this process can run the virtual router (root with namespaces).
bool VirtualRouterAvailable();

}  // namespace rq::testing
