// The backup step run by the engine against the virtual router, over SSH and
// over telnet: sources that cannot be read, device paths that look like
// options (and the upload's size check of one), and a second run on the
// same device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <sys/wait.h>

#include "profile/parser.h"
#include "tests/support/router_fixture.h"
#include "tests/workflow/engine_fixture.h"
#include "workflow/runner.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every entry below dir, hidden ones included, as paths relative to it.
std::vector<std::string> Tree(const fs::path& dir) {
  // Sorted, because directory iteration has no fixed order. A missing directory gives the same
  // empty list as an empty one, so callers can use it to show that nothing was created.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The path stands in single quotes for the shell and must not contain one itself. Both failure
// texts differ from the contents the tests expect, so a broken archive fails the comparison.
std::string Gunzip(const fs::path& file) {
  std::string out;
  FILE* p = ::popen(("gzip -dc '" + file.string() + "' 2>/dev/null").c_str(), "r");
  if (!p) return "<popen failed>";
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The exit status is known only after pclose. A truncated archive may already have produced
  // output, which is then dropped in favour of the failure text.
  const int status = ::pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<gzip failed>";
}

class BackupRouterTest : public RouterTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // A profile named "Router T" whose phases each name the one connection of
  // the transport under test.
  std::shared_ptr<const profile::Profile> Profile(const std::vector<json>& phaseSteps) {
    // The parameter picks three things together: the transport, the port, and the way files
    // travel, sftp with ssh and netcat with telnet.
    const bool ssh = GetParam() == "ssh";
    const std::uint16_t port = ssh ? router_->SshPort() : router_->TelnetPort();
    json connection = {{"transport", GetParam()}, {"transfer", ssh ? "sftp" : "netcat"},
                       {"host", router_->Host()}, {"port", port},
                       {"username", router_->Username()}, {"password", router_->Password()},
                       {"timeout", 10}, {"command_timeout", 60}};
    json phases = json::array();
    for (const json& steps : phaseSteps) phases.push_back({{"connection", "dev"}, {"steps", steps}});
    json doc = {{"name", "Router T"}, {"install_method", "stock"}, {"connections", {{"dev", connection}}},
                {"phases", phases}};
    auto parsed = profile::Parse(doc.dump(), "");
    // An ASSERT cannot be used in a function that returns a value, so a parse error is recorded
    // here and an empty profile is returned below.
    EXPECT_TRUE(parsed) << parsed.error().Text();
    // Each call writes the endpoint anew with the right password. A test that wants a wrong one
    // must change it after this call, and the next call puts it back.
    endpoints_["dev"] = {router_->Host(), port, router_->Username(), router_->Password()};
    return std::make_shared<const profile::Profile>(parsed ? std::move(*parsed) : profile::Profile{});
  }

  struct Outcome {
    Status status;
    std::string backups;
    std::map<std::string, std::string> artifacts;
  };

  // One whole run in base, cleaned up afterwards like the application does.
  Outcome RunOnce(const std::shared_ptr<const profile::Profile>& profile, const fs::path& base, bool consent = true) {
    workflow::RunnerEnvironment env;
    env.tempDir = temp_.Path();
    env.findArchive = [] { return std::string(); };
    // The callback gives the same answer to each question of the run, so consent set to false
    // refuses the first one that is asked.
    workflow::Runner runner(profile, endpoints_, base.string(), journal_.Handle(),
                            [consent](const std::string&, const std::string&) { return consent; }, &localizer_, env);
    // The members of a braced list are evaluated from left to right, so Run() has finished before
    // the context is read. The path and the artifacts are copied out before Cleanup().
    Outcome out{runner.Run(), runner.Context().paths.Backups, runner.Context().artifacts};
    runner.Cleanup();
    return out;
  }

  // Files the compression left in the device's /tmp.
  std::vector<std::string> DeviceTemporaries() {
    std::vector<std::string> out;
    // The device's /tmp is read straight from the host, without a login that could leave files of
    // its own there.
    for (const auto& name : Tree(router_->HostPath("/tmp")))
      if (name.starts_with("rq_")) out.push_back(name);
    return out;
  }

  int Saved() {
    // Counts over all runs since the fixture was set up. A test with several runs has to compare
    // with the value from before.
    int n = 0;
    for (const auto& e : journal_.Entries()) n += e.key == "workflow.backupSaved";
    return n;
  }

  std::map<std::string, profile::Endpoint> endpoints_;
  TempDir base_, temp_;
  RecordingJournal journal_;
  i18n::Localizer localizer_;
};

