#include <gtest/gtest.h>

#include "profile/humanize.h"
#include "workflow/log_render.h"

namespace rq::testing {
namespace {

JournalEntry Entry(std::string key, Args args = {}, std::string label = "", std::string text = "") {
  JournalEntry e;
  e.level = "info";
  e.key = std::move(key);
  e.args = std::move(args);
  e.label = std::move(label);
  e.text = std::move(text);
  return e;
}

TEST(RenderMessageTest, RulesInOrder) {
  struct Case {
    JournalEntry entry;
    std::string lang, out;
  } cases[] = {
      {Entry("workflow.connectionLogLine", {std::string("SSH"), std::string("192.168.1.1"), std::int64_t{22}}), "en",
       "Connecting SSH: 192.168.1.1:22"},
      {Entry("workflow.connectionLogLine", {std::string("SSH"), std::string("192.168.1.1"), std::int64_t{22}}), "ru",
       "Подключение SSH: 192.168.1.1:22"},
      {Entry("workflow.connectionLogLine", {std::string("SSH"), std::string("h"), std::int64_t{22}}), "de",
       "Подключение SSH: h:22"},
      {Entry("workflow.profileLoaded", {std::string("X1"), Label{"openwrt"}}), "en",
       "Profile loaded: X1 / " + profile::Humanize("openwrt", "en")},
      {Entry("workflow.noSuchKey", {std::string("a")}), "en", "workflow.noSuchKey"},
      {Entry("workflow.backupSaved"), "en", "Backup saved."},
      {Entry("", {}, "", "Press the reset button"), "en", "Press the reset button"},
      {Entry("transport.downloadFailed", {std::string("/dev/mtd3")}, "", "write /b: Read-only file system"), "ru",
       "Не удалось скачать /dev/mtd3: write /b: Read-only file system"},
      {Entry("workflow.noSuchKey", {}, "", "why"), "en", "workflow.noSuchKey: why"},
      {Entry("workflow.backupSaved", {}, "flash-openwrt", "ignored"), "en", profile::Humanize("flash-openwrt", "en")},
      {Entry(""), "en", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(workflow::RenderMessage(c.entry, c.lang), c.out) << c.entry.key;
}

TEST(RenderErrorTest, KeyedErrorsFollowTheLanguage) {
  Error keyed = Error::Localized("Размер не совпал: локально 2, удаленно 1", "workflow.sizeMismatch",
                                 {std::int64_t{2}, std::int64_t{1}});
  EXPECT_EQ(workflow::RenderError(keyed, "en"), "Size mismatch: local 2, remote 1");
  Error wrapped = Error::Wrap("step: %w", {}, keyed);
  EXPECT_EQ(workflow::RenderError(wrapped, "en"), "Size mismatch: local 2, remote 1");
  EXPECT_EQ(workflow::RenderError(Error::Localized("disk full", "", {}), "en"), "disk full");
  EXPECT_EQ(workflow::RenderError(Error::Plain("error opening archive: x"), "en"), "error opening archive: x");
  EXPECT_EQ(workflow::RenderError(Error::Localized("m", "workflow.gone", {}), "en"), "workflow.gone");
  // A keyed transport error's cause is the system's or the device's own reason.
  Error lost = Error::Transport("m", "transport.uploadFailed", {std::string("/tmp/fw")},
                                Error::Plain("Process exited with status 1: sh: can't create /tmp/fw: No space left"));
  EXPECT_EQ(workflow::RenderError(Error::Wrap("step: %w", {}, lost), "en"),
            "Failed to upload /tmp/fw: Process exited with status 1: sh: can't create /tmp/fw: No space left");
}

}  // namespace
}  // namespace rq::testing
