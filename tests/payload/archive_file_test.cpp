#include "payload/archive_file.h"

#include <archive.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace rq::payload {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Reads through the file from its position to the end, block by block.
std::string ReadToEnd(ArchiveFile& file, archive* a) {
  std::string out;
  for (;;) {
    const void* block = nullptr;
    const std::int64_t n = file.Read(a, &block);
    EXPECT_GE(n, 0) << archive_error_string(a);
    if (n <= 0) return out;
    out.append(static_cast<const char*>(block), static_cast<std::size_t>(n));
  }
}

// Blocks of three bytes cut the rewritten words at every place; each read
// shows them, wherever a seek left the file.
TEST(ArchiveFileTest, RewritesShowInEveryBlockAndAfterEverySeek) {
  testing::TempDir tmp;
  const auto path = tmp.Path() / "f";
  testing::WriteFile(path, "abcdefghijklmnop");
  // "4321" over cdef, "zyxw" over mnop (little-endian values).
  auto opened = ArchiveFile::Open(path.string(), {{2, 0x31323334}, {12, 0x7778797a}}, 3);
  ASSERT_TRUE(opened) << opened.error().Text();
  ArchiveFile& file = **opened;
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());

  EXPECT_EQ(ReadToEnd(file, a.get()), "ab4321ghijklzyxw");
  const struct {
    std::int64_t offset;
    int whence;
    std::int64_t position;
    const char* rest;
  } seeks[] = {
      {4, SEEK_SET, 4, "21ghijklzyxw"},
      {-3, SEEK_END, 13, "yxw"},
      {0, SEEK_SET, 0, "ab4321ghijklzyxw"},
      {-2, SEEK_END, 14, "xw"},
      {20, SEEK_SET, 20, ""},
  };
  for (const auto& s : seeks) {
    SCOPED_TRACE(s.rest);
    EXPECT_EQ(file.Seek(a.get(), s.offset, s.whence), s.position);
    EXPECT_EQ(ReadToEnd(file, a.get()), s.rest);
  }
  EXPECT_EQ(file.Seek(a.get(), 5, SEEK_SET), 5);
  EXPECT_EQ(file.Seek(a.get(), -2, SEEK_CUR), 3);
  EXPECT_EQ(ReadToEnd(file, a.get()), "321ghijklzyxw");
  EXPECT_EQ(file.Seek(a.get(), -1, SEEK_SET), ARCHIVE_FATAL);
  EXPECT_EQ(file.Seek(a.get(), INT64_MAX, SEEK_END), ARCHIVE_FATAL);
}

TEST(ArchiveFileTest, MissingFileFails) {
  testing::TempDir tmp;
  auto opened = ArchiveFile::Open((tmp.Path() / "none").string(), {}, 16);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "No such file or directory");
}

}  // namespace
}  // namespace rq::payload
