// Builds ZIP archives with Debian's 7z and zip tools, for tests and the
// benchmark. Each call blocks until the tool exits.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace rq::testing {

enum class ZipKind {
  Plain,    // zip, no encryption
  Pkware,   // zip -P: traditional PKWARE encryption
  Aes,      // 7z -mem=AES256, deflate
  AesStore, // 7z -mem=AES256 -mx0, stored
  ZipCrypto7z,  // 7z -mem=ZipCrypto
};

inline const char* KindName(ZipKind kind) {
  switch (kind) {
    case ZipKind::Plain: return "plain";
    case ZipKind::Pkware: return "pkware";
    case ZipKind::Aes: return "aes";
    case ZipKind::AesStore: return "aes-store";
    case ZipKind::ZipCrypto7z: return "zipcrypto-7z";
  }
  return "?";
}

// Runs a shell command; returns its exit status (0 on success).
inline int Shell(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Adds the named members of dir (in the order given; a name ending in "/"
// adds only the directory) to archive. 7z orders members itself.
inline int MakeZip(ZipKind kind, const std::filesystem::path& dir, const std::filesystem::path& archive,
                   const std::vector<std::string>& members, const std::string& password = "pw",
                   const std::string& extra = "") {
  std::string cmd = "cd '" + dir.string() + "' && ";
  switch (kind) {
    case ZipKind::Plain: cmd += "zip -q -y " + extra; break;
    case ZipKind::Pkware: cmd += "zip -q -y -P '" + password + "' " + extra; break;
    case ZipKind::Aes: cmd += "7z a -tzip -snl -mem=AES256 -p'" + password + "' " + extra; break;
    case ZipKind::AesStore: cmd += "7z a -tzip -snl -mx0 -mem=AES256 -p'" + password + "' " + extra; break;
    case ZipKind::ZipCrypto7z: cmd += "7z a -tzip -snl -mem=ZipCrypto -p'" + password + "' " + extra; break;
  }
  cmd += " '" + archive.string() + "'";
  for (const auto& m : members) cmd += " '" + m + "'";
  return Shell(cmd);
}

// An archive's bytes, and a little-endian 16-bit field in them.
inline std::string ArchiveBytes(const std::filesystem::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline std::size_t U16At(const std::string& bytes, std::size_t at) {
  return std::size_t(std::uint8_t(bytes[at])) | std::size_t(std::uint8_t(bytes[at + 1])) << 8;
}
inline const std::string kDirectorySignature("PK\x01\x02", 4);

// Rewrites the central directory of a ZIP so that it lists its entries in
// `order` (indexes into the listing as it was); the local headers, their data
// and every offset stay as they are. The entries' data must not hold a
// directory record's signature. False when the listing is not as expected.
inline bool ReorderListing(const std::filesystem::path& archive, const std::vector<std::size_t>& order) {
  std::string bytes = ArchiveBytes(archive);
  const std::size_t start = bytes.find(kDirectorySignature);
  std::vector<std::string> records;
  std::size_t at = start;
  while (at != std::string::npos && at + 46 <= bytes.size() && bytes.compare(at, 4, kDirectorySignature) == 0) {
    const std::size_t length = 46 + U16At(bytes, at + 28) + U16At(bytes, at + 30) + U16At(bytes, at + 32);
    records.push_back(bytes.substr(at, length));
    at += length;
  }
  if (records.size() != order.size()) return false;
  std::string listing;
  for (std::size_t i : order) listing += records.at(i);
  bytes.replace(start, listing.size(), listing);
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  return true;
}

// Gives the entry `name` in the central directory a Unix mode: "made by
// Unix" and the mode in the high half of its external attributes, as a Unix
// tool writes them; data and local headers stay as they are. False when no
// entry has that name.
inline bool SetUnixMode(const std::filesystem::path& archive, const std::string& name, std::uint32_t mode) {
  std::string bytes = ArchiveBytes(archive);
  for (std::size_t at = bytes.find(kDirectorySignature); at != std::string::npos && at + 46 <= bytes.size();
       at = bytes.find(kDirectorySignature, at + 46)) {
    if (U16At(bytes, at + 28) != name.size() || bytes.compare(at + 46, name.size(), name) != 0) continue;
    bytes[at + 5] = 3;  // made by Unix
    bytes[at + 40] = static_cast<char>(mode & 0xFF);
    bytes[at + 41] = static_cast<char>(mode >> 8 & 0xFF);
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    return true;
  }
  return false;
}

}  // namespace rq::testing
