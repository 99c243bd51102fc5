// The emulated router itself: life cycle, logins, flash and reboot.
#include "tests/support/virtual_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/virtual_router_client.h"
#include "tests/support/virtual_router_host.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opens one blocking IPv4 connection and throws it away. Any failed connect counts as refused, not
// just a reset from a port without a listener. A listener's backlog is enough for success, so this
// says nothing about whether the server behind it answers. The host must be a dotted IPv4 address.
bool Refused(const std::string& host, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  close(fd);
  return refused;
}

// A bare TCP client for the telnet dialogue: raw bytes, deadlines on reads.
class RawClient {
 public:
  // The constructor cannot report failure by itself, so the result of connect is kept and a caller
  // checks Connected() before it relies on any read.
  RawClient(const std::string& host, std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(fd_); }
  bool Connected() const { return connected_; }
  // The result of write is dropped on purpose of brevity: bytes that never arrive show up as the
  // next ReadUntil returning false.
  void Send(const std::string& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }
  // Everything received until needle shows up (true) or the time is over.
  bool ReadUntil(const std::string& needle, std::chrono::milliseconds limit = 5s) {
    // One deadline covers the whole call, so a peer that sends a byte now and then cannot stretch
    // the wait.
    auto deadline = Clock::now() + limit;
    // The search starts at consumed_, not at the beginning. That is how a second wait for "login:
    // " needs a new prompt and is not satisfied by the one already answered.
    while (received_.find(needle, consumed_) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast drops fractions, so less than one millisecond counts as over. The check also
      // keeps a negative timeout away from poll, which would take it as waiting without end.
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      // Zero is the peer closing, a negative value an error. Whatever came before stays in
      // received_, so a failed assertion can still print it.
      if (n <= 0) return false;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    // Moves just past the needle. Bytes that arrived behind it in the same read stay unconsumed
    // and are found by the next call without touching the socket.
    consumed_ = received_.find(needle, consumed_) + needle.size();
    return true;
  }
  const std::string& Received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
  // Offset of the first byte that no successful ReadUntil has passed. It only grows, and received_
  // is not cut, so Received() still shows the whole dialogue from the first byte.
  std::size_t consumed_ = 0;
};

// Files such as /proc/PID/comm end in a newline, which would make a comparison with a bare name
// fail.
std::string TrimLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The link reads like "pid:[4026531836]", and two processes share a namespace exactly when these
// texts are equal. The result is empty when the process is gone or its link may not be read.
std::string NamespaceOf(int pid, const char* kind) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/ns/" + kind, ec);
  return ec ? "" : target.string();
}

// Live processes in a PID namespace; a zombie holds nothing but its number
// until whoever inherited it reaps it.
int ProcessesIn(const std::string& pidNamespace) {
  int count = 0;
  std::error_code ec;
  // With an error code the iterator does not throw on opening; if /proc cannot be listed the loop
  // is empty and the count is 0.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    // /proc also holds entries like "self" and "meminfo". Only all-digit names are processes, and
    // only those can go through stoi.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended after the listing yields an empty name and is skipped. This holds only
    // if pidNamespace is not empty itself, so callers check that first.
    if (NamespaceOf(std::stoi(name), "pid") != pidNamespace) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    // The command name stands in parentheses and may itself contain ") ", so the last match is the
    // one that ends it. In "12 (sh) S 1" it is at 6, and 6 + 2 is the state letter S.
    auto close = stat.rfind(") ");
    if (close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0) ++count;
  }
  return count;
}

