// Downloads and uploads through the device's own cat, streamed through the
// channel's one fixed buffer: no file is ever held in memory as a whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "i18n/text.h"
#include "transport/ssh_transport.h"

namespace rq::transport {
namespace {

constexpr mode_t kFileMode = 0666;
// How much of the standard error of an upload's cat is kept for its error:
// the device's reason is a line or two; the cap keeps a chatty device from
// filling the memory.
constexpr std::size_t kDeviceMessageLimit = 4096;

std::string SysError(std::string_view what, const std::string& path) {
  const std::string reason = sys::ErrnoText(errno);  // before the text's own allocations
  return std::string(what) + " " + path + ": " + reason;
}

// The file is opened once the device gave a channel, so these read the
// descriptor when called.
ssh::Sink WriteTo(const sys::UniqueFd& file, const std::string& path) {
  return [&file, &path](std::span<const char> chunk) -> std::expected<void, std::string> {
    while (!chunk.empty()) {
      ssize_t n = ::write(file.Get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(SysError("write", path));
      chunk = chunk.subspan(static_cast<std::size_t>(n));
    }
    return {};
  };
}

ssh::Source ReadFrom(const sys::UniqueFd& file, const std::string& path) {
  return [&file, &path](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    for (;;) {
      ssize_t n = ::read(file.Get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(SysError("read", path));
      return static_cast<std::size_t>(n);
    }
  };
}

// Keeps the start of a stream, up to kDeviceMessageLimit bytes, and drains the rest.
ssh::Sink KeepStart(std::string& text) {
  return [&text](std::span<const char> chunk) -> std::expected<void, std::string> {
    text.append(chunk.data(), std::min(chunk.size(), kDeviceMessageLimit - text.size()));
    return {};
  };
}

// Our account of a failed command, then the device's own words, as in
// "Process exited with status 1: sh: can't create /tmp: Is a directory".
std::string WithDeviceMessage(std::string text, std::string_view message) {
  std::string lines;
  while (!message.empty()) {
    const std::size_t nl = message.find('\n');
    const std::string_view line = text::TrimSpace(message.substr(0, nl));
    message.remove_prefix(nl == std::string_view::npos ? message.size() : nl + 1);
    if (line.empty()) continue;
    if (!lines.empty()) lines += "; ";
    lines += line;
  }
  return lines.empty() ? text : text + ": " + lines;
}

// A NUL would cut a path short in the system call or in the device command.
Status CheckPaths(const std::string& local, const std::string& device) {
  if (local.find('\0') != std::string::npos) return Fail(WrapError("local path contains a NUL byte"));
  if (device.find('\0') != std::string::npos) return Fail(WrapError("device path contains a NUL byte"));
  return {};
}

}  // namespace

Status SSHTransport::DownloadFile(const std::string& devicePath, const std::string& localPath, Timeout timeout) {
  if (!session_) return Fail(Keyed("transport.sshNotConnected"));
  if (auto ok = CheckPaths(localPath, devicePath); !ok) return ok;
  return Copy(Direction::Download, localPath, devicePath, timeout);
}

Status SSHTransport::UploadFile(const std::string& localPath, const std::string& devicePath, Timeout timeout) {
  if (!session_) return Fail(Keyed("transport.sshNotConnected"));
  if (auto ok = CheckPaths(localPath, devicePath); !ok) return ok;
  // No time at all: not even the directory is made.
  if (ssh::Clock::now() >= ssh::DeadlineAfter(Seconds(timeout))) return Fail(Keyed("transport.uploadTimeout"));
  if (std::string dir = RemoteDir(devicePath); !dir.empty()) {
    auto made = RunCommand("mkdir -p " + ShellPath(dir), timeout, false, false);
    if (!made) return std::unexpected(made.error());
  }
  return Copy(Direction::Upload, localPath, devicePath, timeout);
}

Status SSHTransport::Copy(Direction direction, const std::string& localPath, const std::string& devicePath,
                          Timeout timeout) {
  const bool upload = direction == Direction::Upload;
  const std::string_view timeoutKey = upload ? "transport.uploadTimeout" : "transport.downloadTimeout";
  const std::string_view failedKey = upload ? "transport.uploadFailed" : "transport.downloadFailed";
  const auto deadline = ssh::DeadlineAfter(Seconds(timeout));  // an upload's own, after the directory's
  if (ssh::Clock::now() >= deadline) return Fail(Keyed(timeoutKey));

  sys::UniqueFd file;
  ssh::Command job;
  job.text = (upload ? "cat > " : "cat ") + ShellPath(devicePath);
  job.deadline = deadline;
  // Nothing local is touched unless the device gave a channel.
  job.onOpen = [&]() -> std::expected<void, std::string> {
    if (!upload) {
      if (auto made = sys::MakeDirectories(std::filesystem::path(localPath).parent_path().string()); !made)
        return std::unexpected(made.error().Text());
    }
    file = sys::UniqueFd(upload ? ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC)
                                : ::open(localPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (!file.Valid()) return std::unexpected(SysError("open", localPath));
    return {};
  };
  std::string deviceMessage;  // an upload's: why the device's cat refused
  if (upload) {
    job.in = ReadFrom(file, localPath);
    job.err = KeepStart(deviceMessage);
  } else {
    job.out = WriteTo(file, localPath);
  }
  auto failed = [&](std::string text) {
    return Fail(Keyed(failedKey, {devicePath}, Error::Plain(WithDeviceMessage(std::move(text), deviceMessage))));
  };
  auto exit = session_->Run(job);
  if (!exit) {
    const ssh::Failure& f = exit.error();
    if (f.kind == ssh::Failure::Kind::TimedOut) return Fail(Keyed(timeoutKey));
    // A local disk that is full or refuses the file is the download's failure
    // too, named by the local path and the system's reason.
    const bool localDownload = !upload && f.kind == ssh::Failure::Kind::Copy;
    if (f.stage != ssh::Failure::Stage::Run && !localDownload) return Fail(WrapError(f.text));
    return failed(f.text);
  }
  if (exit->status != 0 || !exit->signal.empty()) return failed(exit->Text());
  // Some file systems report a full disk or a lost write only here.
  if (!upload && ::close(file.Release()) != 0) return failed(SysError("close", localPath));
  return {};
}

}  // namespace rq::transport
