#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <archive.h>

#include "payload/header_outcome.h"
#include "payload/payload.h"
#include "tests/payload/archive_maker.h"
#include "tests/support/temp_dir.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

struct RecordingSink : JournalSink {
  std::vector<JournalEntry> entries;
  void Record(JournalEntry e) override { entries.push_back(std::move(e)); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.level + " " + e.key + " " + std::to_string(e.args.size()));
    return out;
  }
};

const std::vector<std::string> kStartOnly = {"info payload.unpackingStart 0"};
const std::vector<std::string> kStartAndDone = {"info payload.unpackingStart 0", "success payload.unpackingDone 0"};

// The unpacked bytes of an archive name, or a marker that fails comparisons.
std::string Content(const payload::Payload& p, const std::string& name) {
  auto local = p.Resolve(name);
  return local ? ReadFile(*local) : "<" + local.error().Text() + ">";
}

std::string ParamName(const ::testing::TestParamInfo<ZipKind>& info) {
  std::string n = KindName(info.param);
  std::erase(n, '-');
  return n;
}

std::string Pid() { return std::to_string(::getpid()); }

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A staging folder, an archive path and a target folder in one temp dir.
class UnpackTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path src = tmp.Path() / "src";
  fs::path zip = tmp.Path() / "data.zip";
  std::string target = (tmp.Path() / "out" / "run").string();
  RecordingSink sink;

  void Stage(const std::map<std::string, std::string>& files) {
    fs::create_directories(src);
    for (const auto& [name, data] : files) {
      if (name.ends_with("/")) fs::create_directories(src / name);
      else WriteFile(src / name, data);
    }
  }
  void Make(ZipKind kind, const std::vector<std::string>& members, const std::string& password = "pw",
            const std::string& extra = "") {
    ASSERT_EQ(MakeZip(kind, src, zip, members, password, extra), 0) << KindName(kind);
  }
  Result<payload::Payload> Run(const std::string& password) {
    return payload::Unpack(zip.string(), target, password, Journal(&sink));
  }
  // Same-length byte replacement in the archive: names are stored twice
  // (local header and central directory) and are not covered by any checksum.
  void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    std::string bytes = ReadFile(zip);
    int count = 0;
    for (auto pos = bytes.find(from); pos != std::string::npos; pos = bytes.find(from, pos + 1), ++count)
      bytes.replace(pos, to.size(), to);
    ASSERT_EQ(count, 2) << from;
    WriteFile(zip, bytes);
  }
  std::vector<std::string> TargetListing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

class ZipLayoutTest : public UnpackTest, public ::testing::WithParamInterface<ZipKind> {};

TEST_P(ZipLayoutTest, NumberedFilesAndResolve) {
  Stage({{"fw/", ""}, {"fw/a.bin", "alpha"}, {"b", "bee"}, {"archive.old/readme", "read me"}});
  const bool encrypted = GetParam() != ZipKind::Plain;
  Make(GetParam(), {"fw/", "fw/a.bin", "b", "archive.old/readme"});
  // An existing longer file is truncated, not overwritten in place.
  fs::create_directories(target);
  WriteFile(target + "/" + Pid() + "_0.bin", "previous longer content");

  auto p = Run(encrypted ? "pw" : "");
  ASSERT_TRUE(p) << p.error().Text();
  const std::string pid = Pid();
  EXPECT_EQ(p->dir, target);
  EXPECT_EQ(p->files, (std::map<std::string, std::string>{{"fw/a.bin", target + "/" + pid + "_0.bin"},
                                                          {"b", target + "/" + pid + "_1"},
                                                          {"archive.old/readme", target + "/" + pid + "_2"}}));
  EXPECT_EQ(TargetListing(), (std::vector<std::string>{pid + "_0.bin", pid + "_1", pid + "_2"}));
  for (const char* name : {"fw/a.bin", "/fw/a.bin", "fw\\a.bin"}) {
    auto local = p->Resolve(name);
    ASSERT_TRUE(local) << name;
    EXPECT_EQ(ReadFile(*local), "alpha");
  }
  EXPECT_EQ(Content(*p, "b"), "bee");
  EXPECT_EQ(Content(*p, "archive.old/readme"), "read me");
  EXPECT_EQ(sink.Lines(), kStartAndDone);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZipLayoutTest, ::testing::Values(ZipKind::Plain, ZipKind::Pkware), ParamName);