TEST(VirtualRouterTest, StopLeavesNoProcessNoMountAndClosedPorts) {
  REQUIRE_VIRTUAL_ROUTER();
  auto router = StartRouter();
  ASSERT_TRUE(router);
  // Everything the later checks need is copied out here, because the router object no longer
  // exists once it has been reset.
  const int init = router->InitPid();
  const std::string pidNs = NamespaceOf(init, "pid");
  const std::string mountNs = NamespaceOf(init, "mnt");
  const auto root = router->HostPath("/");
  const std::string host = router->Host();
  const auto ssh = router->SshPort(), telnet = router->TelnetPort();
  // An empty name would match each process whose link cannot be read, and the counts below would
  // mean nothing.
  ASSERT_FALSE(pidNs.empty());
  // If the device shared the test's own namespace, the count after the stop could not reach 0, as
  // this process would be in it.
  EXPECT_NE(pidNs, NamespaceOf(getpid(), "pid"));
  EXPECT_NE(mountNs, NamespaceOf(getpid(), "mnt"));
  EXPECT_GE(ProcessesIn(pidNs), 3);  // init, dropbear, telnetd
  EXPECT_TRUE(std::filesystem::exists(root / "etc/passwd"));
  // Shows that Refused can also say no, which gives the two positive answers after the stop their
  // meaning.
  EXPECT_FALSE(Refused(host, ssh));

  // Nothing below polls or sleeps, so the teardown has to be complete by the time reset returns.
  router.reset();

  EXPECT_EQ(ProcessesIn(pidNs), 0);
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_TRUE(Refused(host, ssh));
  EXPECT_TRUE(Refused(host, telnet));
}

// A test process that dies without cleaning up takes the device with it.
TEST(VirtualRouterTest, DeviceDiesWithTheProcessThatStartedIt) {
  REQUIRE_VIRTUAL_ROUTER();
  // The killed owner cannot remove its temporary files: they go in here.
  TempDir leftovers;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    close(report[0]);
    // Set in the child alone and before the start, so the parent's environment stays as it was.
    // The parent owns the directory and removes it after the child has been killed.
    setenv("TMPDIR", leftovers.Path().c_str(), 1);
    auto router = VirtualRouter::Start();
    // The newline ends the parent's read loop. A failed start sends a word too, so the parent
    // stops at the "pid:[" check with a readable message.
    std::string ns = router ? NamespaceOf((*router)->InitPid(), "pid") + "\n" : "failed\n";
    (void)!write(report[1], ns.data(), ns.size());
    pause();  // killed here, the router still running
    // The child is a copy of the test process and must not return into the test runner; _exit also
    // skips destructors and exit handlers.
    _exit(0);
  }
  // With its own copy of the write end open, the parent would never see end of file and would hang
  // if the child died before writing.
  close(report[1]);
  std::string ns;
  char c;
  while (read(report[0], &c, 1) == 1 && c != '\n') ns += c;
  close(report[0]);
  ASSERT_TRUE(ns.starts_with("pid:[")) << ns;
  EXPECT_GE(ProcessesIn(ns), 3);
  // SIGKILL cannot be caught, so no destructor in the owner gets a chance to stop the device. What
  // ends it must work without the owner's help.
  kill(owner, SIGKILL);
  int status = 0;
  waitpid(owner, &status, 0);
  // The kernel tears the namespace down on its own schedule.
  auto deadline = Clock::now() + 5s;
  while (ProcessesIn(ns) > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ProcessesIn(ns), 0);
}

TEST(VirtualRouterTest, ServersRunChrootedWithoutDangerousCapabilities) {
  REQUIRE_VIRTUAL_ROUTER();
  auto router = StartRouter();
  ASSERT_TRUE(router);
  // A completed login proves that the SSH server is up before /proc is scanned.
  ASSERT_EQ(Ssh(*router, "true").status, 0);
  const std::string pidNs = NamespaceOf(router->InitPid(), "pid");
  // dac_read_search 2, sys_chroot 18, sys_ptrace 19, sys_admin 21, mknod 27.
  const unsigned long long forbidden = (1ull << 2) | (1ull << 18) | (1ull << 19) |
                                       (1ull << 21) | (1ull << 27);
  int servers = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    // Init is left out: the rule is for the servers running below it, and the count at the end
    // does not include it either.
    if (pid == router->InitPid() || NamespaceOf(pid, "pid") != pidNs) continue;
    const std::string status = ReadFile(entry.path() / "status");
    auto at = status.find("CapBnd:\t");
    if (at == std::string::npos) continue;  // gone meanwhile
    const std::string comm = TrimLine(ReadFile(entry.path() / "comm"));
    if (comm != "dropbear" && comm != "busybox") continue;  // a short-lived helper
    ++servers;
    // "CapBnd:\t" is 8 characters long and 16 hex digits follow. The forbidden bits add up to
    // 0x82c0004, and none may be set. The bounding set is the one to check because it limits what
    // a later exec could gain.
    EXPECT_EQ(std::stoull(status.substr(at + 8, 16), nullptr, 16) & forbidden, 0u) << comm;
    std::error_code rootEc;
    const auto root = std::filesystem::read_symlink(entry.path() / "root", rootEc);
    if (rootEc) continue;  // ended between the two reads
    // The device root is the tmpfs mounted beside the router's scripts.
    EXPECT_EQ(root,
              std::filesystem::canonical(std::filesystem::path(RQ_SOURCE_DIR) / "tools/virtual-router") / ".device/device")
        << comm;
  }
  // Keeps the test from passing because the loop matched nothing.
  EXPECT_GE(servers, 2);  // the listeners, perhaps a session still ending
}

