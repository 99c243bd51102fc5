#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "tests/workflow/engine_fixture.h"
#include "workflow/runner.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

profile::Phase MakePhase(std::string id, std::string connection, std::vector<profile::Step> steps = {},
                         std::string label = "") {
  profile::Phase p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.connection = std::move(connection);
  p.steps = std::move(steps);
  return p;
}

TEST(SafeNameTest, ReplacesTheTenCharactersOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Home Router: A/B", "Home_Router__A_B"},
      {"a\\b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {"", ""},
      {"  x.y-z  ", "__x.y-z__"},
      {"Роутер 1", "Роутер_1"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(workflow::SafeName(c.in), c.out) << c.in;
}

TEST(SystemTempDirTest, AnUnusableTmpdirIsNoCrash) {
  TempDir existing;
  struct RestoreTmpdir {
    const char* had = std::getenv("TMPDIR");
    std::string old = had ? had : "";
    ~RestoreTmpdir() { had ? ::setenv("TMPDIR", old.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore;
  const std::pair<std::string, std::string> cases[] = {
      {existing.Path().string(), existing.Path().string()},
      {"/nonexistent-rq-tmp/x", "/nonexistent-rq-tmp/x"},  // made later with the run directory
      {(existing.Path() / "file").string(), (existing.Path() / "file").string()},
      {"", "/tmp"},
  };
  WriteFile(existing.Path() / "file", "not a directory");
  for (const auto& [tmpdir, want] : cases) {
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    workflow::RunnerEnvironment env;
    EXPECT_EQ(env.tempDir.string(), want) << tmpdir;
  }
}

TEST(RandomNumberTest, NonNegativeAndVaried) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) {
    std::uint64_t n = workflow::RandomNumber();
    EXPECT_LT(n, std::uint64_t{1} << 63);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 100u);
}

class RunnerTest : public EngineTest {
 protected:
  void TwoConnections() {
    profile_->connections["x"] = Spec("ssh", "10.0.0.1", 22);
    profile_->connections["y"] = Spec("telnet", "10.0.0.2", 23);
    endpoints_["x"] = {"192.168.1.1", 2222, "root", "pw"};
    endpoints_["y"] = {"192.168.1.2", 2323, "admin", ""};
  }
  std::vector<std::string> ConnectionLines() {
    std::vector<std::string> out;
    for (const auto& e : journal_.Entries())
      if (e.key == "workflow.connectionLogLine")
        out.push_back(std::get<std::string>(e.args[0]) + " " + std::get<std::string>(e.args[1]) + ":" +
                      std::to_string(std::get<std::int64_t>(e.args[2])));
    return out;
  }
};

TEST_F(RunnerTest, DirectoriesFollowTheNames) {
  profile_->name = "Home Router: A/B";
  profile_->id = "home-router:-a/b";
  MakeRunner();
  const auto& paths = Ctx().paths;
  EXPECT_EQ(runner_->SafeName(), "Home_Router__A_B");
  EXPECT_EQ(paths.Backups, (base_.Path() / "backups_Home_Router__A_B").string());
  fs::path run(paths.Run);
  EXPECT_EQ(run.parent_path(), temp_.Path());
  // The id's slash and colon cannot nest the run directory.
  EXPECT_THAT(run.filename().string(), StartsWith("router-quenlor-home-router_-a_b-stock-"));
  EXPECT_EQ(paths.Build, (run / "build").string());
  EXPECT_EQ(paths.Temp, (run / "temp").string());
  for (const auto& dir : {paths.Run, paths.Build, paths.Temp}) EXPECT_TRUE(fs::is_directory(dir)) << dir;
  // The backup directory waits for the first backup.
  EXPECT_FALSE(fs::exists(paths.Backups));
  EXPECT_EQ(fs::status(paths.Run).permissions() & fs::perms::others_write, fs::perms::none);
}

TEST_F(RunnerTest, RunDirectoryNameCarriesStampAndNumber) {
  MakeRunner();
  std::string name = fs::path(Ctx().paths.Run).filename().string();
  // router-quenlor-<id>-<method>-YYYYMMDD-HHMMSS-<number>
  std::string rest = name.substr(std::string("router-quenlor-test-router-stock-").size());
  ASSERT_GE(rest.size(), 17u);
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 10u, 11u, 12u, 13u, 14u})
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(rest[i]))) << name;
  EXPECT_EQ(rest[8], '-');
  EXPECT_EQ(rest[15], '-');
  EXPECT_FALSE(rest.substr(16).empty());
  EXPECT_EQ(rest.substr(16).find_first_not_of("0123456789"), std::string::npos) << name;
}