// Every encryption the tools make, with entry sizes around the AES
// authentication boundary (20 bytes), empty entries and entries larger than
// one copy buffer.
class ContentTest : public UnpackTest, public ::testing::WithParamInterface<ZipKind> {};

TEST_P(ContentTest, BytesSurviveExactly) {
  std::map<std::string, std::string> files = {
      {"empty", ""},
      {"one", "x"},
      {"s19", RandomBytes(19, 1)},
      {"s20", RandomBytes(20, 2)},
      {"s21", RandomBytes(21, 3)},
      {"text.txt", std::string(100000, 'z') + "end"},
      {"big.bin", RandomBytes(700 * 1024 + 13, 4)},
  };
  Stage(files);
  std::vector<std::string> names;
  for (const auto& [name, data] : files) names.push_back(name);
  const bool encrypted = GetParam() != ZipKind::Plain;
  Make(GetParam(), names, "s3cret pass");

  auto p = Run(encrypted ? "s3cret pass" : "");
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(p->files.size(), files.size());
  for (const auto& [name, data] : files) {
    auto local = p->Resolve(name);
    ASSERT_TRUE(local) << name;
    EXPECT_TRUE(ReadFile(*local) == data) << name << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContentTest,
                         ::testing::Values(ZipKind::Plain, ZipKind::Pkware, ZipKind::Aes, ZipKind::AesStore,
                                           ZipKind::ZipCrypto7z),
                         ParamName);

TEST_F(UnpackTest, WrongPasswordFailsOnFirstFileAfterStartEntry) {
  for (ZipKind kind : {ZipKind::Aes, ZipKind::AesStore, ZipKind::Pkware, ZipKind::ZipCrypto7z}) {
    SCOPED_TRACE(KindName(kind));
    fs::remove_all(tmp.Path() / "out");
    fs::remove(zip);
    sink.entries.clear();
    Stage({{"only.bin", RandomBytes(5000, 9)}});
    Make(kind, {"only.bin"}, "right");
    auto p = Run("wrong");
    ASSERT_FALSE(p);
    // PKWARE's one check byte lets 1 in 256 wrong passwords through to the CRC.
    const std::string text = p.error().Text();
    EXPECT_TRUE(text.starts_with("error reading file only.bin from archive: ") ||
                text.starts_with("error writing file " + target + "/" + Pid() + "_0.bin: "))
        << text;
    EXPECT_EQ(sink.Lines(), kStartOnly);
  }
}

TEST_F(UnpackTest, EncryptedEntryWithoutPasswordFails) {
  Stage({{"a.bin", "data"}});
  Make(ZipKind::Aes, {"a.bin"});
  auto p = Run("");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Text(), StartsWith("error reading file a.bin from archive: "));
}

TEST_F(UnpackTest, UnencryptedEntryFailsWhenPasswordIsSet) {
  Stage({{"enc.bin", "secret"}, {"plain.txt", "open"}});
  Make(ZipKind::Pkware, {"enc.bin"});
  Make(ZipKind::Plain, {"plain.txt"});  // appended without encryption
  auto p = Run("pw");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "error reading file plain.txt from archive: entry is not encrypted although the archive has a password");
  // The file before the failure stays; the unencrypted one is never written.
  EXPECT_EQ(TargetListing(), std::vector<std::string>{Pid() + "_0.bin"});
  EXPECT_EQ(sink.Lines(), kStartOnly);
}

