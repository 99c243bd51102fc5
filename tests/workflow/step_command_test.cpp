#include <re2/re2.h>

#include "tests/workflow/handler_fixture.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::DoAll;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::StartsWith;
using namespace std::string_literals;

class RunCommandTest : public HandlerTest {
 protected:
  Status Run(json options) { return workflow::StepRunCommand(R(), MakeStep("cmd", "run_command", options), device_); }
};

struct CommandOptionsCase {
  json options;
  transport::Timeout timeout;
  bool allowNonZero;
  bool allowDisconnect;
};

TEST_F(RunCommandTest, PassesTimeoutAndFlagsAndExpandsTheCommand) {
  const CommandOptionsCase cases[] = {
      {json::object(), std::nullopt, false, false},
      {{{"timeout", 12.9}, {"allow_non_zero", true}}, 12, true, false},
      {{{"timeout", "30"}, {"allow_disconnect", 1}}, std::nullopt, false, true},
      {{{"allow_non_zero", "true"}, {"allow_disconnect", 0}}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    json o = c.options;
    o["command"] = "echo {{ profile.id }}";
    EXPECT_CALL(device_, RunCommand("echo test-router", c.timeout, c.allowNonZero, c.allowDisconnect))
        .WillOnce(Return(std::string("out")));
    ASSERT_TRUE(Run(o)) << o.dump();
    ::testing::Mock::VerifyAndClearExpectations(&device_);
  }
  // Without a capture variable the step writes nothing of its own.
  EXPECT_TRUE(journal_.Keys().empty());
}

TEST_F(RunCommandTest, MissingCommandFailsBeforeTheDevice) {
  auto done = Run(json{{"command", ""}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "required option `command` is missing");
}

TEST_F(RunCommandTest, TransportErrorIsReturnedUnchanged) {
  EXPECT_CALL(device_, RunCommand(_, _, _, _))
      .WillOnce(Return(Fail(Error::Transport("boom", "transport.commandFailed", {std::int64_t{1}, "x"}))));
  auto done = Run(json{{"command", "false"}, {"capture_variable", "v"}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Key(), "transport.commandFailed");
  EXPECT_FALSE(Ctx().vars.contains("v"));
}

struct CaptureCase {
  std::string output;
  std::string regex;
  std::optional<std::string> value;  // nullopt: varExtractFailed
};

TEST_F(RunCommandTest, CapturesByRegexOrWholeTrimmedOutput) {
  const CaptureCase cases[] = {
      {"  4C5E0C123456\n", "", "4C5E0C123456"},
      {"", "", ""},  // a dropped connection that was allowed gives an empty output
      {"MAC=AABB", "MAC=([0-9A-F]+)", "AABB"},
      {"mac=aabb", "MAC=([0-9A-F]+)", std::nullopt},
      {"MAC=AABB", "MAC=[0-9A-F]+", std::nullopt},  // matches, but no group
      {"x", "(a)?x", ""},                           // the group took no part
      {"ab", "(a|ab)", "a"},                        // leftmost-first, not longest
      {"k1 k2", "k(\\d)", "1"},
      {"  v=1  ", "(\\s*v=\\d\\s*)", "  v=1  "},  // a group is not trimmed
  };
  for (const auto& c : cases) {
    Ctx().vars.erase("v");
    EXPECT_CALL(device_, RunCommand(_, _, _, _)).WillOnce(Return(c.output));
    auto done = Run(json{{"command", "x"}, {"capture_variable", "v"}, {"capture_regex", c.regex}});
    if (c.value) {
      ASSERT_TRUE(done) << c.regex << ": " << done.error().Text();
      EXPECT_EQ(Ctx().vars.at("v"), *c.value) << c.regex;
    } else {
      ASSERT_FALSE(done) << c.regex;
      EXPECT_EQ(KeyLine(done.error()), "workflow.varExtractFailed|v");
      EXPECT_FALSE(Ctx().vars.contains("v"));
    }
    ::testing::Mock::VerifyAndClearExpectations(&device_);
  }
}

TEST_F(RunCommandTest, CaptureWritesTheAssignedEntry) {
  EXPECT_CALL(device_, RunCommand(_, _, _, _)).WillOnce(Return(std::string("v1.2")));
  ASSERT_TRUE(Run(json{{"command", "x"}, {"capture_variable", "fw"}}));
  auto entries = EntriesWith(journal_, "workflow.varAssigned");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "success");
  EXPECT_EQ(entries[0].args, (Args{"fw", "v1.2"}));
}

TEST_F(RunCommandTest, InvalidRegexIsAKeylessErrorWithTheCompilerText) {
  EXPECT_CALL(device_, RunCommand(_, _, _, _)).WillOnce(Return(std::string("abc")));
  auto done = Run(json{{"command", "x"}, {"capture_variable", "v"}, {"capture_regex", "(unclosed"}});
  ASSERT_FALSE(done);
  RE2::Options quiet;
  quiet.set_log_errors(false);
  EXPECT_EQ(done.error().Kind(), ErrorKind::Localized);
  EXPECT_EQ(done.error().Key(), "");
  EXPECT_TRUE(done.error().Arguments().empty());
  EXPECT_EQ(done.error().Message(), RE2("(unclosed", quiet).error());
  EXPECT_FALSE(Ctx().vars.contains("v"));
}

// ---- backup relocation ------------------------------------------------------

TEST_F(RunCommandTest, MacCaptureMovesTheBackupDirectoryAndItsArtifacts) {
  const fs::path oldDir = Claimed();
  ASSERT_EQ(oldDir, base_.Path() / "backups_Test_Router");
  WriteFile(oldDir / "mtd0.bin", "boot");
  WriteFile(oldDir / "..hidden", "dots");
  WriteFile(fs::path(Ctx().paths.Build) / "b.bin", "build");
  Ctx().RegisterArtifact("boot", (oldDir / "mtd0.bin").string());
  Ctx().RegisterArtifact("dots", (oldDir / "..hidden").string());
  Ctx().RegisterArtifact("built", (fs::path(Ctx().paths.Build) / "b.bin").string());
  Ctx().RegisterArtifact("elsewhere", (base_.Path() / "backups_Test_Router_x" / "f").string());

  EXPECT_CALL(device_, RunCommand(_, _, _, _)).WillOnce(Return(std::string("  4C5E0C123456\n")));
  ASSERT_TRUE(Run(json{{"command", "cat mac"}, {"capture_variable", "mac_hex"}}));

  const fs::path newDir = base_.Path() / "backups_Test_Router_4C5E0C123456";
  EXPECT_EQ(Ctx().paths.Backups, newDir.string());
  EXPECT_FALSE(fs::exists(oldDir));
  EXPECT_EQ(ReadFile(newDir / "mtd0.bin"), "boot");
  EXPECT_EQ(Ctx().artifacts.at("boot"), (newDir / "mtd0.bin").string());
  EXPECT_EQ(Ctx().artifacts.at("dots"), (newDir / "..hidden").string());
  EXPECT_EQ(Ctx().artifacts.at("built"), (fs::path(Ctx().paths.Build) / "b.bin").string());
  EXPECT_EQ(Ctx().artifacts.at("elsewhere"), (base_.Path() / "backups_Test_Router_x" / "f").string());
  EXPECT_EQ(Ctx().Render("{{paths.backups}}"), newDir.string());
}

TEST_F(RunCommandTest, OnlyTheExactNameMacHexMovesTheBackupDirectory) {
  const std::string oldDir = Claimed().string();
  for (std::string name : {"MAC_HEX", "mac_hex ", "mac"}) {
    EXPECT_CALL(device_, RunCommand(_, _, _, _)).WillOnce(Return(std::string("AABB")));
    ASSERT_TRUE(Run(json{{"command", "x"}, {"capture_variable", name}}));
    EXPECT_EQ(Ctx().vars.at(name), "AABB");
    EXPECT_EQ(Ctx().paths.Backups, oldDir) << name;
    ::testing::Mock::VerifyAndClearExpectations(&device_);
  }
  EXPECT_EQ(FilesIn(base_.Path()), std::vector<fs::path>{fs::path(oldDir)});
}

TEST_F(RunCommandTest, RelocationNamesStayDirectlyUnderTheBaseDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"4c:5e:0c:12:34:56", "backups_Test_Router_4c_5e_0c_12_34_56"},
      {"../../etc", "backups_Test_Router_.._.._etc"},
      {"..\\..\\x", "backups_Test_Router_.._.._x"},
      {"/abs", "backups_Test_Router__abs"},
      {std::string("a\0b", 3), "backups_Test_Router_a_b"},
      {"", "backups_Test_Router_"},
  };
  Claimed();
  for (const auto& [value, name] : cases) {
    R().RelocateBackups(value);
    EXPECT_EQ(fs::path(Ctx().paths.Backups), base_.Path() / name);
    EXPECT_TRUE(fs::is_directory(base_.Path() / name)) << name;
    EXPECT_EQ(FilesIn(base_.Path()).size(), 1u) << name;  // the one directory moved each time
  }
}