TEST_F(RunnerTest, EmptyNameGivesBareBackupPrefix) {
  profile_->name = "";
  MakeRunner();
  EXPECT_EQ(fs::path(Ctx().paths.Backups).filename(), "backups_");
}

TEST_F(RunnerTest, EveryRunGetsABackupDirectoryOfItsOwn) {
  WriteFile(base_.Path() / "backups_Test_Router-2", "a file of the second name");
  std::vector<std::unique_ptr<workflow::Runner>> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(std::make_unique<workflow::Runner>(profile_, endpoints_, base_.Path().string(), journal_.Handle(),
                                                      nullptr, &localizer_, Environment()));
    auto claimed = runs.back()->ClaimBackups();
    ASSERT_TRUE(claimed) << claimed.error().Text();
    WriteFile(fs::path(*claimed) / "mtd0.bin", "run " + std::to_string(i));
  }
  const char* names[] = {"backups_Test_Router", "backups_Test_Router-3", "backups_Test_Router-4"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[i]->Context().paths.Backups, (base_.Path() / names[i]).string());
    EXPECT_EQ(ReadFile(base_.Path() / names[i] / "mtd0.bin"), "run " + std::to_string(i));
  }
  EXPECT_EQ(ReadFile(base_.Path() / "backups_Test_Router-2"), "a file of the second name");

  // Within a run the claimed directory serves every backup, made again when it has gone.
  fs::remove_all(base_.Path() / names[0]);
  auto again = runs[0]->ClaimBackups();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, (base_.Path() / names[0]).string());
  EXPECT_TRUE(fs::is_directory(*again));

  // A base directory where nothing can be made: the step is told why.
  WriteFile(base_.Path() / "file", "");
  workflow::Runner blocked(profile_, endpoints_, (base_.Path() / "file").string(), journal_.Handle(), nullptr,
                           &localizer_, Environment());
  auto refused = blocked.ClaimBackups();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "mkdir " + (base_.Path() / "file").string() + ": Not a directory");
  EXPECT_EQ(refused.error().Key(), "");
  EXPECT_EQ(blocked.Context().paths.Backups, (base_.Path() / "file" / "backups_Test_Router").string());
}

TEST_F(RunnerTest, SameConnectionTwiceConnectsOnce) {
  TwoConnections();
  profile_->phases = {MakePhase("one", "x"), MakePhase("two", "x")};
  MakeRunner();
  ASSERT_TRUE(runner_->Run());
  EXPECT_THAT(transportLog_, ElementsAre("connect ssh@192.168.1.1", "disconnect ssh@192.168.1.1"));
  EXPECT_THAT(ConnectionLines(), ElementsAre("SSH 192.168.1.1:2222"));
  auto entries = journal_.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, "phase");
  EXPECT_EQ(entries[0].label, "one");
  EXPECT_EQ(entries[0].category, "one");
  EXPECT_EQ(entries[1].level, "info");
  EXPECT_EQ(entries[2].label, "two");
}

TEST_F(RunnerTest, PhaseWithoutConnectionClosesTheOpenOne) {
  TwoConnections();
  profile_->phases = {MakePhase("a", "x"), MakePhase("b", "", {}, "Wait"), MakePhase("c", "x"), MakePhase("d", "y")};
  MakeRunner();
  ASSERT_TRUE(runner_->Run());
  EXPECT_THAT(transportLog_, ElementsAre("connect ssh@192.168.1.1", "disconnect ssh@192.168.1.1",
                                         "connect ssh@192.168.1.1", "disconnect ssh@192.168.1.1",
                                         "connect telnet@192.168.1.2", "disconnect telnet@192.168.1.2"));
  EXPECT_THAT(ConnectionLines(), ElementsAre("SSH 192.168.1.1:2222", "SSH 192.168.1.1:2222", "Telnet 192.168.1.2:2323"));
  auto entries = journal_.Entries();
  EXPECT_EQ(entries[2].text, "Wait");
  EXPECT_EQ(entries[2].label, "");
}

TEST_F(RunnerTest, OtherTransportKindIsLabelledAsWritten) {
  profile_->connections["z"] = Spec("serial");
  endpoints_["z"] = {"h", 1, "", ""};
  profile_->phases = {MakePhase("a", "z")};
  MakeRunner();
  ASSERT_TRUE(runner_->Run());
  EXPECT_THAT(ConnectionLines(), ElementsAre("serial h:1"));
}

TEST_F(RunnerTest, MissingConnectionFailsAfterClosingThePreviousOne) {
  TwoConnections();
  profile_->phases = {MakePhase("a", "x"), MakePhase("b", "nope"), MakePhase("c", "y")};
  MakeRunner();
  auto result = runner_->Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Key(), "workflow.connectionNotFound");
  EXPECT_THAT(result.error().Arguments(), ElementsAre(Arg{std::string("nope")}));
  EXPECT_EQ(result.error().Message(), "Конфигурация подключения `nope` не найдена.");
  EXPECT_THAT(transportLog_, ElementsAre("connect ssh@192.168.1.1", "disconnect ssh@192.168.1.1"));
  auto entries = journal_.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.back().category, "b");
}

