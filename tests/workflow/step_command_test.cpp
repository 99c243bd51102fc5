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
  const fs::path oldDir = Ctx().paths.Backups;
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
  const std::string oldDir = Ctx().paths.Backups;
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
  for (const auto& [value, name] : cases) {
    R().RelocateBackups(value);
    EXPECT_EQ(fs::path(Ctx().paths.Backups), base_.Path() / name);
    EXPECT_TRUE(fs::is_directory(base_.Path() / name)) << name;
    EXPECT_EQ(FilesIn(base_.Path()).size(), 1u) << name;  // the one directory moved each time
  }
}

TEST_F(RunCommandTest, SameMacInOtherCaseChangesNothingAndANewOneMovesAgain) {
  R().RelocateBackups("aabbcc");
  const fs::path first = Ctx().paths.Backups;
  WriteFile(first / "f", "1");
  R().RelocateBackups("AABBCC");
  EXPECT_EQ(fs::path(Ctx().paths.Backups), first);
  EXPECT_TRUE(fs::exists(first / "f"));
  R().RelocateBackups("ddeeff");
  EXPECT_EQ(fs::path(Ctx().paths.Backups), base_.Path() / "backups_Test_Router_ddeeff");
  EXPECT_EQ(ReadFile(base_.Path() / "backups_Test_Router_ddeeff" / "f"), "1");
  EXPECT_FALSE(fs::exists(first));
}

TEST_F(RunCommandTest, RelocationIntoAnExistingDirectoryMovesEntriesOneByOne) {
  const fs::path oldDir = Ctx().paths.Backups;
  const fs::path newDir = base_.Path() / "backups_Test_Router_AA";
  WriteFile(oldDir / "same.bin", "new");
  WriteFile(oldDir / "sub" / "deep.bin", "deep");
  WriteFile(newDir / "same.bin", "old");
  WriteFile(newDir / "keep.bin", "keep");
  R().RelocateBackups("AA");
  EXPECT_EQ(ReadFile(newDir / "same.bin"), "new");
  EXPECT_EQ(ReadFile(newDir / "keep.bin"), "keep");
  EXPECT_EQ(ReadFile(newDir / "sub" / "deep.bin"), "deep");
  EXPECT_FALSE(fs::exists(oldDir));
  EXPECT_EQ(Ctx().paths.Backups, newDir.string());
}

