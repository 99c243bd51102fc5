// The telnet transport against the virtual router's busybox telnetd.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/random_bytes.h"
#include "tests/support/recording_journal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_router.h"
#include "transport/telnet.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;

class TelnetRouter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!VirtualRouterAvailable()) return;
    auto router = VirtualRouter::Start();
    if (router) router_ = std::move(*router);
    else startError_ = router.error().Text();
  }
  static void TearDownTestSuite() { router_.reset(); }

  void SetUp() override {
    if (!VirtualRouterAvailable()) GTEST_SKIP() << "virtual router needs root and namespaces";
    ASSERT_TRUE(router_) << startError_;
  }

  std::unique_ptr<transport::Transport> Make(std::string password = "") {
    auto spec = std::make_shared<profile::ConnectionSpec>();
    spec->transport = "telnet";
    spec->host = router_->Host();
    spec->port = router_->TelnetPort();
    spec->timeout = 5;
    spec->command_timeout = 30;
    spec->prompt_regex = "[#>$] *$";
    profile::Endpoint endpoint{router_->Host(), router_->TelnetPort(), router_->Username(),
                               password.empty() ? router_->Password() : password};
    auto t = transport::NewTelnetTransport(spec, endpoint, Journal(&sink_), &i18n::CatalogueFor("en"));
    EXPECT_TRUE(t);
    return std::move(*t);
  }

  std::unique_ptr<transport::Transport> Connected() {
    auto t = Make();
    auto status = t->Connect();
    EXPECT_TRUE(status) << status.error().Text();
    return t;
  }

  static inline std::unique_ptr<VirtualRouter> router_;
  static inline std::string startError_;
  RecordingSink sink_;
  TempDir dir_;
};

TEST_F(TelnetRouter, ConnectJournalsTheEndpoint) {
  auto t = Connected();
  auto entries = sink_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "success");
  EXPECT_EQ(entries[0].key, "transport.telnetConnected");
  EXPECT_EQ(std::get<std::string>(entries[0].args.at(0)), router_->Host());
  EXPECT_EQ(std::get<std::int64_t>(entries[0].args.at(1)), router_->TelnetPort());
  t->Disconnect();
  t->Disconnect();
  auto after = t->RunCommand("true", 5, false, false);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Key(), "transport.telnetNotConnected");
}

TEST_F(TelnetRouter, WrongPasswordTimesOut) {
  auto t = Make("not-the-password");
  auto status = t->Connect();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Key(), "transport.telnetAuthTimeout");
  EXPECT_TRUE(sink_.Entries().empty());
}

TEST_F(TelnetRouter, ExitStatusTable) {
  auto t = Connected();
  struct C {
    std::string command;
    bool allowNonZero;
    std::string output;
    std::string errorKey;
  };
  const std::vector<C> cases = {
      {"echo hi", false, "hi", ""},
      {"printf 'a\\n\\nb\\n'", false, "a\nb", ""},
      {"echo out; (exit 3)", true, "out", ""},
      {"echo out; (exit 3)", false, "", "transport.commandFailed"},
      {"printf '\\033[1;31mred\\033[0m\\n'", false, "red", ""},
  };
  for (const auto& c : cases) {
    auto r = t->RunCommand(c.command, 10, c.allowNonZero, false);
    if (c.errorKey.empty()) {
      ASSERT_TRUE(r) << c.command << ": " << r.error().Text();
      EXPECT_EQ(*r, c.output) << c.command;
    } else {
      ASSERT_FALSE(r) << c.command;
      EXPECT_EQ(r.error().Key(), c.errorKey);
      EXPECT_EQ(std::get<std::int64_t>(r.error().Arguments().at(0)), 3);
      EXPECT_EQ(std::get<std::string>(r.error().Arguments().at(1)), "out");
    }
  }
}

TEST_F(TelnetRouter, ZeroTimeoutAndACommandThatOutlivesItsTimeout) {
  auto t = Connected();
  auto zero = t->RunCommand("echo zero", 0, false, false);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Key(), "transport.telnetCommandTimeout");
  auto zeroAllowed = t->RunCommand("echo zero", 0, false, true);
  ASSERT_TRUE(zeroAllowed);
  EXPECT_EQ(*zeroAllowed, "");

  const auto start = std::chrono::steady_clock::now();
  auto slow = t->RunCommand("sleep 3", 1, false, false);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Key(), "transport.telnetCommandTimeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The shell catches up; the late marker lines of earlier commands are not this one's.
  auto next = t->RunCommand("echo after", 10, false, false);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(*next, "after");
}

TEST_F(TelnetRouter, UnrecognisedDropIsAWarning) {
  auto t = Connected();
  auto r = t->RunCommand("exit", 10, false, true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "");
  auto entries = sink_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].level, "warning");
  EXPECT_EQ(entries[1].key, "transport.telnetExpectedDisconnect");
  EXPECT_EQ(std::get<std::string>(entries[1].args.at(0)), "Telnet session closed.");

  auto t2 = Connected();
  auto dropped = t2->RunCommand("exit", 10, false, false);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Key(), "transport.telnetSessionClosed");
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

TEST_F(TelnetRouter, ZzRebootIsAnExpectedDrop) {  // last: the router restarts
  auto t = Connected();
  auto r = t->RunCommand("reboot", 10, false, true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(sink_.Entries().size(), 1u);  // only the connected line
  EXPECT_TRUE(router_->WaitReady(30s));
}

}  // namespace
}  // namespace rq::testing