TEST_F(RunCommandTest, SameMacInOtherCaseChangesNothingAndANewOneMovesAgain) {
  // An earlier run's directory of the same MAC: this run's gets a suffix, and
  // the same value again (in other case) still means the suffixed one.
  WriteFile(base_.Path() / "backups_Test_Router_aabbcc" / "f", "earlier");
  Claimed();
  R().RelocateBackups("aabbcc");
  const fs::path first = Ctx().paths.Backups;
  EXPECT_EQ(first, base_.Path() / "backups_Test_Router_aabbcc-2");
  WriteFile(first / "f", "1");
  R().RelocateBackups("AABBCC");
  EXPECT_EQ(fs::path(Ctx().paths.Backups), first);
  EXPECT_TRUE(fs::exists(first / "f"));
  R().RelocateBackups("ddeeff");
  EXPECT_EQ(fs::path(Ctx().paths.Backups), base_.Path() / "backups_Test_Router_ddeeff");
  EXPECT_EQ(ReadFile(base_.Path() / "backups_Test_Router_ddeeff" / "f"), "1");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(ReadFile(base_.Path() / "backups_Test_Router_aabbcc" / "f"), "earlier");
}

TEST_F(RunCommandTest, RelocationNeverMovesIntoADirectoryThatExists) {
  struct Case {
    std::vector<std::string> existing;  // below the base directory before the move; "x/" an empty directory
    std::string target;
  } cases[] = {
      {{}, "backups_Test_Router_AA"},
      {{"backups_Test_Router_AA/"}, "backups_Test_Router_AA-2"},
      {{"backups_Test_Router_AA/same.bin", "backups_Test_Router_AA-2/keep.bin"}, "backups_Test_Router_AA-3"},
      {{"backups_Test_Router_AA"}, "backups_Test_Router_AA-2"},  // a file of that name
  };
  for (const auto& c : cases) {
    TempDir base;
    workflow::Runner runner(profile_, endpoints_, base.Path().string(), journal_.Handle(), {}, &localizer_,
                            Environment());
    auto& ctx = runner.Context();
    for (const auto& e : c.existing) {
      if (e.ends_with('/')) fs::create_directories(base.Path() / e);
      else WriteFile(base.Path() / e, "earlier " + e);
    }
    ASSERT_TRUE(runner.ClaimBackups());
    const fs::path oldDir = ctx.paths.Backups;
    WriteFile(oldDir / "same.bin", "new");
    WriteFile(oldDir / "sub" / "deep.bin", "deep");
    ctx.RegisterArtifact("deep", (oldDir / "sub" / "deep.bin").string());

    runner.RelocateBackups("AA");
    const fs::path newDir = base.Path() / c.target;
    EXPECT_EQ(ctx.paths.Backups, newDir.string()) << c.target;
    EXPECT_EQ(ReadFile(newDir / "same.bin"), "new");
    EXPECT_EQ(ReadFile(newDir / "sub" / "deep.bin"), "deep");
    EXPECT_EQ(ctx.artifacts.at("deep"), (newDir / "sub" / "deep.bin").string());
    EXPECT_FALSE(fs::exists(oldDir));
    for (const auto& e : c.existing) {
      if (!e.ends_with('/')) {
        EXPECT_EQ(ReadFile(base.Path() / e), "earlier " + e);
      }
    }
  }
}

