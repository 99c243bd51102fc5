// Netcat transfers of the telnet transport against the virtual router:
// byte-exact round trips, downloads that must fail because the device's cat
// failed, at the start or mid-way, or because the local disk did, and peers
// that are not the device's nc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/local_mount.h"
#include "tests/support/random_bytes.h"
#include "tests/transport/closed_peer.h"
#include "tests/transport/telnet_fixture.h"
#include "transport/netcat.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int ParentOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("PPid:")) return std::stoi(line.substr(5));
  return 0;
}

// The host PID of the device process whose arguments are exactly argv (a
// descendant of the device's init, so never another router's); 0 when none.
int DeviceProcess(const VirtualRouter& router, const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline != wanted) continue;
    for (int p = std::stoi(name); p > 1; p = ParentOf(p))
      if (p == router.InitPid()) return std::stoi(name);
  }
  return 0;
}

TEST_F(TelnetRouter, NetcatRoundTripOfAMultiMegabyteFile) {
  auto t = Connected();
  const std::string data = RandomBytes(5 * 1024 * 1024 + 123, 7);
  WriteFile(dir_ / "up.bin", data);
  const std::string remote = "/tmp/nc dir/it's a file.bin";
  auto up = t->UploadFile(dir_ / "up.bin", remote, 60);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(ReadFile(router_->HostPath(remote)), data);
  auto down = t->DownloadFile(remote, dir_ / "back/down.bin", 60);
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_EQ(ReadFile(dir_ / "back/down.bin"), data);
  // The size check of an upload step, over a command longer than the terminal is wide.
  // About 250 columns: the shell wraps the echo over four lines.
  const std::string longPath =
      "/tmp/" + std::string(70, 'p') + "/" + std::string(70, 'q') + "/firmware image of the device.bin";
  ASSERT_TRUE(t->UploadFile(dir_ / "up.bin", longPath, 60));
  auto size = t->RunCommand("wc -c < " + transport::ShellQuote(longPath), 10, false, false);
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(*size, std::to_string(data.size()));
}

TEST_F(TelnetRouter, EmptyDeviceFileArrivesEmpty) {
  auto t = Connected();
  ASSERT_TRUE(t->RunCommand(": > /tmp/empty.bin", 10, false, false));
  WriteFile(dir_ / "empty.bin", "old bytes");
  auto empty = t->DownloadFile("/tmp/empty.bin", dir_ / "empty.bin", 20);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(ReadFile(dir_ / "empty.bin"), "");
}

// A path that begins with "-" is a file, not an option, for every command
// of a transfer (mkdir, nc's redirection, cat); the shell stays in step.
TEST_F(TelnetRouter, DashPathsRoundTripByteExact) {
  auto t = Connected();
  const std::string data = RandomBytes(300 * 1024 + 7, 11);
  WriteFile(dir_ / "up.bin", data);
  struct C {
    std::string device;  // as the profile names it
    std::string onHost;  // where it lands (the shell starts in /root)
  };
  const std::vector<C> cases = {{"-n", "/root/-n"}, {"-d/-n", "/root/-d/-n"}, {"/tmp/-x", "/tmp/-x"}};
  for (const auto& c : cases) {
    auto up = t->UploadFile(dir_ / "up.bin", c.device, 30);
    ASSERT_TRUE(up) << c.device << ": " << up.error().Text();
    EXPECT_EQ(ReadFile(router_->HostPath(c.onHost)), data) << c.device;
    const std::string back = dir_ / "back.bin";
    auto down = t->DownloadFile(c.device, back, 30);
    ASSERT_TRUE(down) << c.device << ": " << down.error().Text();
    EXPECT_EQ(ReadFile(back), data) << c.device;
    ExpectInStep(*t, c.device);
  }
}

