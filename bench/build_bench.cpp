// Throughput and peak memory of the "build_image" and "binary_patch" steps.
//   bench_build make DIR        writes the fixtures (three parts, one file)
//   bench_build build DIR REPS  builds a 32 MiB image from the three parts
//   bench_build patch DIR REPS  patches the 32 MiB file
// Each measuring mode runs in its own process, so its peak resident size
// (getrusage ru_maxrss) is that of the step alone; it prints
//   NAME_mib_s VALUE, NAME_peak_kib VALUE, NAME_limit_kib VALUE
// and bench/build.sh turns them into ratio lines.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "workflow/steps.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kMiB = 1024 * 1024;
// The image's three parts, as a kernel, a root file system and a small
// configuration block that carries the transforms.
constexpr std::size_t kKernel = 16 * kMiB, kRootfs = 12 * kMiB, kConfig = 4 * kMiB;
constexpr std::size_t kPatchFile = 32 * kMiB;

// Writes size pseudo-random bytes through a small buffer, with a marker field
// near the end so the pattern transforms have work to do.
void MakeFile(const fs::path& path, std::size_t size, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(kMiB);
  std::uint32_t x = seed;
  for (std::size_t done = 0; done < size; done += chunk.size()) {
    for (auto& c : chunk) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
      if (c == 0) c = 1;  // no stray terminators: one field per marker
    }
    if (done + chunk.size() >= size) {
      const std::string field = std::string("SN=") + "0123456789AB" + '\0';
      std::copy(field.begin(), field.end(), chunk.end() - 4096);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
  }
}

json Transforms() {
  return json::array(
      {{{"type", "replace_constant_after_pattern"}, {"pattern_ascii", "SN="}, {"value", "BENCH"}},
       {{"type", "replace_random_after_pattern"}, {"pattern_ascii", "SN="}, {"randomize_suffix_length", 4}},
       {{"type", "write_hex_from_variable"}, {"variable", "mac_hex"}, {"target_offset", 64}}});
}

json Source(const fs::path& p) { return {{"kind", "absolute"}, {"path", p.string()}}; }

long PeakKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int Measure(const std::string& mode, const fs::path& dir, int reps) {
  auto profile = std::make_shared<rq::profile::Profile>();
  profile->name = "bench";
  profile->id = "bench";
  rq::workflow::RunnerEnvironment env;
  env.tempDir = dir;
  env.findArchive = [] { return std::string(); };
  rq::workflow::Runner runner(
      profile, {}, dir.string(), rq::Journal(), [](const std::string&, const std::string&) { return true; }, nullptr,
      env);
  runner.Context().vars["mac_hex"] = "4C5E0C123456";

  rq::profile::Step step;
  std::size_t bytes = 0, limit = 0;
  if (mode == "build") {
    step.type = "build_image";
    step.options = {{"artifact_id", "img"},
                    {"parts", json::array({{{"source", Source(dir / "kernel.bin")}, {"size", kKernel}},
                                           {{"source", Source(dir / "rootfs.bin")}},
                                           {{"source", Source(dir / "config.bin")}, {"transforms", Transforms()}}})}};
    bytes = kKernel + kRootfs + kConfig;
    limit = kKernel;  // the largest single part
  } else {
    step.type = "binary_patch";
    step.options = {{"artifact_id", "img"}, {"source", Source(dir / "patch.bin")}, {"actions", Transforms()}};
    bytes = kPatchFile;
    limit = 2 * kPatchFile;
  }

  double best = 1e9;
  for (int i = 0; i < reps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto done =
        mode == "build" ? rq::workflow::StepBuildImage(runner, step) : rq::workflow::StepBinaryPatch(runner, step);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done) {
      std::fprintf(stderr, "%s failed: %s\n", mode.c_str(), done.error().Text().c_str());
      return 1;
    }
    if (fs::file_size(runner.Context().artifacts.at("img")) != bytes) {
      std::fprintf(stderr, "%s wrote a file of the wrong size\n", mode.c_str());
      return 1;
    }
    fs::remove(runner.Context().artifacts.at("img"));
    best = std::min(best, seconds);
  }
  runner.Cleanup();
  const char* name = mode == "build" ? "build_image" : "binary_patch";
  std::printf("%s_mib_s %.1f\n", name, static_cast<double>(bytes) / kMiB / best);
  std::printf("%s_peak_kib %ld\n", name, PeakKiB());
  std::printf("%s_limit_kib %zu\n", name, limit / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s make|build|patch DIR [REPS]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  if (mode == "make") {
    MakeFile(dir / "kernel.bin", kKernel - 123, 1);  // padded up to its size
    MakeFile(dir / "rootfs.bin", kRootfs, 2);
    MakeFile(dir / "config.bin", kConfig, 3);
    MakeFile(dir / "patch.bin", kPatchFile, 4);
    return 0;
  }
  if (mode == "build" || mode == "patch") return Measure(mode, dir, argc > 3 ? std::atoi(argv[3]) : 5);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