TEST_F(RunnerTest, ConnectionWithoutEndpointFails) {
  TwoConnections();
  endpoints_.erase("y");
  profile_->phases = {MakePhase("a", "y")};
  MakeRunner();
  auto result = runner_->Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Key(), "workflow.connectionParams");
  EXPECT_THAT(result.error().Arguments(), ElementsAre(Arg{std::string("y")}));
  EXPECT_TRUE(transportLog_.empty());
}

TEST_F(RunnerTest, FailingConnectEndsTheRunUnchanged) {
  TwoConnections();
  failConnect_ = true;
  profile_->phases = {MakePhase("a", "x", {MakeStep("s", "sleep", {{"seconds", 0}})})};
  MakeRunner();
  auto result = runner_->Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Kind(), ErrorKind::Transport);
  EXPECT_EQ(result.error().Key(), "transport.connectFailed");
  EXPECT_EQ(Ctx().currentConnection, "");
  EXPECT_EQ(Ctx().transport, nullptr);
  runner_->Cleanup();
  // Connect was tried once and nothing was left to disconnect.
  EXPECT_THAT(transportLog_, ElementsAre("connect ssh@192.168.1.1"));
  EXPECT_THAT(journal_.Keys(), ElementsAre("info workflow.connectionLogLine"));
}

TEST_F(RunnerTest, FactoryErrorEndsTheRun) {
  TwoConnections();
  profile_->phases = {MakePhase("a", "x")};
  auto env = Environment();
  env.transportFactory = [](auto, auto, auto, auto) -> Result<std::unique_ptr<transport::Transport>> {
    return Fail("unknown transport");
  };
  workflow::Runner runner(profile_, endpoints_, base_.Path().string(), journal_.Handle(), nullptr, &localizer_, env);
  auto result = runner.Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "unknown transport");
  runner.Cleanup();
}

TEST_F(RunnerTest, FirstFailingStepStopsTheRun) {
  TwoConnections();
  profile_->phases = {MakePhase("a", "", {MakeStep("bad", "run_command"), MakeStep("never", "sleep")}),
                      MakePhase("b", "x")};
  MakeRunner();
  auto result = runner_->Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Key(), "workflow.stepNeedsConn");
  auto entries = journal_.Entries();
  ASSERT_EQ(entries.size(), 2u);  // the phase and the failing step; nothing about the failure
  EXPECT_EQ(entries[1].category, "bad");
  EXPECT_TRUE(transportLog_.empty());
}

TEST_F(RunnerTest, NoPhasesAndNoArchiveSucceedSilently) {
  MakeRunner();
  EXPECT_TRUE(runner_->Run());
  EXPECT_TRUE(journal_.Entries().empty());
  EXPECT_FALSE(Ctx().payload.has_value());
}

TEST_F(RunnerTest, ArchiveErrorEndsTheRunBeforeAnyPhase) {
  profile_->phases = {MakePhase("a", "")};
  auto env = Environment();
  std::string missing = temp_ / "gone/data.zip";
  env.findArchive = [missing] { return missing; };
  workflow::Runner runner(profile_, endpoints_, base_.Path().string(), journal_.Handle(), nullptr, &localizer_, env);
  auto result = runner.Run();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), HasSubstr(missing));
  EXPECT_TRUE(journal_.Entries().empty());
  runner.Cleanup();
}

TEST_F(RunnerTest, CleanupRemovesRunDirectoryAndKeepsBackups) {
  profile_->phases = {MakePhase("a", "", {MakeStep("bad", "nonsense")})};
  MakeRunner();
  WriteFile(fs::path(Ctx().paths.Build) / "image.bin", "x");
  auto backups = runner_->ClaimBackups();
  ASSERT_TRUE(backups) << backups.error().Text();
  WriteFile(fs::path(*backups) / "mtd0.bin", "backup");
  ASSERT_FALSE(runner_->Run());
  runner_->Cleanup();
  EXPECT_FALSE(fs::exists(Ctx().paths.Run));
  EXPECT_EQ(ReadFile(fs::path(Ctx().paths.Backups) / "mtd0.bin"), "backup");
  runner_->Cleanup();  // harmless when repeated
}

