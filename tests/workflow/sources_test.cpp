#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "tests/workflow/engine_fixture.h"
#include "workflow/steps.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using json = nlohmann::json;

class SourcesTest : public EngineTest {
 protected:
  SourcesTest() { MakeRunner(); }
  Result<std::string> Resolve(const json& source) { return Ctx().ResolveSourcePath(source); }
  void ExpectKeyed(const Result<std::string>& r, const std::string& key, const Args& args) {
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().Key(), key);
    EXPECT_EQ(r.error().Arguments(), args);
  }
};

// Runs the body with the working directory set to dir.
template <class F>
void InDirectory(const fs::path& dir, F body) {
  fs::path old = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(old);
}

TEST_F(SourcesTest, UnknownKinds) {
  ExpectKeyed(Resolve({{"kind", "Payload"}, {"path", "a"}}), "workflow.unknownSource", {std::string("Payload")});
  ExpectKeyed(Resolve({{"path", "a"}}), "workflow.unknownSource", {std::string("")});
  ExpectKeyed(Resolve({{"kind", " absolute"}}), "workflow.unknownSource", {std::string(" absolute")});
}

TEST_F(SourcesTest, RequiredKeysAreTheAccessorsErrors) {
  struct Case {
    json source;
    std::string error;
  } cases[] = {
      {{{"kind", "payload"}}, "required option `path` is missing"},
      {{{"kind", "absolute"}, {"path", ""}}, "required option `path` is missing"},
      {{{"kind", "artifact"}, {"path", "x"}}, "required option `artifact_id` is missing"},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(r.error().Key(), "");
  }
}

TEST_F(SourcesTest, PayloadWithoutArchiveIsMissingEvenWhenTheFileExists) {
  WriteFile(base_.Path() / "fw.bin", "x");
  InDirectory(base_.Path(), [&] {
    ExpectKeyed(Resolve({{"kind", "payload"}, {"path", "fw.bin"}}), "workflow.dataFileMissing", {});
  });
}

