#include "i18n/journal.h"

#include <vector>

#include <gtest/gtest.h>

namespace rq {
namespace {

struct Recording : JournalSink {
  std::vector<JournalEntry> entries;
  void Record(JournalEntry e) override { entries.push_back(std::move(e)); }
};

TEST(Journal, AbsentJournalDoesNothing) {
  Journal absent;
  EXPECT_FALSE(absent.Present());
  absent.Raw("info", "x");
  absent.Key("info", "k", {});
  absent.Humanize("info", "id");
  absent.PhaseLabel("p", "");
  absent.StepLabel("s", "t");
}

TEST(Journal, OperationsFillTheirFields) {
  Recording sink;
  Journal j(&sink);
  j.StepLabel("backup-spi0", "");
  j.StepLabel("backup-spi0", "Backup");
  j.PhaseLabel("r1-phase-1", "");
  j.Key("success", "workflow.noSuchKey");
  j.Raw("info", "message");
  j.Humanize("info", "read-mac");
  ASSERT_EQ(sink.entries.size(), 6u);
  const auto& e = sink.entries;
  EXPECT_EQ(e[0].level, "step");
  EXPECT_EQ(e[0].category, "backup-spi0");
  EXPECT_EQ(e[0].label, "backup-spi0");
  EXPECT_EQ(e[0].text, "");
  EXPECT_EQ(e[1].text, "Backup");
  EXPECT_EQ(e[1].label, "");
  EXPECT_EQ(e[1].category, "backup-spi0");
  EXPECT_EQ(e[2].level, "phase");
  EXPECT_EQ(e[2].label, "r1-phase-1");
  EXPECT_EQ(e[3].key, "workflow.noSuchKey");
  EXPECT_TRUE(e[3].args.empty());
  EXPECT_EQ(e[4].text, "message");
  EXPECT_EQ(e[4].key, "");
  EXPECT_EQ(e[5].label, "read-mac");
  EXPECT_EQ(e[5].category, "");
  for (std::size_t i = 1; i < e.size(); ++i) EXPECT_LE(e[i - 1].time, e[i].time);
}

}  // namespace
}  // namespace rq
