#include <re2/re2.h>
#include <sys/stat.h>

#include "tests/workflow/handler_fixture.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Runs a test body with umask 0 so that the modes asked for show unmasked.
class NoUmask {
 public:
  NoUmask() : old_(::umask(0)) {}
  ~NoUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class PatchTest : public HandlerTest {
 protected:
  std::string Fixture(const std::string& name, std::string_view data) {
    const std::string path = (temp_.Path() / "in" / name).string();
    WriteFile(path, data);
    return path;
  }
  Status Patch(json o) { return workflow::StepBinaryPatch(R(), MakeStep("patch", "binary_patch", o)); }
  Status Build(json o) { return workflow::StepBuildImage(R(), MakeStep("build", "build_image", o)); }
  json Part(const std::string& path, json extra = json::object()) {
    json p = {{"source", Absolute(path)}};
    p.update(extra);
    return p;
  }
  NoUmask noUmask_;
};

TEST_F(PatchTest, PatchWithoutActionsCopiesUnderARandomNameWithTheExtension) {
  const std::string src = Fixture("fw.img", "firmware\0bytes"s);
  ASSERT_TRUE(Patch(json{{"source", Absolute(src)}, {"output_name", "dir.v1/firmware.bin"}, {"artifact_id", "fw"}}));
  const fs::path out = Ctx().artifacts.at("fw");
  EXPECT_EQ(out.parent_path(), fs::path(Ctx().paths.Build));
  EXPECT_TRUE(RE2::FullMatch(out.filename().string(), "\\d+\\.bin")) << out;
  EXPECT_EQ(ReadFile(out), "firmware\0bytes"s);
  EXPECT_EQ(Mode(out), 0644u);
  EXPECT_EQ(journal_.Keys(), std::vector<std::string>{"success workflow.filePrepared"});
}

TEST_F(PatchTest, PatchAppliesTheObjectActionsIntoTheChosenDirectory) {
  const std::string src = Fixture("cfg.bin", "SN=123456\0"s);
  const json actions = json::array(
      {"ignored", {{"type", "replace_constant_after_pattern"}, {"pattern_ascii", "SN="}, {"value", "ABC"}}});
  ASSERT_TRUE(
      Patch(json{{"source", Absolute(src)}, {"actions", actions}, {"directory", "temp"}, {"artifact_id", "c"}}));
  const fs::path out = Ctx().artifacts.at("c");
  EXPECT_EQ(out.parent_path(), fs::path(Ctx().paths.Temp));
  EXPECT_EQ(ReadFile(out), "SN=ABC\0\0\0\0"s);
  EXPECT_EQ(ReadFile(src), "SN=123456\0"s);
}

TEST_F(PatchTest, FailedPatchWritesNoFile) {
  const std::string src = Fixture("a.bin", "abc");
  const std::pair<json, std::string> cases[] = {
      {{{"source", Absolute(src)}, {"actions", json::array({{{"type", "Copy_slice"}}})}}, "workflow.unknownTransform"},
      {{{"source", Absolute(src + "x")}}, "workflow.localFileMissing"},
      {{{"source", Absolute(temp_.Path() / "in")}}, "read " + (temp_.Path() / "in").string() + ": Is a directory"},
      {{{"source", "a.bin"}}, "option `source` is not an object"},
  };
  for (const auto& [options, expected] : cases) {
    auto done = Patch(options);
    ASSERT_FALSE(done) << options.dump();
    EXPECT_EQ(done.error().Key().empty() ? done.error().Text() : done.error().Key(), expected);
  }
  EXPECT_TRUE(FilesIn(Ctx().paths.Build).empty());
  EXPECT_TRUE(journal_.Keys().empty());
}

TEST_F(PatchTest, BuildPadsCutsAndAppendsParts) {
  const std::string five = Fixture("five.bin", "12345");
  const json parts = json::array({Part(five, {{"size", 8}}), Part(five, {{"size", 3}}), Part(five, {{"size", 0}}),
                                  Part(five, {{"size", -4}}), Part(five, {{"size", 5}})});
  ASSERT_TRUE(Build(json{{"parts", parts}, {"output_name", "img.bin"}, {"artifact_id", "img"}}));
  const fs::path out = Ctx().artifacts.at("img");
  EXPECT_EQ(ReadFile(out),
            "12345\xFF\xFF\xFF"
            "123"
            "12345"
            "12345"
            "12345");
  EXPECT_EQ(Mode(out), 0666u);
  EXPECT_EQ(journal_.Keys(), std::vector<std::string>{"success workflow.imageBuilt"});
}

TEST_F(PatchTest, BuildAppliesPartTransformsBeforeSizing) {
  const std::string cfg = Fixture("cfg.bin", "SN=1234\0rest"s);
  Ctx().vars["mac_hex"] = "A1B2";
  const json transforms =
      json::array({{{"type", "replace_constant_after_pattern"}, {"pattern_ascii", "SN="}, {"value", "X"}},
                   {{"type", "write_hex_from_variable"}, {"variable", "mac_hex"}, {"target_offset", 10}}});
  const json parts = json::array(
      {Part(cfg, {{"transforms", transforms}, {"size", 14}}), Part(cfg, {{"transforms", transforms}, {"size", 4}})});
  ASSERT_TRUE(Build(json{{"parts", parts}, {"artifact_id", "img"}}));
  EXPECT_EQ(ReadFile(Ctx().artifacts.at("img")),
            "SN=X\0\0\0\0re\xA1\xB2\xFF\xFF"
            "SN=X"s);
}

TEST_F(PatchTest, BuildStreamsLargePartsExactly) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  const std::string src = Fixture("big.bin", big);
  const auto cut = static_cast<std::int64_t>(big.size() - 1000);
  const auto padded = static_cast<std::int64_t>(big.size() + 70000);
  const json parts = json::array({Part(src), Part(src, {{"size", cut}}), Part(src, {{"size", padded}})});
  ASSERT_TRUE(Build(json{{"parts", parts}, {"artifact_id", "img"}}));
  const std::string expected = big + big.substr(0, cut) + big + std::string(70000, '\xFF');
  EXPECT_TRUE(ReadFile(Ctx().artifacts.at("img")) == expected);
}

