// A second build of this project configured with hostile settings: every
// value reaches the C++ code, the catalogue and the page exactly as given, the
// page and its module stay inside the build directory, and values that the
// program could not carry stop the configure with a message.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cmake/process.h"
#include "tests/support/temp_dir.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::seconds;

// Limits that only stop a hung tool: configuring takes seconds, building the
// probe, the catalogue library and the page well under two minutes.
constexpr seconds kConfigureLimit{300};
constexpr seconds kBuildLimit{1200};
constexpr seconds kProbeLimit{30};

const fs::path kSource = RQ_SOURCE_DIR;

std::vector<std::string> Configure(const fs::path& build, const std::vector<std::string>& settings) {
  std::vector<std::string> argv = {RQ_CMAKE_COMMAND, "-S", kSource.string(), "-B", build.string(), "-G", "Ninja",
                                   "-DCMAKE_BUILD_TYPE=Debug", "-DRQ_BUILD_GUI=OFF",
                                   std::string("-DRQ_SANITIZE=") + RQ_TEST_SANITIZE,
                                   std::string("-DRQ_BUILD_FRONTEND=") + (RQ_TEST_BUILD_FRONTEND ? "ON" : "OFF")};
  argv.insert(argv.end(), settings.begin(), settings.end());
  return argv;
}

// The JSON value that the generated module assigns after `marker`.
json Assigned(const std::string& module, const std::string& marker) {
  auto at = module.find(marker);
  if (at == std::string::npos) return nullptr;
  at += marker.size();
  return json::parse(module.substr(at, module.find(";\n", at) - at), nullptr, false);
}

// Files under the source tree's front end (its packages aside) written since `since`.
std::vector<std::string> WrittenSince(fs::file_time_type since) {
  std::vector<std::string> written;
  const fs::path frontend = kSource / "frontend";
  for (auto it = fs::recursive_directory_iterator(frontend); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == frontend / "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->last_write_time() >= since) written.push_back(it->path().string());
  }
  return written;
}

TEST(Settings, HostileValuesReachCodeCatalogueAndPageExactly) {
  const std::string handle = "@pro\"be\\ </script> */ ; $HOME ${X} @RQ_MAKER_HANDLE@ \t жук 😀";
  const std::string site = "https://site.test/a?b=\"1\"&c=\\d;e</script>";
  const std::string channel = "https://channel.test/*/x'y";
  const std::string name = "\"r;q\"\\ ж";
  const std::string commit = "ab\"c\\d";
  const std::string password = "pa\"ss\\wo;rd $x";
  TempDir dir;
  const fs::path build = dir.Path() / "build";
  auto configured = RunTool(Configure(build, {"-DRQ_MAKER_HANDLE=" + handle, "-DRQ_SITE_URL=" + site,
                                          "-DRQ_CHANNEL_URL=" + channel, "-DRQ_CHANNEL_NAME=" + name,
                                          "-DRQ_COMMIT_HASH=" + commit, "-DRQ_ARCHIVE_PASSWORD=" + password}),
                        kConfigureLimit);
  ASSERT_EQ(configured.status, 0) << configured.output;

  const auto started = fs::file_time_type::clock::now();
  std::vector<std::string> argv = {RQ_CMAKE_COMMAND, "--build", build.string(), "-j", "2", "--target", "rq_settings_probe"};
  if (RQ_TEST_BUILD_FRONTEND) argv.push_back("rq_frontend_build");
  auto built = RunTool(argv, kBuildLimit);
  ASSERT_EQ(built.status, 0) << built.output;

  auto probe = RunTool({(build / "tests/cmake/rq_settings_probe").string()}, kProbeLimit);
  EXPECT_EQ(probe.status, 0) << probe.output;
  const json got = json::parse(probe.out, nullptr, false);
  std::string passwordHex;
  for (unsigned char c : password) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    passwordHex += hex;
  }
  const json want = {
      {"commitHash", commit},
      {"makerHandle", handle},
      {"siteUrl", site},
      {"channelUrl", channel},
      {"channelName", name},
      {"archivePasswordHex", passwordHex},
      {"profile", ReadFile(kSource / "profiles/example.json")},
      {"windowTitle", {{"ru", "{name} Quenlor " + handle}, {"en", "{name} Quenlor " + handle}}},
  };
  EXPECT_EQ(got, want) << probe.output;

  if (!RQ_TEST_BUILD_FRONTEND) return;
  EXPECT_EQ(WrittenSince(started), std::vector<std::string>{}) << "the build wrote into the source tree";
  EXPECT_TRUE(fs::exists(build / "frontend/dist/index.html"));
  EXPECT_TRUE(fs::exists(build / "frontend/dist/assets/index-BRYvjc8b.js"));
  const std::string module = ReadFile(build / "frontend/generated/catalogue.ts");
  const json catalogues = Assigned(module, "Readonly<Record<string, string>>> = ");
  ASSERT_TRUE(catalogues.is_object()) << "no catalogue module in the build directory";
  EXPECT_EQ(catalogues["ru"]["windowTitle"], "{name} Quenlor " + handle);
  EXPECT_EQ(catalogues["en"]["windowTitle"], "{name} Quenlor " + handle);
  EXPECT_EQ(Assigned(module, "export const buildConfig = "),
            json({{"siteUrl", site}, {"channelUrl", channel}, {"channelName", name}}));
}