TEST_F(UnpackTest, DuplicateNamesBothUnpackedLaterWins) {
  Stage({{"d1/x", "first"}, {"d2/x", "second"}});
  Make(ZipKind::Pkware, {"d1/x", "d2/x"});
  Rename("d2/x", "d1/x");
  auto p = Run("pw");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(TargetListing(), (std::vector<std::string>{Pid() + "_0", Pid() + "_1"}));
  EXPECT_EQ(Content(*p, "d1/x"), "second");
  EXPECT_EQ(ReadFile(target + "/" + Pid() + "_0"), "first");
}

TEST_F(UnpackTest, HostileNamesNeverBecomePaths) {
  const std::string absolute = (tmp.Path() / "abs-escape").string();
  const std::string placeholder(absolute.size(), 'q');
  Stage({{"zz/zz/x", "dotdot"}, {placeholder, "absolute"}});
  Make(ZipKind::Pkware, {"zz/zz/x", placeholder});
  Rename("zz/zz/x", "../../x");
  Rename(placeholder, absolute);

  auto p = Run("pw");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(fs::exists(tmp.Path() / "x"));
  EXPECT_FALSE(fs::exists(absolute));
  EXPECT_EQ(TargetListing(), (std::vector<std::string>{Pid() + "_0", Pid() + "_1"}));
  EXPECT_EQ(Content(*p, "../../x"), "dotdot");
  EXPECT_EQ(Content(*p, absolute), "absolute");
}

// Unix tools may mark an entry as a device, socket, link or a type that
// does not exist; its data is in the archive all the same, and every byte
// of it reaches a regular file. A directory type or name stays a directory.
class FileTypeTest : public UnpackTest, public ::testing::WithParamInterface<ZipKind> {};

TEST_P(FileTypeTest, EveryEntryButADirectoryUnpacksWhole) {
  const struct {
    const char* name;
    std::uint32_t mode;
  } cases[] = {
      {"chr.bin", 0020644},  {"blk.bin", 0060644}, {"sock.bin", 0140644}, {"all.bin", 0170644},
      {"link.bin", 0120777}, {"fifo.bin", 0010644}, {"odd.bin", 0110644}, {"plain.bin", 0100644},
      {"untyped.bin", 0000644},
  };
  std::map<std::string, std::string> files = {{"d/", ""}};
  std::vector<std::string> members = {"d/"};
  unsigned seed = 10;
  for (const auto& c : cases) {
    files[c.name] = RandomBytes(5000 + seed, seed);  // NUL bytes included
    members.push_back(c.name);
    ++seed;
  }
  Stage(files);
  const bool encrypted = GetParam() != ZipKind::Plain;
  Make(GetParam(), members);
  for (const auto& c : cases) ASSERT_TRUE(SetUnixMode(zip, c.name, c.mode)) << c.name;
  ASSERT_TRUE(SetUnixMode(zip, "d/", 0170755));

  mode_t old = ::umask(0);
  auto p = Run(encrypted ? "pw" : "");
  ::umask(old);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->files.size(), std::size(cases));
  EXPECT_EQ(TargetListing().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = p->Resolve(c.name);
    ASSERT_TRUE(local);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*local)));
    EXPECT_EQ(fs::status(*local).permissions(), static_cast<fs::perms>(0666));
    EXPECT_TRUE(ReadFile(*local) == files[c.name]) << ReadFile(*local).size() << " bytes";
  }
  EXPECT_EQ(sink.Lines(), kStartAndDone);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileTypeTest, ::testing::Values(ZipKind::Plain, ZipKind::Pkware, ZipKind::Aes),
                         ParamName);

