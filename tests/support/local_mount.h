// A small tmpfs for tests of a local disk that fills up or refuses writes.
// It lives in a mount namespace of the calling thread, so it vanishes with
// the process, even after a crash, and no other program sees it. Only the
// threads that this thread starts afterwards see it too: mount before
// starting the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "i18n/error.h"

namespace rq::testing {

class LocalMount {
 public:
  enum class Access { ReadWrite, ReadOnly };
  // Mounts a tmpfs of at most `bytes` at dir, which is created. An error
  // (no root, no namespaces) means the machine cannot do it: skip.
  static Result<std::unique_ptr<LocalMount>> Tmpfs(const std::filesystem::path& dir, std::size_t bytes,
                                                    Access access);
  // Unmounts, so the directory can be removed.
  ~LocalMount();
  LocalMount(const LocalMount&) = delete;
  LocalMount& operator=(const LocalMount&) = delete;

  const std::filesystem::path& Path() const { return dir_; }
  std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

 private:
  explicit LocalMount(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// The ways a local disk fails a download of the 1 MiB firmware partition,
// for every transport's tests: it fills up, or it is read-only and refuses
// the file or its directory.
struct DiskFailure {
  const char* name;
  LocalMount::Access access;
  const char* local;    // the download's path below the mount
  const char* call;     // what fails, on which path below the mount
  const char* failing;
  const char* reason;
  // "call <mount>/failing: reason", as the transfer's error tells it.
  std::string Text(const LocalMount& mount) const;
};
inline constexpr DiskFailure kDiskFailures[] = {
    {"full", LocalMount::Access::ReadWrite, "backup/mtd3.bin", "write", "backup/mtd3.bin", "No space left on device"},
    {"readOnlyFile", LocalMount::Access::ReadOnly, "mtd3.bin", "open", "mtd3.bin", "Read-only file system"},
    {"readOnlyDirectory", LocalMount::Access::ReadOnly, "backup/mtd3.bin", "mkdir", "backup", "Read-only file system"},
};
// One tmpfs of 64 KiB per entry of kDiskFailures, in that order, each at
// base / its name. Mount before starting the code under test (see above).
Result<std::vector<std::unique_ptr<LocalMount>>> MountDiskFailures(const std::filesystem::path& base);

// Mounts the failing disks below base, then connects (connect returns the
// transport, so its threads see the mounts), downloads the device's firmware
// partition into each disk and hands every failure to check(transport,
// failure, mount, error). Skips the test where nothing can be mounted.
template <class Connect, class Check>
void DownloadIntoEachFailingDisk(const std::filesystem::path& base, Connect connect, Check check) {
  auto mounts = MountDiskFailures(base);
  if (!mounts) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounts.error().Text();
  auto transport = connect();
  for (std::size_t i = 0; i < std::size(kDiskFailures); ++i) {
    const DiskFailure& c = kDiskFailures[i];
    const LocalMount& mount = *(*mounts)[i];
    auto r = transport->DownloadFile("/dev/mtd3", mount / c.local, 30);
    ASSERT_FALSE(r) << c.name;
    check(*transport, c, mount, r.error());
  }
}

}  // namespace rq::testing
