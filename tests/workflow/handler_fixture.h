// Shared pieces of the step-handler tests: a runner over temporary
// directories (EngineTest), a strict transport mock, and byte helpers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/mock_transport.h"
#include "tests/workflow/engine_fixture.h"
#include "workflow/steps.h"

namespace rq::testing {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The key and arguments of a keyed error as one line: "key|a|b".
inline std::string KeyLine(const Error& e) {
  std::string out = e.Key();
  for (const Arg& a : e.Arguments()) out += "|" + ArgText(a);
  return out;
}

// Entries of one level and key.
inline std::vector<JournalEntry> EntriesWith(const RecordingJournal& j, std::string_view key) {
  std::vector<JournalEntry> out;
  for (auto& e : j.Entries())
    if (e.key == key) out.push_back(e);
  return out;
}

// The permission bits of a file.
inline unsigned Mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Files directly inside a directory.
inline std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  return out;
}

// A source object naming a local file.
inline json Absolute(const std::string& path) { return json{{"kind", "absolute"}, {"path", path}}; }

class HandlerTest : public EngineTest {
 protected:
  HandlerTest() { MakeRunner(); }
  workflow::Runner& R() { return *runner_; }
  // The run's backup directory, claimed the way its first backup claims it.
  std::filesystem::path Claimed() {
    auto claimed = R().ClaimBackups();
    EXPECT_TRUE(claimed) << claimed.error().Text();
    return claimed ? std::filesystem::path(*claimed) : std::filesystem::path();
  }

  ::testing::StrictMock<MockTransport> device_;
};

}  // namespace rq::testing
