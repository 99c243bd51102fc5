// The SSH transport against the virtual router's dropbear: login, commands,
// time-outs, dropped connections and the keep-alive beside transfers.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "i18n/catalogue.h"
#include "tests/support/open_fds.h"
#include "tests/support/random_bytes.h"
#include "tests/transport/ssh_fixture.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The journal must hold one success entry after login. Its size is asserted before the entry is
// indexed, because a shorter list would make the indexing undefined.
TEST_F(SshRouter, LoginJournalsTheAddressOnceAndAWrongPasswordFails) {
  auto t = Connected();
  auto entries = sink_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "success");
  EXPECT_EQ(entries[0].key, "transport.sshConnected");
  ASSERT_EQ(entries[0].args.size(), 1u);
  EXPECT_EQ(std::get<std::string>(entries[0].args[0]),
            router_->Host() + ":" + std::to_string(router_->SshPort()));
  EXPECT_TRUE(t->Connect()) << "a second Connect keeps the live connection";
  EXPECT_EQ(sink_.Entries().size(), 1u);
  EXPECT_TRUE(t->RunCommand("true", 10, false, false));

  // The failing login writes to a sink of its own, so the empty check at the end cannot be
  // confused with the entry of the first, successful session.
  RecordingSink other;
  auto bad = MakeSsh(SshSpec(), Endpoint("wrong-password"), &other);
  auto r = bad->Connect();
  ASSERT_FALSE(r);
  // An empty key marks an error that carries plain text instead of a catalogue message. The test
  // therefore looks for a fragment of the text, and makes sure the password that was tried is not
  // in it.
  EXPECT_TRUE(r.error().Key().empty());
  EXPECT_NE(r.error().Text().find("authenticate"), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("wrong-password"), std::string::npos);
  EXPECT_TRUE(other.Entries().empty());
}

// One row of the table below. The key decides which half of the test runs: "" expects a result,
// anything else an error with that key.
struct CommandCase {
  const char* name;
  const char* command;
  bool allowNonZero, allowDisconnect;
  // Also compared with the second argument of a commandFailed error, so rows that fail with that
  // key fill it in too.
  const char* output;       // when no error is expected
  const char* key;          // expected error key; "" for success
  std::int64_t exitStatus;  // for commandFailed
  // "*" accepts any text that is not empty, for drops whose wording is not fixed.
  const char* warning;      // connectionDropped argument; "" for none
};

class SshCommand : public SshRouter, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SshCommand, GivesOutputErrorAndJournalAsExpected) {
  const CommandCase& c = GetParam();
  auto t = Connected();
  // The empty time-out is not the same as zero: zero seconds fails without running anything, as a
  // later test shows, while these commands do run.
  auto r = t->RunCommand(c.command, {}, c.allowNonZero, c.allowDisconnect);
  if (*c.key == '\0') {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.output);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Key(), c.key);
    // A commandFailed error carries the exit status first and the command's output second, so a
    // caller still sees what was printed before the failure.
    if (std::string(c.key) == "transport.commandFailed") {
      ASSERT_EQ(r.error().Arguments().size(), 2u);
      EXPECT_EQ(std::get<std::int64_t>(r.error().Arguments()[0]), c.exitStatus);
      EXPECT_EQ(std::get<std::string>(r.error().Arguments()[1]), c.output);
    }
  }
  auto warnings = Warnings();
  if (*c.warning == '\0') {
    EXPECT_TRUE(warnings.empty());
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].key, "transport.connectionDropped");
    const std::string text = std::get<std::string>(warnings[0].args.at(0));
    if (std::string(c.warning) == "*")
      EXPECT_FALSE(text.empty());
    else
      EXPECT_EQ(text, c.warning);
  }
  // Rows print the word "marker", so one search through the arguments of all entries finds a
  // leaked command or output. The error may hand the output to the caller, but the journal may not
  // keep it.
  for (auto& e : sink_.Entries())  // never the command, its output or a password
    for (auto& a : e.args) EXPECT_EQ(ArgText(a).find("marker"), std::string::npos);
}

