// The example profile, run by the engine against the virtual router over SSH
// and telnet, with the example data archive made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/wait.h>

#include <re2/re2.h>

#include "profile/parser.h"
#include "tests/support/router_fixture.h"
#include "tests/workflow/engine_fixture.h"
#include "workflow/runner.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

constexpr char kArchivePassword[] = "e2e archive password";
constexpr std::size_t kFirmwarePart = 983040;  // the payload part's size in the image
constexpr std::size_t kFactorySize = 65536;
constexpr char kMac[] = "025251123456";

struct ShellResult {
  int status = -1;
  std::string out;
};

// Runs a shell command: its exit status and standard output.
ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::optional<std::string> Shell(const std::string& command) {
  ShellResult r = RunShell(command);
  return r.status == 0 ? std::optional<std::string>(r.out) : std::nullopt;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// One entry as a line: transport entries by key only (their arguments are
// the transports' own business), others with every argument.
std::string Line(const JournalEntry& e) {
  std::string out = e.level;
  if (!e.category.empty()) return out + " [" + e.category + "]" + (e.text.empty() ? "" : " " + e.text);
  if (e.key.empty()) return out + " \"" + e.text + "\"";
  out += " " + e.key;
  if (e.key.starts_with("transport.")) return out;
  for (const Arg& a : e.args) out += " " + ArgText(a);
  return out;
}

class ExampleE2ETest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 4; ++i) initial_.push_back(router_->Partition(i));

    archive_ = work_ / "data.zip";
    std::string make = "RQ_ARCHIVE_PASSWORD=" + Quote(kArchivePassword) + " " +
                       Quote(std::string(RQ_SOURCE_DIR) + "/tools/make-example-archive") + " " + Quote(archive_);
    ASSERT_TRUE(Shell(make)) << make;

    std::string text = ReadFile(std::string(RQ_SOURCE_DIR) + "/profiles/example.json");
    auto parsed = profile::Parse(text, kArchivePassword);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    profile_ = std::make_shared<const profile::Profile>(std::move(*parsed));

    for (const auto& [id, spec] : profile_->connections) {
      std::uint16_t port = spec->transport == "ssh" ? router_->SshPort() : router_->TelnetPort();
      endpoints_[id] = {router_->Host(), port, router_->Username(), router_->Password()};
    }
    localizer_.Set("en");
  }

  std::unique_ptr<workflow::Runner> MakeRunner(bool consent) {
    workflow::RunnerEnvironment env;
    env.tempDir = temp_.Path();
    std::string archive = archive_;
    env.findArchive = [archive] { return archive; };
    return std::make_unique<workflow::Runner>(
        profile_, endpoints_, base_.Path().string(), journal_.Handle(),
        [this, consent](const std::string& title, const std::string& message) {
          questions_.push_back(title + "|" + message);
          return consent;
        },
        &localizer_, env);
  }

  std::string Gunzip(const std::string& path) { return Shell("gzip -dc " + Quote(path)).value_or("<gzip failed>"); }

  // The journal with times, for failure messages.
  std::string Dump() {
    std::string out;
    for (const auto& e : journal_.Entries()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.time.time_since_epoch()).count() % 100000;
      out += std::to_string(ms) + " " + Line(e) + "\n";
    }
    return out;
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : journal_.Entries()) out.push_back(Line(e));
    return out;
  }

  std::vector<std::string> initial_;
  std::shared_ptr<const profile::Profile> profile_;
  std::map<std::string, profile::Endpoint> endpoints_;
  TempDir base_, temp_, work_;
  std::string archive_;
  RecordingJournal journal_;
  i18n::Localizer localizer_;
  std::vector<std::string> questions_;
};

