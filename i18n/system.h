// The POSIX pieces every module shares: the one owner of a descriptor, the
// one directory maker and the one text of an errno value. Here because every
// module links this library already.
#pragma once

#include <sys/types.h>

#include <string>

#include "i18n/error.h"

namespace rq::sys {

// Owns one descriptor, a file's or a socket's (-1: none), and closes it when
// destroyed or replaced; move-only. The destructor loses the close's own
// failure: a writer that must know it calls Close.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int Release() noexcept;
  // Closes now; a failure of the close is lost.
  void Reset() noexcept;
  // Closes now; false with errno set when the close failed. Never blocks
  // but for the file system's own flush.
  bool Close() noexcept;

 private:
  int fd_ = -1;
};

// The system's text for an errno value ("No such file or directory"), the
// same as strerror's but safe from any thread.
std::string ErrnoText(int error);

// Creates path and every missing parent with mode (before umask); blocks on
// the file system. An existing directory, or a symbolic link to one, is
// taken as it is; an empty path is nothing to make. The error reads
// "mkdir DIR: reason" for the first directory that could not be made, a
// file in the way being "Not a directory".
Status MakeDirectories(const std::string& path, mode_t mode = 0755);

}  // namespace rq::sys