// Each stream is trimmed and the two are joined by a newline, stdout first: " marker o " and "
// marker e " give "marker o\nmarker e". A shell killed by signal 9 reports 128 + 9 = 137, which
// counts as a reported status and not as a drop. The last row kills the server process of its own
// connection and sleeps so that the drop hits a running command. With allowDisconnect that
// succeeds, but it leaves a warning because the command is no reboot.
INSTANTIATE_TEST_SUITE_P(
    Cases, SshCommand,
    ::testing::Values(
        CommandCase{"exitZero", "echo '  marker out  '", false, false, "marker out", "", 0, ""},
        CommandCase{"stderrOnly", "echo marker err >&2", false, false, "marker err", "", 0, ""},
        CommandCase{"bothStreams", "echo ' marker o '; echo ' marker e ' >&2", false, false, "marker o\nmarker e", "",
                    0, ""},
        CommandCase{"nonZero", "echo marker three; exit 3", false, false, "marker three", "transport.commandFailed",
                    3, ""},
        CommandCase{"nonZeroAllowed", "echo marker three; exit 3", true, false, "marker three", "", 0, ""},
        // A status the device reported is never taken for the expected drop.
        CommandCase{"nonZeroWithDisconnect", "echo marker; exit 1", false, true, "marker", "transport.commandFailed", 1,
                    ""},
        CommandCase{"nonZeroAllowedWithDisconnect", "echo marker; exit 1", true, true, "marker", "", 0, ""},
        CommandCase{"failedFlashWrite", "mtd -r write /tmp/missing.bin firmware", false, true,
                    "Couldn't open image file: /tmp/missing.bin", "transport.commandFailed", 1, ""},
        CommandCase{"killedWithDisconnect", "echo marker; kill -KILL $$", false, true, "marker",
                    "transport.commandFailed", 137, ""},
        CommandCase{"killedBySignal", "echo marker; kill -KILL $$", false, false, "marker", "transport.commandFailed",
                    137, ""},
        CommandCase{"notUtf8", "printf '\\377 marker \\376\\n'", false, false, "\xff marker \xfe", "", 0, ""},
        CommandCase{"dropNotReboot", "kill -KILL $PPID; sleep 5", false, true, "", "", 0, "*"}),
    [](const auto& info) { return std::string(info.param.name); });

// No time at all starts nothing, and a command that never ran is never the
// expected disconnect: the flags cannot turn it into a success.
TEST_F(SshRouter, TimeoutOfZeroOrLessFailsWithoutRunningAnything) {
  // Each command starts with touch, so one that ran in spite of its time-out would leave /tmp/ran
  // behind. The rows with reboot and mtd are those for which a disconnect would otherwise be
  // expected.
  struct Case {
    std::int64_t seconds;
    const char* command;
    bool allowNonZero, allowDisconnect;
  } cases[] = {
      {0, "touch /tmp/ran", false, false},
      {0, "touch /tmp/ran", false, true},
      {0, "touch /tmp/ran; mtd -r write /tmp/fw.bin firmware", true, true},
      {-1, "touch /tmp/ran", false, false},
      {-1, "touch /tmp/ran", false, true},
      {-1, "touch /tmp/ran; reboot", true, true},
  };
  auto t = Connected();
  for (const Case& c : cases) {
    auto r = t->RunCommand(c.command, c.seconds, c.allowNonZero, c.allowDisconnect);
    ASSERT_FALSE(r) << c.seconds << " " << c.command << " " << c.allowDisconnect;
    EXPECT_EQ(r.error().Key(), "transport.sshCommandTimeout") << r.error().Text();
    EXPECT_EQ(r.error().Text(), "SSH command timed out.");
  }
  EXPECT_FALSE(std::filesystem::exists(router_->HostPath("/tmp/ran")));
  EXPECT_EQ(sink_.Entries().size(), 1u) << "only the connected line, no drop";
  // The refusals must leave the connection usable.
  auto alive = t->RunCommand("echo alive", 10, false, false);
  ASSERT_TRUE(alive) << alive.error().Text();
}

// With a time-out of 1 s the call must return between 0.9 s and 3 s, far from the 30 s the command
// would take. allowDisconnect turns the passed deadline into a success with empty output; without
// it the same deadline is an error.
TEST_F(SshRouter, CommandThatOutlivesItsTimeoutReturnsAtTheDeadline) {
  auto t = Connected();
  for (bool allowDisconnect : {false, true}) {
    auto start = Clock::now();
    auto r = t->RunCommand("sleep 30", 1, false, allowDisconnect);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
    if (allowDisconnect) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Key(), "transport.sshCommandTimeout");
    }
  }
  // A time-out gives up the command, not the connection: the next command runs on the same
  // transport, and no drop is journalled.
  auto after = t->RunCommand("echo still here", 10, false, false);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(*after, "still here");
  EXPECT_TRUE(Warnings().empty());
}

