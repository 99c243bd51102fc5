// The data archive beside the program: a password-protected ZIP unpacked into
// a run directory, its files found afterwards by archive name.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "i18n/error.h"
#include "i18n/journal.h"

namespace rq::payload {

struct Payload {
  std::string dir;                           // where the archive was unpacked
  std::map<std::string, std::string> files;  // normalised archive name -> local path

  void Register(std::string_view archiveName, std::string localPath);
  // The local path, or the error "payload файл '<name>' не найден в распакованном архиве".
  Result<std::string> Resolve(std::string_view archiveName) const;
};

// Backslashes become slashes, then leading slashes go.
std::string NormalizeName(std::string_view name);
// The local file name of the archive's file number `number` (0-based, directory
// entries not counted): "<pid>_<number><ext>", where ext runs from the last dot
// of the entry name's last element (after the last slash or backslash).
std::string UnpackedFileName(long pid, int number, std::string_view entryName);
// "data.zip" beside the running program file, or "" when there is none.
std::string FindArchive();
// Unpacks every file entry into targetDir as "<pid>_<n><ext>", n counting
// files in the order of the archive's listing (its central directory), which
// also makes the later of two equal names win; an archive without entries
// unpacks nothing. With a non-empty password every entry must be encrypted.
// Entry names never become paths, and every unpacked file is a regular file
// holding all of its entry's data, whatever file type the entry's mode gives
// (a symbolic link's file holds the link's bytes); only a directory is
// skipped. Journals "payload.unpackingStart" and "payload.unpackingDone".
// Blocks on file I/O.
Result<Payload> Unpack(const std::string& archivePath, const std::string& targetDir,
                       const std::string& password, Journal journal);

}  // namespace rq::payload
