// The "binary_patch" and "build_image" steps: new local files made from
// sources and transforms, recorded as artifacts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "profile/options.h"
#include "workflow/steps.h"
#include "workflow/transforms.h"

namespace rq::workflow {
namespace {

using profile::Options;

// Parts without transforms are streamed through this buffer: large enough
// for full disk throughput, small enough to keep memory flat for any image.
constexpr std::size_t kCopyChunk = 1 << 20;

struct PartSpec {
  std::string path;
  std::vector<const Options*> transforms;
  std::int64_t size = 0;  // above 0: exact length in the image
};

Result<PartSpec> ReadPart(Runner& runner, const Options& part) {
  auto source = profile::RequireOptionObject(part, "source");
  if (!source) return Fail(source.error());
  auto path = runner.Context().ResolveSourcePath(**source);
  if (!path) return Fail(path.error());
  return PartSpec{std::move(*path), ObjectList(part, "transforms"), profile::OptionWhole(part, "size", 0)};
}

// Writes count bytes of 0xFF.
bool WritePadding(int fd, std::uint64_t count) {
  static const std::array<std::uint8_t, 64 * 1024> kFill = [] {
    std::array<std::uint8_t, 64 * 1024> a{};
    a.fill(0xFF);
    return a;
  }();
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kFill.size()));
    if (!WriteAll(fd, std::span<const std::uint8_t>(kFill.data(), n))) return false;
    count -= n;
  }
  return true;
}

// An untransformed part copied through a fixed buffer, cut or padded to size.
Status StreamPart(const PartSpec& part, int out, const std::string& outPath, std::vector<std::uint8_t>& chunk) {
  sys::UniqueFd in(::open(part.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return Fail(FileError("open", part.path, errno));
  const bool fixed = part.size > 0;
  std::uint64_t left = fixed ? static_cast<std::uint64_t>(part.size) : UINT64_MAX;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    const ssize_t n = ::read(in.Get(), chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("read", part.path, errno));
    }
    if (n == 0) break;
    if (!WriteAll(out, std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)))) {
      return Fail(FileError("write", outPath, errno));
    }
    if (fixed) left -= static_cast<std::uint64_t>(n);
  }
  if (fixed && !WritePadding(out, left)) return Fail(FileError("write", outPath, errno));
  return {};
}

// A part with transforms: read whole, edited in place, then cut or padded.
Status WriteTransformedPart(Runner& runner, const PartSpec& part, int out, const std::string& outPath) {
  auto bytes = ReadWholeFile(part.path);
  if (!bytes) return Fail(bytes.error());
  if (auto done = TransformInPlace(runner, *bytes, part.transforms); !done) return done;
  std::uint64_t padding = 0;
  if (part.size > 0) {
    const auto size = static_cast<std::uint64_t>(part.size);
    if (bytes->size() > size) bytes->resize(static_cast<std::size_t>(size));
    padding = size - bytes->size();
  }
  if (!WriteAll(out, *bytes) || !WritePadding(out, padding)) return Fail(FileError("write", outPath, errno));
  return {};
}

}  // namespace

Status StepBinaryPatch(Runner& runner, const profile::Step& step) {
  RunContext& ctx = runner.Context();
  auto source = profile::RequireOptionObject(step.options, "source");
  if (!source) return Fail(source.error());
  auto sourcePath = ctx.ResolveSourcePath(**source);
  if (!sourcePath) return Fail(sourcePath.error());
  auto output = runner.OutputPath(step.options);
  if (!output) return Fail(output.error());
  const std::string& outPath = *output;

  auto bytes = ReadWholeFile(*sourcePath);
  if (!bytes) return Fail(bytes.error());
  if (auto done = TransformInPlace(runner, *bytes, ObjectList(step.options, "actions")); !done) return done;

  sys::UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.Valid()) return Fail(FileError("open", outPath, errno));
  if (!WriteAll(out.Get(), *bytes)) return Fail(FileError("write", outPath, errno));
  if (!out.Close()) return Fail(FileError("close", outPath, errno));

  ctx.RegisterArtifact(profile::OptionString(step.options, "artifact_id"), outPath);
  ctx.journal.Key("success", "workflow.filePrepared");
  return {};
}

Status StepBuildImage(Runner& runner, const profile::Step& step) {
  RunContext& ctx = runner.Context();
  auto output = runner.OutputPath(step.options);
  if (!output) return Fail(output.error());
  const std::string& outPath = *output;
  sys::UniqueFd out(::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.Valid()) return Fail(FileError("open", outPath, errno));

  std::vector<std::uint8_t> chunk;
  for (const Options* partOptions : ObjectList(step.options, "parts")) {
    auto part = ReadPart(runner, *partOptions);
    if (!part) return Fail(part.error());
    Status done;
    if (part->transforms.empty()) {
      if (chunk.empty()) chunk.resize(kCopyChunk);
      done = StreamPart(*part, out.Get(), outPath, chunk);
    } else {
      done = WriteTransformedPart(runner, *part, out.Get(), outPath);
    }
    if (!done) return done;
  }

  if (::fsync(out.Get()) != 0) return Fail(FileError("sync", outPath, errno));
  if (!out.Close()) return Fail(FileError("close", outPath, errno));
  ctx.RegisterArtifact(profile::OptionString(step.options, "artifact_id"), outPath);
  ctx.journal.Key("success", "workflow.imageBuilt");
  return {};
}

}  // namespace rq::workflow