// A step that claimed the directory and failed before its file was saved:
// the next run gets the plain name again.
TEST_F(RunnerTest, ABackupDirectoryThatHoldsNoFileIsGoneAfterTheRun) {
  profile_->phases = {MakePhase("a", "", {MakeStep("bad", "nonsense")})};
  const struct Case {
    std::vector<std::string> made;  // below the claimed directory; "x/" a directory
    bool stays;
  } cases[] = {
      {{}, false},
      {{"sub/", "sub/deeper/", "other/"}, false},
      {{"sub/deeper/"}, false},
      {{"sub/deeper/f"}, true},
      {{"sub/", ".hidden"}, true},
  };
  for (const auto& c : cases) {
    TempDir base;
    workflow::Runner runner(profile_, endpoints_, base.Path().string(), journal_.Handle(), nullptr, &localizer_,
                            Environment());
    auto claimed = runner.ClaimBackups();
    ASSERT_TRUE(claimed) << claimed.error().Text();
    for (const auto& e : c.made) {
      if (e.ends_with('/')) fs::create_directories(fs::path(*claimed) / e);
      else WriteFile(fs::path(*claimed) / e, "kept");
    }
    ASSERT_FALSE(runner.Run());
    EXPECT_EQ(fs::exists(*claimed), c.stays) << ::testing::PrintToString(c.made);
    for (const auto& e : c.made)
      if (!e.ends_with('/')) EXPECT_EQ(ReadFile(fs::path(*claimed) / e), "kept");
    runner.Cleanup();
  }
  // A link to a directory elsewhere is not followed: the directory and what it leads to stay.
  TempDir base, elsewhere;
  fs::create_directories(elsewhere.Path() / "empty");
  workflow::Runner runner(profile_, endpoints_, base.Path().string(), journal_.Handle(), nullptr, &localizer_,
                          Environment());
  auto claimed = runner.ClaimBackups();
  ASSERT_TRUE(claimed);
  fs::create_directory_symlink(elsewhere.Path() / "empty", fs::path(*claimed) / "link");
  ASSERT_FALSE(runner.Run());
  EXPECT_TRUE(fs::is_symlink(fs::path(*claimed) / "link"));
  EXPECT_TRUE(fs::is_directory(elsewhere.Path() / "empty"));
}

TEST_F(RunnerTest, NewErrorKeepsItsLanguageAndKey) {
  MakeRunner();
  localizer_.Set("en");
  Error e = Ctx().NewError("workflow.sizeMismatch", {std::int64_t{5}, std::int64_t{4}});
  localizer_.Set("ru");
  EXPECT_EQ(e.Message(), "Size mismatch: local 5, remote 4");
  EXPECT_EQ(e.Text(), e.Message());
  EXPECT_EQ(e.Kind(), ErrorKind::Localized);
  auto keyed = FindKey(e);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->key, "workflow.sizeMismatch");
  EXPECT_EQ(keyed->args.size(), 2u);
  EXPECT_EQ(Ctx().NewError("workflow.sizeMismatch", {std::int64_t{5}, std::int64_t{4}}).Message(),
            "Размер не совпал: локально 5, удаленно 4");
}

TEST_F(RunnerTest, NewErrorWithMissingKeyUsesTheKeyAsFormat) {
  MakeRunner();
  EXPECT_EQ(Ctx().NewError("workflow.noSuch").Message(), "workflow.noSuch");
  // Surplus arguments are the formatter's: appended, never lost.
  EXPECT_EQ(Ctx().NewError("workflow.noSuch", {std::string("a"), std::int64_t{2}}).Message(),
            "workflow.noSuch: a, 2");
}

TEST_F(RunnerTest, HumanizeStepPrefersTheLabel) {
  MakeRunner();
  EXPECT_EQ(Ctx().HumanizeStep(MakeStep("backup-full", "run_command", {}, "My step")), "My step");
  localizer_.Set("en");
  std::string en = Ctx().HumanizeStep(MakeStep("backup-full", "run_command"));
  localizer_.Set("ru");
  std::string ru = Ctx().HumanizeStep(MakeStep("backup-full", "flash_image"));
  EXPECT_FALSE(en.empty());
  EXPECT_NE(en, ru);
  EXPECT_EQ(ru, Ctx().HumanizeStep(MakeStep("backup-full", "sleep")));
}

TEST_F(RunnerTest, NullLocalizerMeansRussian) {
  workflow::Runner runner(profile_, endpoints_, base_.Path().string(), Journal(), nullptr, nullptr, Environment());
  ASSERT_NE(runner.Context().localizer, nullptr);
  EXPECT_EQ(runner.Context().localizer->Code(), "ru");
  EXPECT_EQ(runner.Context().T().workflow.backupSaved, "Резервная копия сохранена.");
  EXPECT_TRUE(runner.Run());
  runner.Cleanup();
}

}  // namespace
}  // namespace rq::testing
