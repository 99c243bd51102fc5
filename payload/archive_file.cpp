#include "payload/archive_file.h"

#include <archive.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace rq::payload {
namespace {

la_ssize_t ReadCallback(archive* a, void* self, const void** buffer) {
  return static_cast<la_ssize_t>(static_cast<ArchiveFile*>(self)->Read(a, buffer));
}

la_int64_t SeekCallback(archive* a, void* self, la_int64_t offset, int whence) {
  return static_cast<ArchiveFile*>(self)->Seek(a, offset, whence);
}

}  // namespace

Result<std::unique_ptr<ArchiveFile>> ArchiveFile::Open(const std::string& path, std::vector<Rewrite> rewrites,
                                                       std::size_t blockSize) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return Fail(sys::ErrnoText(errno));
  return std::unique_ptr<ArchiveFile>(new ArchiveFile(std::move(fd), st.st_size, std::move(rewrites), blockSize));
}

ArchiveFile::ArchiveFile(sys::UniqueFd fd, std::int64_t size, std::vector<Rewrite> rewrites, std::size_t blockSize)
    : fd_(std::move(fd)), size_(size), rewrites_(std::move(rewrites)), block_(blockSize) {}

int ArchiveFile::AttachTo(archive* a) {
  archive_read_set_read_callback(a, ReadCallback);
  archive_read_set_seek_callback(a, SeekCallback);
  archive_read_set_callback_data(a, this);
  return archive_read_open1(a);
}

std::int64_t ArchiveFile::Read(archive* a, const void** buffer) {
  ssize_t n;
  do {
    n = ::pread(fd_.Get(), block_.data(), block_.size(), static_cast<off_t>(position_));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    archive_set_error(a, err, "%s", sys::ErrnoText(err).c_str());
    return ARCHIVE_FATAL;
  }
  const std::int64_t begin = position_, end = position_ + n;
  // Every rewritten byte that falls into this block.
  auto it = std::partition_point(rewrites_.begin(), rewrites_.end(),
                                 [&](const Rewrite& r) { return static_cast<std::int64_t>(r.at) + 4 <= begin; });
  for (; it != rewrites_.end() && static_cast<std::int64_t>(it->at) < end; ++it)
    for (int k = 0; k < 4; ++k) {
      const auto at = static_cast<std::int64_t>(it->at) + k;
      if (at >= begin && at < end) block_[static_cast<std::size_t>(at - begin)] = static_cast<char>(it->value >> 8 * k);
    }
  position_ = end;
  *buffer = block_.data();
  return n;
}

std::int64_t ArchiveFile::Seek(archive* a, std::int64_t offset, int whence) {
  const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : size_;
  std::int64_t target = 0;
  if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
      __builtin_add_overflow(base, offset, &target) || target < 0) {
    archive_set_error(a, EINVAL, "seek outside the archive file");
    return ARCHIVE_FATAL;
  }
  position_ = target;
  return position_;
}

}  // namespace rq::payload
