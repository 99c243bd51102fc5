// Unpacking the data archive with libarchive's seekable ZIP reader, which
// finds the entries through the central directory.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "i18n/system.h"
#include "payload/archive_file.h"
#include "payload/header_outcome.h"
#include "payload/listing.h"
#include "payload/payload.h"

namespace rq::payload {
namespace {

namespace fs = std::filesystem;

// Entries stream through this much memory at a time; never a whole entry.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
// How much libarchive reads from the archive file per call.
constexpr std::size_t kArchiveBlockSize = 256 * 1024;

constexpr const char* kNotEncrypted = "entry is not encrypted although the archive has a password";
constexpr const char* kChanged = "the archive changed while it was read";

Error SystemError(int err) { return Error::Plain(sys::ErrnoText(err)); }

bool Missing(const std::string& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::not_found;
}

// libarchive read handle: opening and every read block on local file I/O only.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveFree>;

Error LibraryError(archive* a) {
  if (const char* text = archive_error_string(a); text && *text) return Error::Plain(text);
  if (int err = archive_errno(a); err > 0) return SystemError(err);
  return Error::Plain("unknown archive error");
}

// libarchive asks again for every passphrase it rejects; handing the password
// once per entry and then nothing makes it stop with "Incorrect passphrase".
// Must outlive the archive handle it is registered with.
struct Passphrase {
  std::string text;
  bool armed = false;

  static const char* Next(archive*, void* self) {
    auto* p = static_cast<Passphrase*>(self);
    if (!p->armed) return nullptr;
    p->armed = false;
    return p->text.c_str();
  }
};

// The file is read through its own callbacks; it is freed after the handle.
struct OpenedArchive {
  std::unique_ptr<ArchiveFile> file;
  ArchiveHandle handle;
  archive* get() const { return handle.get(); }
};

Result<OpenedArchive> OpenArchive(const std::string& path, const std::optional<Listing>& listing,
                                  Passphrase* passphrase) {
  auto file = ArchiveFile::Open(path, listing ? listing->fileTypes : std::vector<Rewrite>{}, kArchiveBlockSize);
  if (!file) return Fail(std::move(file.error()));
  OpenedArchive opened{std::move(*file), ArchiveHandle(archive_read_new())};
  archive* a = opened.get();
  if (!a) return Fail("out of memory");
  // Only the central-directory reader: no other formats, no compression filters.
  if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK) return Fail(LibraryError(a));
  if (!passphrase->text.empty() && archive_read_set_passphrase_callback(a, passphrase, &Passphrase::Next) != ARCHIVE_OK)
    return Fail(LibraryError(a));
  if (opened.file->AttachTo(a) != ARCHIVE_OK) return Fail(LibraryError(a));
  return opened;
}

// libarchive converts UTF-8 entry names to the thread's locale and drops any
// it cannot convert, which in the "C" locale is every non-ASCII name. A UTF-8
// locale for this thread only, while the archive is read, keeps them as they
// are without touching the rest of the program.
class Utf8Names {
 public:
  Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;
  ~Utf8Names() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(0);
};

std::string EntryName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (!name) name = archive_entry_pathname_utf8(entry);
  return name ? name : "";
}

// Every byte to the unpacked file, retrying short writes.
Status WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// What libarchive still calls other than a file: only where the listing
// could not be walked to rewrite the type (libarchive hands no data then).
std::optional<Error> NotAFile(archive_entry* entry) {
  const char* kind = nullptr;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return std::nullopt;
    case AE_IFLNK: kind = "as a symbolic link"; break;
    case AE_IFCHR: kind = "as a character device"; break;
    case AE_IFBLK: kind = "as a block device"; break;
    case AE_IFSOCK: kind = "as a socket"; break;
    case AE_IFIFO: kind = "as a FIFO"; break;
    default: kind = "with an unknown file type"; break;
  }
  return Error::Plain(std::string("the archive marks the entry ") + kind + ", and its data cannot be read");
}

// One file entry, positioned just after its header.
struct EntryReader {
  archive* a;
  archive_entry* entry;
  Passphrase* passphrase;
  std::vector<char>& buffer;

  // Reading the first block is what opens the entry: libarchive checks the
  // password there, before any local file exists. Returns its size.
  Result<std::size_t> Open(bool passwordSet) {
    if (passwordSet && !archive_entry_is_encrypted(entry)) return Fail(kNotEncrypted);
    if (auto refused = NotAFile(entry)) return Fail(std::move(*refused));
    passphrase->armed = true;
    return Read();
  }
  const char* Data() const { return buffer.data(); }
  Result<std::size_t> Read() {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return Fail(LibraryError(a));
    return static_cast<std::size_t>(n);
  }
};

Status CopyOut(EntryReader& reader, std::size_t first, int out) {
  for (std::size_t n = first; n > 0;) {
    if (auto w = WriteAll(out, reader.Data(), n); !w) return w;
    auto next = reader.Read();
    if (!next) return Fail(next.error());
    n = *next;
  }
  return {};
}

}  // namespace

HeaderOutcome OutcomeOf(int result) {
  switch (result) {
    case ARCHIVE_OK:
    case ARCHIVE_WARN: return HeaderOutcome::kEntry;
    case ARCHIVE_EOF: return HeaderOutcome::kEnd;
    case ARCHIVE_FAILED: return HeaderOutcome::kEntryFailed;
    default: return HeaderOutcome::kArchiveFailed;
  }
}