TEST_F(RunCommandTest, ADirectoryThatCannotMoveKeepsItsFilesAndWhatFindsThem) {
  // The base directory cannot move below itself: the rename fails.
  WriteFile(base_.Path() / "top.bin", "top");
  Claimed();
  Ctx().paths.Backups = base_.Path().string();
  Ctx().RegisterArtifact("top", (base_.Path() / "top.bin").string());
  const auto before = FilesIn(base_.Path());
  R().RelocateBackups("AA");
  EXPECT_EQ(Ctx().paths.Backups, base_.Path().string());
  EXPECT_EQ(Ctx().artifacts.at("top"), (base_.Path() / "top.bin").string());
  EXPECT_EQ(ReadFile(base_.Path() / "top.bin"), "top");
  EXPECT_EQ(FilesIn(base_.Path()), before);  // the directory claimed for the move is given back
}

TEST_F(RunCommandTest, AGoneBackupDirectoryYieldsAFreshEmptyOne) {
  fs::remove_all(Claimed());
  R().RelocateBackups("BB");
  EXPECT_EQ(fs::path(Ctx().paths.Backups), base_.Path() / "backups_Test_Router_BB");
  EXPECT_TRUE(fs::is_directory(Ctx().paths.Backups));
}

// Before the first backup only the name moves: nothing is made, and the
// first backup claims the new name as it would have claimed the old one.
TEST_F(RunCommandTest, AMoveBeforeAnyBackupOnlyRenames) {
  WriteFile(base_.Path() / "backups_Test_Router_BB" / "f", "earlier");
  for (const char* value : {"AA", "aa", "BB"}) {
    R().RelocateBackups(value);
    EXPECT_TRUE(FilesIn(base_.Path()) == std::vector<fs::path>{base_.Path() / "backups_Test_Router_BB"}) << value;
  }
  EXPECT_EQ(Ctx().paths.Backups, (base_.Path() / "backups_Test_Router_BB").string());
  EXPECT_EQ(Claimed(), base_.Path() / "backups_Test_Router_BB-2");
  EXPECT_EQ(ReadFile(base_.Path() / "backups_Test_Router_BB" / "f"), "earlier");
}

