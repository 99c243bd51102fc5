// The "run_command" and "backup_partition" steps and the move of the backup
// directory once the device's MAC address is known.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

#include "i18n/text.h"
#include "profile/options.h"
#include "transport/transport.h"
#include "workflow/steps.h"

namespace rq::workflow {
namespace {

namespace fs = std::filesystem;
using profile::OptionFlag;
using profile::OptionInt;
using profile::OptionString;
using profile::RequireOptionString;

// Removing one temporary file is instant on a healthy device; the bound only
// keeps a hung device from holding the run after the backup is done.
constexpr transport::Timeout kRemoveTimeout = 30;

// Where a compressed copy lies on the device, and how to remove it again.
struct RemoteCopy {
  std::string path;
  std::function<void()> remove = [] {};
};

// The compression command. gzip takes a failed read for the end of its input
// (busybox and GNU alike) and a pipeline's status is gzip's, so cat's own
// status comes back on descriptor 3 and both must be 0; plain POSIX shell,
// for the oldest ash. The subshell keeps the variable out of a telnet login.
std::string CompressCommand(const std::string& devicePath, const std::string& temp) {
  return Format("(s=$( { { cat %s; echo $? >&3; } | gzip -1 -c > %s; } 3>&1 ) && [ \"$s\" = 0 ])",
                {transport::ShellPath(devicePath), transport::ShellPath(temp)});
}

void RemoveRemote(transport::Transport& transport, const std::string& path) {
  (void)transport.RunCommand(Format("rm -f %s", {transport::ShellPath(path)}), kRemoveTimeout, true, false);
}

Result<RemoteCopy> DownloadCompressed(transport::Transport& transport, const std::string& devicePath,
                                      transport::Timeout timeout) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string temp = Format("/tmp/rq_%d.gz", {static_cast<std::int64_t>(nanos)});
  if (auto done = transport.RunCommand(CompressCommand(devicePath, temp), timeout, false, false); !done) {
    // A device that answered with a status is idle again: a half-written
    // copy would only take the RAM the firmware upload needs. After a drop
    // or a time-out the shell is not there to ask.
    if (done.error().Key() == "transport.commandFailed") RemoveRemote(transport, temp);
    return Fail(done.error());
  }
  return RemoteCopy{temp, [&transport, temp] { RemoveRemote(transport, temp); }};
}

// The backup directory's local file: the name joined below the directory the
// way a plain join does (an absolute name does not replace the directory),
// and refused when it would leave that directory, because placeholders may
// carry text that came from the device.
Result<std::string> LocalPathInside(const std::string& dir, const std::string& name) {
  const fs::path joined = fs::path(dir + "/" + name).lexically_normal();
  const fs::path rel = joined.lexically_relative(fs::path(dir).lexically_normal());
  // A 0 byte would cut the path short in the system calls, past this check.
  const bool inside = name.find('\0') == std::string::npos && !rel.empty() && rel != "." && *rel.begin() != "..";
  if (!inside) return Fail(Format("local_name `%s` does not name a file inside `%s`", {name, dir}));
  return joined.string();
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The path below newDir that path had below oldDir, or nothing when it lay outside.
std::optional<std::string> Rebase(const std::string& path, const fs::path& oldDir, const fs::path& newDir) {
  const fs::path rel = fs::path(path).lexically_normal().lexically_relative(oldDir);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  if (rel == ".") return newDir.string();
  return (newDir / rel).string();
}

}  // namespace

Status StepRunCommand(Runner& runner, const profile::Step& step, transport::Transport& transport) {
  RunContext& ctx = runner.Context();
  const auto& o = step.options;
  auto command = RequireOptionString(o, "command");
  if (!command) return Fail(command.error());
  auto output = transport.RunCommand(ctx.Render(*command), OptionInt(o, "timeout"),
                                     OptionFlag(o, "allow_non_zero", false), OptionFlag(o, "allow_disconnect", false));
  if (!output) return Fail(output.error());

  const std::string name = OptionString(o, "capture_variable");
  if (name.empty()) return {};
  const std::string pattern = OptionString(o, "capture_regex");
  std::string value;
  if (pattern.empty()) {
    value = std::string(text::TrimSpace(*output));
  } else {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(pattern, options);
    if (!re.ok()) return Fail(PlainError(re.error()));
    if (re.NumberOfCapturingGroups() < 1) return Fail(ctx.NewError("workflow.varExtractFailed", {name}));
    re2::StringPiece groups[2];
    if (!re.Match(*output, 0, output->size(), RE2::UNANCHORED, groups, 2)) {
      return Fail(ctx.NewError("workflow.varExtractFailed", {name}));
    }
    // A group that took part in no match has no data: the empty text.
    value = groups[1].data() ? std::string(groups[1].data(), groups[1].size()) : std::string();
  }
  ctx.vars[name] = value;
  ctx.journal.Key("success", "workflow.varAssigned", {name, value});
  if (name == "mac_hex") runner.RelocateBackups(value);
  return {};
}

Status StepBackupPartition(Runner& runner, const profile::Step& step, transport::Transport& transport) {
  RunContext& ctx = runner.Context();
  const auto& o = step.options;
  const std::string dir = OptionString(o, "directory") == "build" ? ctx.paths.Build : ctx.paths.Backups;
  MakeDirectories(dir);

  auto localName = RequireOptionString(o, "local_name");
  if (!localName) return Fail(localName.error());
  auto localPath = LocalPathInside(dir, ctx.Render(*localName));
  if (!localPath) return Fail(localPath.error());
  auto remotePath = RequireOptionString(o, "remote_path");
  if (!remotePath) return Fail(remotePath.error());
  std::string devicePath = ctx.Render(*remotePath);
  const transport::Timeout timeout = OptionInt(o, "timeout");
  const bool compress = text::EqualFoldAscii(OptionString(o, "compress"), "gzip");

  RemoteCopy copy;
  if (compress) {
    auto made = DownloadCompressed(transport, devicePath, timeout);
    if (!made) return Fail(made.error());
    copy = std::move(*made);
    devicePath = copy.path;
    if (!EndsWith(*localPath, ".gz")) *localPath += ".gz";
  }
  Status downloaded = transport.DownloadFile(devicePath, *localPath, timeout);
  copy.remove();
  if (!downloaded) return downloaded;

  ctx.RegisterArtifact(OptionString(o, "artifact_id"), *localPath);
  ctx.journal.Key("success", "workflow.backupSaved");
  return {};
}

void Runner::RelocateBackups(std::string_view value) {
  std::string cleaned = workflow::SafeName(value);
  // A 0 byte would silently cut the path short in every system call.
  std::replace(cleaned.begin(), cleaned.end(), '\0', '_');
  const fs::path oldDir = fs::path(ctx_.paths.Backups).lexically_normal();
  const fs::path newDir = (fs::path(baseDir_) / ("backups_" + safeName_ + "_" + cleaned)).lexically_normal();
  if (text::ToLower(oldDir.string()) == text::ToLower(newDir.string())) return;

  std::error_code ec;
  fs::rename(oldDir, newDir, ec);
  if (ec) {
    // The new directory exists already (or the rename failed otherwise):
    // move the entries one by one; failures leave files where they were.
    MakeDirectories(newDir.string());
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(oldDir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) fs::rename(entry, newDir / entry.filename(), ec);
    fs::remove(oldDir, ec);  // only when empty
  }
  ctx_.paths.Backups = newDir.string();

  for (auto& [id, path] : ctx_.artifacts) {
    if (auto moved = Rebase(path, oldDir, newDir)) path = *moved;
  }
}

}  // namespace rq::workflow