TEST_F(PatchTest, BuildWithoutPartsWritesAnEmptyImage) {
  for (json parts : {json(nullptr), json("x"), json::array({1, "a"})}) {
    ASSERT_TRUE(Build(json{{"parts", parts}, {"artifact_id", "img"}}));
    EXPECT_EQ(fs::file_size(Ctx().artifacts.at("img")), 0u);
  }
  EXPECT_EQ(EntriesWith(journal_, "workflow.imageBuilt").size(), 3u);
}

TEST_F(PatchTest, BuildStopsAtTheFailingPartAndKeepsWhatWasWritten) {
  const std::string first = Fixture("first.bin", "FIRST");
  const json failing[] = {
      Part(first, {{"transforms", json::array({{{"type", "write_hex_from_variable"}, {"variable", "none"}}})}}),
      json{{"source", {{"kind", "artifact"}, {"artifact_id", "missing"}}}},
      json{{"size", 4}},
  };
  const std::string expected[] = {"workflow.varEmpty", "workflow.artifactNotFound",
                                  "required object `source` is missing"};
  for (int i = 0; i < 3; ++i) {
    const std::string build = Ctx().paths.Build;
    fs::remove_all(build);
    auto done = Build(json{{"parts", json::array({Part(first), failing[i], Part(first)})}, {"artifact_id", "img"}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Key().empty() ? done.error().Text() : done.error().Key(), expected[i]);
    auto files = FilesIn(build);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadFile(files[0]), "FIRST");
  }
  EXPECT_FALSE(Ctx().artifacts.contains("img"));
  EXPECT_TRUE(journal_.Keys().empty());
}

TEST_F(PatchTest, BuildIntoAMissingDirectoryIsAPlainError) {
  // A file where the build directory should be: it cannot be made.
  fs::remove_all(Ctx().paths.Build);
  WriteFile(Ctx().paths.Build, "x");
  auto done = Build(json{{"parts", json::array()}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Key(), "");
  // The directory's own failure, not a later one of the file inside it.
  EXPECT_EQ(done.error().Text(), "mkdir " + Ctx().paths.Build + ": Not a directory");
}

}  // namespace
}  // namespace rq::testing