// Bytes after the end record hide the listing from the unpacker, though not
// from libarchive, which then hands no data for a device entry: refused
// before any file is made for it, never unpacked empty.
TEST_F(UnpackTest, DeviceEntryThatCannotBeReadAsAFileIsRefused) {
  Stage({{"a.bin", "data"}, {"dev.bin", RandomBytes(3000, 7)}});
  Make(ZipKind::Pkware, {"a.bin", "dev.bin"});
  ASSERT_TRUE(SetUnixMode(zip, "dev.bin", 0020644));
  WriteFile(zip, ReadFile(zip) + "trailing");
  auto p = Run("pw");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "error reading file dev.bin from archive: the archive marks the entry as a character device, and its "
            "data cannot be read");
  EXPECT_EQ(TargetListing(), std::vector<std::string>{Pid() + "_0.bin"});
  EXPECT_EQ(sink.Lines(), kStartOnly);
}

// A link stored as a link (zip -y, 7z -snl) is a file holding the link's
// bytes, encrypted or not; it never becomes a link, so neither it nor a later
// entry of the same name writes anywhere but the target directory.
class SymlinkTest : public UnpackTest, public ::testing::WithParamInterface<ZipKind> {};

TEST_P(SymlinkTest, LinkEntryBecomesRegularFileWithLinkBytes) {
  Stage({{"a.bin", "data"}, {"d/ln", "after the link"}});
  fs::create_symlink("../../outside", src / "ln");
  const bool encrypted = GetParam() != ZipKind::Plain;
  Make(GetParam(), {"ln", "a.bin", "d/ln"});
  Rename("d/ln", "ln/x");  // a later entry that would go through the link
  auto p = Run(encrypted ? "pw" : "");
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(TargetListing().size(), 3u);
  for (const auto& [name, local] : p->files) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local))) << name;
  EXPECT_EQ(Content(*p, "ln"), "../../outside");
  EXPECT_EQ(Content(*p, "ln/x"), "after the link");
  EXPECT_EQ(Content(*p, "a.bin"), "data");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.Path() / "outside")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.Path() / "x")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SymlinkTest, ::testing::Values(ZipKind::Plain, ZipKind::Pkware, ZipKind::Aes),
                         ParamName);

TEST_F(UnpackTest, DamagedArchives) {
  Stage({{"a.bin", std::string(600 * 1024, 'A')}});
  Make(ZipKind::Plain, {"a.bin"}, "", "-0");
  const std::string good = ReadFile(zip);
  auto flipped = good;
  flipped[flipped.find("AAAA") + 500 * 1024] ^= 1;  // stored data past the first read: only the CRC notices
  auto badCentral = good;
  badCentral[badCentral.rfind("PK\x01\x02")] = 'X';
  struct Case {
    const char* what;
    std::string bytes;
    std::string prefix;
  } cases[] = {
      {"garbage", "this is not a zip archive at all", "error opening archive: "},
      {"empty file", "", "error opening archive: "},
      {"truncated", good.substr(0, good.size() / 2), "error opening archive: "},
      {"directory entry", badCentral, "error opening archive: damaged central directory: 1 entries listed, 0 readable"},
      {"data", flipped, "error writing file " + target + "/" + Pid() + "_0.bin: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(zip, c.bytes);
    sink.entries.clear();
    auto p = Run("");
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().Text(), StartsWith(c.prefix));
    if (c.prefix.ends_with(": ")) {
      EXPECT_GT(p.error().Text().size(), c.prefix.size()) << "cause text missing";
    }
    EXPECT_EQ(sink.Lines(), kStartOnly);
  }
}

TEST_F(UnpackTest, DamagedEncryptedDataIsNoticed) {
  for (ZipKind kind : {ZipKind::AesStore, ZipKind::Pkware}) {
    SCOPED_TRACE(KindName(kind));
    fs::remove(zip);
    Stage({{"a.bin", RandomBytes(600 * 1024, 5)}});
    Make(kind, {"a.bin"}, "pw", kind == ZipKind::Pkware ? "-0" : "");
    std::string bytes = ReadFile(zip);
    bytes[bytes.size() * 3 / 4] ^= 0x10;  // past the first read
    WriteFile(zip, bytes);
    auto p = Run("pw");
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().Text(), StartsWith("error writing file " + target + "/" + Pid() + "_0.bin: "));
  }
}

