// Netcat transfers of the telnet transport against the virtual router.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/random_bytes.h"
#include "tests/transport/telnet_fixture.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;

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

TEST_F(TelnetRouter, EmptyAndMissingDeviceFiles) {
  auto t = Connected();
  ASSERT_TRUE(t->RunCommand(": > /tmp/empty.bin", 10, false, false));
  WriteFile(dir_ / "empty.bin", "old bytes");
  auto empty = t->DownloadFile("/tmp/empty.bin", dir_ / "empty.bin", 20);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(ReadFile(dir_ / "empty.bin"), "");
  auto missing = t->DownloadFile("/tmp/no such file", dir_ / "missing.bin", 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Key(), "transport.commandFailed");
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

}  // namespace
}  // namespace rq::testing
