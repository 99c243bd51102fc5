// A flash whose write fails on the device fails the run, over either
// transport, however much the write command is allowed to end the
// connection: a tiny profile through the runner against the virtual router.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "profile/parser.h"
#include "tests/support/router_fixture.h"
#include "tests/workflow/engine_fixture.h"
#include "workflow/runner.h"

namespace rq::testing {
namespace {

using nlohmann::json;

constexpr int kFirmware = 3;  // the virtual router's "firmware" partition

struct FlashCase {
  const char* name;
  const char* prepare;  // a device command run before the flash; "" for none
  const char* erase;    // "" for none
  const char* write;
  json expectDisconnect;   // null: the default (true)
  bool succeeds;
  const char* partition;  // afterwards: "stock", "erased" or "image"
};

void PrintTo(const FlashCase& c, std::ostream* os) { *os << c.name; }

constexpr char kMakeImage[] = "head -c 4096 /dev/zero | tr '\\0' Q > /tmp/fw.bin";

class FlashRouterTest : public RouterTest {
 protected:
  // extra: options of the flash step that win over the case's own.
  std::shared_ptr<const profile::Profile> Profile(const FlashCase& c, const std::string& transport,
                                                  const json& extra = json::object()) {
    json steps = json::array();
    if (*c.prepare) steps.push_back({{"id", "prepare"}, {"type", "run_command"}, {"command", c.prepare}});
    json flash = {{"id", "flash"}, {"type", "flash_image"}, {"write_command", c.write}, {"write_timeout", 60}};
    if (*c.erase) flash["erase_command"] = c.erase;
    if (!c.expectDisconnect.is_null()) flash["expect_disconnect"] = c.expectDisconnect;
    flash.update(extra);
    steps.push_back(flash);
    json doc = {{"name", "Flash Test"},
                {"install_method", "stock"},
                {"connections",
                 {{"dev",
                   {{"transport", transport},
                    {"host", router_->Host()},
                    {"port", Port(transport)},
                    {"username", router_->Username()},
                    {"password", router_->Password()},
                    {"timeout", 10},
                    {"command_timeout", 60}}}}},
                {"phases", json::array({{{"id", "flash"}, {"connection", "dev"}, {"steps", steps}}})}};
    auto parsed = profile::Parse(doc.dump(), "unused");
    EXPECT_TRUE(parsed) << parsed.error().Text();
    return parsed ? std::make_shared<const profile::Profile>(std::move(*parsed)) : nullptr;
  }

  int Port(const std::string& transport) const {
    return transport == "ssh" ? router_->SshPort() : router_->TelnetPort();
  }

  std::string Expected(const std::string& partition) const {
    const std::string stock = VirtualPartitionImage(kFirmware);
    if (partition == "stock") return stock;
    std::string bytes(stock.size(), '\xff');
    if (partition == "image") std::fill_n(bytes.begin(), 4096, 'Q');
    return bytes;
  }

  // One whole run; every question is answered yes and counted.
  Status RunProfile(const std::shared_ptr<const profile::Profile>& profile, const std::string& transport) {
    localizer_.Set("en");
    workflow::RunnerEnvironment env;
    env.tempDir = temp_.Path();
    env.findArchive = [] { return std::string(); };
    std::map<std::string, profile::Endpoint> endpoints{
        {"dev", {router_->Host(), Port(transport), router_->Username(), router_->Password()}}};
    workflow::Runner runner(profile, endpoints, base_.Path().string(), journal_.Handle(),
                            [this](const std::string&, const std::string&) {
                              ++questions_;
                              return true;
                            },
                            &localizer_, env);
    Status done = runner.Run();
    runner.Cleanup();
    return done;
  }

