// Walks the end record and the central directory with one small read per
// record, so a hostile size in the archive never becomes a large buffer.
#include "payload/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "i18n/system.h"

namespace rq::payload {
namespace {

constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kZip64Locator = 20;
constexpr std::size_t kZip64EndRecord = 56;
constexpr std::size_t kDirectoryRecord = 46;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// A classic field at its largest value says "see the ZIP64 record".
constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;
constexpr std::uint16_t kSaturated16 = 0xFFFF;
// The "made by" system whose external attributes carry a Unix mode in their
// high half, and that mode's file type bits.
constexpr char kMadeByUnix = 3;
constexpr std::uint32_t kTypeBits = 0170000, kRegular = 0100000, kDirectory = 0040000;
constexpr std::size_t kAttributesAt = 38;

std::uint64_t Le(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The archive file, read by position only; its descriptor closes with it.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  std::optional<std::uint64_t> Size() const {
    struct stat st {};
    if (!fd_.Valid() || ::fstat(fd_.Get(), &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  // Exactly size bytes at offset, or nullopt.
  std::optional<std::string> Read(std::uint64_t offset, std::size_t size) const {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(fd_.Get(), out.data() + got, size - got, static_cast<off_t>(offset + got));
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  sys::UniqueFd fd_;
};

struct Directory {
  std::uint64_t entries = 0, size = 0, offset = 0;
  std::uint64_t end = 0;  // where the directory ends in the file: the next record's position
};

// The end record: its signature, followed by exactly its comment up to the end of the file.
std::optional<std::uint64_t> FindEndRecord(const File& file, std::uint64_t fileSize, std::string& record) {
  if (fileSize < kEndRecord) return std::nullopt;
  const std::size_t span = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndRecord + kMaxComment));
  auto tail = file.Read(fileSize - span, span);
  if (!tail) return std::nullopt;
  for (std::size_t pos = span - kEndRecord + 1; pos-- > 0;) {
    if (tail->compare(pos, 4, "PK\x05\x06") != 0 || pos + kEndRecord + Le(*tail, pos + 20, 2) != span) continue;
    record = tail->substr(pos, kEndRecord);
    return fileSize - span + pos;
  }
  return std::nullopt;
}

std::optional<Directory> ReadDirectoryRecord(const File& file, std::uint64_t fileSize) {
  std::string end;
  auto endAt = FindEndRecord(file, fileSize, end);
  if (!endAt) return std::nullopt;
  Directory d{Le(end, 10, 2), Le(end, 12, 4), Le(end, 16, 4), *endAt};
  if (d.entries != kSaturated16 && d.size != kSaturated32 && d.offset != kSaturated32) return d;
  if (*endAt < kZip64Locator) return std::nullopt;
  auto locator = file.Read(*endAt - kZip64Locator, kZip64Locator);
  if (!locator || locator->compare(0, 4, "PK\x06\x07") != 0) return std::nullopt;
  const std::uint64_t at = Le(*locator, 8, 8);
  if (at > fileSize || fileSize - at < kZip64EndRecord) return std::nullopt;
  auto record = file.Read(at, kZip64EndRecord);
  if (!record || record->compare(0, 4, "PK\x06\x06") != 0) return std::nullopt;
  return Directory{Le(*record, 32, 8), Le(*record, 40, 8), Le(*record, 48, 8), at};
}

// The local header offset of one directory record, from its ZIP64 extra
// field when the classic field is saturated.
std::optional<std::uint64_t> LocalOffset(const File& file, const std::string& record, std::uint64_t extraAt,
                                         std::size_t extraSize) {
  const std::uint64_t classic = Le(record, 42, 4);
  if (classic != kSaturated32) return classic;
  auto extra = file.Read(extraAt, extraSize);
  if (!extra) return std::nullopt;
  for (std::size_t at = 0; at + 4 <= extra->size();) {
    const std::size_t id = Le(*extra, at, 2), size = Le(*extra, at + 2, 2);
    if (at + 4 + size > extra->size()) return std::nullopt;
    if (id == kZip64ExtraId) {
      // Only the saturated fields are present, in this order.
      std::size_t field = at + 4;
      if (Le(record, 24, 4) == kSaturated32) field += 8;  // uncompressed size
      if (Le(record, 20, 4) == kSaturated32) field += 8;  // compressed size
      if (field + 8 > at + 4 + size) return std::nullopt;
      return Le(*extra, field, 8);
    }
    at += 4 + size;
  }
  return std::nullopt;
}

// For a central-directory record whose entry libarchive would hand no data
// for: attributes with which it does.
std::optional<Rewrite> FileTypeRewrite(const std::string& record, std::uint64_t at) {
  if (record[5] != kMadeByUnix) return std::nullopt;
  const auto attributes = static_cast<std::uint32_t>(Le(record, kAttributesAt, 4));
  const std::uint32_t type = attributes >> 16 & kTypeBits;
  if (type == 0 || type == kRegular || type == kDirectory) return std::nullopt;
  return Rewrite{at + kAttributesAt, attributes & ~(kTypeBits << 16)};
}

}  // namespace

std::optional<Listing> ReadListing(const std::string& path) {
  File file(path);
  auto fileSize = file.Size();
  if (!fileSize) return std::nullopt;
  auto dir = ReadDirectoryRecord(file, *fileSize);
  if (!dir) return std::nullopt;
  Listing listing;
  listing.stated = dir->entries;
  // A directory that ends where the next record starts; a self-extractor's
  // stub before the archive shifts every offset alike, which keeps the order.
  if (dir->size > dir->end || dir->entries > dir->size / kDirectoryRecord) return listing;
  const std::uint64_t start = dir->end - dir->size;
  if (dir->entries == 0) {
    if (dir->size == 0 && start == dir->offset) listing.offsets.emplace();
    return listing;
  }
  std::vector<std::uint64_t> offsets;  // grows only with records actually there
  std::vector<Rewrite> fileTypes;
  for (std::uint64_t at = start; offsets.size() < dir->entries;) {
    if (dir->end - at < kDirectoryRecord) return listing;
    auto record = file.Read(at, kDirectoryRecord);
    if (!record || record->compare(0, 4, "PK\x01\x02") != 0) return listing;
    const std::uint64_t nameSize = Le(*record, 28, 2), extraSize = Le(*record, 30, 2),
                        commentSize = Le(*record, 32, 2);
    const std::uint64_t length = kDirectoryRecord + nameSize + extraSize + commentSize;
    if (dir->end - at < length) return listing;
    auto offset = LocalOffset(file, *record, at + kDirectoryRecord + nameSize, static_cast<std::size_t>(extraSize));
    if (!offset) return listing;
    offsets.push_back(*offset);
    if (auto rewrite = FileTypeRewrite(*record, at)) fileTypes.push_back(*rewrite);
    at += length;
  }
  listing.offsets = std::move(offsets);
  listing.fileTypes = std::move(fileTypes);
  return listing;
}

std::vector<std::size_t> ListingPositionsInReadOrder(const std::vector<std::uint64_t>& offsets) {
  std::vector<std::size_t> positions(offsets.size());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  std::stable_sort(positions.begin(), positions.end(),
                   [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
  return positions;
}

}  // namespace rq::payload
