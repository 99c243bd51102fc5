// SSH file transfers against the virtual router's dropbear: byte-exact
// streams both ways, and the failures of either side (the device's cat, the
// local disk, a stall) each named for what it is.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/local_mount.h"
#include "tests/support/random_bytes.h"
#include "tests/transport/ssh_fixture.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A tmpfs at devicePath in the device's own mount namespace (its shell may
// not mount), so it goes with the device; options as mount -o takes them.
::testing::AssertionResult MountOnDevice(const VirtualRouter& router, const std::string& devicePath,
                                         const std::string& options) {
  const std::filesystem::path host = router.HostPath(devicePath);
  std::error_code ec;
  std::filesystem::create_directories(host, ec);
  // The same directory as the device's init sees it.
  const auto inside = "/" / host.lexically_relative("/proc/" + std::to_string(router.InitPid()) + "/root");
  const std::string line = "nsenter --target " + std::to_string(router.InitPid()) + " --mount -- mount -t tmpfs -o " +
                           transport::ShellQuote(options) + " rq-test " + transport::ShellQuote(inside.string());
  if (std::system(line.c_str()) != 0) return ::testing::AssertionFailure() << "failed: " << line;
  return ::testing::AssertionSuccess();
}

TEST_F(SshRouter, MultiMegabyteUploadAndDownloadAreByteExact) {
  auto t = Connected();
  const std::string data = RandomBytes(6 * 1024 * 1024 + 123, 7);
  struct Case {
    const char* local;
    const char* device;
  } cases[] = {{"plain.bin", "/tmp/up/plain.bin"},
               {"with blank/it's here.bin", "/tmp/dir with blank/it's 'quoted'.bin"}};
  for (const Case& c : cases) {
    WriteFile(dir_ / c.local, data);
    auto up = t->UploadFile(dir_ / c.local, c.device, 60);
    ASSERT_TRUE(up) << up.error().Text();
    ASSERT_TRUE(ReadFile(router_->HostPath(c.device)) == data) << c.device;
    const std::string back = dir_ / (std::string("new/dirs/") + c.local + ".back");
    auto down = t->DownloadFile(c.device, back, 60);
    ASSERT_TRUE(down) << down.error().Text();
    ASSERT_TRUE(ReadFile(back) == data) << back;
  }
}

// No wake-up may be lost: with no keep-alive to wake the session, a transfer
// that slept through its data or a window adjustment would hang until its
// deadline. Rounds of a large file give the races room.
TEST_F(SshRouter, LargeTransfersNeedNoKeepaliveToProgress) {
  transport::SshTuning tuning;
  tuning.keepalivePeriod = std::chrono::hours(1);
  auto t = Connected(tuning);
  const std::string data = RandomBytes(32 * 1024 * 1024, 17);
  WriteFile(dir_ / "big.bin", data);
  for (int round = 0; round < 3; ++round) {
    auto up = t->UploadFile(dir_ / "big.bin", "/tmp/big.bin", 120);
    ASSERT_TRUE(up) << round << ": " << up.error().Text();
    auto down = t->DownloadFile("/tmp/big.bin", dir_ / "back.bin", 120);
    ASSERT_TRUE(down) << round << ": " << down.error().Text();
    ASSERT_TRUE(ReadFile(dir_ / "back.bin") == data) << round;
  }
}

TEST_F(SshRouter, DownloadOverwritesFromTheStartAndCutsToLength) {
  auto t = Connected();
  WriteFile(router_->HostPath("/tmp/short.txt"), "new");
  WriteFile(dir_ / "target", "old and much longer");
  ASSERT_TRUE(t->DownloadFile("/tmp/short.txt", dir_ / "target", 10));
  EXPECT_EQ(ReadFile(dir_ / "target"), "new");
}

TEST_F(SshRouter, DownloadOfMissingFileFailsAndLeavesAnEmptyFile) {
  auto t = Connected();
  const std::string local = dir_ / "a/b/c/missing.bin";
  auto r = t->DownloadFile("/tmp/no such file", local, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Key(), "transport.downloadFailed");
  ASSERT_EQ(r.error().Arguments().size(), 1u);
  EXPECT_EQ(std::get<std::string>(r.error().Arguments()[0]), "/tmp/no such file");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Text(), "Failed to download /tmp/no such file: Process exited with status 1");
  EXPECT_TRUE(std::filesystem::exists(local));
  EXPECT_EQ(std::filesystem::file_size(local), 0u);
}