// nc ends with 0 whatever cat did: the download fails on cat's own status,
// and the error names the path and the device's message.
TEST_F(TelnetRouter, DownloadOfWhatCatCannotReadFails) {
  auto t = Connected();
  struct C {
    std::string device;
    std::string text;  // the failure's text, the only argument of the key
  };
  const std::vector<C> cases = {
      {"/tmp", "cat /tmp ended with status 1: cat: read error: Is a directory"},
      {"/tmp/no such file", "cat /tmp/no such file ended with status 1: cat: can't open '/tmp/no such file': "
                            "No such file or directory"},
      {"-n", "cat -n ended with status 1: cat: can't open './-n': No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = t->DownloadFile(c.device, dir_ / "backup.bin", 20);
    ASSERT_FALSE(r) << c.device;
    EXPECT_EQ(r.error().Key(), "transport.netcatRecvFailed") << c.device << ": " << r.error().Text();
    ASSERT_EQ(r.error().Arguments().size(), 1u) << c.device;
    EXPECT_EQ(std::get<std::string>(r.error().Arguments()[0]), c.text);
    ExpectInStep(*t, c.device);
  }
}

TEST_F(TelnetRouter, DownloadOfASourceKilledMidWayFails) {
  auto t = Connected();
  // A fifo whose writer sends 256 KiB, notes it, then holds the fifo open:
  // cat waits in the middle of its input until it is killed.
  ASSERT_TRUE(t->RunCommand("mkfifo /tmp/slow && { exec 3>/tmp/slow; head -c 262144 /dev/zero >&3; "
                            ": > /tmp/slow.sent; exec sleep 60; } </dev/null >/dev/null 2>&1 &",
                            10, false, false));
  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(router_->HostPath("/tmp/slow.sent")))
        if (int pid = DeviceProcess(*router_, {"cat", "/tmp/slow"}); pid > 0) {
          ::kill(pid, SIGTERM);
          return;
        }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the device's cat never got its first bytes";
  });
  auto r = t->DownloadFile("/tmp/slow", dir_ / "backup.bin", 40);
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Key(), "transport.netcatRecvFailed") << r.error().Text();
  EXPECT_EQ(r.error().Text(), "Receive failed: cat /tmp/slow ended with status 143: Terminated");
  ExpectInStep(*t, "after the killed cat");
}

// Waits until the device file exists (a device process's sign); false after 10 s.
bool AwaitDeviceFile(const VirtualRouter& router, const std::string& devicePath) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (fs::exists(router.HostPath(devicePath))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

enum class Peer { DeviceSilent, DeviceWrongToken, DevicePartOfTheToken, LocalSilent };

// The transfers' view of the connected transport, with a wrong peer from the
// device's own address (127.0.0.1: a process on the device, or this one)
// that connects to the tool's port before the device's nc is asked to.
struct PeerFirst {
  const VirtualRouter& router;
  transport::Transport& t;
  Peer peer;
  sys::UniqueFd local;  // the local peer's connection

  transport::netcat::Device Device() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const auto device = transport::net::IpAddress::From(reinterpret_cast<sockaddr*>(&a));
    return {i18n::CatalogueFor("en"), "127.0.0.1", device,
            [this](const std::string& command, std::int64_t seconds) -> Result<std::string> {
              const auto nc = command.find("nc 127.0.0.1 ");
              if (nc != std::string::npos) {
                auto started = Start(command, std::stoi(command.substr(nc + 13)));
                if (!started) return Fail(started.error());
              }
              return t.RunCommand(command, seconds, false, false);
            }};
  }

  Status Start(const std::string& command, int port) {
    if (peer == Peer::LocalSilent) {
      auto fd = transport::net::DialTcp("127.0.0.1", port, transport::net::DeadlineAfter(5));
      if (!fd) return Fail(fd.error());
      local = std::move(*fd);
      return {};
    }
    // The token: the word after the command's first printf.
    const auto at = command.find("printf ") + 7;
    const std::string token = command.substr(at, command.find_first_of("; ", at) - at);
    std::string sends;
    if (peer == Peer::DeviceWrongToken) sends = "printf \"a wrong token and a fake backup of its own\"; ";
    if (peer == Peer::DevicePartOfTheToken) sends = "printf " + token.substr(0, token.size() - 1) + "; ";
    // nc runs the script once connected: the sign that it came first. What
    // reaches it, it keeps, until the tool closes it.
    auto ran = t.RunCommand("rm -f /tmp/peer.*; nc 127.0.0.1 " + std::to_string(port) + " -e sh -c '" + sends +
                                ": > /tmp/peer.up; cat > /tmp/peer.got; : > /tmp/peer.done' "
                                "</dev/null >/dev/null 2>&1 &",
                            10, false, false);
    if (!ran) return Fail(ran.error());
    if (!AwaitDeviceFile(router, "/tmp/peer.up")) return Fail("the peer on the device never connected");
    return {};
  }

  // Nothing of the transfer reached the wrong peer, and it was let go.
  void ExpectGotNothing() {
    if (peer == Peer::LocalSilent) {
      EXPECT_TRUE(ClosedWithNothing(local.Get()));
      return;
    }
    ASSERT_TRUE(AwaitDeviceFile(router, "/tmp/peer.done"));
    EXPECT_EQ(ReadFile(router.HostPath("/tmp/peer.got")), "");
  }
};

