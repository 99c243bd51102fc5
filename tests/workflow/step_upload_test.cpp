#include <limits>

#include "tests/workflow/handler_fixture.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::Return;

TEST(ParseLeadingNumber, TakesTheFirstRunOfDigitsAndSaturates) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},
      {"no digits", 0},
      {"1048576", 1048576},
      {"  1048576 /tmp/fw.bin\n", 1048576},
      {"size: 42 bytes, 7 blocks", 42},
      {"-5", 5},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
      {"x123456789012345678901234567890", std::numeric_limits<std::int64_t>::max()},
      {"\xd9\xa3 9", 9},  // Arabic-Indic three is no decimal digit here
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(workflow::ParseLeadingNumber(text), value) << text;
}

class UploadTest : public HandlerTest {
 protected:
  UploadTest() {
    local_ = (temp_.Path() / "fw.bin").string();
    WriteFile(local_, std::string(1048576, 'x'));
  }
  Status Run(json options) { return workflow::StepUploadFile(R(), MakeStep("up", "upload_file", options), device_); }
  json Options(json extra = json::object()) {
    json o = {{"source", Absolute(local_)}, {"remote_path", "/tmp/fw.bin"}};
    o.update(extra);
    return o;
  }
  std::string local_;
};

TEST_F(UploadTest, VerifiedSizesThatMatchWriteBothEntries) {
  {
    InSequence order;
    EXPECT_CALL(device_, UploadFile(local_, "/tmp/fw.bin", transport::Timeout(77))).WillOnce(Return(Status{}));
    EXPECT_CALL(device_, RunCommand("wc -c < '/tmp/fw.bin'", transport::Timeout(60), false, false))
        .WillOnce(Return(std::string("1048576")));
  }
  ASSERT_TRUE(Run(Options({{"verify_size", true}, {"timeout", 77.5}})));
  EXPECT_EQ(journal_.Keys(),
            (std::vector<std::string>{"success workflow.fileUploaded", "success workflow.sizeVerified"}));
}

