#include "i18n/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rq::sys {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UniqueFd::Close() noexcept {
  if (fd_ < 0) return true;
  return ::close(Release()) == 0;
}

namespace {

// strerror_r comes in two forms: GNU's returns the text, POSIX's fills buf.
[[maybe_unused]] std::string Chosen(const char* text, const char*, int) { return text; }
[[maybe_unused]] std::string Chosen(int rc, const char* buf, int error) {
  return rc == 0 ? std::string(buf) : "Unknown error " + std::to_string(error);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// strerror's text in a buffer of the caller's: strerror's own buffer for an
// unknown value is freed by the next call on the thread.
std::string ErrnoText(int error) {
  char buf[256];
  return Chosen(::strerror_r(error, buf, sizeof buf), buf, error);
}

Status MakeDirectories(const std::string& path, mode_t mode) {
  // Every prefix that ends before a separator, then the whole path; a
  // prefix that is there already (the root, "..") is passed over.
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    if (path[end - 1] == '/') continue;
    const std::string dir = path.substr(0, end);
    if (::mkdir(dir.c_str(), mode) == 0) continue;
    const int err = errno;
    // Existing, or refused for another reason (read-only, no write right)
    // while it is there: either way the directory is there to use.
    if (IsDirectory(dir)) continue;
    return Fail("mkdir " + dir + ": " + ErrnoText(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

}  // namespace rq::sys