TEST(VirtualRouterTest, FlashAndDevicePathsHoldTheDocumentedContents) {
  REQUIRE_VIRTUAL_ROUTER();
  auto router = StartRouter();
  ASSERT_TRUE(router);
  for (int i = 0; i < static_cast<int>(kVirtualPartitions.size()); ++i) {
    const std::string image = router->Partition(i);
    EXPECT_EQ(image.size(), kVirtualPartitions[static_cast<std::size_t>(i)].size) << i;
    // Compared as a bool, so a mismatch prints the partition number and not the whole image.
    EXPECT_TRUE(image == VirtualPartitionImage(i)) << "partition " << i;
  }
  const std::string factory = router->Partition(kVirtualFactoryPartition);
  EXPECT_EQ(factory.substr(kVirtualMacOffset, 6), kVirtualMac);
  // The extra character takes in the terminating zero, so a longer serial that merely starts the
  // same would fail.
  EXPECT_EQ(factory.substr(kVirtualSerialOffset, kVirtualSerial.size() + 1),
            std::string(kVirtualSerial) + '\0');
  // An index past the last partition or below zero gives an empty string, not an error.
  EXPECT_EQ(router->Partition(4), "");
  EXPECT_EQ(router->Partition(-1), "");

  const std::string mtd = ReadFile(router->HostPath("/proc/mtd"));
  for (const auto& part : kVirtualPartitions) {
    // The quotes are part of the search, so a name that is only a piece of another one does not
    // match.
    EXPECT_NE(mtd.find("\"" + std::string(part.name) + "\""), std::string::npos) << part.name;
  }
  // Leading ".." parts cannot climb out of the device root, and a path without a slash is taken
  // from that root.
  EXPECT_EQ(router->HostPath("/../../etc/passwd"), router->HostPath("/etc/passwd"));
  EXPECT_EQ(router->HostPath("tmp/x"), router->HostPath("/tmp/x"));
  // The device's users are its own, the host's untouched.
  EXPECT_EQ(ReadFile(router->HostPath("/etc/passwd")), "root:x:0:0:root:/root:/bin/sh\n");
}

TEST(VirtualRouterTest, SshLoginRunsCommandsWithTheDevicesTools) {
  REQUIRE_VIRTUAL_ROUTER();
  // A space and a single quote in the password show that it survives each shell it passes through
  // on the way to the login.
  auto router = StartRouter({.username = "admin", .password = "pa ss'word"});
  ASSERT_TRUE(router);
  // The real halt would stop the device; without /proc in the chroot busybox
  // cannot run an applet that has no link of its own, so halt is missing.
  auto result = Ssh(*router, "echo $((6*7)); hostname; printf abc | gzip -c | gzip -dc | wc -c; "
                             "ls /bin/nc /bin/sleep /bin/true /sbin/mtd /sbin/reboot; "
                             "halt 2>/dev/null; echo halt $?");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output,
            "42\nrouter\n3\n/bin/nc\n/bin/sleep\n/bin/true\n/sbin/mtd\n/sbin/reboot\nhalt 127\n");

  // The first call fails on the password, the second shows that a remote exit code comes back
  // unchanged.
  EXPECT_NE(Ssh(*router, "true", "wrong").status, 0);
  EXPECT_EQ(Ssh(*router, "exit 3").status, 3);
}

