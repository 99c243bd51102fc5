// The archive's own listing, read from its central directory. libarchive
// hands entries over in the order of their local headers; the listing's
// order is the archive's order, which numbers the unpacked files and decides
// which of two equal names is the later one. Internal to the unpacker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rq::payload {

// Four bytes of the central directory to be read as another value.
struct Rewrite {
  std::uint64_t at;     // file offset
  std::uint32_t value;  // little-endian in the file
};

struct Listing {
  // The entry count that the end record states.
  std::uint64_t stated = 0;
  // The local header offset of every entry, in listing order; nullopt when
  // the central directory cannot be walked (libarchive then judges it).
  std::optional<std::vector<std::uint64_t>> offsets;
  // An end record with no entries and no directory, as a ZIP tool writes for
  // an empty archive; libarchive does not recognise that as a ZIP.
  bool Empty() const { return stated == 0 && offsets && offsets->empty(); }
  // libarchive hands no data for an entry whose Unix file type is neither
  // regular file nor directory (a device, socket, link, or a type that does
  // not exist), although the data is there. For every such entry, in file order: its
  // external attributes with the type bits cleared, which libarchive reads
  // as a regular file (or as a directory where the name ends in a slash, as
  // it did before). Filled only when the whole directory could be walked.
  std::vector<Rewrite> fileTypes;
};

// Reads the end record (ZIP64 included) and the central directory; nullopt
// when no end record is found or the file cannot be read. Blocks on file I/O.
std::optional<Listing> ReadListing(const std::string& path);

// The listing position of each entry in the order libarchive reads them
// (ascending local header offset; equal offsets in listing order).
std::vector<std::size_t> ListingPositionsInReadOrder(const std::vector<std::uint64_t>& offsets);

}  // namespace rq::payload