// ---- backup_partition ---------------------------------------------------------

// A download that writes text at the local path it is handed.
auto Writes(std::string text) {
  return ::testing::Invoke([text](const std::string&, const std::string& local, transport::Timeout) -> Status {
    WriteFile(local, text);
    return {};
  });
}

// The hidden name a download lands under, beside the backup.
auto PartialIn(const fs::path& dir) { return StartsWith((dir / ".rq-").string()); }

class BackupTest : public HandlerTest {
 protected:
  Status Run(json options) {
    return workflow::StepBackupPartition(R(), MakeStep("backup", "backup_partition", options), device_);
  }
  fs::path Backups() { return Claimed(); }
};

TEST_F(BackupTest, PlainCopyDownloadsTheExpandedPathsIntoTheBackupDirectory) {
  Ctx().vars["n"] = "3";
  EXPECT_CALL(device_, DownloadFile("/dev/mtd3", PartialIn(Backups()), transport::Timeout(45)))
      .WillOnce(Writes("m3"));
  ASSERT_TRUE(Run(json{{"local_name", "mtd{{vars.n}}.bin"},
                       {"remote_path", "/dev/mtd{{ vars.n }}"},
                       {"timeout", 45},
                       {"artifact_id", "m3"}}));
  const fs::path local = Backups() / "mtd3.bin";
  EXPECT_EQ(ReadFile(local), "m3");
  EXPECT_EQ(FilesIn(Backups()), std::vector<fs::path>{local});
  EXPECT_EQ(Ctx().artifacts.at("m3"), local.string());
  EXPECT_EQ(journal_.Keys(), std::vector<std::string>{"success workflow.backupSaved"});
}