namespace {

// The next entry, or nullptr at the end of the archive.
Result<archive_entry*> NextHeader(archive* a) {
  archive_entry* entry = nullptr;
  switch (OutcomeOf(archive_read_next_header(a, &entry))) {
    case HeaderOutcome::kEntry: return entry;
    case HeaderOutcome::kEnd: return nullptr;
    case HeaderOutcome::kEntryFailed:
      // A failed entry has its name; a damaged directory or file ends the listing.
      if (std::string name = entry ? EntryName(entry) : ""; !name.empty())
        return Fail(Error::Wrap("error reading file %s from archive: %w", {name}, LibraryError(a)));
      [[fallthrough]];
    case HeaderOutcome::kArchiveFailed: break;
  }
  return Fail(Error::Wrap("error opening archive: %w", {}, LibraryError(a)));
}

struct Surveyed {
  std::string name;
  bool directory;
  int number = -1;              // the file's number; directories have none
  std::size_t listed = 0;       // position in the archive's listing
};

// Every entry's name and kind, in libarchive's order, without reading any
// data; then numbered and placed by the archive's own listing.
Result<std::vector<Surveyed>> Survey(const std::string& path, const std::optional<Listing>& listing) {
  Passphrase none;  // no data is read, so no password is asked for
  auto opened = OpenArchive(path, listing, &none);
  if (!opened) return Fail(Error::Wrap("error opening archive: %w", {}, opened.error()));
  std::vector<Surveyed> entries;
  for (;;) {
    auto entry = NextHeader(opened->get());
    if (!entry) return Fail(std::move(entry.error()));
    if (!*entry) break;
    entries.push_back({EntryName(*entry), archive_entry_filetype(*entry) == AE_IFDIR});
  }
  // libarchive returns no entries at all, and no error, for a one-entry
  // archive whose directory entry is damaged; the stated count shows it.
  const auto read = static_cast<std::uint64_t>(archive_file_count(opened->get()));
  if (listing && listing->stated != read)
    return Fail(Error::Wrap("error opening archive: %w", {},
                            Error::Plain(Format("damaged central directory: %d entries listed, %d readable",
                                                {static_cast<std::int64_t>(listing->stated),
                                                 static_cast<std::int64_t>(read)}))));
  std::vector<std::size_t> readAt(entries.size());  // listing position -> read position
  for (std::size_t k = 0; k < entries.size(); ++k) readAt[k] = k;
  if (listing && listing->offsets && listing->offsets->size() == entries.size()) {
    const auto positions = ListingPositionsInReadOrder(*listing->offsets);
    for (std::size_t k = 0; k < entries.size(); ++k) readAt[positions[k]] = k;
  }
  int number = 0;
  for (std::size_t listed = 0; listed < entries.size(); ++listed) {
    Surveyed& e = entries[readAt[listed]];
    e.listed = listed;
    if (!e.directory) e.number = number++;
  }
  return entries;
}

}  // namespace

std::string FindArchive() {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return "";
  std::string candidate = (program.parent_path() / "data.zip").string();
  return Missing(candidate) ? "" : candidate;
}

Result<Payload> Unpack(const std::string& archivePath, const std::string& targetDir,
                       const std::string& password, Journal journal) {
  if (Missing(archivePath)) return Fail(Format("data archive not found: %s", {archivePath}));
  // A directory that cannot be made fails the first file's creation, which
  // names the file; an archive without files needs none.
  (void)sys::MakeDirectories(targetDir);
  journal.Key("info", "payload.unpackingStart");
  Payload payload{targetDir, {}};

  Utf8Names names;  // before the handle: libarchive fixes its charset when first used
  const std::optional<Listing> listing = ReadListing(archivePath);
  if (listing && listing->Empty()) {
    journal.Key("success", "payload.unpackingDone");
    return payload;
  }
  auto surveyed = Survey(archivePath, listing);
  if (!surveyed) return Fail(std::move(surveyed.error()));

  Passphrase passphrase{password};
  auto opened = OpenArchive(archivePath, listing, &passphrase);
  if (!opened) return Fail(Error::Wrap("error opening archive: %w", {}, opened.error()));
  archive* a = opened->get();

  std::vector<char> buffer(kCopyBufferSize);
  const long pid = static_cast<long>(::getpid());
  std::vector<const Surveyed*> byListing(surveyed->size());
  std::vector<std::string> locals(surveyed->size());
  for (const Surveyed& s : *surveyed) {
    byListing[s.listed] = &s;
    auto entry = NextHeader(a);
    if (!entry) return Fail(std::move(entry.error()));
    if (!*entry || EntryName(*entry) != s.name)
      return Fail(Error::Wrap("error opening archive: %w", {}, Error::Plain(kChanged)));
    if (s.directory) continue;

    const std::string& name = s.name;
    std::string local = (fs::path(targetDir) / UnpackedFileName(pid, s.number, name)).string();
    EntryReader reader{a, *entry, &passphrase, buffer};
    auto first = reader.Open(!password.empty());
    if (!first) return Fail(Error::Wrap("error reading file %s from archive: %w", {name}, first.error()));
    // Closed on every path out of the copy.
    sys::UniqueFd out(::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.Valid()) {
      const Error cause = SystemError(errno);
      return Fail(Error::Wrap("error creating file %s: %w", {local}, cause));
    }
    Status copied = CopyOut(reader, *first, out.Get());
    Status closed;
    if (!out.Close()) closed = Fail(SystemError(errno));
    if (!copied) return Fail(Error::Wrap("error writing file %s: %w", {local}, copied.error()));
    if (!closed) return Fail(Error::Wrap("error writing file %s: %w", {local}, closed.error()));
    locals[s.listed] = std::move(local);
  }
  // In listing order, so that of two equal names the later one wins.
  for (std::size_t listed = 0; listed < byListing.size(); ++listed)
    if (!byListing[listed]->directory) payload.Register(byListing[listed]->name, std::move(locals[listed]));

  journal.Key("success", "payload.unpackingDone");
  return payload;
}

}  // namespace rq::payload