  TempDir base_, temp_;
  RecordingJournal journal_;
  i18n::Localizer localizer_;
  int questions_ = 0;
};

class FlashFailure : public FlashRouterTest,
                     public ::testing::WithParamInterface<std::tuple<FlashCase, const char*>> {};

TEST_P(FlashFailure, FailsTheRunAndNeverReportsTheFlashDone) {
  const auto& [c, transport] = GetParam();
  auto profile = Profile(c, transport);
  ASSERT_TRUE(profile);
  auto done = RunProfile(profile, transport);

  const auto keys = journal_.Keys();
  auto logged = [&](const std::string& line) { return std::ranges::find(keys, line) != keys.end(); };
  std::string dump;
  for (const auto& k : keys) dump += k + "\n";
  if (c.succeeds) {
    ASSERT_TRUE(done) << done.error().Text() << "\n" << dump;
    EXPECT_TRUE(logged("success workflow.flashCmdDone")) << dump;
    // The device reboots after a written image; the flash keeps it.
    ASSERT_TRUE(router_->WaitClosed(std::chrono::seconds(10)));
  } else {
    ASSERT_FALSE(done) << dump;
    EXPECT_EQ(done.error().Key(), "transport.commandFailed") << done.error().Text();
    ASSERT_FALSE(done.error().Arguments().empty());
    EXPECT_EQ(std::get<std::int64_t>(done.error().Arguments()[0]), 1);
    EXPECT_FALSE(logged("success workflow.flashCmdDone")) << dump;
  }
  EXPECT_EQ(logged("success workflow.partitionCleared"), *c.erase != '\0') << dump;
  EXPECT_TRUE(router_->Partition(kFirmware) == Expected(c.partition)) << c.partition;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashFailure,
    ::testing::Combine(
        ::testing::Values(
            FlashCase{"missingImageAfterErase", "", "mtd erase firmware", "mtd -r write /tmp/missing.bin firmware",
                      nullptr, false, "erased"},
            FlashCase{"missingImage", "", "", "mtd -r write /tmp/missing.bin firmware", true, false, "stock"},
            FlashCase{"unknownPartition", kMakeImage, "", "mtd -r write /tmp/fw.bin nosuch", nullptr, false,
                      "stock"},
            FlashCase{"imageTooBig", "head -c 2000000 /dev/zero > /tmp/big.bin", "",
                      "mtd -r write /tmp/big.bin firmware", nullptr, false, "stock"},
            FlashCase{"withoutExpectDisconnect", "", "", "mtd write /tmp/missing.bin firmware", false, false,
                      "stock"},
            FlashCase{"writtenAndRebooted", kMakeImage, "mtd erase firmware", "mtd -r write /tmp/fw.bin firmware",
                      nullptr, true, "image"}),
        ::testing::Values("ssh", "telnet")),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param); });

class FlashLimits : public FlashRouterTest, public ::testing::WithParamInterface<const char*> {};

// A limit under one second cut to 0 leaves its command no time to start: the
// step refuses it before the question, so the partition keeps every byte. A
// value of another kind is read as the default and the flash goes ahead.
TEST_P(FlashLimits, UnderOneSecondIsRefusedBeforeThePartitionIsTouched) {
  const std::string transport = GetParam();
  const FlashCase flash{"limits", kMakeImage, "mtd erase firmware", "mtd -r write /tmp/fw.bin firmware", nullptr,
                        false, "stock"};
  const std::pair<const char*, json> refused[] = {
      {"write_timeout", 0},  {"write_timeout", -5}, {"write_timeout", 0.9},
      {"erase_timeout", 0},  {"erase_timeout", -5}, {"erase_timeout", 0.9},
  };
  for (const auto& [option, value] : refused) {
    const std::string what = std::string(option) + "=" + value.dump();
    auto done = RunProfile(Profile(flash, transport, {{option, value}}), transport);
    ASSERT_FALSE(done) << what;
    EXPECT_EQ(done.error().Key(), "") << what;
    const std::string command = std::string(option) == "write_timeout" ? "write" : "erase";
    EXPECT_EQ(done.error().Text(), std::string("flash_image: ") + option + " " + value.dump() + " leaves the " +
                                       command + " no time; it must be at least 1 second")
        << what;
    EXPECT_EQ(questions_, 0) << what;
    const auto keys = journal_.Keys();
    EXPECT_EQ(std::ranges::count(keys, "success workflow.partitionCleared"), 0) << what;
    EXPECT_EQ(std::ranges::count(keys, "success workflow.flashCmdDone"), 0) << what;
    ASSERT_TRUE(router_->Partition(kFirmware) == Expected("stock")) << what << ": the partition was touched";
  }

  auto done = RunProfile(Profile(flash, transport, {{"erase_timeout", "0"}, {"write_timeout", "0"}}), transport);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(questions_, 1);
  ASSERT_TRUE(router_->WaitClosed(std::chrono::seconds(10)));
  EXPECT_TRUE(router_->Partition(kFirmware) == Expected("image"));
}

INSTANTIATE_TEST_SUITE_P(Transports, FlashLimits, ::testing::Values("ssh", "telnet"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace rq::testing