TEST(VirtualRouterTest, TelnetNegotiatesLogsInAndRunsCommands) {
  REQUIRE_VIRTUAL_ROUTER();
  auto router = StartRouter({.password = "secret"});
  ASSERT_TRUE(router);
  RawClient client(router->Host(), router->TelnetPort());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.ReadUntil("login: ")) << client.Received();
  // DO ECHO, DO NAWS, WILL ECHO, WILL SGA, before any text.
  EXPECT_EQ(client.Received().substr(0, 12),
            std::string("\xff\xfd\x01\xff\xfd\x1f\xff\xfb\x01\xff\xfb\x03", 12));
  client.Send("root\r\n");
  ASSERT_TRUE(client.ReadUntil("Password: "));
  client.Send("wrong\r\n");
  ASSERT_TRUE(client.ReadUntil("Login incorrect")) << client.Received();
  ASSERT_TRUE(client.ReadUntil("login: "));
  client.Send("root\r\n");
  ASSERT_TRUE(client.ReadUntil("Password: "));
  client.Send("secret\r\n");
  // After the prompt the shell's line editor asks the terminal for the cursor position with this
  // escape sequence, so from here on it is reading input.
  ASSERT_TRUE(client.ReadUntil("# \x1b[6n")) << client.Received();
  EXPECT_EQ(client.Received().find("secret"), std::string::npos);  // echo was off
  client.Send("echo $((6*7))\r\n");
  // The echoed command line holds the expression, not its value, so 42 alone on a line can only be
  // output.
  EXPECT_TRUE(client.ReadUntil("\r\n42\r\n")) << client.Received();
}

TEST(VirtualRouterTest, MtdWritesAndErasesOnlyValidPartitions) {
  REQUIRE_VIRTUAL_ROUTER();
  auto router = StartRouter();
  ASSERT_TRUE(router);
  const std::string image = "NEW FIRMWARE IMAGE";
  WriteFile(router->HostPath("/tmp/fw.bin"), image);
  // One byte more than the 64 KiB of the u-boot partition, the smallest image that must be turned
  // down.
  WriteFile(router->HostPath("/tmp/big.bin"), std::string(64 * 1024 + 1, 'x'));
  // A write leaves the rest of the partition erased: 18 image bytes, then 1048558 bytes of 0xff up
  // to 1 MiB.
  std::string firmware = image + std::string(1024 * 1024 - image.size(), '\xff');
  const std::string erased(64 * 1024, '\xff');

  struct Case {
    std::string command;
    int status;
    int partition;
    std::string after;
  };
  // The rows share one device and their order matters. The second expects the firmware written by
  // the first, and the two failing commands on partition 2 must come before the row that erases
  // it.
  const Case cases[] = {
      {"mtd write /tmp/fw.bin firmware", 0, 3, firmware},
      {"mtd write /tmp/fw.bin nosuch", 1, 3, firmware},
      {"mtd write /tmp/missing.bin u-boot", 1, 0, VirtualPartitionImage(0)},
      {"mtd write /tmp/big.bin u-boot", 1, 0, VirtualPartitionImage(0)},
      {"mtd erase nosuch", 1, 2, VirtualPartitionImage(2)},
      {"mtd frobnicate factory", 1, 2, VirtualPartitionImage(2)},
      {"mtd erase mtd2", 0, 2, erased},
      {"mtd write /tmp/fw.bin /dev/mtd1", 0, 1, image + erased.substr(image.size())},
  };
  for (const auto& c : cases) {
    auto result = Ssh(*router, c.command);
    EXPECT_EQ(result.status, c.status) << c.command << ": " << result.output;
    EXPECT_TRUE(router->Partition(c.partition) == c.after) << c.command;
  }
  // Looks once more after the last row: writes and erases on other partitions must not have
  // reached the firmware.
  EXPECT_TRUE(router->Partition(3) == firmware);
}