// Stdout ends only after all of stderr has been written. A reader that drained stdout to its end
// first would leave the command blocked on a full stderr, and both sides would wait until the
// time-out.
TEST_F(SshRouter, LargeOutputOnBothStreamsDoesNotStall) {
  auto t = Connected();
  auto r = t->RunCommand(
      "head -c 2000000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero | tr '\\0' b >&2; echo; echo end", 30,
      false, false);
  ASSERT_TRUE(r) << r.error().Text();
  // Stdout is 2000000 a's, a newline and "end" (its last newline is trimmed), then comes the
  // joining newline, then 2000000 b's. The nine characters from 1999998 on span both seams: "aa",
  // newline, "end", newline, "bb".
  ASSERT_EQ(r->size(), 2000000u + 1 + 3 + 1 + 2000000u);
  EXPECT_EQ(r->substr(1999998, 9), "aa\nend\nbb");
}

TEST_F(SshRouter, RebootDropIsQuietButOtherDropsWarn) {
  auto t = Connected();
  // The device's init ends every process shortly after reboot returns: the
  // sleep makes the drop happen while the command runs.
  auto r = t->RunCommand("reboot; sleep 10", 20, false, true);
  // The same flag gives a quiet success here, whereas the dropNotReboot row above gets a warning:
  // the command itself decides whether a drop was expected.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(Warnings().empty());
  // The old connection is dead now; a command on it never runs, so it fails
  // whatever allowDisconnect says, and is no drop.
  for (bool allowDisconnect : {false, true}) {
    auto dead = t->RunCommand("true", 5, false, allowDisconnect);
    ASSERT_FALSE(dead) << allowDisconnect;
    // The transport has not been told to disconnect, so the error is a wrapped "ssh: " text and
    // not transport.sshNotConnected, which appears only after Disconnect.
    EXPECT_TRUE(dead.error().Key().empty()) << dead.error().Text();
    EXPECT_NE(dead.error().Text().find("ssh: "), std::string::npos) << dead.error().Text();
  }
  EXPECT_TRUE(Warnings().empty());
  t->Disconnect();
  // The device has to come up again before a new transport can log in at the same endpoint.
  ASSERT_TRUE(router_->WaitReady(20s));
  auto again = Connected();
  auto hi = again->RunCommand("echo back", 10, false, false);
  ASSERT_TRUE(hi) << hi.error().Text();
  EXPECT_EQ(*hi, "back");
}

TEST_F(SshRouter, DisconnectTwiceThenNothingWorksAndNoDescriptorLeaks) {
  // Counted before the transport exists. The inner block destroys the transport before the second
  // count, so both Disconnect and the destructor have run by then.
  const int before = OpenFds();
  {
    auto t = Connected();
    ASSERT_TRUE(t->RunCommand("true", 10, false, false));
    t->Disconnect();
    t->Disconnect();
    auto r = t->RunCommand("true", 10, false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Key(), "transport.sshNotConnected");
    EXPECT_EQ(t->DownloadFile("/etc/passwd", dir_ / "p", {}).error().Key(), "transport.sshNotConnected");
  }
  EXPECT_EQ(OpenFds(), before);
}

// The s suffix keeps the NUL inside the strings. Cut at that byte, the command would become "touch
// /tmp/cut", the upload would go to /tmp/cut and the download would overwrite the local file f.
// The checks at the end look for just these traces.
TEST_F(SshRouter, NulBytesAreRefusedBeforeAnythingRuns) {
  auto t = Connected();
  using namespace std::string_literals;
  for (bool allowDisconnect : {false, true}) {
    auto r = t->RunCommand("touch /tmp/cut\0 && reboot"s, 10, true, allowDisconnect);
    ASSERT_FALSE(r) << "a flag must not turn the refusal into success";
    EXPECT_NE(r.error().Text().find("NUL"), std::string::npos);
  }
  WriteFile(dir_ / "f", "x");
  EXPECT_FALSE(t->UploadFile(dir_ / "f", "/tmp/cut\0/../x"s, 10));
  EXPECT_FALSE(t->DownloadFile("/tmp/x", dir_ / "f\0.bak"s, 10));
  EXPECT_FALSE(std::filesystem::exists(router_->HostPath("/tmp/cut")));
  EXPECT_EQ(ReadFile(dir_ / "f"), "x");
  EXPECT_TRUE(Warnings().empty());
}