TEST_F(RunCommandTest, FailedMovesLeaveFilesBehindYetLaterStepsUseTheNewDirectory) {
  const fs::path oldDir = Ctx().paths.Backups;
  const fs::path newDir = base_.Path() / "backups_Test_Router_AA";
  WriteFile(oldDir / "top.bin", "top");
  WriteFile(oldDir / "sub" / "a.bin", "a");
  WriteFile(newDir / "sub" / "b.bin", "b");  // a full directory of the same name cannot be replaced
  Ctx().RegisterArtifact("a", (oldDir / "sub" / "a.bin").string());
  R().RelocateBackups("AA");

  EXPECT_EQ(Ctx().paths.Backups, newDir.string());
  EXPECT_EQ(ReadFile(newDir / "top.bin"), "top");
  EXPECT_EQ(ReadFile(oldDir / "sub" / "a.bin"), "a");  // not moved, and its directory stays
  EXPECT_EQ(ReadFile(newDir / "sub" / "b.bin"), "b");
  EXPECT_EQ(Ctx().artifacts.at("a"), (newDir / "sub" / "a.bin").string());

  // A later backup lands in the new directory and is found there by id.
  const std::string saved = (newDir / "mtd0.bin").string();
  EXPECT_CALL(device_, DownloadFile("/dev/mtd0", saved, _)).WillOnce(Return(Status{}));
  const json backup = {{"local_name", "mtd0.bin"}, {"remote_path", "/dev/mtd0"}, {"artifact_id", "m0"}};
  ASSERT_TRUE(workflow::StepBackupPartition(R(), MakeStep("b", "backup_partition", backup), device_));
  auto found = Ctx().ResolveSourcePath(json{{"kind", "artifact"}, {"artifact_id", "m0"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, saved);

  // A backup directory that is gone still yields the new one, made empty.
  fs::remove_all(newDir);
  R().RelocateBackups("BB");
  EXPECT_EQ(fs::path(Ctx().paths.Backups), base_.Path() / "backups_Test_Router_BB");
  EXPECT_TRUE(fs::is_directory(Ctx().paths.Backups));
}

// ---- backup_partition ---------------------------------------------------------

class BackupTest : public HandlerTest {
 protected:
  Status Run(json options) {
    return workflow::StepBackupPartition(R(), MakeStep("backup", "backup_partition", options), device_);
  }
  fs::path Backups() { return Ctx().paths.Backups; }
};

TEST_F(BackupTest, PlainCopyDownloadsTheExpandedPathsIntoTheBackupDirectory) {
  Ctx().vars["n"] = "3";
  const std::string local = (fs::path(Ctx().paths.Backups) / "mtd3.bin").string();
  EXPECT_CALL(device_, DownloadFile("/dev/mtd3", local, transport::Timeout(45))).WillOnce(Return(Status{}));
  ASSERT_TRUE(Run(json{{"local_name", "mtd{{vars.n}}.bin"},
                       {"remote_path", "/dev/mtd{{ vars.n }}"},
                       {"timeout", 45},
                       {"artifact_id", "m3"}}));
  EXPECT_EQ(Ctx().artifacts.at("m3"), local);
  EXPECT_EQ(journal_.Keys(), std::vector<std::string>{"success workflow.backupSaved"});
}

// The command string is the behaviour here: the shell, not gzip, must see a
// failed read. The virtual router's tests prove what the device makes of it.
TEST_F(BackupTest, CompressedCopyRunsGzipDownloadsAndRemovesTheTemporaryFile) {
  const std::pair<std::string, std::string> names[] = {
      {"mtd3.bin", "mtd3.bin.gz"}, {"mtd3.gz", "mtd3.gz"}, {"mtd3.GZ", "mtd3.GZ.gz"}};
  for (const auto& [name, saved] : names) {
    std::string gzip, downloaded, removed;
    const std::string local = (fs::path(Ctx().paths.Backups) / saved).string();
    {
      InSequence order;
      EXPECT_CALL(device_, RunCommand(StartsWith("(s=$( { { cat '/dev/mtd3'; echo $? >&3; } | gzip -1 -c > '/tmp/rq_"),
                                      transport::Timeout(90), false, false))
          .WillOnce(DoAll(SaveArg<0>(&gzip), Return(std::string())));
      EXPECT_CALL(device_, DownloadFile(_, local, transport::Timeout(90)))
          .WillOnce(DoAll(SaveArg<0>(&downloaded), Return(Status{})));
      EXPECT_CALL(device_, RunCommand(::testing::StartsWith("rm -f '/tmp/rq_"), transport::Timeout(30), true, false))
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
    EXPECT_EQ(Ctx().artifacts.at("a"), local);
    ::testing::Mock::VerifyAndClearExpectations(&device_);
  }
}

TEST_F(BackupTest, FailedDownloadStillRemovesAndFailedRemovalIsIgnored) {
  const Error lost = Error::Transport("lost", "transport.downloadFailed", {"x"});
  {
    InSequence order;
    EXPECT_CALL(device_, RunCommand(StartsWith("(s=$("), _, _, _)).WillOnce(Return(std::string()));
    EXPECT_CALL(device_, DownloadFile(_, _, _)).WillOnce(Return(Fail(lost)));
    EXPECT_CALL(device_, RunCommand(::testing::StartsWith("rm -f "), _, _, _)).WillOnce(Return(std::string()));
  }
  auto done = Run(json{{"local_name", "a"}, {"remote_path", "/dev/a"}, {"compress", "gzip"}, {"artifact_id", "a"}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Key(), "transport.downloadFailed");
  EXPECT_FALSE(Ctx().artifacts.contains("a"));
  ::testing::Mock::VerifyAndClearExpectations(&device_);

  {
    InSequence order;
    EXPECT_CALL(device_, RunCommand(StartsWith("(s=$("), _, _, _)).WillOnce(Return(std::string()));
    EXPECT_CALL(device_, DownloadFile(_, _, _)).WillOnce(Return(Status{}));
    EXPECT_CALL(device_, RunCommand(::testing::StartsWith("rm -f "), _, _, _))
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

TEST_F(BackupTest, DirectoryBuildSavesIntoTheRunAndAnythingElseIntoBackups) {
  const std::pair<std::string, std::string> cases[] = {
      {"build", Ctx().paths.Build}, {"temp", Ctx().paths.Backups}, {"Build", Ctx().paths.Backups}};
  for (const auto& [directory, dir] : cases) {
    EXPECT_CALL(device_, DownloadFile("/dev/x", (fs::path(dir) / "x.bin").string(), transport::Timeout()))
        .WillOnce(Return(Status{}));
    ASSERT_TRUE(Run(json{{"directory", directory}, {"local_name", "x.bin"}, {"remote_path", "/dev/x"}}));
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
  // The target directory is made before the options are checked.
  EXPECT_TRUE(fs::is_directory(Ctx().paths.Backups));
}

TEST_F(BackupTest, AbsoluteOrNestedNamesStayInsideTheDirectory) {
  const std::string dir = Ctx().paths.Backups;
  EXPECT_CALL(device_, DownloadFile("/dev/a", dir + "/etc/passwd", _)).WillOnce(Return(Status{}));
  EXPECT_CALL(device_, DownloadFile("/dev/b", dir + "/b/c.bin", _)).WillOnce(Return(Status{}));
  EXPECT_TRUE(Run(json{{"local_name", "/etc/passwd"}, {"remote_path", "/dev/a"}}));
  EXPECT_TRUE(Run(json{{"local_name", "b/./x/../c.bin"}, {"remote_path", "/dev/b"}}));
}

}  // namespace
}  // namespace rq::testing
