#include "payload/payload.h"

#include <gtest/gtest.h>

namespace rq::testing {
namespace {

using payload::NormalizeName;
using payload::Payload;
using payload::UnpackedFileName;

TEST(NormalizeNameTest, SlashesAndBackslashes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"fw/a.bin", "fw/a.bin"},   {"/fw/a.bin", "fw/a.bin"}, {"fw\\a.bin", "fw/a.bin"},
      {"\\\\fw\\a.bin", "fw/a.bin"}, {"///x", "x"},          {"Fw/A.BIN", "Fw/A.BIN"},
      {"a//b/", "a//b/"},         {"/", ""},                 {"", ""},
      {"../../x", "../../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeName(c.in), c.out) << c.in;
}

TEST(UnpackedFileNameTest, ExtensionOfLastElement) {
  struct Case {
    int number;
    const char* entry;
    const char* name;
  } cases[] = {
      {2, "fw/image.bin", "77_2.bin"},
      {0, "b", "77_0"},
      {1, "archive.old/readme", "77_1"},
      {3, "dir.d\\file", "77_3"},
      {4, "x.tar.gz", "77_4.gz"},
      {5, "cfg/.hidden", "77_5.hidden"},
      {6, "trailing.", "77_6."},
      {7, "a\\b.c", "77_7.c"},
      {8, "../../x", "77_8"},
      {9, "/etc/passwd.d/x.y", "77_9.y"},
      {10, "fw/", "77_10"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnpackedFileName(77, c.number, c.entry), c.name) << c.entry;
}

TEST(PayloadTest, ResolveByAnySpellingAndLaterRegistrationWins) {
  Payload p;
  p.Register("fw/a.bin", "/t/1_0.bin");
  p.Register("\\fw\\a.bin", "/t/1_1.bin");
  for (const char* name : {"fw/a.bin", "/fw/a.bin", "fw\\a.bin"}) {
    auto r = p.Resolve(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, "/t/1_1.bin");
  }
  EXPECT_EQ(p.files.size(), 1u);
}

TEST(PayloadTest, MissingNameIsReportedAsWritten) {
  Payload p;
  p.Register("fw/a.bin", "/t/1_0.bin");
  auto r = p.Resolve("\\FW\\a.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "payload файл '\\FW\\a.bin' не найден в распакованном архиве");
  EXPECT_FALSE(FindKey(r.error()));
}

}  // namespace
}  // namespace rq::testing