TEST(VirtualRouterTest, RebootClosesAndReopensThePortsAndKeepsTheFlash) {
  REQUIRE_VIRTUAL_ROUTER();
  auto router = StartRouter({.rebootDelay = 800ms});
  ASSERT_TRUE(router);
  WriteFile(router->HostPath("/tmp/fw.bin"), "FLASHED");
  ASSERT_EQ(Ssh(*router, "touch /tmp/scratch").status, 0);

  // mtd -r writes first, then reboots.
  auto written = Ssh(*router, "mtd -r write /tmp/fw.bin firmware");
  EXPECT_EQ(written.status, 0) << written.output;
  // Waiting for the close comes first, since the ports of the old boot may still be open when the
  // command returns and WaitReady could then be satisfied too early.
  ASSERT_TRUE(router->WaitClosed(5s));
  EXPECT_TRUE(Refused(router->Host(), router->TelnetPort()));
  ASSERT_TRUE(router->WaitReady(10s));
  // Seven bytes of text and the first erased byte behind them, so the content came through the
  // reboot and nothing was appended.
  EXPECT_EQ(router->Partition(3).substr(0, 8), "FLASHED\xff");
  EXPECT_FALSE(std::filesystem::exists(router->HostPath("/tmp/scratch")));
  EXPECT_FALSE(std::filesystem::exists(router->HostPath("/tmp/fw.bin")));

  // The plain reboot: the ports go, stay closed for rebootDelay, come back.
  EXPECT_EQ(Ssh(*router, "reboot").status, 0);
  // The clock starts after the login has returned, when part of the 800 ms may already have
  // passed; the bound of 700 ms allows for that.
  auto before = Clock::now();
  ASSERT_TRUE(router->WaitClosed(5s));
  ASSERT_TRUE(router->WaitReady(10s));
  EXPECT_GE(Clock::now() - before, 700ms);
  EXPECT_EQ(Ssh(*router, "echo back").output, "back\n");
}

TEST(VirtualRouterTest, TwoRoutersRunSideBySide) {
  REQUIRE_VIRTUAL_ROUTER();
  auto first = StartRouter({.password = "one"});
  // The second on IPv6 loopback where the machine has one.
  const std::string address = PickFreePort("::1") ? "::1" : "127.0.0.1";
  auto second = StartRouter({.password = "two", .address = address});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->SshPort(), second->SshPort());
  EXPECT_NE(first->InitPid(), second->InitPid());
  EXPECT_EQ(Ssh(*first, "mtd erase u-boot").status, 0);
  // This is the first router's password, so a success would mean that the two share their
  // credentials.
  EXPECT_NE(Ssh(*second, "true", "one").status, 0);
  EXPECT_EQ(Ssh(*second, "echo two").output, "two\n");
  EXPECT_TRUE(first->Partition(0) == std::string(64 * 1024, '\xff'));
  EXPECT_TRUE(second->Partition(0) == VirtualPartitionImage(0));
}

TEST(VirtualRouterTest, BusyFixedPortIsAClearError) {
  REQUIRE_VIRTUAL_ROUTER();
  auto first = StartRouter();
  ASSERT_TRUE(first);
  // Using a port the first router is listening on makes the conflict certain.
  auto second = VirtualRouter::Start({.sshPort = first->SshPort(), .telnetPort = 1});
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("already in use"), std::string::npos)
      << second.error().Text();
  // An empty password and a colon in the name fail the start as well; the colon separates the
  // fields of a passwd line.
  EXPECT_FALSE(VirtualRouter::Start({.password = ""}).has_value());
  EXPECT_FALSE(VirtualRouter::Start({.username = "x:y"}).has_value());
}

