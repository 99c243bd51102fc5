// The "run_command" and "backup_partition" steps and the move of the backup
// directory once the device's MAC address is known.
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

#include "i18n/system.h"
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

Error NamesADirectory(const std::string& name) {
  return Error::Plain(Format("local_name `%s` names a directory, not a file", {name}));
}

// A backup's name below its directory, cleaned. An absolute name does not
// leave the directory, the way a plain join treats it; a name that would
// leave it, or names a directory, is refused, because placeholders may carry
// text that came from the device.
Result<fs::path> BackupName(const std::string& name) {
  // A 0 byte would cut the path short in the system calls, past this check.
  const std::size_t start = name.find_first_not_of('/');
  const fs::path rel = fs::path(start == std::string::npos ? "" : name.substr(start)).lexically_normal();
  const bool inside = name.find('\0') == std::string::npos && !rel.empty() && rel != "." && *rel.begin() != "..";
  if (!inside) return Fail(Format("local_name `%s` does not name a file inside its directory", {name}));
  // "dir/", "dir/." and the like: no file name of their own.
  if (rel.filename().empty()) return Fail(NamesADirectory(name));
  return rel;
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

Error Kept(const std::string& path) { return Error::Plain(Format("`%s` exists already and is kept", {path})); }

// Gives a finished download the backup's name, never over a file of that name.
Status Publish(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // A file system without RENAME_NOREPLACE: a hard link is refused the same way.
  if (errno == EINVAL || errno == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
  }
  if (errno == EEXIST) return Fail(Kept(to));
  const std::string reason = sys::ErrnoText(errno);  // before the text's own allocations
  return Fail(PlainError("rename " + from + " to " + to + ": " + reason));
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
  const bool intoBuild = OptionString(o, "directory") == "build";
  auto localName = RequireOptionString(o, "local_name");
  if (!localName) return Fail(localName.error());
  const std::string name = ctx.Render(*localName);
  auto rel = BackupName(name);
  if (!rel) return Fail(rel.error());
  auto remotePath = RequireOptionString(o, "remote_path");
  if (!remotePath) return Fail(remotePath.error());
  std::string devicePath = ctx.Render(*remotePath);
  const transport::Timeout timeout = OptionInt(o, "timeout");
  const bool compress = text::EqualFoldAscii(OptionString(o, "compress"), "gzip");

  // Before the device is asked for anything: a backup with nowhere to go
  // must not reach the device and fail there for a reason that is not the
  // device's.
  std::string dir = ctx.paths.Build;
  if (intoBuild) {
    if (auto made = sys::MakeDirectories(dir); !made) return Fail(PlainError(made.error()));
  } else {
    auto claimed = runner.ClaimBackups();
    if (!claimed) return Fail(claimed.error());
    dir = *claimed;
  }
  std::string localPath = (fs::path(dir) / *rel).string();
  if (compress && !EndsWith(localPath, ".gz")) localPath += ".gz";

  // Checked before the device is asked for anything; Publish checks again.
  std::error_code ec;
  if (fs::is_directory(fs::status(localPath, ec))) return Fail(NamesADirectory(name));
  if (fs::symlink_status(localPath, ec).type() != fs::file_type::not_found) return Fail(Kept(localPath));
  // A nested name's own directories.
  if (auto made = sys::MakeDirectories(fs::path(localPath).parent_path().string()); !made)
    return Fail(PlainError(made.error()));

  RemoteCopy copy;
  if (compress) {
    auto made = DownloadCompressed(transport, devicePath, timeout);
    if (!made) return Fail(made.error());
    copy = std::move(*made);
    devicePath = copy.path;
  }
  // The download lands under a hidden name beside the backup and takes the
  // backup's name only once it is complete: a failed or cut copy never looks
  // like a backup.
  const std::string partial =
      (fs::path(localPath).parent_path() / (".rq-" + std::to_string(RandomNumber()) + ".part")).string();
  Status downloaded = transport.DownloadFile(devicePath, partial, timeout);
  copy.remove();
  if (downloaded) downloaded = Publish(partial, localPath);
  if (!downloaded) {
    fs::remove(partial, ec);
    return downloaded;
  }

  ctx.RegisterArtifact(OptionString(o, "artifact_id"), localPath);
  ctx.journal.Key("success", "workflow.backupSaved");
  return {};
}

void Runner::RelocateBackups(std::string_view value) {
  std::string cleaned = workflow::SafeName(value);
  // A 0 byte would silently cut the path short in every system call.
  std::replace(cleaned.begin(), cleaned.end(), '\0', '_');
  const std::string name = (fs::path(baseDir_) / ("backups_" + safeName_ + "_" + cleaned)).lexically_normal().string();
  if (text::ToLower(fs::path(backupsName_).lexically_normal().string()) == text::ToLower(name)) return;
  if (!backupsClaimed_) {
    // Nothing written yet: the first backup claims the new name.
    ctx_.paths.Backups = name;
    backupsName_ = name;
    return;
  }

  // Never into a directory that exists already: an earlier run's backups of
  // this device would be replaced. The fresh one is empty and ours, so the
  // rename replaces nothing but it.
  auto claimed = MakeFreshDirectory(name);
  if (!claimed) return;
  const std::string& fresh = *claimed;
  const fs::path oldDir = fs::path(ctx_.paths.Backups).lexically_normal();
  if (::rename(oldDir.c_str(), fresh.c_str()) != 0) {
    if (errno != ENOENT) {
      // The files stay where they are, and so does everything that finds them.
      ::rmdir(fresh.c_str());
      return;
    }
    // The old directory is gone: nothing to move, the fresh one serves.
  }
  ctx_.paths.Backups = fresh;
  backupsName_ = name;
  for (auto& [id, path] : ctx_.artifacts) {
    if (auto moved = Rebase(path, oldDir, fresh)) path = *moved;
  }
}

}  // namespace rq::workflow
