// An image whose archive entry a Unix tool marked as a device, socket or
// link goes through the whole run to the virtual router's flash: it arrives
// whole, or the run fails before anything is flashed; never an empty write
// over an erased partition that the size check would let pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "profile/parser.h"
#include "tests/payload/archive_maker.h"
#include "tests/support/random_bytes.h"
#include "tests/support/recording_journal.h"
#include "tests/support/router_fixture.h"
#include "tests/support/temp_dir.h"
#include "workflow/runner.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kFirmware = 3;  // the virtual router's "firmware" partition
constexpr std::size_t kImageSize = 200 * 1024;

struct Case {
  const char* what;
  std::uint32_t mode;
  bool trailingBytes;  // hide the listing from the unpacker: then it refuses the entry
};

class UnpackRouter : public RouterTest, public ::testing::WithParamInterface<ZipKind> {
 protected:
  std::shared_ptr<const profile::Profile> Profile() {
    json steps = json::array(
        {{{"id", "upload"},
          {"type", "upload_file"},
          {"source", {{"kind", "payload"}, {"path", "fw/image.bin"}}},
          {"remote_path", "/tmp/fw.bin"},
          {"verify_size", true}},
         {{"id", "flash"},
          {"type", "flash_image"},
          {"erase_command", "mtd erase firmware"},
          {"write_command", "mtd write /tmp/fw.bin firmware"},
          {"expect_disconnect", false}}});
    json doc = {{"name", "Unpack Test"},
                {"install_method", "stock"},
                {"connections",
                 {{"dev",
                   {{"transport", "ssh"},
                    {"host", router_->Host()},
                    {"port", router_->SshPort()},
                    {"username", router_->Username()},
                    {"password", router_->Password()},
                    {"command_timeout", 60}}}}},
                {"phases", json::array({{{"id", "flash"}, {"connection", "dev"}, {"steps", steps}}})}};
    auto parsed = profile::Parse(doc.dump(), "pw");
    EXPECT_TRUE(parsed) << parsed.error().Text();
    return parsed ? std::make_shared<const profile::Profile>(std::move(*parsed)) : nullptr;
  }

  // The archive of one case: fw/image.bin with the case's mode.
  fs::path Archive(const Case& c, const std::string& image) {
    const fs::path src = tmp_.Path() / c.what, zip = tmp_.Path() / (std::string(c.what) + ".zip");
    fs::create_directories(src / "fw");
    WriteFile(src / "fw" / "image.bin", image);
    EXPECT_EQ(MakeZip(GetParam(), src, zip, {"fw/", "fw/image.bin"}), 0);
    EXPECT_TRUE(SetUnixMode(zip, "fw/image.bin", c.mode));
    if (c.trailingBytes) WriteFile(zip, ReadFile(zip) + "trailing");
    return zip;
  }

  TempDir tmp_;
};

TEST_P(UnpackRouter, ImageReachesTheFlashWholeOrNothingIsFlashed) {
  const Case cases[] = {
      {"refused", 0020644, true},  {"chr", 0020644, false},  {"blk", 0060644, false},
      {"sock", 0140644, false},    {"all", 0170644, false},  {"link", 0120777, false},
  };
  auto profile = Profile();
  ASSERT_TRUE(profile);
  i18n::Localizer localizer;
  localizer.Set("en");
  std::map<std::string, profile::Endpoint> endpoints{
      {"dev", {router_->Host(), router_->SshPort(), router_->Username(), router_->Password()}}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = RandomBytes(kImageSize, seed++);
    const fs::path zip = Archive(c, image);
    const std::string before = router_->Partition(kFirmware);
    TempDir base, temp;
    RecordingSink journal;
    workflow::RunnerEnvironment env;
    env.tempDir = temp.Path();
    env.findArchive = [&] { return zip.string(); };
    workflow::Runner runner(profile, endpoints, base.Path().string(), Journal(&journal),
                            [](const std::string&, const std::string&) { return true; }, &localizer, env);
    auto done = runner.Run();
    const std::string partition = router_->Partition(kFirmware);
    if (c.trailingBytes) {
      EXPECT_FALSE(done) << "the run succeeded";
      if (!done) {
        EXPECT_EQ(done.error().Text(),
                  "error reading file fw/image.bin from archive: the archive marks the entry as a character device, "
                  "and its data cannot be read");
      }
      EXPECT_TRUE(partition == before) << "the flash was touched";
      continue;
    }
    EXPECT_TRUE(done) << done.error().Text();
    std::string expected(partition.size(), '\xff');
    std::copy(image.begin(), image.end(), expected.begin());
    EXPECT_TRUE(partition == expected) << "the partition does not hold the image followed by 0xFF";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnpackRouter, ::testing::Values(ZipKind::Pkware, ZipKind::Aes),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
}  // namespace rq::testing