TEST_P(BackupRouterTest, ASourceThatCannotBeReadIsNeverSaved) {
  struct Case {
    std::string remotePath;
    std::string compress;
  } cases[] = {
      {"/dev/mtd9", "gzip"},                // no such partition
      {"{{ vars.never_set }}", "gzip"},     // an empty path
      {"/dev/{{ vars.never_set }}", "gzip"},  // a directory: busybox gzip reads it as empty
      {"/tmp", "gzip"},
      {"/dev/mtd9", ""},
      {"{{ vars.never_set }}", ""},
      {"/dev/{{ vars.never_set }}", ""},  // a directory: cat fails, the transfer itself does not
      {"/tmp", ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.remotePath + " compress=" + c.compress;
    // A new directory for each case, so something left by one cannot be blamed on the next.
    TempDir base;
    auto profile = Profile({json::array({{{"id", "b"},
                                          {"type", "backup_partition"},
                                          {"remote_path", c.remotePath},
                                          {"local_name", "part.bin"},
                                          {"compress", c.compress},
                                          {"artifact_id", "part"},
                                          {"timeout", 30}}})});
    // Taken right before the run; the check below asks for no increase, whatever the journal held
    // before.
    const int savedBefore = Saved();
    Outcome run = RunOnce(profile, base.Path());
    ASSERT_FALSE(run.status) << what;
    EXPECT_EQ(Saved(), savedBefore) << what;
    // Nothing that looks like a backup, not even a cut copy under a hidden
    // name, nor the directory that would have held it.
    EXPECT_EQ(Tree(base.Path()), std::vector<std::string>{}) << what;
    // A later step must not be able to refer to a backup that was not made.
    EXPECT_FALSE(run.artifacts.contains("part")) << what;
    EXPECT_TRUE(DeviceTemporaries().empty()) << what;
  }
}

TEST_P(BackupRouterTest, ABackupDirectoryThatCannotBeMadeFailsTheStepWithItsOwnReason) {
  TempDir base;
  // A regular file in the place of a parent directory makes mkdir fail for root as well, which
  // missing write permission would not.
  WriteFile(base.Path() / "file", "x");
  for (const std::string compress : {"gzip", ""}) {
    auto profile = Profile({json::array({{{"id", "b"},
                                          {"type", "backup_partition"},
                                          {"remote_path", "/dev/mtd2"},
                                          {"local_name", "factory.bin"},
                                          {"compress", compress},
                                          {"timeout", 30}}})});
    Outcome run = RunOnce(profile, base.Path() / "file" / "work");
    ASSERT_FALSE(run.status) << compress;
    // The message names the component that stopped it, "file", and not the deeper "file/work" the
    // run was given.
    EXPECT_EQ(run.status.error().Text(), "mkdir " + (base.Path() / "file").string() + ": Not a directory")
        << compress;
    EXPECT_EQ(Saved(), 0) << compress;
    EXPECT_TRUE(DeviceTemporaries().empty()) << compress;
  }
}

TEST_P(BackupRouterTest, DevicePathsThatLookLikeOptionsAreRead) {
  const std::string content = "a device file whose name begins with a dash\n";
  // "-n" is relative: both logins start in root's home directory.
  WriteFile(router_->HostPath("/root") / "-n", content);
  // Here the path is absolute and only its last part starts with a dash, so it covers the case
  // where a tool is handed the bare file name.
  WriteFile(router_->HostPath("/tmp") / "-c", content);
  const std::string upload = temp_ / "up.bin";
  // Twice the content, so the uploaded file cannot be confused with one of the two that were
  // placed on the device.
  WriteFile(upload, content + content);
  auto profile = Profile({json::array({
      {{"id", "gz"}, {"type", "backup_partition"}, {"remote_path", "-n"}, {"local_name", "n"}, {"compress", "gzip"}},
      {{"id", "plain"}, {"type", "backup_partition"}, {"remote_path", "/tmp/-c"}, {"local_name", "c"}},
      {{"id", "up"}, {"type", "upload_file"}, {"source", {{"kind", "absolute"}, {"path", upload}}},
       {"remote_path", "-up"}, {"verify_size", true}},
  })});
  Outcome run = RunOnce(profile, base_.Path());
  ASSERT_TRUE(run.status) << run.status.error().Text();
  // With gzip the local name gets ".gz" added; without it, as for "c", the file is stored under
  // its name as it is.
  EXPECT_EQ(Gunzip(fs::path(run.backups) / "n.gz"), content);
  EXPECT_EQ(ReadFile(fs::path(run.backups) / "c"), content);
  // The relative target "-up" ends up in root's home directory too, like the source "-n".
  EXPECT_EQ(ReadFile(router_->HostPath("/root") / "-up"), content + content);
  // Just one of the three steps asks for a size check, so one entry shows that it was done and not
  // skipped.
  int verified = 0;
  for (const auto& e : journal_.Entries()) verified += e.key == "workflow.sizeVerified";
  EXPECT_EQ(verified, 1);
  EXPECT_TRUE(DeviceTemporaries().empty());
}

TEST_P(BackupRouterTest, TwoRunsOnOneDeviceKeepBothBackups) {
  // Each run backs the firmware up, learns the MAC from the factory backup
  // (the directory moves to carry it) and then writes new firmware.
  const json backups = json::array({
      {{"id", "factory"}, {"type", "backup_partition"}, {"remote_path", "/dev/mtd2"},
       {"local_name", "factory.bin"}, {"artifact_id", "factory"}},
      {{"id", "fw"}, {"type", "backup_partition"}, {"remote_path", "/dev/mtd3"}, {"local_name", "fw.bin"},
       {"compress", "gzip"}, {"artifact_id", "fw"}},
  });
  // The bytes come from the saved factory backup and not from the device, so this step has to
  // follow that backup.
  const json mac = {{"type", "read_bytes_to_variable"}, {"source", {{"kind", "artifact"}, {"artifact_id", "factory"}}},
                    {"offset", kVirtualMacOffset}, {"length", kVirtualMac.size()}, {"variable", "mac_hex"}};
  // The version makes each image different. The doubled backslash leaves the newline to the
  // device's printf.
  auto flash = [](const std::string& version) {
    return json{{"type", "run_command"},
                {"command", "printf 'RQFW " + version + "\\n' > /tmp/new.bin && mtd write /tmp/new.bin firmware"}};
  };
  struct Case {
    bool learnsMac;
    std::string dir;  // the first run's; the second's is this with "-2"
  } cases[] = {
      {true, std::string("backups_Router_T_") + std::string(kVirtualMacHex)},
      {false, "backups_Router_T"},
  };
  // Lives outside both loops, so the four runs write versions 1 to 4 and no two of them flash the
  // same content.
  int version = 0;
  for (const auto& c : cases) {
    TempDir base;
    std::vector<std::string> firmware;
    std::vector<Outcome> runs;
    for (int i = 0; i < 2; ++i) {
      json steps = backups;
      if (c.learnsMac) steps.push_back(mac);
      steps.push_back(flash(std::to_string(++version)));
      // Read before the run, as its last step overwrites this partition. It is what the backup
      // from this run must contain.
      firmware.push_back(router_->Partition(3));
      runs.push_back(RunOnce(Profile({steps}), base.Path()));
      ASSERT_TRUE(runs.back().status) << runs.back().status.error().Text();
    }
    const fs::path first = base.Path() / c.dir, second = base.Path() / (c.dir + "-2");
    EXPECT_EQ(runs[0].backups, first.string());
    EXPECT_EQ(runs[1].backups, second.string());
    std::vector<std::string> tree;
    // The empty entry stands for the directory itself, which makes six paths in all. They are
    // sorted as plain text, where '-' comes before '/', so everything under the "-2" directory
    // precedes the files of the first one.
    for (const std::string& dir : {c.dir, c.dir + "-2"})
      for (const char* entry : {"", "/factory.bin", "/fw.bin.gz"}) tree.push_back(dir + entry);
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(Tree(base.Path()), tree);
    // Were both images equal, the two checks below could not tell an overwritten or swapped backup
    // from the right one.
    EXPECT_NE(firmware[0], firmware[1]);
    EXPECT_TRUE(Gunzip(first / "fw.bin.gz") == firmware[0]) << "the first run's firmware backup changed";
    EXPECT_TRUE(Gunzip(second / "fw.bin.gz") == firmware[1]) << "the second run's firmware backup differs";
    // In the case with the MAC the directory moves during the run, so the artifact must point to
    // the file's final place.
    EXPECT_EQ(runs[1].artifacts.at("fw"), (second / "fw.bin.gz").string());
  }
}

TEST_P(BackupRouterTest, ARunThatSavesNothingLeavesNoDirectoryForTheNextOneToStepAround) {
  // Here the address is printed by a command before any backup exists, so the directory's name can
  // carry it from the start and no move is involved.
  const json learnMac = {{"id", "mac"}, {"type", "run_command"},
                         {"command", "printf '%s\\n' " + std::string(kVirtualMacHex)},
                         {"capture_variable", "mac_hex"}};
  auto backup = [](const std::string& partition) {
    return json{{"id", "b"}, {"type", "backup_partition"}, {"remote_path", "/dev/" + partition},
                {"local_name", "factory.bin"}, {"compress", "gzip"}};
  };
  // This step asks for consent. With a refusal the run ends here, before the backup behind it.
  const json pause = {{"id", "ask"}, {"type", "instruction"}, {"message", "go on?"}, {"pause", true}};
  const std::string plain = "backups_Router_T", withMac = plain + "_" + std::string(kVirtualMacHex);
  struct Case {
    std::string name;
    json failing, good;  // the steps of the run that saves nothing, then of the one that saves
    bool wrongPassword = false, refused = false;
    std::string dir;  // where the good run's backup lands
  } cases[] = {
      {"login fails", json::array({backup("mtd2")}), json::array({backup("mtd2")}), true, false, plain},
      {"cancelled", json::array({pause, backup("mtd2")}), json::array({pause, backup("mtd2")}), false, true, plain},
      {"first backup fails", json::array({backup("mtd9")}), json::array({backup("mtd2")}), false, false, plain},
      {"MAC known, backup fails", json::array({learnMac, backup("mtd9")}), json::array({learnMac, backup("mtd2")}),
       false, false, withMac},
  };
  for (const auto& c : cases) {
    // Telnet refuses a password only when its login limit has passed, and a
    // run that cannot log in ends before any step over either transport.
    if (c.wrongPassword && GetParam() == "telnet") continue;
    TempDir base;
    auto failing = Profile({c.failing});
    // Must follow the Profile call, which has just filled in the right password.
    if (c.wrongPassword) endpoints_["dev"].password = "wrong";
    // A refused case means consent is false, hence the negation; the other cases agree to what
    // they are asked.
    Outcome failed = RunOnce(failing, base.Path(), !c.refused);
    ASSERT_FALSE(failed.status) << c.name;
    EXPECT_EQ(Tree(base.Path()), std::vector<std::string>{}) << c.name;

    // Building the second profile also restores the password, so this run can log in.
    Outcome run = RunOnce(Profile({c.good}), base.Path());
    ASSERT_TRUE(run.status) << c.name << ": " << run.status.error().Text();
    // The name has no "-2" at its end, which is the proof that the failed run left no directory in
    // the way.
    EXPECT_EQ(run.backups, (base.Path() / c.dir).string()) << c.name;
    EXPECT_EQ(Tree(base.Path()), (std::vector<std::string>{c.dir, c.dir + "/factory.bin.gz"})) << c.name;
    // No step here writes to the factory partition, so it can still be compared with the device
    // after the run.
    EXPECT_TRUE(Gunzip(base.Path() / c.dir / "factory.bin.gz") == router_->Partition(kVirtualFactoryPartition))
        << c.name;
  }
  EXPECT_TRUE(DeviceTemporaries().empty());
}

// The last argument turns the parameter into the end of the test's name, such as ".../ssh". Names
// there may hold only letters, digits and underscores, which a new transport value has to respect.
INSTANTIATE_TEST_SUITE_P(Transports, BackupRouterTest, ::testing::Values("ssh", "telnet"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace rq::testing