// Keep-alives every few milliseconds while data flows both ways: the session
// lock keeps the stream intact (ThreadSanitizer watches our side).
TEST_F(SshRouter, KeepaliveRunsBesideTransfersWithoutCorruption) {
  // The keep-alive callback holds a reference to beats, so beats must be declared before the
  // transport and thus outlive it.
  Beats beats;
  auto& [alive, dead] = beats;
  auto t = ConnectedCounting(5ms, beats);
  const std::string data = RandomBytes(3 * 1024 * 1024, 11);
  WriteFile(dir_ / "src.bin", data);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(t->UploadFile(dir_ / "src.bin", "/tmp/ka.bin", 60));
    ASSERT_TRUE(t->DownloadFile("/tmp/ka.bin", dir_ / "back.bin", 60));
    // Compared inside ASSERT_TRUE, so a mismatch does not print megabytes of random data.
    ASSERT_TRUE(ReadFile(dir_ / "back.bin") == data);
    // The round number makes every answer different, so output left over from an earlier round
    // could not pass for this one.
    auto r = t->RunCommand("echo round " + std::to_string(round), 10, false, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "round " + std::to_string(round));
  }
  // A time-out hands its channel back while keep-alives compete for the lock.
  EXPECT_EQ(t->RunCommand("sleep 10", 1, false, false).error().Key(), "transport.sshCommandTimeout");
  auto after = t->RunCommand("echo after", 10, false, false);
  ASSERT_TRUE(after) << after.error().Text();
  // The wait is bounded: if too few keep-alives arrive, the check below fails instead of the test
  // hanging.
  auto deadline = Clock::now() + 5s;
  while (alive < 3 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(alive.load(), 3);
  EXPECT_EQ(dead.load(), 0);
}

TEST_F(SshRouter, KeepaliveStartsAfterOnePeriodAndStopsAtOnce) {
  std::atomic<int> ticks{0};
  transport::SshTuning tuning;
  // With a period of one hour, any tick seen here could only come from a keep-alive sent right at
  // the start. It also means that Disconnect has to wake the waiting thread to return within 500
  // ms.
  tuning.keepalivePeriod = 1h;
  tuning.onKeepalive = [&](bool) { ticks++; };
  auto t = Connected(tuning);
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  t->Disconnect();
  EXPECT_LT(Clock::now() - start, 500ms) << "not a sleep until the next tick";
  EXPECT_EQ(ticks.load(), 0);
}

TEST_F(SshRouter, KeepaliveEndsQuietlyWhenTheLinkDies) {
  Beats beats;
  auto& [alive, dead] = beats;
  auto t = ConnectedCounting(20ms, beats);
  // Killing the server process of this connection ends the link. The command still succeeds
  // because of allowDisconnect, and it accounts for the single warning expected at the end.
  ASSERT_TRUE(t->RunCommand("kill -KILL $PPID", 10, false, true));
  auto deadline = Clock::now() + 5s;
  while (dead == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dead.load(), 1);
  // Read after the failure was counted. The 100 ms that follow cover five periods of 20 ms, enough
  // for further requests to show up if the thread had gone on.
  const int seen = alive;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(alive.load(), seen) << "no request after a failed one";
  EXPECT_EQ(Warnings().size(), 1u) << "the drop of the command, nothing from the keep-alive";
}

