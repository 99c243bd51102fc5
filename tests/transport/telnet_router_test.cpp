// The telnet transport against the virtual router's busybox telnetd.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/transport/telnet_fixture.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;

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

TEST_F(TelnetRouter, ACommandThatOutlivesItsTimeout) {
  auto t = Connected();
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

// A time-out counts as the expected disconnect only for a command the shell
// runs. With no time at all nothing is sent; a time-out that passes while
// the shell is still busy with an earlier command (one that outlived its own
// time-out under allowDisconnect, waiting here for /tmp/go) is a failure,
// for a short command and for a long one still being written.
TEST_F(TelnetRouter, TimeoutsBeforeTheCommandRuns) {
  auto t = Connected();
  struct C {
    std::int64_t timeout;
    bool allowDisconnect;
    bool busy;
    bool longCommand;
  };
  const std::vector<C> cases = {
      {0, false, false, false}, {0, true, false, false}, {-1, false, false, false}, {-1, true, false, false},
      {1, false, true, false},  {1, true, true, false},  {0, true, false, true},    {1, false, true, true},
      {1, true, true, true},
  };
  const std::string blocker = "until [ -e /tmp/go ]; do usleep 20000; done; touch /tmp/blocker-done";
  std::size_t warnings = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string name = "timeout " + std::to_string(c.timeout) + (c.allowDisconnect ? ", allowed" : "") +
                             (c.busy ? ", busy shell" : "") + (c.longCommand ? ", long" : "");
    if (c.busy) {
      auto running = t->RunCommand(blocker, 2, false, true);
      ASSERT_TRUE(running) << name << ": " << running.error().Text();
      ++warnings;
    }
    const std::string flag = "/tmp/ran-" + std::to_string(i);
    const std::string command = "touch " + flag + (c.longCommand ? "; : " + std::string(1500, 'A') : "");
    auto r = t->RunCommand(command, c.timeout, false, c.allowDisconnect);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Key(), "transport.telnetCommandTimeout") << name;
    WriteFile(router_->HostPath("/tmp/go"), "");
    ExpectInStep(*t, name);
    // Without allowDisconnect the earlier command is interrupted, and the
    // lines it held up go with it; with it, both run to their end, but of
    // a long command only the pieces written so far, then removed.
    if (c.busy) EXPECT_EQ(std::filesystem::exists(router_->HostPath("/tmp/blocker-done")), c.allowDisconnect) << name;
    const bool ranLate = c.busy && c.allowDisconnect && !c.longCommand;
    EXPECT_EQ(std::filesystem::exists(router_->HostPath(flag)), ranLate) << name;
    EXPECT_EQ(Scripts(), std::vector<std::string>{}) << name;
    std::filesystem::remove(router_->HostPath("/tmp/go"));
    std::filesystem::remove(router_->HostPath("/tmp/blocker-done"));
  }
  auto entries = sink_.Entries();
  ASSERT_EQ(entries.size(), 1 + warnings);
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].key, "transport.telnetExpectedDisconnect");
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

// What a command's text may do to the shell: hide what follows on its line
// (a comment), or leave the shell waiting for more (an open quote, a
// here-document, a line continuation) or busy (reading the terminal).
// Neither hides the marker nor leaks into the next command.
TEST_F(TelnetRouter, CommandTextCannotReachTheMarker) {
  auto t = Connected();
  struct C {
    std::string command;
    std::int64_t timeout;
    std::string output;    // when it succeeds
    std::string errorKey;  // when it fails
  };
  const std::vector<C> cases = {
      {"echo a # a note", 10, "a", ""},
      {"# nothing but a note", 10, "", ""},
      {"", 10, "", ""},
      {"echo 'unterminated", 1, "", "transport.telnetCommandTimeout"},
      {"echo \"unterminated", 1, "", "transport.telnetCommandTimeout"},
      {"cat <<EOF", 1, "", "transport.telnetCommandTimeout"},
      {"echo a \\", 1, "", "transport.telnetCommandTimeout"},
      {"cat -n", 1, "", "transport.telnetCommandTimeout"},
      {"sleep 60", 1, "", "transport.telnetCommandTimeout"},
  };
  for (const auto& c : cases) {
    auto r = t->RunCommand(c.command, c.timeout, false, false);
    if (c.errorKey.empty()) {
      ASSERT_TRUE(r) << c.command << ": " << r.error().Text();
      EXPECT_EQ(*r, c.output) << c.command;
    } else {
      ASSERT_FALSE(r) << c.command;
      EXPECT_EQ(r.error().Key(), c.errorKey) << c.command;
    }
    ExpectInStep(*t, c.command);
  }
}

TEST_F(TelnetRouter, RunawayOutputEndsAtTheLimit) {
  auto t = Connected();
  auto r = t->RunCommand("yes", 600, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Key(), "");
  EXPECT_EQ(r.error().Text(), "command output passed the limit of 16 MiB; the command was interrupted");
  ExpectInStep(*t, "after the runaway");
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
