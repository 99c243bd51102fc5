#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <vector>

#include "profile/options.h"
#include "workflow/steps.h"
#include "workflow/transforms.h"

namespace rq::workflow {
namespace fs = std::filesystem;

namespace {

// Reads of a byte run go through this much memory at a time, so a "length"
// past the file's end costs only what the file really holds.
constexpr std::size_t kReadChunk = 64 * 1024;

// Absolute and cleaned: no "." or ".." elements, no trailing separator.
std::string AbsoluteClean(const std::string& path) {
  fs::path p(path);
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    p = cwd / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string Extension(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

}  // namespace

Error PlainError(const Error& cause) { return Error::Localized(cause.Text(), "", {}); }
Error PlainError(std::string causeText) { return Error::Localized(std::move(causeText), "", {}); }

void RunContext::RegisterArtifact(const std::string& id, const std::string& path) {
  if (id.empty()) return;
  artifacts[id] = path;
}

Result<std::string> RunContext::ArtifactPath(const std::string& id) {
  auto it = artifacts.find(id);
  if (it == artifacts.end()) return Fail(NewError("workflow.artifactNotFound", {id}));
  return it->second;
}

Result<std::string> RunContext::ResolveSourcePath(const profile::Options& source) {
  std::string kind = profile::OptionString(source, "kind");
  if (kind == "payload") {
    auto path = profile::RequireOptionString(source, "path");
    if (!path) return Fail(std::move(path.error()));
    if (!payload) return Fail(NewError("workflow.dataFileMissing"));
    return payload->Resolve(*path);
  }
  if (kind == "artifact") {
    auto id = profile::RequireOptionString(source, "artifact_id");
    if (!id) return Fail(std::move(id.error()));
    return ArtifactPath(*id);
  }
  if (kind == "absolute") {
    auto path = profile::RequireOptionString(source, "path");
    if (!path) return Fail(std::move(path.error()));
    std::string absolute = AbsoluteClean(Render(*path));
    std::error_code ec;
    if (fs::status(absolute, ec).type() == fs::file_type::not_found)
      return Fail(NewError("workflow.localFileMissing", {absolute}));
    return absolute;
  }
  return Fail(NewError("workflow.unknownSource", {kind}));
}

Result<std::string> Runner::OutputPath(const profile::Options& options) {
  std::string directory = profile::OptionString(options, "directory");
  std::string dir;
  if (directory == "backups") {
    auto claimed = ClaimBackups();
    if (!claimed) return Fail(claimed.error());
    dir = *claimed;
  } else {
    dir = directory == "temp" ? ctx_.paths.Temp : ctx_.paths.Build;
    if (auto made = sys::MakeDirectories(dir); !made) return Fail(PlainError(made.error()));
  }
  std::string name = profile::OptionString(options, "output_name");
  return (fs::path(dir) / (std::to_string(RandomNumber()) + Extension(name))).string();
}

Status StepReadBytesToVariable(Runner& runner, const profile::Step& step) {
  RunContext& ctx = runner.Context();
  auto source = profile::RequireOptionObject(step.options, "source");
  if (!source) return Fail(std::move(source.error()));
  auto path = ctx.ResolveSourcePath(**source);
  if (!path) return Fail(std::move(path.error()));
  std::int64_t offset = profile::OptionWhole(step.options, "offset", 0);
  std::int64_t length = profile::OptionWhole(step.options, "length", 0);
  if (length <= 0) return Fail(ctx.NewError("workflow.varExtractFailed", {std::string("length")}));
  if (length > kMaxByteRead)
    return Fail(Format("length %d is more than the %d bytes one read may take", {length, kMaxByteRead}));
  auto variable = profile::RequireOptionString(step.options, "variable");
  if (!variable) return Fail(std::move(variable.error()));

  sys::UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return Fail(FileError("open", *path, errno));
  if (offset < 0) return Fail(FileError("read", *path, EINVAL));

  std::vector<unsigned char> bytes;
  std::uint64_t want = static_cast<std::uint64_t>(length);
  while (bytes.size() < want) {
    const std::size_t have = bytes.size();
    // No file holds a byte at or past the largest offset, and the system
    // refuses a read whose offset plus length passes it: such a read ends
    // there, as a read past any file's end does.
    const auto at = static_cast<std::uint64_t>(offset) + have;
    const auto last = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (at >= last) break;
    const std::size_t chunk =
        static_cast<std::size_t>(std::min({std::uint64_t{kReadChunk}, want - have, last - at}));
    bytes.resize(have + chunk);
    ssize_t n = ::pread(file.Get(), bytes.data() + have, chunk, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) {
        bytes.resize(have);
        continue;
      }
      return Fail(FileError("read", *path, errno));
    }
    bytes.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  if (bytes.size() < want) return Fail(ctx.NewError("workflow.varExtractFailed", {*variable}));

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value;
  value.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    value.push_back(kHex[b >> 4]);
    value.push_back(kHex[b & 0x0F]);
  }
  ctx.vars[*variable] = value;
  ctx.journal.Key("success", "workflow.varAssigned", {*variable, value});
  if (*variable == "mac_hex") runner.RelocateBackups(value);
  return {};
}

}  // namespace rq::workflow
