// Telnet commands longer than busybox's line editor holds, or holding bytes
// it takes for keys, against the virtual router (whose busybox keeps 1,023
// bytes of a line): they run whole, their output and status are their own,
// and no script file stays behind, whatever the command does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/random_bytes.h"
#include "tests/transport/telnet_fixture.h"
#include "transport/telnet_script.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// "printf %s 'AAA…' | wc -c; touch FLAG; (exit STATUS)", exactly `bytes` long.
std::string CountingCommand(std::size_t bytes, const std::string& flag, int status, std::size_t* count) {
  const std::string head = "printf %s '", tail = "' | wc -c; touch " + flag + "; (exit " + std::to_string(status) + ")";
  *count = bytes - head.size() - tail.size();
  return head + std::string(*count, 'A') + tail;
}

TEST_F(TelnetRouter, LongCommandsRunWhole) {
  auto t = Connected();
  struct C {
    std::size_t bytes;
    int status;
  };
  const std::vector<C> cases = {{1000, 0}, {1100, 0}, {1100, 3}, {4096, 0}, {4096, 5}, {65536, 0}, {65536, 7}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string flag = "/tmp/flag-" + std::to_string(i);
    std::size_t count = 0;
    const std::string command = CountingCommand(c.bytes, flag, c.status, &count);
    ASSERT_EQ(command.size(), c.bytes);
    auto r = t->RunCommand(command, 30, false, false);
    if (c.status == 0) {
      ASSERT_TRUE(r) << c.bytes << ": " << r.error().Text();
      EXPECT_EQ(*r, std::to_string(count)) << c.bytes;
    } else {
      ASSERT_FALSE(r) << c.bytes;
      ASSERT_EQ(r.error().Key(), "transport.commandFailed") << c.bytes << ": " << r.error().Text();
      EXPECT_EQ(std::get<std::int64_t>(r.error().Arguments().at(0)), c.status) << c.bytes;
      EXPECT_EQ(std::get<std::string>(r.error().Arguments().at(1)), std::to_string(count)) << c.bytes;
    }
    EXPECT_TRUE(fs::exists(router_->HostPath(flag))) << c.bytes;
    EXPECT_EQ(Scripts(), Names{}) << c.bytes;
  }
  ExpectInStep(*t, "after the long commands");
}

// Every byte but NUL, in short commands and across many pieces: quotes,
// backslashes, %, CR, LF, tab, ^C, ^D, ^U, ESC, DEL and non-ASCII bytes
// reach the device as they are.
TEST_F(TelnetRouter, EveryByteArrivesAsItIs) {
  auto t = Connected();
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string random = RandomBytes(20000, 3);
  for (char& c : random)
    if (c == '\0') c = '\x01';
  const std::vector<std::string> payloads = {"a\tb", "%s %d %% \\n \\\\ '\"", "\x03\x04\x15\x1b[A\x7f", all, random};
  for (const auto& payload : payloads) {
    auto r = t->RunCommand("printf %s " + transport::ShellQuote(payload) + " > /tmp/bytes", 30, false, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ReadFile(router_->HostPath("/tmp/bytes")), payload) << payload.size();
    EXPECT_EQ(Scripts(), Names{});
  }
  ExpectInStep(*t, "after the bytes");
}

// A long command that fails, ends the session or cannot be carried leaves
// no script behind; one that cannot be carried never runs.
TEST_F(TelnetRouter, LongCommandsThatFail) {
  const std::string padding = "; : " + std::string(1500, 'A');
  const std::string huge = "touch /tmp/flag; : " + std::string(transport::telnet::kMaxCommandBytes, 'A');
  struct C {
    std::string name;
    std::string setup;  // run first, on the same connection
    std::string command;
    std::int64_t timeout;
    bool allowDisconnect;
    std::string error;  // the key, or the plain text's beginning; empty: success
  };
  const std::vector<C> cases = {
      {"times out once started", "", "sleep 30" + padding, 1, false, "transport.telnetCommandTimeout"},
      {"ends the session", "", "exit" + padding, 10, false, "transport.telnetSessionClosed"},
      {"ends the session, allowed", "", "exit" + padding, 10, true, ""},
      {"pieces cannot be written", "trap '' XFSZ; ulimit -f 4", "touch /tmp/flag; : " + std::string(20000, 'A'), 10,
       false, "the command could not be written to the device: Command failed with code 1"},
      {"holds a NUL byte", "", "touch /tmp/flag" + padding + std::string(1, '\0'), 10, false,
       "the command holds a NUL byte"},
      {"too long to carry", "", huge, 10, false, "the command of " + std::to_string(huge.size()) + " bytes is longer"},
  };
  for (const auto& c : cases) {
    auto t = Connected();
    if (!c.setup.empty()) ASSERT_TRUE(t->RunCommand(c.setup, 10, false, false)) << c.name;
    auto r = t->RunCommand(c.command, c.timeout, false, c.allowDisconnect);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      const std::string got = r.error().Key().empty() ? r.error().Text() : r.error().Key();
      EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
    }
    EXPECT_EQ(Scripts(), Names{}) << c.name;
    EXPECT_FALSE(fs::exists(router_->HostPath("/tmp/flag"))) << c.name;
  }
}

}  // namespace
}  // namespace rq::testing