TEST_F(SshRouter, DownloadWhoseDirectoryCannotBeMadeSaysWhy) {
  auto t = Connected();
  WriteFile(dir_ / "file", "x");
  auto r = t->DownloadFile("/etc/passwd", dir_ / "file/d/out.bin", 10);
  ASSERT_FALSE(r);
  // A local failure, like a file that cannot be opened: the device is not to blame.
  EXPECT_EQ(r.error().Key(), "transport.downloadFailed");
  EXPECT_EQ(r.error().Text(), "Failed to download /etc/passwd: mkdir " + (dir_ / "file") + ": Not a directory");
}

TEST_F(SshRouter, TransfersThatStallTimeOutAndKeepWhatArrived) {
  auto t = Connected();
  // A writer that sends 1000 bytes and then nothing; a pipe nobody reads.
  // Both pipes exist before the command returns: only the writer is behind &.
  ASSERT_TRUE(t->RunCommand("mkfifo /tmp/slow /tmp/sink || exit 1; "
                            "( (head -c 1000 /dev/zero; sleep 30) > /tmp/slow ) </dev/null >/dev/null 2>&1 &",
                            10, false, false));
  const std::string local = dir_ / "partial.bin";
  auto start = Clock::now();
  // Generous bounds: the point is that the call returns, not how fast on a loaded host.
  auto down = t->DownloadFile("/tmp/slow", local, 3);
  EXPECT_LT(Clock::now() - start, 15s);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Key(), "transport.downloadTimeout") << down.error().Text();
  EXPECT_EQ(std::filesystem::file_size(local), 1000u);

  WriteFile(dir_ / "big.bin", RandomBytes(4 * 1024 * 1024, 3));
  start = Clock::now();
  auto up = t->UploadFile(dir_ / "big.bin", "/tmp/sink", 3);
  EXPECT_LT(Clock::now() - start, 15s);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Key(), "transport.uploadTimeout");
  auto alive = t->RunCommand("echo alive", 10, false, false);
  ASSERT_TRUE(alive) << alive.error().Text();
}