// A peer from the device's address that connects first does not get the
// upload, nor feed the download: the device's own nc is still taken and the
// transfer is byte-exact.
TEST_F(TelnetRouter, APeerThatIsNotTheDevicesNcIsRefused) {
  auto t = Connected();
  const std::string data = RandomBytes(1024 * 1024 + 77, 3);
  WriteFile(dir_ / "up.bin", data);
  ASSERT_TRUE(t->RunCommand("cat /dev/mtd3 > /tmp/image.bin", 10, false, false));
  const std::string image = VirtualPartitionImage(3);
  const std::vector<std::pair<const char*, Peer>> peers = {
      {"a silent process on the device", Peer::DeviceSilent},
      {"a process on the device with a wrong token", Peer::DeviceWrongToken},
      {"a process on the device with all of the token but its last digit", Peer::DevicePartOfTheToken},
      {"a silent local process", Peer::LocalSilent},
  };
  for (const auto& [name, kind] : peers) {
    for (bool upload : {true, false}) {
      SCOPED_TRACE(std::string(name) + (upload ? ", upload" : ", download"));
      PeerFirst peer{*router_, *t, kind, {}};
      auto status = upload ? transport::netcat::Upload(peer.Device(), dir_ / "up.bin", "/tmp/up.bin", 15)
                           : transport::netcat::Download(peer.Device(), "/tmp/image.bin", dir_ / "down.bin", 15);
      EXPECT_TRUE(status) << status.error().Text();
      if (status) {
        EXPECT_EQ(upload ? ReadFile(router_->HostPath("/tmp/up.bin")) : ReadFile(dir_ / "down.bin"),
                  upload ? data : image);
      }
      peer.ExpectGotNothing();
      ExpectInStep(*t, name);
    }
  }
}

// A download into a full or read-only local disk tells the local file and
// the system's reason, not the device's cat that the broken connection killed.
TEST_F(TelnetRouter, DownloadIntoAFullOrReadOnlyDiskTellsTheLocalCause) {
  DownloadIntoEachFailingDisk(
      dir_.Path(), [&] { return Connected(); },
      [](transport::Transport& t, const DiskFailure& c, const LocalMount& mount, const Error& e) {
        EXPECT_EQ(e.Key(), "transport.netcatRecvFailed") << c.name << ": " << e.Text();
        EXPECT_EQ(e.Text(), "Receive failed: " + c.Text(mount)) << c.name;
        ExpectInStep(t, c.name);
      });
}

// A device side that fails keeps the device's own text: the target is a
// directory, the device's disk is full.
TEST_F(TelnetRouter, UploadThatTheDeviceCannotStoreTellsTheDevicesReason) {
  auto t = Connected();
  WriteFile(dir_ / "up.bin", RandomBytes(1024 * 1024, 9));
  struct C {
    const char* name;
    std::string before;  // a device command that sets the scene
    std::string device;
    std::string output;  // the device's own text
  };
  const std::vector<C> cases = {
      {"a directory", ":", "/tmp", "/bin/sh: can't create /tmp: Is a directory"},
      {"a full disk", "head -c 100000000 /dev/zero > /tmp/fill", "/tmp/fw.bin",
       "nc: write error: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(t->RunCommand(c.before, 30, true, false));
    auto r = t->UploadFile(dir_ / "up.bin", c.device, 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Key(), "transport.commandFailed") << r.error().Text();
    ASSERT_EQ(r.error().Arguments().size(), 2u);
    EXPECT_EQ(std::get<std::string>(r.error().Arguments()[1]), c.output);
    ExpectInStep(*t, c.name);
  }
  ASSERT_TRUE(t->RunCommand("rm -f /tmp/fill /tmp/fw.bin", 10, false, false));
}

}  // namespace
}  // namespace rq::testing
