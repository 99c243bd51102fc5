#include "i18n/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(UniqueFd, OwnsOneDescriptorAcrossMoves) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    sys::UniqueFd read(fds[0]);
    sys::UniqueFd write(fds[1]);
    sys::UniqueFd moved(std::move(read));
    EXPECT_FALSE(read.Valid());
    EXPECT_EQ(moved.Get(), fds[0]);
    // Taking another descriptor closes the one held before.
    moved = std::move(write);
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_TRUE(IsOpen(fds[1]));
    moved = std::move(moved);
    EXPECT_TRUE(IsOpen(fds[1]));
  }
  EXPECT_FALSE(IsOpen(fds[1]));
}

TEST(UniqueFd, ReleaseGivesUpAndCloseReportsItsFailure) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  sys::UniqueFd kept(fds[0]);
  EXPECT_EQ(kept.Release(), fds[0]);
  EXPECT_FALSE(kept.Valid());
  EXPECT_TRUE(IsOpen(fds[0]));
  EXPECT_TRUE(kept.Close());  // holding nothing, nothing fails
  EXPECT_EQ(::close(fds[0]), 0);

  sys::UniqueFd closed(fds[1]);
  EXPECT_TRUE(closed.Close());
  EXPECT_FALSE(closed.Valid());
  EXPECT_FALSE(IsOpen(fds[1]));
  // A number nobody holds: the close fails and says why.
  sys::UniqueFd stale(fds[1]);
  errno = 0;
  EXPECT_FALSE(stale.Close());
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale.Valid());
}

TEST(ErrnoText, IsTheSystemsText) {
  for (int err : {0, ENOENT, ENOTDIR, EACCES, ENOSPC, ECONNREFUSED, 12345, -1}) {
    // A copy at once: strerror's text of an unknown value lives until its next call.
    const std::string want = std::strerror(err);
    EXPECT_EQ(sys::ErrnoText(err), want) << err;
  }
  EXPECT_EQ(sys::ErrnoText(ENOENT), "No such file or directory");
}

TEST(MakeDirectories, MakesWhatIsMissingAndReportsWhatCannotBe) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.Path());
  WriteFile(base / "file", "x");
  fs::create_directory(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  fs::create_symlink(base / "gone", base / "dangling");
  struct Case {
    std::string path;
    std::optional<std::string> error;  // nothing: made
  } cases[] = {
      {"", std::nullopt},
      {"/", std::nullopt},
      {base.string(), std::nullopt},
      {(base / "a/b/c").string(), std::nullopt},
      {(base / "d/e/").string(), std::nullopt},
      {(base / "f//g").string(), std::nullopt},
      {(base / "link/h").string(), std::nullopt},
      {(base / "a/../i").string(), std::nullopt},
      {(base / "file").string(), "mkdir " + (base / "file").string() + ": Not a directory"},
      {(base / "file/j/k").string(), "mkdir " + (base / "file").string() + ": Not a directory"},
      {(base / "dangling/l").string(), "mkdir " + (base / "dangling").string() + ": Not a directory"},
  };
  const mode_t old = ::umask(022);
  for (const auto& c : cases) {
    Status made = sys::MakeDirectories(c.path);
    if (!c.error) {
      ASSERT_TRUE(made) << c.path << ": " << made.error().Text();
      if (!c.path.empty()) {
        EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
      }
      continue;
    }
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().Text(), *c.error);
  }
  EXPECT_EQ(ModeOf(base / "a"), 0755u);
  EXPECT_EQ(ModeOf(base / "a/b/c"), 0755u);
  ASSERT_TRUE(sys::MakeDirectories((base / "private/inner").string(), 0700));
  EXPECT_EQ(ModeOf(base / "private"), 0700u);
  EXPECT_EQ(ModeOf(base / "private/inner"), 0700u);
  ::umask(old);
}

TEST(MakeDirectories, RelativePathsStartAtTheWorkingDirectory) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.Path());
  Status made = sys::MakeDirectories("x/y");
  fs::current_path(old);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(fs::is_directory(dir.Path() / "x/y"));
}

}  // namespace
}  // namespace rq::testing