TEST_F(UploadTest, SizeMismatchReportsLocalThenDeviceSizeAfterTheUploadEntry) {
  const std::pair<std::string, std::int64_t> answers[] = {{"1048575", 1048575}, {"wc: can't open", 0}};
  for (const auto& [answer, deviceSize] : answers) {
    EXPECT_CALL(device_, UploadFile(_, _, _)).WillOnce(Return(Status{}));
    EXPECT_CALL(device_, RunCommand(_, _, _, _)).WillOnce(Return(answer));
    auto done = Run(Options({{"verify_size", 1}, {"store_remote_path_as", "fw"}}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Key(), "workflow.sizeMismatch");
    EXPECT_EQ(done.error().Arguments(), (Args{std::int64_t{1048576}, deviceSize}));
    EXPECT_FALSE(Ctx().vars.contains("fw"));
    ::testing::Mock::VerifyAndClearExpectations(&device_);
  }
  EXPECT_EQ(journal_.Keys(),
            (std::vector<std::string>{"success workflow.fileUploaded", "success workflow.fileUploaded"}));
}

TEST_F(UploadTest, VerifySizeOnlyForTrueOrNonZeroNumbers) {
  for (json flag : {json("true"), json(0), json(nullptr), json::array()}) {
    EXPECT_CALL(device_, UploadFile(_, _, transport::Timeout())).WillOnce(Return(Status{}));
    ASSERT_TRUE(Run(Options({{"verify_size", flag}}))) << flag.dump();
    ::testing::Mock::VerifyAndClearExpectations(&device_);
  }
}

TEST_F(UploadTest, StoresTheExpandedDevicePath) {
  Ctx().vars["dir"] = "/tmp/up";
  EXPECT_CALL(device_, UploadFile(local_, "/tmp/up/fw.bin", _)).WillOnce(Return(Status{}));
  ASSERT_TRUE(Run(Options({{"remote_path", "{{ vars.dir }}/fw.bin"}, {"store_remote_path_as", "fw_path"}})));
  EXPECT_EQ(Ctx().vars.at("fw_path"), "/tmp/up/fw.bin");
  EXPECT_TRUE(EntriesWith(journal_, "workflow.varAssigned").empty());
}

TEST_F(UploadTest, BadOptionsFailBeforeTheDevice) {
  const std::pair<json, std::string> cases[] = {
      {{{"remote_path", "/tmp/x"}}, "required object `source` is missing"},
      {{{"source", local_}, {"remote_path", "/tmp/x"}}, "option `source` is not an object"},
      {{{"source", Absolute(local_)}}, "required option `remote_path` is missing"},
      {{{"source", Absolute(local_ + ".none")}, {"remote_path", "/tmp/x"}}, "workflow.localFileMissing"},
      {{{"source", {{"kind", "artifact"}, {"artifact_id", "fw"}}}, {"remote_path", "/x"}}, "workflow.artifactNotFound"},
  };
  for (const auto& [options, expected] : cases) {
    auto done = Run(options);
    ASSERT_FALSE(done) << options.dump();
    EXPECT_EQ(done.error().Key().empty() ? done.error().Text() : done.error().Key(), expected);
  }
}

TEST_F(UploadTest, UploadAndSizeCommandErrorsAreReturnedUnchanged) {
  EXPECT_CALL(device_, UploadFile(_, _, _))
      .WillOnce(Return(Fail(Error::Transport("t/o", "transport.uploadTimeout", {}))));
  auto done = Run(Options({{"verify_size", true}}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Key(), "transport.uploadTimeout");
  EXPECT_TRUE(journal_.Keys().empty());
  ::testing::Mock::VerifyAndClearExpectations(&device_);

  EXPECT_CALL(device_, UploadFile(_, _, _)).WillOnce(Return(Status{}));
  EXPECT_CALL(device_, RunCommand(_, _, _, _))
      .WillOnce(Return(Fail(Error::Transport("dropped", "transport.connectionDropped", {"x"}))));
  done = Run(Options({{"verify_size", true}}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Key(), "transport.connectionDropped");
}

TEST_F(UploadTest, LocalFileGoneAfterTheUploadIsAPlainError) {
  EXPECT_CALL(device_, UploadFile(_, _, _)).WillOnce(Invoke([&](auto&, auto&, auto) {
    fs::remove(local_);
    return Status{};
  }));
  EXPECT_CALL(device_, RunCommand(_, _, _, _)).WillOnce(Return(std::string("1048576")));
  auto done = Run(Options({{"verify_size", true}}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Kind(), ErrorKind::Localized);
  EXPECT_EQ(done.error().Key(), "");
  EXPECT_THAT(done.error().Text(), ::testing::StartsWith("stat " + local_ + ": "));
}

// ---- flash_image ----------------------------------------------------------------

class FlashTest : public HandlerTest {
 protected:
  Status Run(json options) { return workflow::StepFlashImage(R(), MakeStep("fl", "flash_image", options), device_); }
};

TEST_F(FlashTest, RefusalSendsNothing) {
  consent_ = false;
  auto done = Run(json{{"erase_command", "mtd erase fw"}, {"write_command", "mtd write"}});
  ASSERT_FALSE(done);
  EXPECT_EQ(KeyLine(done.error()), "workflow.flashCancelled");
  EXPECT_EQ(questions_.size(), 1u);
}

TEST_F(FlashTest, MissingWriteCommandIsRefusedBeforeTheQuestion) {
  for (json o : {json{{"erase_command", "mtd erase fw"}}, json{{"write_command", ""}}}) {
    auto done = Run(o);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(), "required option `write_command` is missing");
  }
  EXPECT_TRUE(questions_.empty());
}

TEST_F(FlashTest, LimitsUnderOneSecondAreRefusedBeforeTheQuestion) {
  const std::pair<json, std::string> cases[] = {
      {{{"write_timeout", 0}}, "write_timeout 0 leaves the write no time"},
      {{{"write_timeout", -5}}, "write_timeout -5 leaves the write no time"},
      {{{"write_timeout", 0.9}}, "write_timeout 0.9 leaves the write no time"},
      {{{"write_timeout", -1e300}}, "write_timeout -1e+300 leaves the write no time"},
      {{{"erase_command", "e"}, {"erase_timeout", 0}}, "erase_timeout 0 leaves the erase no time"},
      {{{"erase_command", "e"}, {"erase_timeout", -0.5}}, "erase_timeout -0.5 leaves the erase no time"},
      {{{"erase_command", "e"}, {"erase_timeout", 0.9}, {"write_timeout", 0}},
       "write_timeout 0 leaves the write no time"},
  };
  for (const auto& [options, text] : cases) {
    json o = options;
    o["write_command"] = "w";
    auto done = Run(o);  // the strict mock: nothing reaches the device
    ASSERT_FALSE(done) << o.dump();
    EXPECT_EQ(done.error().Text(), "flash_image: " + text + "; it must be at least 1 second");
    EXPECT_EQ(done.error().Key(), "");
  }
  EXPECT_TRUE(questions_.empty());

  // Without an erase its limit has nothing to hold; one second is enough to start.
  EXPECT_CALL(device_, RunCommand("w", transport::Timeout(1), false, true)).WillOnce(Return(std::string()));
  ASSERT_TRUE(Run(json{{"write_command", "w"}, {"erase_timeout", 0}, {"write_timeout", 1.5}}));
}

TEST_F(FlashTest, QuestionFollowsInstallMethodAndLanguage) {
  struct Case {
    std::string method, lang, title, message;
  };
  const auto& ru = i18n::CatalogueFor("ru").workflow;
  const auto& en = i18n::CatalogueFor("en").workflow;
  const Case cases[] = {
      {"stock", "ru", ru.flashConfirmTitle, ru.flashConfirmStock},
      {"", "ru", ru.flashConfirmTitle, ru.flashConfirmCustom},
      {"openwrt", "en", en.flashConfirmTitle, en.flashConfirmCustom},
      {"stock", "en", en.flashConfirmTitle, en.flashConfirmStock},
  };
  EXPECT_CALL(device_, RunCommand("w", _, _, _)).Times(4).WillRepeatedly(Return(std::string()));
  for (const auto& c : cases) {
    profile_->install_method = c.method;
    localizer_.Set(c.lang);
    questions_.clear();
    ASSERT_TRUE(Run(json{{"write_command", "w"}}));
    EXPECT_EQ(questions_, std::vector<std::string>{c.title + "|" + c.message}) << c.method << " " << c.lang;
  }
  EXPECT_EQ(journal_.Keys(), std::vector<std::string>(4, "success workflow.flashCmdDone"));
}

TEST_F(FlashTest, EraseThenWriteWithTheirLimitsAndFlags) {
  struct Case {
    json options;
    transport::Timeout erase, write;
    bool allowDisconnect;
  };
  const Case cases[] = {
      {json{{"erase_timeout", 45.9}, {"write_timeout", "600"}}, 45, 300, true},
      {json{{"expect_disconnect", "false"}, {"write_timeout", 1e30}}, 120, std::numeric_limits<std::int64_t>::max(),
       true},
      {json{{"expect_disconnect", false}, {"erase_timeout", nullptr}}, 120, 300, false},
      {json{{"expect_disconnect", 0}, {"write_timeout", 10}}, 120, 10, false},
  };
  Ctx().vars["part"] = "firmware";
  for (const auto& c : cases) {
    json o = c.options;
    o["erase_command"] = "mtd erase {{vars.part}}";
    o["write_command"] = "mtd -r write /tmp/fw.bin {{vars.part}}";
    {
      InSequence order;
      EXPECT_CALL(device_, RunCommand("mtd erase firmware", c.erase, false, false)).WillOnce(Return(std::string()));
      EXPECT_CALL(device_, RunCommand("mtd -r write /tmp/fw.bin firmware", c.write, false, c.allowDisconnect))
          .WillOnce(Return(std::string()));
    }
    ASSERT_TRUE(Run(o)) << o.dump();
    ::testing::Mock::VerifyAndClearExpectations(&device_);
  }
  EXPECT_EQ(EntriesWith(journal_, "workflow.partitionCleared").size(), 4u);
}

TEST_F(FlashTest, WithoutEraseOnlyTheWriteIsSent) {
  EXPECT_CALL(device_, RunCommand("reboot-write", transport::Timeout(300), false, true))
      .WillOnce(Return(std::string()));
  ASSERT_TRUE(Run(json{{"write_command", "reboot-write"}, {"erase_command", ""}}));
  EXPECT_EQ(journal_.Keys(), std::vector<std::string>{"success workflow.flashCmdDone"});
}

TEST_F(FlashTest, DeviceErrorsEndTheStep) {
  EXPECT_CALL(device_, RunCommand("e", _, _, _))
      .WillOnce(Return(Fail(Error::Transport("x", "transport.commandFailed", {std::int64_t{1}, "x"}))));
  auto done = Run(json{{"erase_command", "e"}, {"write_command", "w"}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Key(), "transport.commandFailed");
  EXPECT_TRUE(journal_.Keys().empty());
  ::testing::Mock::VerifyAndClearExpectations(&device_);

  EXPECT_CALL(device_, RunCommand("w", _, false, false))
      .WillOnce(Return(Fail(Error::Transport("x", "transport.connectionDropped", {"x"}))));
  done = Run(json{{"write_command", "w"}, {"expect_disconnect", false}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Key(), "transport.connectionDropped");
}

}  // namespace
}  // namespace rq::testing