// The command string is the behaviour here: the shell, not gzip, must see a
// failed read. The virtual router's tests prove what the device makes of it.
TEST_F(BackupTest, CompressedCopyRunsGzipDownloadsAndRemovesTheTemporaryFile) {
  const std::pair<std::string, std::string> names[] = {
      {"mtd3.bin", "mtd3.bin.gz"}, {"mtd3.gz", "mtd3.gz"}, {"mtd3.GZ", "mtd3.GZ.gz"}, {"-x", "-x.gz"}};
  for (const auto& [name, saved] : names) {
    std::string gzip, downloaded, removed;
    {
      InSequence order;
      EXPECT_CALL(device_, RunCommand(StartsWith("(s=$( { { cat '/dev/mtd3'; echo $? >&3; } | gzip -1 -c > '/tmp/rq_"),
                                      transport::Timeout(90), false, false))
          .WillOnce(DoAll(SaveArg<0>(&gzip), Return(std::string())));
      EXPECT_CALL(device_, DownloadFile(_, PartialIn(Backups()), transport::Timeout(90)))
          .WillOnce(DoAll(SaveArg<0>(&downloaded), Writes("gz")));
      EXPECT_CALL(device_, RunCommand(StartsWith("rm -f '/tmp/rq_"), transport::Timeout(30), true, false))
          .WillOnce(DoAll(SaveArg<0>(&removed), Return(std::string())));
    }
    ASSERT_TRUE(Run(json{{"local_name", name},
                         {"remote_path", "/dev/mtd3"},
                         {"compress", "GZIP"},
                         {"timeout", 90},
                         {"artifact_id", "a"}}));
    EXPECT_TRUE(RE2::FullMatch(downloaded, "/tmp/rq_\\d+\\.gz")) << downloaded;
    EXPECT_EQ(gzip, "(s=$( { { cat '/dev/mtd3'; echo $? >&3; } | gzip -1 -c > '" + downloaded +
                        "'; } 3>&1 ) && [ \"$s\" = 0 ])");
    EXPECT_EQ(removed, "rm -f '" + downloaded + "'");
    EXPECT_EQ(Ctx().artifacts.at("a"), (Backups() / saved).string());
    EXPECT_EQ(ReadFile(Backups() / saved), "gz");
    ::testing::Mock::VerifyAndClearExpectations(&device_);
  }
}

TEST_F(BackupTest, DashPathsReachTheShellAsPaths) {
  std::string gzip;
  EXPECT_CALL(device_, RunCommand(_, _, _, _)).WillOnce(DoAll(SaveArg<0>(&gzip), Return(std::string())));
  EXPECT_CALL(device_, DownloadFile(_, _, _)).WillOnce(Writes("gz"));
  EXPECT_CALL(device_, RunCommand(StartsWith("rm -f "), _, _, _)).WillOnce(Return(std::string()));
  ASSERT_TRUE(Run(json{{"local_name", "a"}, {"remote_path", "-n"}, {"compress", "gzip"}}));
  EXPECT_THAT(gzip, StartsWith("(s=$( { { cat './-n'; "));
}