TEST(VirtualRouterTest, NetworkNamespaceGivesTheDeviceItsOwnAddress) {
  REQUIRE_VIRTUAL_ROUTER();
  auto router = StartRouter({.networkNamespace = true});
  ASSERT_TRUE(router);
  EXPECT_EQ(router->Host(), "10.200.0.2");
  EXPECT_EQ(router->SshPort(), 22);
  EXPECT_EQ(router->TelnetPort(), 23);
  std::string banner;
  CommandResult ssh;
  // The results are captured by reference and judged after the call, so a failed connection leaves
  // the banner empty and shows up in the comparison below.
  ASSERT_TRUE(router->RunInToolNamespace([&] {
    RawClient client(router->Host(), router->SshPort());
    if (client.Connected() && client.ReadUntil("\r\n")) banner = client.Received();
    ssh = Ssh(*router, "ip -4 addr show eth0 | grep -c 10.200.0.2/24");
  }));
  EXPECT_EQ(banner.substr(0, 16), "SSH-2.0-dropbear");
  EXPECT_EQ(ssh.output, "1\n") << ssh.output;
}


// The command-line tool: ports, pid and root printed once the device is up;
// SIGTERM stops it all; --state keeps the flash on the host.
TEST(VirtualRouterTest, CommandLineToolRunsUntilSigtermAndKeepsState) {
  REQUIRE_VIRTUAL_ROUTER();
  // Reserved, not merely free: a port from the ephemeral range could be
  // handed to someone else before the tool binds it.
  auto sshPort = vr::ReservePort("127.0.0.1");
  auto telnetPort = vr::ReservePort("127.0.0.1");
  ASSERT_TRUE(sshPort && telnetPort);
  // The two reservations stay in scope until the test ends, so the ports remain set aside while
  // the tool runs and when they are probed at the end.
  const std::uint16_t ssh = sshPort->Port(), telnet = telnetPort->Port();
  TempDir dir;
  const std::string tool = std::string(RQ_SOURCE_DIR) + "/tools/virtual-router/virtual-router";
  // State, out and err are relative, hence the cd first. The loop waits for the "root" line for up
  // to 400 times 0.05 s, about 20 s. The namespace link must be read before the kill, while the
  // pid still exists, and wait then returns the tool's own exit code.
  const std::string script =
      "cd " + Quote(dir.Path().string()) + " || exit 1; " + Quote(tool) + " up --ssh-port " +
      std::to_string(ssh) + " --telnet-port " + std::to_string(telnet) +
      " --password pw --state state > out 2> err & t=$!; "
      "for i in $(seq 400); do grep -q '^root ' out && break; sleep 0.05; done; "
      "readlink /proc/$(awk '$1 == \"pid\" {print $2}' out)/ns/pid; "
      "SSHPASS=pw sshpass -e ssh -F /dev/null -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p " + std::to_string(ssh) +
      " root@127.0.0.1 'mtd erase u-boot >/dev/null && echo erased'; "
      "kill -TERM $t; wait $t; echo exit $?";
  auto result = Shell(script);
  auto newline = result.output.find('\n');
  ASSERT_NE(newline, std::string::npos) << result.output;
  // The first line is the namespace; the rest must be exactly what the login and the final echo
  // print.
  const std::string pidNs = result.output.substr(0, newline);
  EXPECT_TRUE(pidNs.starts_with("pid:[")) << result.output;
  EXPECT_EQ(result.output.substr(newline + 1), "erased\nexit 0\n") << ReadFile(dir / "err");

  const std::string out = ReadFile(dir / "out");
  // The tool was given a relative directory but prints a resolved one, so symbolic links in the
  // temporary path have to be resolved here too.
  const std::string state = std::filesystem::canonical(dir / "state").string();
  EXPECT_TRUE(out.starts_with("ssh " + std::to_string(ssh) + "\ntelnet " +
                              std::to_string(telnet) + "\npid "))
      << out;
  EXPECT_NE(out.find("\nroot " + state + "\n"), std::string::npos) << out;
  // The script has already waited for the tool, so the processes must be gone without any further
  // delay.
  EXPECT_EQ(ProcessesIn(pidNs), 0);
  EXPECT_TRUE(Refused("127.0.0.1", ssh));
  EXPECT_TRUE(Refused("127.0.0.1", telnet));
  // The flash stays in the state directory; the device's /tmp was a tmpfs.
  EXPECT_TRUE(ReadFile(dir / "state/dev/mtd0") == std::string(64 * 1024, '\xff'));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "state/tmp"));
}
}  // namespace
}  // namespace rq::testing