TEST_F(ExampleE2ETest, InstallsTheBuiltImage) {
  auto runner = MakeRunner(true);
  std::string runDir = runner->Context().paths.Run;
  auto result = runner->Run();
  ASSERT_TRUE(result) << result.error().Text() << "\n" << Dump();

  const std::string host = router_->Host();
  const std::string ssh = std::to_string(router_->SshPort());
  const std::string telnet = std::to_string(router_->TelnetPort());
  std::vector<std::string> expected = {
      "info payload.unpackingStart",
      "success payload.unpackingDone",
      "phase [backup]",
      "info workflow.connectionLogLine SSH " + host + " " + ssh,
      "success transport.sshConnected",
      "step [find-firmware]",
      "success workflow.varAssigned firmware_mtd mtd3",
      "step [backup-uboot]",
      "success workflow.backupSaved",
      "step [backup-factory]",
      "success workflow.backupSaved",
      "step [backup-firmware]",
      "success workflow.backupSaved",
      "phase [identify]",
      "info workflow.connectionLogLine Telnet " + host + " " + telnet,
      "success transport.telnetConnected",
      "step [backup-uboot-env]",
      "success workflow.backupSaved",
      "step [read-mac]",
      std::string("success workflow.varAssigned mac_hex ") + kMac,
      "phase [build]",
      "step [patch-factory]",
      "success workflow.filePrepared",
      "step [build-firmware]",
      "success workflow.imageBuilt",
      "phase [flash]",
      "info workflow.connectionLogLine SSH " + host + " " + ssh,
      "success transport.sshConnected",
      "step [upload-firmware]",
      "success workflow.fileUploaded",
      "success workflow.sizeVerified",
      "step [flash-firmware]",
      "success workflow.partitionCleared",
      "success workflow.flashCmdDone",
      "phase [reboot]",
      "step [let-it-go-down]",
      "info workflow.waitSeconds 3",
      "step [wait-reboot]",
      "info workflow.waitingPort " + host + " " + telnet,
      "success workflow.portAvailable " + host + " " + telnet,
      "phase [verify]",
      "info workflow.connectionLogLine Telnet " + host + " " + telnet,
      "success transport.telnetConnected",
      "step [upload-check]",
      "success workflow.fileUploaded",
      "success workflow.sizeVerified",
      "step [verify-flash]",
      "success workflow.varAssigned flash_check flash-ok",
      "phase [finish] Finish",
      "step [done-note]",
      std::string("info \"Firmware installed on Quenlor Example (") + kMac + "). Backups are in " +
          (base_.Path() / (std::string("backups_Quenlor_Example_") + kMac)).string() + ".\"",
      "step [settle]",
      "info workflow.waitSeconds 1",
  };
  EXPECT_THAT(Lines(), ElementsAreArray(expected));
  auto& ctx = runner->Context();
  for (const auto& e : journal_.Entries()) {
    if (e.level == "phase" && e.text.empty()) {
      EXPECT_EQ(e.label, e.category);
    }
  }
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0], ctx.T().workflow.flashConfirmTitle + "|" + ctx.T().workflow.flashConfirmCustom);

  // Backups, byte for byte, in the directory renamed with the MAC.
  fs::path backups = base_.Path() / (std::string("backups_Quenlor_Example_") + kMac);
  EXPECT_EQ(ctx.paths.Backups, backups.string());
  EXPECT_FALSE(fs::exists(base_.Path() / "backups_Quenlor_Example"));
  EXPECT_EQ(Gunzip((backups / "mtd0_u-boot.bin.gz").string()), initial_[0]);
  EXPECT_FALSE(fs::exists(backups / "mtd0_u-boot.bin"));
  EXPECT_EQ(ReadFile(backups / "mtd1_u-boot-env.bin"), initial_[1]);
  EXPECT_EQ(ReadFile(backups / "mtd2_factory.bin"), initial_[2]);
  EXPECT_EQ(ReadFile(backups / "mtd3_firmware.bin"), initial_[3]);
  EXPECT_EQ(ctx.artifacts["factory_backup"], (backups / "mtd2_factory.bin").string());

  // The flash holds exactly the built image.
  std::string image = ReadFile(ctx.artifacts["firmware_image"]);
  ASSERT_EQ(image.size(), kFirmwarePart + kFactorySize);
  EXPECT_TRUE(router_->Partition(3) == image) << "flashed partition differs from the built image";
  for (int i : {0, 1, 2}) EXPECT_EQ(router_->Partition(i), initial_[i]) << "mtd" << i;

  // What the image is made of: the payload with its build field randomised
  // in hex and padded with 0xFF, then the patched factory data.
  std::string head = "RQFW quenlor-example 2.0\nBUILD=";
  ASSERT_EQ(image.substr(0, head.size()), head);
  std::string build = image.substr(head.size(), 8);
  EXPECT_EQ(build.find_first_not_of("0123456789abcdef"), std::string::npos) << build;
  EXPECT_EQ(image[head.size() + 8], '\0');
  EXPECT_EQ(image.substr(kFirmwarePart - 16, 16), std::string(16, '\xff'));
  std::string factory = initial_[2];
  factory.replace(256 + 3, 10, "QUENLOR001");
  EXPECT_TRUE(image.substr(kFirmwarePart) == factory) << "patched factory part differs";

  runner->Cleanup();
  EXPECT_FALSE(fs::exists(runDir));
  EXPECT_TRUE(fs::exists(backups / "mtd2_factory.bin"));
}

