// The archive file as libarchive reads it: by position, with the listing's
// rewrites put into the bytes on the way (see Listing::fileTypes). Internal
// to the unpacker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "i18n/error.h"
#include "i18n/system.h"
#include "payload/listing.h"

struct archive;

namespace rq::payload {

class ArchiveFile {
 public:
  // Opens path for reading. rewrites: in ascending file order.
  static Result<std::unique_ptr<ArchiveFile>> Open(const std::string& path, std::vector<Rewrite> rewrites,
                                                   std::size_t blockSize);

  // Makes this file a's input and opens a over it (archive_read_open1's
  // result). The file must outlive a's handle, which never closes it.
  int AttachTo(archive* a);

  // libarchive's read and seek callbacks: each one pread or none, blocking
  // on local file I/O only. Read hands out this file's block, valid until
  // the next call.
  std::int64_t Read(archive* a, const void** buffer);
  std::int64_t Seek(archive* a, std::int64_t offset, int whence);

 private:
  ArchiveFile(sys::UniqueFd fd, std::int64_t size, std::vector<Rewrite> rewrites, std::size_t blockSize);

  sys::UniqueFd fd_;
  std::int64_t size_;
  std::int64_t position_ = 0;
  std::vector<Rewrite> rewrites_;
  std::vector<char> block_;
};

}  // namespace rq::payload