TEST_F(BackupTest, FailedDownloadLeavesNoFileStillRemovesAndFailedRemovalIsIgnored) {
  const Error lost = Error::Transport("lost", "transport.downloadFailed", {"x"});
  {
    InSequence order;
    EXPECT_CALL(device_, RunCommand(StartsWith("(s=$("), _, _, _)).WillOnce(Return(std::string()));
    EXPECT_CALL(device_, DownloadFile(_, _, _))
        .WillOnce(::testing::Invoke([&](const std::string&, const std::string& local, transport::Timeout) -> Status {
          WriteFile(local, "half");
          return Fail(lost);
        }));
    EXPECT_CALL(device_, RunCommand(StartsWith("rm -f "), _, _, _)).WillOnce(Return(std::string()));
  }
  auto done = Run(json{{"local_name", "a"}, {"remote_path", "/dev/a"}, {"compress", "gzip"}, {"artifact_id", "a"}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Key(), "transport.downloadFailed");
  EXPECT_FALSE(Ctx().artifacts.contains("a"));
  EXPECT_TRUE(FilesIn(Backups()).empty());  // the cut copy is gone, not left looking like a backup
  EXPECT_TRUE(journal_.Keys().empty());
  ::testing::Mock::VerifyAndClearExpectations(&device_);

  {
    InSequence order;
    EXPECT_CALL(device_, RunCommand(StartsWith("(s=$("), _, _, _)).WillOnce(Return(std::string()));
    EXPECT_CALL(device_, DownloadFile(_, _, _)).WillOnce(Writes("gz"));
    EXPECT_CALL(device_, RunCommand(StartsWith("rm -f "), _, _, _))
        .WillOnce(Return(Fail(Error::Transport("gone", "transport.connectionDropped", {"x"}))));
  }
  EXPECT_TRUE(Run(json{{"local_name", "a"}, {"remote_path", "/dev/a"}, {"compress", "gzip"}}));
}

TEST_F(BackupTest, FailedCompressionDownloadsNothingAndRemovesOnlyFromAnIdleDevice) {
  struct Case {
    std::string key;
    bool removes;  // the device answered with a status: its shell is free for "rm -f"
  } cases[] = {
      {"transport.commandFailed", true},
      {"transport.sshCommandTimeout", false},
      {"transport.telnetCommandTimeout", false},
      {"transport.sshNotConnected", false},
  };
  for (const auto& c : cases) {
    std::string gzip, removed;
    EXPECT_CALL(device_, RunCommand(StartsWith("(s=$("), _, false, false))
        .WillOnce(DoAll(SaveArg<0>(&gzip), Return(Fail(Error::Transport("x", c.key, {})))));
    if (c.removes)
      EXPECT_CALL(device_, RunCommand(StartsWith("rm -f "), transport::Timeout(30), true, false))
          .WillOnce(DoAll(SaveArg<0>(&removed), Return(std::string())));
    auto done = Run(json{{"local_name", "a"}, {"remote_path", "/dev/a"}, {"compress", "gzip"}});
    ASSERT_FALSE(done) << c.key;
    EXPECT_EQ(done.error().Key(), c.key);
    if (c.removes) {
      EXPECT_THAT(gzip, ::testing::HasSubstr(removed.substr(std::string("rm -f ").size())));
    }
    EXPECT_TRUE(FilesIn(Backups()).empty());
    EXPECT_TRUE(journal_.Keys().empty());
    ::testing::Mock::VerifyAndClearExpectations(&device_);
  }
}

TEST_F(BackupTest, AnExistingFileIsNeverReplaced) {
  struct Case {
    json options;
    std::string existing;  // below the backup directory
  } cases[] = {
      {{{"local_name", "a.bin"}, {"remote_path", "/dev/a"}}, "a.bin"},
      {{{"local_name", "a.bin"}, {"remote_path", "/dev/a"}, {"compress", "gzip"}}, "a.bin.gz"},
      {{{"local_name", "sub/a.bin"}, {"remote_path", "/dev/a"}}, "sub/a.bin"},
  };
  for (const auto& c : cases) {
    WriteFile(Backups() / c.existing, "earlier");
    auto done = Run(c.options);  // the strict mock: nothing reaches the device
    ASSERT_FALSE(done) << c.options.dump();
    EXPECT_THAT(done.error().Text(), ::testing::HasSubstr("exists already and is kept"));
    EXPECT_EQ(ReadFile(Backups() / c.existing), "earlier");
    fs::remove_all(Backups() / fs::path(c.existing).begin()->string());
  }
  // Nor a symbolic link, even one that leads nowhere.
  fs::create_symlink(base_.Path() / "nowhere", Backups() / "l.bin");
  ASSERT_FALSE(Run(json{{"local_name", "l.bin"}, {"remote_path", "/dev/a"}}));
  EXPECT_FALSE(fs::exists(base_.Path() / "nowhere"));
  EXPECT_TRUE(journal_.Keys().empty());
}

TEST_F(BackupTest, TwoStepsOfOneNameKeepTheFirstBackup) {
  EXPECT_CALL(device_, DownloadFile("/dev/mtd0", _, _)).WillOnce(Writes("first"));
  ASSERT_TRUE(Run(json{{"local_name", "m.bin"}, {"remote_path", "/dev/mtd0"}, {"artifact_id", "m"}}));
  auto again = Run(json{{"local_name", "m.bin"}, {"remote_path", "/dev/mtd1"}, {"artifact_id", "m"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "`" + (Backups() / "m.bin").string() + "` exists already and is kept");
  EXPECT_EQ(ReadFile(Backups() / "m.bin"), "first");
  EXPECT_EQ(Ctx().artifacts.at("m"), (Backups() / "m.bin").string());
  EXPECT_EQ(journal_.Keys(), std::vector<std::string>{"success workflow.backupSaved"});
}

TEST_F(BackupTest, AFileThatAppearsDuringTheDownloadIsKept) {
  const fs::path local = Backups() / "m.bin";
  EXPECT_CALL(device_, DownloadFile(_, _, _))
      .WillOnce(::testing::Invoke([&](const std::string&, const std::string& partial, transport::Timeout) -> Status {
        WriteFile(partial, "device");
        WriteFile(local, "elsewhere");
        return {};
      }));
  auto done = Run(json{{"local_name", "m.bin"}, {"remote_path", "/dev/mtd0"}, {"artifact_id", "m"}});
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().Text(), ::testing::HasSubstr("exists already and is kept"));
  EXPECT_EQ(ReadFile(local), "elsewhere");
  EXPECT_EQ(FilesIn(Backups()), std::vector<fs::path>{local});
  EXPECT_FALSE(Ctx().artifacts.contains("m"));
  EXPECT_TRUE(journal_.Keys().empty());
}

TEST_F(BackupTest, ABackupAfterTheMoveLandsInTheNewDirectoryAndIsFoundByIdThere) {
  R().RelocateBackups("AA");
  const fs::path saved = base_.Path() / "backups_Test_Router_AA" / "mtd0.bin";
  EXPECT_CALL(device_, DownloadFile("/dev/mtd0", PartialIn(saved.parent_path()), _)).WillOnce(Writes("boot"));
  ASSERT_TRUE(Run(json{{"local_name", "mtd0.bin"}, {"remote_path", "/dev/mtd0"}, {"artifact_id", "m0"}}));
  auto found = Ctx().ResolveSourcePath(json{{"kind", "artifact"}, {"artifact_id", "m0"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, saved.string());
  EXPECT_EQ(ReadFile(saved), "boot");
}

TEST_F(BackupTest, DirectoryBuildSavesIntoTheRunAndAnythingElseIntoBackups) {
  const std::pair<std::string, std::string> cases[] = {
      {"build", Ctx().paths.Build}, {"temp", Ctx().paths.Backups}, {"Build", Ctx().paths.Backups}};
  for (const auto& [directory, dir] : cases) {
    const std::string name = directory + ".bin";
    EXPECT_CALL(device_, DownloadFile("/dev/x", PartialIn(dir), transport::Timeout())).WillOnce(Writes(directory));
    ASSERT_TRUE(Run(json{{"directory", directory}, {"local_name", name}, {"remote_path", "/dev/x"}}));
    EXPECT_EQ(ReadFile(fs::path(dir) / name), directory);
    ::testing::Mock::VerifyAndClearExpectations(&device_);
  }
}

TEST_F(BackupTest, MissingOrEscapingNamesFailBeforeTheDevice) {
  Ctx().vars["model"] = "../../.profile";
  const std::pair<json, std::string> cases[] = {
      {{{"remote_path", "/dev/a"}}, "required option `local_name` is missing"},
      {{{"local_name", "a"}}, "required option `remote_path` is missing"},
      {{{"local_name", "../a"}, {"remote_path", "/dev/a"}}, "does not name a file inside"},
      {{{"local_name", "{{vars.model}}"}, {"remote_path", "/dev/a"}}, "does not name a file inside"},
      {{{"local_name", "sub/.."}, {"remote_path", "/dev/a"}}, "does not name a file inside"},
      {{{"local_name", "../etc/passwd\0/../../backups_Test_Router/x"s}, {"remote_path", "/dev/a"}},
       "does not name a file inside"},
  };
  for (const auto& [options, text] : cases) {
    auto done = Run(options);
    ASSERT_FALSE(done) << options.dump();
    EXPECT_THAT(done.error().Text(), ::testing::HasSubstr(text));
  }
  // A step refused before it saves claims no directory.
  EXPECT_FALSE(fs::exists(Ctx().paths.Backups));
}

// Neither "exists already" nor a file inside: a directory is no backup's name.
TEST_F(BackupTest, ANameOfADirectoryGetsItsOwnError) {
  auto refused = [&](json o, const std::string& name) {
    o["remote_path"] = "/dev/a";
    auto done = Run(o);  // the strict mock: nothing reaches the device
    ASSERT_FALSE(done) << o.dump();
    EXPECT_EQ(done.error().Text(), "local_name `" + name + "` names a directory, not a file") << o.dump();
  };
  // By the name alone, before any directory is claimed.
  refused({{"local_name", "dir/"}}, "dir/");
  refused({{"local_name", "dir/."}, {"compress", "gzip"}}, "dir/.");
  refused({{"local_name", "a/b//"}, {"compress", "gzip"}}, "a/b//");
  EXPECT_FALSE(fs::exists(Ctx().paths.Backups));
  // By what the backup directory holds under that name.
  fs::create_directories(Backups() / "d" / "keep");
  fs::create_directories(Backups() / "e.gz");
  fs::create_directory_symlink(Backups() / "d", Backups() / "link");
  refused({{"local_name", "d"}}, "d");
  refused({{"local_name", "e"}, {"compress", "gzip"}}, "e");  // saved as e.gz
  refused({{"local_name", "link"}}, "link");
  EXPECT_TRUE(fs::is_directory(Backups() / "d" / "keep"));
  EXPECT_TRUE(journal_.Keys().empty());
}

// Neither the device nor the transport is asked: the step itself names the
// directory and the reason.
TEST_F(BackupTest, ADirectoryThatCannotBeMadeFailsBeforeTheDevice) {
  const fs::path file = base_.Path() / "file";
  WriteFile(file, "x");
  struct Case {
    std::string backups;
    std::string localName;
    fs::path blocked;
  } cases[] = {
      {(file / "backups").string(), "a.bin", file},
      {Backups().string(), "taken/a.bin", Backups() / "taken"},
  };
  WriteFile(Backups() / "taken", "x");
  for (const auto& c : cases) {
    Ctx().paths.Backups = c.backups;
    auto done = Run(json{{"local_name", c.localName}, {"remote_path", "/dev/a"}, {"artifact_id", "a"}});
    ASSERT_FALSE(done) << c.localName;
    EXPECT_EQ(done.error().Text(), "mkdir " + c.blocked.string() + ": Not a directory");
    EXPECT_EQ(done.error().Key(), "");
  }
  EXPECT_FALSE(Ctx().artifacts.contains("a"));
  EXPECT_TRUE(journal_.Keys().empty());
}

TEST_F(BackupTest, AbsoluteOrNestedNamesStayInsideTheDirectory) {
  const fs::path dir = Backups();
  EXPECT_CALL(device_, DownloadFile("/dev/a", PartialIn(dir / "etc"), _)).WillOnce(Writes("a"));
  EXPECT_CALL(device_, DownloadFile("/dev/b", PartialIn(dir / "b"), _)).WillOnce(Writes("b"));
  EXPECT_TRUE(Run(json{{"local_name", "/etc/passwd"}, {"remote_path", "/dev/a"}}));
  EXPECT_TRUE(Run(json{{"local_name", "b/./x/../c.bin"}, {"remote_path", "/dev/b"}}));
  EXPECT_EQ(ReadFile(dir / "etc" / "passwd"), "a");
  EXPECT_EQ(ReadFile(dir / "b" / "c.bin"), "b");
}

}  // namespace
}  // namespace rq::testing