// One build directory configured with one profile after another: each build
// holds exactly the profile last configured, whatever the file's time and
// whatever characters its path holds.
TEST(Settings, EachProfileConfiguredIsTheOneEmbedded) {
  TempDir dir;
  const fs::path build = dir.Path() / "build";
  const fs::path plain = dir.Path() / "plain";
  const fs::path hostile = dir.Path() / "pro files; \"q\" 'x' $HOME ${X} $(ls) #h жук";
  const auto now = fs::file_time_type::clock::now();
  const auto lastYear = now - std::chrono::hours(24 * 365);
  const struct {
    fs::path file;
    std::string text;
    fs::file_time_type time;
  } profiles[] = {
      {plain / "new.json", R"({"name": "new"})", now},
      // Same directory, older than anything built so far.
      {plain / "old.json", R"({"name": "old, and longer"})", lastYear},
      {hostile / "we;ird $x $(ls) #y \"z\" 'w' \\ ж.json", R"({"name": "weird"})", lastYear},
      // Back to the first file, now older than the last embedding.
      {plain / "new.json", R"({"name": "new"})", now},
  };
  for (const auto& p : profiles) {
    WriteFile(p.file, p.text);
    fs::last_write_time(p.file, p.time);
  }

  auto buildAndShow = [&]() -> std::string {
    auto built = RunTool({RQ_CMAKE_COMMAND, "--build", build.string(), "-j", "2", "--target", "rq_settings_probe"},
                         kBuildLimit);
    if (built.status != 0) return "build failed: " + built.output;
    auto probe = RunTool({(build / "tests/cmake/rq_settings_probe").string()}, kProbeLimit);
    json shown = json::parse(probe.out, nullptr, false);
    return shown.is_object() ? shown.value("profile", "no profile") : "probe failed: " + probe.output;
  };
  for (const auto& p : profiles) {
    SCOPED_TRACE(p.file.string());
    // The probe needs no page.
    auto argv = Configure(build, {"-DRQ_PROFILE_FILE=" + p.file.string(), "-DRQ_BUILD_FRONTEND=OFF"});
    auto configured = RunTool(argv, kConfigureLimit);
    ASSERT_EQ(configured.status, 0) << configured.output;
    EXPECT_EQ(buildAndShow(), p.text);
  }

  // An edit of the configured file is embedded without a configure.
  const auto& last = profiles[std::size(profiles) - 1].file;
  WriteFile(last, R"({"name": "edited"})");
  EXPECT_EQ(buildAndShow(), std::string(R"({"name": "edited"})"));

  // The profile is read at every build; an unchanged one relinks nothing.
  const auto linked = fs::last_write_time(build / "tests/cmake/rq_settings_probe");
  EXPECT_EQ(buildAndShow(), std::string(R"({"name": "edited"})"));
  EXPECT_EQ(fs::last_write_time(build / "tests/cmake/rq_settings_probe"), linked) << "an unchanged profile relinked";
}

struct Refused {
  const char* setting;
  std::string value;
  const char* message;
};
void PrintTo(const Refused& r, std::ostream* os) { *os << r.setting; }

class SettingsRefused : public ::testing::TestWithParam<Refused> {};

std::string CaseName(const ::testing::TestParamInfo<Refused>& info) {
  return info.param.setting + std::to_string(info.index);
}

// Each would build a program that cannot start or that shows another text.
INSTANTIATE_TEST_SUITE_P(Values, SettingsRefused,
                         ::testing::Values(Refused{"RQ_MAKER_HANDLE", "@a\nb", "RQ_MAKER_HANDLE holds a line break"},
                                           Refused{"RQ_COMMIT_HASH", "ab\rc", "RQ_COMMIT_HASH holds a line break"},
                                           Refused{"RQ_CHANNEL_NAME", "r\xffq", "RQ_CHANNEL_NAME is not UTF-8 text"},
                                           Refused{"RQ_SITE_URL", "https://x.test/\xed\xa0\x80", "RQ_SITE_URL is not UTF-8 text"},
                                           Refused{"RQ_CHANNEL_URL", "https://x.test/\xe2\x82", "RQ_CHANNEL_URL is not UTF-8 text"},
                                           Refused{"RQ_MAKER_HANDLE", "@a{name}", "RQ_MAKER_HANDLE must not hold {name}"},
                                           // CMake would make each piece absolute on its own.
                                           Refused{"RQ_PROFILE_FILE", "profiles/a;b.json",
                                                   "RQ_PROFILE_FILE holds a ';': give it as an absolute path"}),
                         CaseName);

TEST_P(SettingsRefused, StopsTheConfigureWithItsName) {
  TempDir dir;
  auto configured = RunTool(Configure(dir.Path() / "build", {std::string("-D") + GetParam().setting + "=" + GetParam().value}),
                        kConfigureLimit);
  EXPECT_NE(configured.status, 0) << configured.output;
  // CMake wraps its messages: compare with every run of blanks as one.
  std::string flat;
  for (char c : configured.output) {
    bool blank = c == ' ' || c == '\n';
    if (!blank || flat.empty() || flat.back() != ' ') flat.push_back(blank ? ' ' : c);
  }
  EXPECT_NE(flat.find(GetParam().message), std::string::npos) << configured.output;
}

}  // namespace
}  // namespace rq::testing