// The device's SSH server stops answering (stopped, not gone): the command
// under way ends silently by its deadline, each later operation ends by its
// own, a command whose session never opened fails whatever the flags say (it
// never ran), and Disconnect frees every channel once.
TEST_F(SshRouter, StalledServerThenEveryOperationThenDisconnect) {
  auto t = Connected();
  auto stalled = t->RunCommand(StopServerCommand("/tmp/stalled"), 3, false, true);
  // The file holds the PID as the device numbers it, which is translated to the host's so that the
  // test can signal the process. The guard is created before the assertions, because a failed one
  // returns from the test and the process must be continued even then.
  ContinueAtEnd server(HostPidOf(*router_, std::stoi(ReadFile(router_->HostPath("/tmp/stalled")))));
  ASSERT_GT(server.Pid(), 0) << "the command never ran";
  ASSERT_TRUE(stalled) << stalled.error().Text();
  EXPECT_EQ(*stalled, "");
  EXPECT_TRUE(Warnings().empty()) << "a passed time-out is the expected end";

  WriteFile(dir_ / "f.bin", "payload");
  const std::string local = dir_ / "new/p";
  // Drops the output, so that commands and transfers share one signature in the table. Each
  // command gets one second.
  auto run = [&](const char* command, bool allowDisconnect) -> Status {
    auto r = t->RunCommand(command, 1, false, allowDisconnect);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // An upload to the root reports its own time-out key, while one below a directory fails with the
  // same text as a command whose session never opened.
  struct Then {
    const char* name;
    std::function<Status()> op;
    const char* key;       // "" for a wrapped error
    const char* text;      // of a wrapped error
  } cases[] = {
      // Never ran, so none of them is the drop a reboot or a flash causes.
      {"commandAllowingDisconnect", [&] { return run("true", true); }, "", "ssh: session open timed out"},
      {"rebootAllowingDisconnect", [&] { return run("reboot", true); }, "", "ssh: session open timed out"},
      {"flashWriteAllowingDisconnect", [&] { return run("mtd -r write /tmp/fw.bin firmware", true); }, "",
       "ssh: session open timed out"},
      {"command", [&] { return run("true", false); }, "", "ssh: session open timed out"},
      {"download", [&] { return t->DownloadFile("/etc/passwd", local, 1); }, "transport.downloadTimeout", ""},
      {"uploadToRoot", [&] { return t->UploadFile(dir_ / "f.bin", "/f.bin", 1); }, "transport.uploadTimeout", ""},
      {"uploadWithDirectory", [&] { return t->UploadFile(dir_ / "f.bin", "/tmp/d/f.bin", 1); }, "",
       "ssh: session open timed out"},
  };
  // All operations run one after the other on the same stalled connection, so each must end in a
  // state from which the next can still be tried.
  for (const Then& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Key(), c.key) << c.name;
    if (*c.text) {
      EXPECT_EQ(r.error().Text(), c.text) << c.name;
    }
  }
  EXPECT_TRUE(Warnings().empty());
  EXPECT_FALSE(std::filesystem::exists(local)) << "nothing local is touched without a channel";
  // The server process is still stopped at this point; the guard continues it only when the test
  // ends.
  t->Disconnect();
  EXPECT_EQ(t->RunCommand("true", 1, false, false).error().Key(), "transport.sshNotConnected");
}

// A runaway command is ended at the output limit, whatever the flags; up to
// the limit, across both streams, everything arrives.
TEST_F(SshRouter, OutputIsCappedAndTheCommandEnded) {
  auto t = Connected();
  const std::string limit = std::to_string(transport::kMaxCommandOutput);
  // The limit itself is still allowed. The output is all NUL bytes, which trimming does not
  // remove, so the size can be compared exactly.
  auto exact = t->RunCommand("head -c " + limit + " /dev/zero", 120, false, false);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->size(), transport::kMaxCommandOutput);
  // Releases the large output before the next cases collect theirs.
  exact = {};

  // In the last row neither stream passes the limit alone: 16777000 + 1000 = 16778000 bytes, 784
  // more than 16 MiB (16777216). It fails only if both streams count towards one total.
  struct Case {
    const char* command;
    bool allowNonZero, allowDisconnect;
  } cases[] = {{"exec cat /dev/zero", false, false},
               {"exec cat /dev/zero >&2", true, true},
               {"head -c 16777000 /dev/zero; head -c 1000 /dev/zero >&2; sleep 60", false, true}};
  for (const Case& c : cases) {
    // The shell writes its own PID, and exec keeps that number for cat, so the file names the
    // process that must be ended. In the last row it names the shell that waits for sleep.
    auto r = t->RunCommand("echo $$ > /tmp/run.pid; " + std::string(c.command), 120, c.allowNonZero,
                           c.allowDisconnect);
    ASSERT_FALSE(r) << c.command;
    EXPECT_TRUE(r.error().Key().empty());
    EXPECT_NE(r.error().Text().find("16 MiB"), std::string::npos) << r.error().Text();
    // Polls until the recorded process no longer exists. The 30 s limit is shorter than the 60 s
    // sleep of the last row, so a shell that merely ran to its natural end would not pass.
    auto gone = t->RunCommand("while kill -0 $(cat /tmp/run.pid) 2>/dev/null; do sleep 0.05; done; echo gone", 30,
                              false, false);
    ASSERT_TRUE(gone) << c.command << ": " << gone.error().Text();
    EXPECT_EQ(*gone, "gone") << "the command was ended: " << c.command;
  }
  EXPECT_TRUE(Warnings().empty());
  auto after = t->RunCommand("echo after", 10, false, false);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(*after, "after");
}

}  // namespace
}  // namespace rq::testing