TEST_F(SourcesTest, PayloadResolvesThroughTheArchive) {
  payload::Payload p;
  p.dir = temp_ / "unpacked";
  p.Register("fw/a.bin", "/unpacked/1_0.bin");
  Ctx().SetExtractedPayload(p);
  auto r = Resolve({{"kind", "payload"}, {"path", "fw\\a.bin"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "/unpacked/1_0.bin");
  // The path is not expanded, and a missing name is the archive's own error.
  auto missing = Resolve({{"kind", "payload"}, {"path", "{{ vars.x }}"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "payload файл '{{ vars.x }}' не найден в распакованном архиве");
}

TEST_F(SourcesTest, Artifacts) {
  ExpectKeyed(Resolve({{"kind", "artifact"}, {"artifact_id", "fw"}}), "workflow.artifactNotFound",
              {std::string("fw")});
  Ctx().RegisterArtifact("fw", "/a/fw.bin");
  Ctx().RegisterArtifact("", "/ignored");
  Ctx().RegisterArtifact("empty", "");
  EXPECT_EQ(*Resolve({{"kind", "artifact"}, {"artifact_id", "fw"}}), "/a/fw.bin");
  Ctx().RegisterArtifact("fw", "/b/fw.bin");
  EXPECT_EQ(*Resolve({{"kind", "artifact"}, {"artifact_id", "fw"}}), "/b/fw.bin");
  auto empty = Ctx().ArtifactPath("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(Ctx().artifacts.size(), 2u);
}

TEST_F(SourcesTest, AbsolutePathsAreMadeAbsoluteAndCleaned) {
  fs::path dir = fs::canonical(base_.Path());
  WriteFile(dir / "fw.bin", "x");
  WriteFile(dir / "sub/AB.img", "y");
  Ctx().vars["name"] = "AB";
  InDirectory(dir, [&] {
    EXPECT_EQ(*Resolve({{"kind", "absolute"}, {"path", "fw.bin"}}), (dir / "fw.bin").string());
    EXPECT_EQ(*Resolve({{"kind", "absolute"}, {"path", "./sub/../fw.bin"}}), (dir / "fw.bin").string());
    EXPECT_EQ(*Resolve({{"kind", "absolute"}, {"path", "sub//{{ vars.name }}.img"}}),
              (dir / "sub/AB.img").string());
    EXPECT_EQ(*Resolve({{"kind", "absolute"}, {"path", (dir / "sub/").string()}}), (dir / "sub").string());
    ExpectKeyed(Resolve({{"kind", "absolute"}, {"path", "gone.bin"}}), "workflow.localFileMissing",
                {(dir / "gone.bin").string()});
    // A file used as a directory does not exist either.
    ExpectKeyed(Resolve({{"kind", "absolute"}, {"path", "fw.bin/x"}}), "workflow.localFileMissing",
                {(dir / "fw.bin/x").string()});
  });
}

TEST_F(SourcesTest, OutputPathDirectoryAndExtension) {
  struct Case {
    json options;
    std::string dir, ext;
  } cases[] = {
      {{{"directory", "temp"}, {"output_name", "firmware.bin"}}, Ctx().paths.Temp, ".bin"},
      {{{"directory", "TEMP"}, {"output_name", "image.tar.gz"}}, Ctx().paths.Build, ".gz"},
      {{{"directory", "backups"}, {"output_name", "archive.old/readme"}}, Ctx().paths.Backups, ""},
      {{{"output_name", "dir\\x.y"}}, Ctx().paths.Build, ".y"},
      {{{"directory", "build"}}, Ctx().paths.Build, ""},
      {{{"output_name", 12.5}}, Ctx().paths.Build, ".5"},
  };
  for (const auto& c : cases) {
    fs::remove_all(c.dir);
    auto out = runner_->OutputPath(c.options);
    ASSERT_TRUE(out) << out.error().Text();
    fs::path p(*out);
    EXPECT_EQ(p.parent_path().string(), c.dir) << c.options;
    EXPECT_TRUE(fs::is_directory(c.dir)) << c.options;
    std::string name = p.filename().string();
    ASSERT_GE(name.size(), c.ext.size() + 1);
    EXPECT_EQ(name.substr(name.size() - c.ext.size()), c.ext) << c.options;
    std::string digits = name.substr(0, name.size() - c.ext.size());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  }
  json same = {{"output_name", "fw.bin"}};
  EXPECT_NE(*runner_->OutputPath(same), *runner_->OutputPath(same));
}

TEST_F(SourcesTest, OutputPathFailsWhenItsDirectoryCannotBeMade) {
  WriteFile(base_.Path() / "file", "x");
  Ctx().paths.Build = (base_.Path() / "file" / "build").string();
  auto out = runner_->OutputPath(json{{"output_name", "fw.bin"}});
  ASSERT_FALSE(out) << *out;
  EXPECT_EQ(out.error().Text(), "mkdir " + (base_.Path() / "file").string() + ": Not a directory");
  EXPECT_EQ(out.error().Key(), "");
}

TEST(PlainErrorTest, CarriesTheCauseTextWithoutKey) {
  Error e = workflow::PlainError(Error::Wrap("open %s: %w", {std::string("/x")}, Error::Plain("denied")));
  EXPECT_EQ(e.Kind(), ErrorKind::Localized);
  EXPECT_EQ(e.Message(), "open /x: denied");
  EXPECT_EQ(e.Key(), "");
  EXPECT_TRUE(e.Arguments().empty());
  EXPECT_FALSE(FindKey(e));
  EXPECT_EQ(workflow::PlainError("disk full").Text(), "disk full");
}

class ReadBytesTest : public SourcesTest {
 protected:
  ReadBytesTest() {
    file_ = temp_ / "factory.bin";
    WriteFile(file_, std::string("\x00\x11\x22\xaa\xbb\xcc", 6));
  }
  Status Read(json options) {
    if (!options.contains("source")) options["source"] = {{"kind", "absolute"}, {"path", file_}};
    return workflow::StepReadBytesToVariable(*runner_, MakeStep("read", "read_bytes_to_variable", options));
  }
  std::string file_;
};

TEST_F(ReadBytesTest, StoresUpperCaseHex) {
  ASSERT_TRUE(Read({{"length", 6}, {"variable", "mac"}}));
  EXPECT_EQ(Ctx().vars["mac"], "001122AABBCC");
  auto e = journal_.Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].level, "success");
  EXPECT_EQ(e[0].key, "workflow.varAssigned");
  EXPECT_THAT(e[0].args, ElementsAre(Arg{std::string("mac")}, Arg{std::string("001122AABBCC")}));
  ASSERT_TRUE(Read({{"offset", 3.7}, {"length", 2.2}, {"variable", "mac"}}));
  EXPECT_EQ(Ctx().vars["mac"], "AABB");
  // An unchanged backup directory: only mac_hex moves it.
  EXPECT_EQ(Ctx().paths.Backups, (base_.Path() / "backups_Test_Router").string());
}

TEST_F(ReadBytesTest, LengthMustBeAPositiveNumber) {
  for (json length : {json(0), json(-1), json("6"), json(), json(0.9)}) {
    json options = {{"variable", "mac"}};
    if (!length.is_null()) options["length"] = length;
    auto r = Read(options);
    ASSERT_FALSE(r) << length;
    EXPECT_EQ(r.error().Key(), "workflow.varExtractFailed");
    EXPECT_EQ(r.error().Arguments(), Args{std::string("length")});
  }
  EXPECT_TRUE(Ctx().vars.empty());
}

TEST_F(ReadBytesTest, ShortFilesAndBadOffsetsFromEverySource) {
  payload::Payload archive;
  archive.dir = temp_.Path().string();
  archive.Register("factory.bin", file_);
  Ctx().SetExtractedPayload(archive);
  Ctx().RegisterArtifact("factory", file_);
  // The six bytes through each kind of source, and a device node that holds none.
  const json sources[] = {
      {{"kind", "absolute"}, {"path", file_}},
      {{"kind", "artifact"}, {"artifact_id", "factory"}},
      {{"kind", "payload"}, {"path", "factory.bin"}},
      {{"kind", "absolute"}, {"path", "/dev/null"}},
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    json offset, length;
  } shortCases[] = {
      {6, 1}, {7, 1}, {100, 1}, {0, 7}, {5, 2}, {0, workflow::kMaxByteRead},
      // Far past the end, up to where an offset plus a length no longer fits 64 bits.
      {std::int64_t{1} << 40, 1}, {kMax - 1, 1}, {kMax - 1, 2}, {kMax, 1}, {kMax, 6},
      {kMax - 3, workflow::kMaxByteRead}, {9.2e18, 1}, {1e300, 1}, {std::numeric_limits<std::uint64_t>::max(), 1},
  };
  for (const json& source : sources) {
    for (const auto& c : shortCases) {
      auto r = Read({{"source", source}, {"offset", c.offset}, {"length", c.length}, {"variable", "v"}});
      ASSERT_FALSE(r) << source << " " << c.offset << " " << c.length;
      EXPECT_EQ(r.error().Key(), "workflow.varExtractFailed")
          << source << " " << c.offset << " " << c.length << ": " << r.error().Text();
      EXPECT_EQ(r.error().Arguments(), Args{std::string("v")});
    }
    // A negative offset is no place in a file: the system's refusal, as it reads.
    const std::string path = source.contains("path") && source["path"] == "/dev/null" ? "/dev/null" : file_;
    for (json offset : {json(-1), json(std::numeric_limits<std::int64_t>::min()), json(-1e300)}) {
      auto negative = Read({{"source", source}, {"offset", offset}, {"length", 1}, {"variable", "v"}});
      ASSERT_FALSE(negative) << source << " " << offset;
      EXPECT_EQ(negative.error().Key(), "");
      EXPECT_EQ(negative.error().Text(), "read " + path + ": Invalid argument") << source << " " << offset;
    }
    if (path == file_) {
      ASSERT_TRUE(Read({{"source", source}, {"offset", 5}, {"length", 1}, {"variable", "v"}}));
      EXPECT_EQ(Ctx().vars["v"], "CC") << source;
    }
  }
}

TEST_F(ReadBytesTest, ALengthOverTheLimitFailsBeforeAnythingIsRead) {
  // /dev/zero never ends: only the limit stops a read of it.
  const json zero = {{"kind", "absolute"}, {"path", "/dev/zero"}};
  for (json length : {json(workflow::kMaxByteRead + 1), json(4e9), json(1e300)}) {
    auto r = Read({{"source", zero}, {"length", length}, {"variable", "v"}});
    ASSERT_FALSE(r) << length;
    EXPECT_EQ(r.error().Key(), "");
    EXPECT_THAT(r.error().Text(), StartsWith("length "));
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr(" bytes one read may take"));
  }
  // The limit itself is allowed, from a device that never ends and from a file.
  // (EXPECT_TRUE: a failing EXPECT_EQ would print megabytes.)
  auto longest = Read({{"source", zero}, {"length", workflow::kMaxByteRead}, {"variable", "v"}});
  ASSERT_TRUE(longest) << longest.error().Text();
  EXPECT_TRUE(Ctx().vars["v"] == std::string(2 * workflow::kMaxByteRead, '0'));
  WriteFile(file_, std::string(workflow::kMaxByteRead, '\x5a'));
  ASSERT_TRUE(Read({{"length", workflow::kMaxByteRead}, {"variable", "v"}}));
  std::string hex;
  for (std::int64_t i = 0; i < workflow::kMaxByteRead; ++i) hex += "5A";
  EXPECT_TRUE(Ctx().vars["v"] == hex);
}

TEST_F(ReadBytesTest, FileErrorsArePlain) {
  auto dir = Read({{"source", {{"kind", "absolute"}, {"path", temp_.Path().string()}}}, {"length", 1}, {"variable", "v"}});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Key(), "");
  EXPECT_EQ(dir.error().Kind(), ErrorKind::Localized);
  EXPECT_THAT(dir.error().Text(), StartsWith("read " + temp_.Path().string()));

  auto missing = Read({{"source", {{"kind", "artifact"}, {"artifact_id", "fw"}}}, {"length", 1}, {"variable", "v"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Key(), "workflow.artifactNotFound");

  Ctx().RegisterArtifact("fw", temp_ / "removed.bin");
  auto removed = Read({{"source", {{"kind", "artifact"}, {"artifact_id", "fw"}}}, {"length", 1}, {"variable", "v"}});
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().Text(), StartsWith("open " + (temp_ / "removed.bin")));
}

TEST_F(ReadBytesTest, SourceAndVariableAreRequired) {
  auto noSource = workflow::StepReadBytesToVariable(
      *runner_, MakeStep("r", "read_bytes_to_variable", {{"length", 1}, {"variable", "v"}}));
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().Text(), "required object `source` is missing");
  auto textSource = workflow::StepReadBytesToVariable(
      *runner_, MakeStep("r", "read_bytes_to_variable", {{"source", "fw.bin"}, {"length", 1}, {"variable", "v"}}));
  ASSERT_FALSE(textSource);
  EXPECT_EQ(textSource.error().Key(), "");
  auto noVariable = Read({{"length", 1}});
  ASSERT_FALSE(noVariable);
  EXPECT_EQ(noVariable.error().Text(), "required option `variable` is missing");
}

TEST_F(ReadBytesTest, MacHexMovesTheBackupDirectory) {
  auto claimed = runner_->ClaimBackups();
  ASSERT_TRUE(claimed) << claimed.error().Text();
  WriteFile(fs::path(*claimed) / "mtd0.bin", "saved");
  std::string old = Ctx().paths.Backups;
  ASSERT_TRUE(Read({{"length", 6}, {"variable", "mac_hex"}}));
  std::string moved = (base_.Path() / "backups_Test_Router_001122AABBCC").string();
  EXPECT_EQ(Ctx().paths.Backups, moved);
  EXPECT_EQ(ReadFile(fs::path(moved) / "mtd0.bin"), "saved");
  EXPECT_FALSE(fs::exists(old));
}

}  // namespace
}  // namespace rq::testing
