// The telnet transport against the virtual router's busybox telnetd.
#include <gtest/gtest.h>

#include <chrono>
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