TEST_F(ExampleE2ETest, RefusedFlashWritesNothing) {
  auto runner = MakeRunner(false);
  auto result = runner->Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Key(), "workflow.flashCancelled") << Dump();
  EXPECT_EQ(result.error().Message(), "Flashing cancelled by user.");
  EXPECT_EQ(questions_.size(), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(router_->Partition(i), initial_[i]) << "mtd" << i;
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "step [flash-firmware]");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "success workflow.partitionCleared"), 0);
  runner->Cleanup();
  EXPECT_FALSE(fs::exists(runner->Context().paths.Run));
}

TEST_F(ExampleE2ETest, RunProfileToolPrintsTheJournal) {
  std::string tool = std::string(RQ_BINARY_DIR) + "/tools/run-profile/run-profile";
  if (!fs::exists(tool)) GTEST_SKIP() << "run-profile is not built";
  std::string command = "cd " + Quote(base_.Path().string()) + " && " + Quote(tool) + " " +
                        Quote(std::string(RQ_SOURCE_DIR) + "/profiles/example.json") + " --archive " + Quote(archive_) +
                        " --archive-password " + Quote(kArchivePassword) + " --host stock_ssh=" + router_->Host() +
                        ":" + std::to_string(router_->SshPort()) + " --host stock_telnet=" + router_->Host() + ":" +
                        std::to_string(router_->TelnetPort()) + " --lang en --no";
  ShellResult refused = RunShell(command);
  EXPECT_EQ(refused.status, 1) << refused.out;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < refused.out.size(); at = end + 1) {
    end = refused.out.find('\n', at);
    if (end == std::string::npos) end = refused.out.size();
    lines.push_back(refused.out.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 4u) << refused.out;
  for (const auto& line : lines)
    EXPECT_TRUE(RE2::FullMatch(line, R"(\d\d:\d\d:\d\d (info|phase|step|success|warning) .*)")) << line;
  EXPECT_EQ(lines[0].substr(9), "info Unpacking data...");
  EXPECT_EQ(lines[2].substr(9), "phase Backup");
  EXPECT_EQ(lines[lines.size() - 2].substr(9),
            "info Firmware installation: The current firmware will be erased and the new firmware installed. Continue?");
  EXPECT_EQ(lines.back().substr(9), "warning Flashing cancelled by user.");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(router_->Partition(i), initial_[i]) << "mtd" << i;
  // The run directory is gone; the backups stay where the tool was started.
  EXPECT_TRUE(fs::is_directory(base_.Path() / (std::string("backups_Quenlor_Example_") + kMac)));

  EXPECT_EQ(RunShell(Quote(tool) + " --lang xx 2>/dev/null").status, 2);
  EXPECT_EQ(RunShell(Quote(tool) + " " + Quote(std::string(RQ_SOURCE_DIR) + "/profiles/example.json") +
                " --host nosuch=1.2.3.4:22 2>/dev/null")
                .status,
            2);
}

}  // namespace
}  // namespace rq::testing