TEST_F(UnpackTest, MissingArchiveFailsBeforeAnything) {
  auto p = payload::Unpack((tmp.Path() / "nope.zip").string(), target, "pw", Journal(&sink));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "data archive not found: " + (tmp.Path() / "nope.zip").string());
  EXPECT_TRUE(sink.entries.empty());
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(UnpackTest, ArchiveWithoutEntriesUnpacksNothing) {
  const std::string endRecord = std::string("PK\x05\x06", 4) + std::string(16, '\0');
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"22 bytes", endRecord + std::string(2, '\0')},
      {"with a comment", endRecord + std::string("\x07\x00", 2) + "comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp.Path() / "out");
    sink.entries.clear();
    WriteFile(zip, c.bytes);
    auto p = Run("pw");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_TRUE(p->files.empty());
    EXPECT_EQ(p->dir, target);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(sink.Lines(), kStartAndDone);
  }
}

// zip writes local headers and listing in the same order; the listing is
// rewritten here so that the two differ, as other tools may make them.
TEST_F(UnpackTest, ListingOrderNumbersTheFiles) {
  Stage({{"fw/", ""}, {"fw/a.bin", "alpha"}, {"b", "bee"}, {"c.txt", "sea"}});
  for (const char* extra : {"", "-fz"}) {  // -fz: ZIP64 end records, as for large archives
    SCOPED_TRACE(extra);
    fs::remove(zip);
    fs::remove_all(tmp.Path() / "out");
    Make(ZipKind::Pkware, {"fw/", "fw/a.bin", "b", "c.txt"}, "pw", extra);
    ASSERT_TRUE(ReorderListing(zip, {3, 0, 2, 1}));  // c.txt, fw/, b, fw/a.bin
    auto p = Run("pw");
    ASSERT_TRUE(p) << p.error().Text();
    const std::string at = target + "/" + Pid();
    EXPECT_EQ(p->files, (std::map<std::string, std::string>{
                            {"c.txt", at + "_0.txt"}, {"b", at + "_1"}, {"fw/a.bin", at + "_2.bin"}}));
    EXPECT_EQ(Content(*p, "c.txt"), "sea");
    EXPECT_EQ(Content(*p, "b"), "bee");
    EXPECT_EQ(Content(*p, "fw/a.bin"), "alpha");
  }
}

TEST(HeaderOutcomeTest, OnlyOkAndWarnGiveAnEntry) {
  const std::pair<int, payload::HeaderOutcome> cases[] = {
      {ARCHIVE_OK, payload::HeaderOutcome::kEntry},
      {ARCHIVE_WARN, payload::HeaderOutcome::kEntry},
      {ARCHIVE_EOF, payload::HeaderOutcome::kEnd},
      {ARCHIVE_RETRY, payload::HeaderOutcome::kArchiveFailed},
      {ARCHIVE_FAILED, payload::HeaderOutcome::kEntryFailed},
      {ARCHIVE_FATAL, payload::HeaderOutcome::kArchiveFailed},
      {-5, payload::HeaderOutcome::kArchiveFailed},
      {7, payload::HeaderOutcome::kArchiveFailed},
  };
  for (const auto& [result, outcome] : cases) EXPECT_EQ(payload::OutcomeOf(result), outcome) << result;
}

TEST_F(UnpackTest, DuplicateNamesLaterInTheListingWins) {
  Stage({{"d1/x", "first"}, {"d2/x", "second"}});
  Make(ZipKind::Pkware, {"d1/x", "d2/x"});
  Rename("d2/x", "d1/x");
  ASSERT_TRUE(ReorderListing(zip, {1, 0}));  // "second" listed first
  auto p = Run("pw");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Content(*p, "d1/x"), "first");
  EXPECT_EQ(ReadFile(target + "/" + Pid() + "_0"), "second");
  EXPECT_EQ(ReadFile(target + "/" + Pid() + "_1"), "first");
}

