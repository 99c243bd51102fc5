// The build label against real git checkouts: a small project that uses the
// build's own cmake/CommitHash.cmake and prints rq::settings::CommitHash().
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/cmake/process.h"
#include "tests/support/temp_dir.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Limits that only stop a hung tool; each step takes a second or two.
constexpr seconds kToolLimit{300};

// git without the machine's or the user's configuration, with a fixed author.
const std::vector<std::string> kGitEnv = {
    "GIT_CONFIG_NOSYSTEM=1",         "GIT_CONFIG_GLOBAL=/dev/null",   "GIT_AUTHOR_NAME=t",
    "GIT_AUTHOR_EMAIL=t@example.test", "GIT_COMMITTER_NAME=t",        "GIT_COMMITTER_EMAIL=t@example.test"};

std::string Must(const std::vector<std::string>& argv) {
  auto ran = RunTool(argv, kToolLimit, kGitEnv);
  EXPECT_EQ(ran.status, 0) << ran.output;
  return ran.out;
}

void GitInit(const fs::path& repo) {
  fs::create_directories(repo);
  Must({"git", "-C", repo.string(), "init", "-q"});
}

// A new commit in `repo`; returns its short id as the build should show it.
std::string Commit(const fs::path& repo) {
  static int n = 0;
  WriteFile(repo / "change.txt", std::to_string(++n));
  Must({"git", "-C", repo.string(), "add", "-A"});
  Must({"git", "-C", repo.string(), "commit", "-q", "-m", "change"});
  std::string id = Must({"git", "-C", repo.string(), "rev-parse", "--short=7", "HEAD"});
  return id.substr(0, id.find('\n'));
}

void WriteProject(const fs::path& dir) {
  WriteFile(dir / "CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\n"
            "project(label_probe CXX)\n"
            "set(CMAKE_CXX_STANDARD 23)\n"
            "include(\"" RQ_SOURCE_DIR "/cmake/CommitHash.cmake\")\n"
            "add_executable(label main.cpp)\n"
            "target_include_directories(label PRIVATE \"" RQ_SOURCE_DIR "\")\n"
            "rq_commit_hash(label)\n");
  WriteFile(dir / "main.cpp",
            "#include <cstdio>\n#include \"app/build_settings.h\"\n"
            "int main() { auto h = rq::settings::CommitHash(); std::printf(\"[%.*s]\", int(h.size()), h.data()); }\n");
}

void Configure(const fs::path& project, const fs::path& build, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {RQ_CMAKE_COMMAND, "-S", project.string(), "-B", build.string(), "-G", "Ninja"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Must(argv);
}

// Builds without configuring again and returns the label the program shows.
std::string BuildAndShow(const fs::path& build) {
  Must({RQ_CMAKE_COMMAND, "--build", build.string()});
  std::string shown = Must({(build / "label").string()});
  return shown.size() >= 2 ? shown.substr(1, shown.size() - 2) : "?" + shown;
}

TEST(CommitHash, FollowsTheCheckoutAtEveryBuildAndRelinksOnlyOnAChange) {
  TempDir dir;
  const fs::path repo = dir.Path() / "repo", build = dir.Path() / "build";
  GitInit(repo);
  WriteProject(repo);
  const std::string first = Commit(repo);
  Configure(repo, build);
  EXPECT_EQ(BuildAndShow(build), first);

  const auto linked = fs::last_write_time(build / "label");
  EXPECT_EQ(BuildAndShow(build), first);
  EXPECT_EQ(fs::last_write_time(build / "label"), linked) << "an unchanged commit relinked the program";

  const std::string second = Commit(repo);
  EXPECT_EQ(BuildAndShow(build), second);
  Must({"git", "-C", repo.string(), "checkout", "-q", first});
  EXPECT_EQ(BuildAndShow(build), first);
}

enum class Tree { kCheckout, kTarball, kInsideAnotherCheckout };
enum class Shows { kHead, kEmpty, kGiven };

struct Case {
  const char* name;
  Tree tree;
  std::vector<std::string> configure;
  Shows shows;
  std::string given;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommitHashCase : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(
    Trees, CommitHashCase,
    ::testing::Values(
        Case{"SetEmptyByTheUser", Tree::kCheckout, {"-DRQ_COMMIT_HASH="}, Shows::kEmpty, ""},
        Case{"SetByTheUser", Tree::kCheckout, {"-DRQ_COMMIT_HASH=ab\"c\\d"}, Shows::kGiven, "ab\"c\\d"},
        // An earlier configure cached the commit it had read as if it were the user's.
        Case{"CachedByAnEarlierConfigure", Tree::kCheckout, {"-C", "old-cache.cmake"}, Shows::kHead, ""},
        Case{"Tarball", Tree::kTarball, {}, Shows::kEmpty, ""},
        Case{"TarballInsideAnotherCheckout", Tree::kInsideAnotherCheckout, {}, Shows::kEmpty, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Before and after a new commit in the tree's checkout, without configuring again.
TEST_P(CommitHashCase, ShowsItsLabelAcrossCommits) {
  const Case& c = GetParam();
  TempDir dir;
  const fs::path repo = dir.Path() / "repo", build = dir.Path() / "build";
  const fs::path project = c.tree == Tree::kInsideAnotherCheckout ? repo / "unpacked" : repo;
  WriteProject(project);
  if (c.tree != Tree::kTarball) GitInit(repo);
  WriteFile(dir.Path() / "old-cache.cmake",
            "set(RQ_COMMIT_HASH \"0000000\" CACHE STRING \"Commit id returned by CommitHash (empty: no build label)\")\n");
  std::vector<std::string> args = c.configure;
  for (auto& a : args)
    if (a == "old-cache.cmake") a = (dir.Path() / a).string();
  for (int round = 0; round < 2; ++round) {
    std::string head = c.tree == Tree::kTarball ? "" : Commit(repo);
    if (round == 0) Configure(project, build, args);
    std::string want = c.shows == Shows::kHead ? head : c.shows == Shows::kGiven ? c.given : "";
    EXPECT_EQ(BuildAndShow(build), want) << "round " << round;
  }
}

}  // namespace
}  // namespace rq::testing
