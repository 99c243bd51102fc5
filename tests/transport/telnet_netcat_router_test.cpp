// Netcat transfers of the telnet transport against the virtual router:
// byte-exact round trips, and downloads that must fail because the device's
// cat failed, at the start or mid-way.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/random_bytes.h"
#include "tests/transport/telnet_fixture.h"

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

}  // namespace
}  // namespace rq::testing