TEST_F(UnpackTest, TargetThatCannotHoldFiles) {
  Stage({{"a.bin", "data"}});
  Make(ZipKind::Pkware, {"a.bin"});
  WriteFile(tmp.Path() / "file", "x");
  target = (tmp.Path() / "file").string();
  auto p = Run("pw");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "error creating file " + target + "/" + Pid() + "_0.bin: Not a directory");
}

TEST_F(UnpackTest, FilesAre0666UnderUmaskAndDirectories0755) {
  Stage({{"a.bin", "data"}});
  Make(ZipKind::Aes, {"a.bin"});
  mode_t old = ::umask(0);
  auto p = Run("pw");
  ::umask(old);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(fs::status(*p->Resolve("a.bin")).permissions(), static_cast<fs::perms>(0666));
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(tmp.Path() / "out").permissions(), static_cast<fs::perms>(0755));
}

TEST_F(UnpackTest, Utf8NamesSurviveTheCLocale) {
  // 7z flags such names as UTF-8; in the "C" locale libarchive would drop them.
  std::setlocale(LC_ALL, "C");
  Stage({{"прошивка/образ.bin", "кириллица"}});
  Make(ZipKind::Aes, {"прошивка/образ.bin"});
  auto p = Run("pw");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Content(*p, "прошивка\\образ.bin"), "кириллица");
  EXPECT_EQ(p->files.begin()->second, target + "/" + Pid() + "_0.bin");
  EXPECT_EQ(::uselocale(static_cast<locale_t>(0)), LC_GLOBAL_LOCALE) << "caller's locale not restored";
}

TEST_F(UnpackTest, UnflaggedNamesKeepTheirBytes) {
  Stage({{"abcd.txt", "cp866"}});
  Make(ZipKind::Pkware, {"abcd.txt"});
  const std::string cp866 = "\x8f\xe0\xae\xa8.txt";  // not valid UTF-8
  Rename("abcd.txt", cp866);
  auto p = Run("pw");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Content(*p, cp866), "cp866");
}

TEST_F(UnpackTest, AbsentJournalIsFine) {
  Stage({{"a.bin", "data"}});
  Make(ZipKind::Pkware, {"a.bin"});
  auto p = payload::Unpack(zip.string(), target, "pw", Journal());
  ASSERT_TRUE(p) << p.error().Text();
}

// The child half of the test below: reports what FindArchive sees from a
// copy of this program placed in a temporary directory.
TEST(FindArchiveTest, ChildReport) {
  const char* out = std::getenv("RQ_FIND_ARCHIVE_OUT");
  if (!out) GTEST_SKIP() << "run by BesideTheProgramFile";
  WriteFile(out, payload::FindArchive());
}

// A copy of the program, so no data.zip ever appears beside the build's own
// test programs (other tests run beside them at the same time).
TEST(FindArchiveTest, BesideTheProgramFile) {
  TempDir tmp;
  const fs::path program = tmp.Path() / "bin" / "prog";
  const fs::path candidate = tmp.Path() / "bin" / "data.zip";
  fs::create_directories(program.parent_path());
  fs::copy_file("/proc/self/exe", program);
  auto seen = [&] {
    const fs::path report = tmp.Path() / "report";
    fs::remove(report);
    EXPECT_EQ(Shell("RQ_FIND_ARCHIVE_OUT='" + report.string() + "' '" + program.string() +
                    "' --gtest_filter=FindArchiveTest.ChildReport"),
              0);
    return ReadFile(report);
  };
  EXPECT_EQ(seen(), "");
  WriteFile(candidate, "anything");
  EXPECT_EQ(seen(), candidate.string());
  fs::remove(candidate);
  // Not a regular file is still a candidate: opening it reports the problem.
  fs::create_directory(candidate);
  EXPECT_EQ(seen(), candidate.string());
}

}  // namespace
}  // namespace rq::testing
