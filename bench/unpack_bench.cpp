// Unpack throughput on a 64 MiB entry, AES-256 (7z) and PKWARE (zip -P),
// against bsdtar -x (the same libarchive) and 7z x on the same archive.
// Prints absolute figures, then "ratio NAME VALUE" (ours / theirs).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "payload/payload.h"
#include "tests/payload/archive_maker.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using rq::testing::ZipKind;

constexpr std::size_t kEntrySize = 64u << 20;
// Best of several runs: the page cache and the scheduler only ever slow a run down.
constexpr int kRuns = 5;
constexpr const char* kPassword = "bench-password";

double BestSeconds(const std::function<bool()>& once, const std::function<void()>& reset) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    reset();
    auto start = std::chrono::steady_clock::now();
    if (!once()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

double MiBps(double seconds) { return static_cast<double>(kEntrySize) / (1 << 20) / seconds; }

}  // namespace

int main() {
  rq::testing::TempDir tmp;
  const fs::path src = tmp.Path() / "src";
  const fs::path out = tmp.Path() / "out";
  fs::create_directories(src);
  {
    std::mt19937_64 gen(42);
    std::string data(kEntrySize, '\0');
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      std::uint64_t v = gen();
      std::memcpy(&data[i], &v, 8);
    }
    rq::testing::WriteFile(src / "firmware.bin", data);
  }
  auto reset = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };
  const std::string q = "'";

  struct Kind {
    ZipKind kind;
    const char* name;
  };
  std::vector<std::string> ratios;
  for (Kind k : {Kind{ZipKind::Aes, "aes256"}, Kind{ZipKind::Pkware, "pkware"}}) {
    const fs::path zip = tmp.Path() / (std::string(k.name) + ".zip");
    if (rq::testing::MakeZip(k.kind, src, zip, {"firmware.bin"}, kPassword) != 0) {
      std::fprintf(stderr, "cannot make the %s archive (7z and zip needed)\n", k.name);
      return 1;
    }
    double ours = BestSeconds(
        [&] { return rq::payload::Unpack(zip.string(), out.string(), kPassword, rq::Journal()).has_value(); },
        reset);
    double bsdtar = BestSeconds(
        [&] {
          return rq::testing::Shell("bsdtar -x --passphrase " + q + kPassword + q + " -f " + q + zip.string() + q +
                                    " -C " + q + out.string() + q) == 0;
        },
        reset);
    double sevenZip = BestSeconds(
        [&] {
          return rq::testing::Shell("7z x -y -p" + q + kPassword + q + " -o" + q + out.string() + q + " " + q +
                                    zip.string() + q) == 0;
        },
        reset);
    std::printf("unpack %-6s 64 MiB: ours %7.1f MiB/s  bsdtar %7.1f MiB/s  7z %7.1f MiB/s\n", k.name, MiBps(ours),
                MiBps(bsdtar), MiBps(sevenZip));
    char line[128];
    std::snprintf(line, sizeof line, "ratio unpack_%s_vs_bsdtar %.3f", k.name, bsdtar / ours);
    ratios.emplace_back(line);
    std::snprintf(line, sizeof line, "ratio unpack_%s_vs_7z %.3f", k.name, sevenZip / ours);
    ratios.emplace_back(line);
  }
  for (const auto& r : ratios) std::printf("%s\n", r.c_str());
  return 0;
}
