/*
 * Mounts a size-limited tmpfs and returns an owner that unmounts it on destruction. The thread
 * gets its private mount table before the directory is created or mounted. A failed step returns
 * an error before any owner exists, so there is nothing to undo.
 */
#include "tests/support/local_mount.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace rq::testing {
namespace {

std::string Why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Once per thread: a private copy of the mount table, so nothing mounted
// here propagates to the host's.
Status PrivateMounts() {
  thread_local bool done = false;
  if (done) return {};
  if (::unshare(CLONE_NEWNS) != 0) return Fail(Why("unshare(CLONE_NEWNS)"));
  // The new namespace inherits each mount's propagation type, so shared mounts would still pass
  // events to the host without this.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail(Why("mount --make-rprivate /"));
  done = true;
  return {};
}

}  // namespace

Result<std::unique_ptr<LocalMount>> LocalMount::Tmpfs(const std::filesystem::path& dir, std::size_t bytes,
                                                      Access access) {
  if (auto ok = PrivateMounts(); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir.string() + ": " + ec.message());
  // 65536 bytes gives "size=65536,mode=0755"; tmpfs takes size=0 as no limit.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  const unsigned long flags = MS_NOSUID | MS_NODEV | (access == Access::ReadOnly ? MS_RDONLY : 0);
  if (::mount("rq-test", dir.c_str(), "tmpfs", flags, options.c_str()) != 0) return Fail(Why("mount tmpfs"));
  return std::unique_ptr<LocalMount>(new LocalMount(dir));
}

// MNT_DETACH works even while files below are open.
LocalMount::~LocalMount() { ::umount2(dir_.c_str(), MNT_DETACH); }

}  // namespace rq::testing