TEST_F(SshRouter, UploadStopsWhenTheDeviceDirectoryCannotBeMade) {
  auto t = Connected();
  WriteFile(dir_ / "f.bin", "payload");
  WriteFile(router_->HostPath("/tmp/plain"), "x");
  auto r = t->UploadFile(dir_ / "f.bin", "/tmp/plain/sub/f.bin", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Key(), "transport.commandFailed");
  EXPECT_EQ(std::get<std::int64_t>(r.error().Arguments().at(0)), 1);
  EXPECT_EQ(ReadFile(router_->HostPath("/tmp/plain")), "x");

  auto missing = t->UploadFile(dir_ / "does-not-exist", "/tmp/made/f.bin", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Key().empty());
  EXPECT_NE(missing.error().Text().find("does-not-exist"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(router_->HostPath("/tmp/made")));
}

// The device's cat refuses the file: its own words travel in the error,
// after the exit status. A directory that cannot be made is the mkdir's
// failure, with its words.
TEST_F(SshRouter, UploadThatTheDeviceRefusesCarriesTheDeviceReason) {
  ASSERT_TRUE(MountOnDevice(*router_, "/tmp/small", "size=64k"));
  ASSERT_TRUE(MountOnDevice(*router_, "/tmp/ro", "ro,size=64k"));
  struct Case {
    const char* device;
    const char* key;
    const char* text;
  } cases[] = {
      {"/tmp", "transport.uploadFailed",
       "Failed to upload /tmp: Process exited with status 1: sh: can't create /tmp: Is a directory"},
      {"/tmp/small/f.bin", "transport.uploadFailed",
       "Failed to upload /tmp/small/f.bin: Process exited with status 1: cat: write error: No space left on device"},
      {"/tmp/ro/f.bin", "transport.uploadFailed",
       "Failed to upload /tmp/ro/f.bin: Process exited with status 1: sh: can't create /tmp/ro/f.bin: Read-only file "
       "system"},
      {"/tmp/ro/missing/f.bin", "transport.commandFailed",
       "Command failed with code 1: mkdir: can't create directory '/tmp/ro/missing': Read-only file system"},
  };
  auto t = Connected();
  WriteFile(dir_ / "big.bin", RandomBytes(2 * 1024 * 1024, 5));
  for (const Case& c : cases) {
    auto r = t->UploadFile(dir_ / "big.bin", c.device, 10);
    ASSERT_FALSE(r) << c.device;
    EXPECT_EQ(r.error().Key(), c.key) << c.device;
    EXPECT_EQ(r.error().Text(), c.text) << c.device;
    if (std::string(c.key) == "transport.uploadFailed") {
      EXPECT_EQ(std::get<std::string>(r.error().Arguments().at(0)), c.device);
    }
  }
  auto alive = t->RunCommand("echo alive", 10, false, false);
  ASSERT_TRUE(alive) << alive.error().Text();
}

// No time at all: neither direction touches the device or the local disk.
TEST_F(SshRouter, TransfersWithATimeoutOfZeroOrLessStartNothing) {
  auto t = Connected();
  WriteFile(dir_ / "f.bin", "payload");
  for (std::int64_t seconds : {0, -1}) {
    const std::string local = dir_ / "new/p";
    auto down = t->DownloadFile("/etc/passwd", local, seconds);
    ASSERT_FALSE(down) << seconds;
    EXPECT_EQ(down.error().Key(), "transport.downloadTimeout") << down.error().Text();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new")) << seconds;
    for (const char* device : {"/f.bin", "/tmp/made/f.bin"}) {
      auto up = t->UploadFile(dir_ / "f.bin", device, seconds);
      ASSERT_FALSE(up) << seconds << " " << device;
      EXPECT_EQ(up.error().Key(), "transport.uploadTimeout") << device << ": " << up.error().Text();
      EXPECT_FALSE(std::filesystem::exists(router_->HostPath(device))) << device;
    }
    EXPECT_FALSE(std::filesystem::exists(router_->HostPath("/tmp/made"))) << seconds;
  }
  EXPECT_TRUE(Warnings().empty());
}

// Device paths that begin with "-" reach cat and mkdir as paths, not options.
TEST_F(SshRouter, DashPathsRoundTripByteExact) {
  auto t = Connected();
  const std::string data = RandomBytes(300 * 1024 + 7, 13);
  WriteFile(dir_ / "src.bin", data);
  for (const char* device : {"-n", "-", "-d/-n", "/tmp/-x/-n"}) {
    auto up = t->UploadFile(dir_ / "src.bin", device, 30);
    ASSERT_TRUE(up) << device << ": " << up.error().Text();
    auto size = t->RunCommand("wc -c < " + transport::ShellPath(device), 10, false, false);
    ASSERT_TRUE(size) << device << ": " << size.error().Text();
    EXPECT_EQ(*size, std::to_string(data.size())) << device;
    const std::string back = dir_ / "back.bin";
    auto down = t->DownloadFile(device, back, 30);
    ASSERT_TRUE(down) << device << ": " << down.error().Text();
    EXPECT_TRUE(ReadFile(back) == data) << device;
  }
  EXPECT_TRUE(std::filesystem::is_directory(router_->HostPath("/root/-d")));
}

// A local disk that is full or refuses writes is named with the local path
// and the system's reason, under the download's own key: the device's cat
// did nothing wrong. The link stays usable after each.
TEST_F(SshRouter, DownloadIntoAFailingLocalDiskNamesTheLocalCause) {
  DownloadIntoEachFailingDisk(
      dir_.Path(), [&] { return Connected(); },
      [](transport::Transport& t, const DiskFailure& c, const LocalMount& mount, const Error& e) {
        EXPECT_EQ(e.Key(), "transport.downloadFailed") << c.name << ": " << e.Text();
        ASSERT_EQ(e.Arguments().size(), 1u) << c.name;
        EXPECT_EQ(std::get<std::string>(e.Arguments()[0]), "/dev/mtd3") << c.name;
        EXPECT_EQ(e.Text(), "Failed to download /dev/mtd3: " + c.Text(mount)) << c.name;
        auto alive = t.RunCommand("echo alive", 10, false, false);
        ASSERT_TRUE(alive) << c.name << ": " << alive.error().Text();
      });
}

}  // namespace
}  // namespace rq::testing
