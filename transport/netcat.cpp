#include "transport/netcat.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace rq::transport::netcat {
namespace {

std::string ParentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::string PathError(const char* op, const std::string& path) {
  const std::string reason = sys::ErrnoText(errno);  // before the text's own allocations
  return std::string(op) + " " + path + ": " + reason;
}

Outcome Local(std::string text) { return {std::move(text), true}; }

// A download's writeback is started every this many bytes, so that the
// flush at its end has little left to do; a few calls per image.
constexpr off_t kWritebackStep = 8 << 20;

}  // namespace

struct Worker::State {
  Direction direction;
  std::shared_ptr<Listener> listener;
  std::string localPath;
  net::Clock::time_point acceptDeadline;
  net::IpAddress device;
  std::string token;
  net::CancelSignal cancel;
  std::mutex lock;
  std::condition_variable doneCv;
  bool done = false;
  Outcome outcome;  // written before done, read after it

  Outcome Receive();
  Outcome Send();
};

Outcome Worker::State::Receive() {
  if (auto made = sys::MakeDirectories(ParentOf(localPath)); !made) return Local(made.error().Text());
  auto conn = listener->AcceptProven(device, token, acceptDeadline, &cancel);
  if (!conn) return {conn.error().Text()};
  sys::UniqueFd file(::open(localPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.Valid()) return Local(PathError("open", localPath));
  Outcome failure;
  std::string block(kBlockSize, '\0');
  const auto never = net::Clock::time_point::max();
  off_t written = 0, flushing = 0;
  while (failure.text.empty()) {
    ssize_t n = ::recv(conn->Get(), block.data(), block.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failure.text = "read: " + sys::ErrnoText(errno);
        break;
      }
      auto w = net::WaitFor(conn->Get(), POLLIN, never, &cancel);
      if (w == net::Wait::Cancelled) failure.text = "read: cancelled";
      if (w == net::Wait::Failed) failure.text = "read: " + sys::ErrnoText(errno);
      continue;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(file.Get(), block.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = Local(PathError("write", localPath));
        break;
      }
      off += w;
      written += w;
    }
    // Its failure shows in the flush below.
    if (written - flushing >= kWritebackStep) {
      ::sync_file_range(file.Get(), flushing, written - flushing, SYNC_FILE_RANGE_WRITE);
      flushing = written;
    }
  }
  // Nothing more comes from the device; its nc may end (and the command
  // report) while the file is flushed. A failure above is already noted, so
  // whatever the device reports next is never taken for its cause.
  conn->Reset();
  if (::fsync(file.Get()) != 0 && failure.text.empty()) failure = Local(PathError("sync", localPath));
  if (!file.Close() && failure.text.empty()) failure = Local(PathError("close", localPath));
  return failure;
}

Outcome Worker::State::Send() {
  auto conn = listener->AcceptProven(device, token, acceptDeadline, &cancel);
  if (!conn) return {conn.error().Text()};
  sys::UniqueFd file(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return Local(PathError("open", localPath));
  std::string block(kBlockSize, '\0');
  for (;;) {
    ssize_t n = ::read(file.Get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Local(PathError("read", localPath));
    if (n == 0) break;
    Outcome failure;
    if (!net::WriteAll(conn->Get(), std::string_view(block.data(), static_cast<std::size_t>(n)),
                       net::Clock::time_point::max(), &cancel, &failure.text))
      return failure;
  }
  // The device's nc ends at our half-close; its failure shows in the command's status.
  ::shutdown(conn->Get(), SHUT_WR);
  return {};
}

std::unique_ptr<Worker> Worker::Start(Direction direction, std::shared_ptr<Listener> listener, std::string localPath,
                                      std::int64_t seconds, net::IpAddress device, std::string token) {
  auto state = std::make_shared<State>();
  state->direction = direction;
  state->listener = std::move(listener);
  state->localPath = std::move(localPath);
  state->acceptDeadline = net::DeadlineAfter(seconds);
  state->device = device;
  state->token = std::move(token);
  std::unique_ptr<Worker> worker(new Worker(state));
  worker->thread_ = std::thread([state] {
    Outcome outcome = state->direction == Direction::Receive ? state->Receive() : state->Send();
    state->listener.reset();  // the sole owner: the port closes here
    {
      std::lock_guard guard(state->lock);
      state->outcome = std::move(outcome);
      state->done = true;
    }
    state->doneCv.notify_all();
  });
  return worker;
}

Worker::~Worker() { StopAndWait(); }

std::optional<Outcome> Worker::WaitDone(net::Clock::time_point deadline) {
  std::unique_lock guard(state_->lock);
  if (!state_->doneCv.wait_until(guard, deadline, [this] { return state_->done; })) return std::nullopt;
  return state_->outcome;
}

Outcome Worker::StopAndWait() {
  state_->cancel.Fire();
  if (thread_.joinable()) thread_.join();
  std::lock_guard guard(state_->lock);
  return state_->outcome;
}

namespace {

using Direction = Worker::Direction;

struct Keys {
  const char* timeout;
  const char* failed;
};

// The device side's failure, told by the command's output; nullopt when there is none.
using Verify = std::function<std::optional<std::string>(std::string_view output)>;

using Command = std::function<std::string(int port, std::string_view token)>;

// Starts the worker, runs the device command, then waits for the worker.
Status Transfer(const Device& device, Direction direction, const std::string& localPath, const Command& command,
                std::int64_t seconds, Keys keys, const Verify& verify = nullptr) {
  auto token = NewToken();
  if (!token) return Fail(token.error());
  auto listener = Listener::ListenFreePort();
  if (!listener) return Fail(listener.error());
  const int port = (*listener)->Port();
  auto worker = Worker::Start(direction, std::move(*listener), localPath, seconds, device.address, *token);
  auto ran = device.run(command(port, *token), seconds);
  auto failed = [&](std::string text) {
    return Fail(NewTransportError(device.catalogue, keys.failed, {Arg(std::move(text))}));
  };
  const std::optional<std::string> bad = ran && verify ? verify(*ran) : std::nullopt;
  if (!ran || bad) {
    // A local file that failed ends the device's side too (its nc reset,
    // its cat killed by SIGPIPE): the local cause is the one to tell.
    if (Outcome outcome = worker->StopAndWait(); outcome.local) return failed(std::move(outcome.text));
    if (!ran) return Fail(ran.error());
    return failed(*bad);
  }
  auto outcome = worker->WaitDone(net::DeadlineAfter(seconds));
  // A worker still running is stopped and joined by its destructor.
  if (!outcome) return Fail(NewTransportError(device.catalogue, keys.timeout));
  if (!outcome->text.empty()) return failed(std::move(outcome->text));
  return {};
}

}  // namespace

std::string DownloadCommand(const std::string& devicePath, const std::string& localIP, int port,
                            std::string_view token) {
  return "{ printf " + std::string(token) + "; cat " + ShellPath(devicePath) + "; printf '\\n" +
         std::string(kCatStatus) + "%s\\n' $? >&2; } | nc " + localIP + " " + std::to_string(port);
}

std::string UploadCommand(const std::string& localIP, int port, const std::string& devicePath,
                          std::string_view token) {
  return "printf " + std::string(token) + " | nc " + localIP + " " + std::to_string(port) + " > " +
         ShellPath(devicePath);
}

std::optional<std::string> CatFailure(std::string_view devicePath, std::string_view output) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = output;;) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto isStatus = [](std::string_view line) {
    if (!line.starts_with(kCatStatus) || line.size() == kCatStatus.size()) return false;
    return line.find_first_not_of("0123456789", kCatStatus.size()) == std::string_view::npos;
  };
  // The last one is cat's: a device message before it may hold any text.
  auto status = std::find_if(lines.rbegin(), lines.rend(), isStatus);
  std::string text = "cat " + std::string(devicePath);
  if (status == lines.rend()) {
    text += " told no exit status";
  } else {
    const std::string_view code = status->substr(kCatStatus.size());
    if (code == "0") return std::nullopt;
    text += " ended with status " + std::string(code);
  }
  std::string messages;
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (status != lines.rend() && &*it == &*status) continue;
    if (it->empty()) continue;
    if (!messages.empty()) messages += "; ";
    messages += *it;
  }
  if (!messages.empty()) text += ": " + messages;
  return text;
}

Status Download(const Device& device, const std::string& devicePath, const std::string& localPath, Timeout timeout) {
  const std::int64_t seconds = timeout.value_or(kDownloadSeconds);
  // Before the device is asked: once its cat runs, a local directory that
  // cannot be made shows only as the device's nc failing to connect.
  if (auto made = sys::MakeDirectories(ParentOf(localPath)); !made)
    return Fail(NewTransportError(device.catalogue, "transport.netcatRecvFailed", {Arg(made.error().Text())}));
  return Transfer(
      device, Direction::Receive, localPath,
      [&](int port, std::string_view token) { return DownloadCommand(devicePath, device.localIP, port, token); },
      seconds,
      {"transport.netcatRecvTimeout", "transport.netcatRecvFailed"},
      [&](std::string_view output) { return CatFailure(devicePath, output); });
}

Status Upload(const Device& device, const std::string& localPath, const std::string& devicePath, Timeout timeout) {
  const std::int64_t seconds = timeout.value_or(kUploadSeconds);
  if (std::string dir = RemoteDir(devicePath); !dir.empty())
    if (auto made = device.run("mkdir -p " + ShellPath(dir), seconds); !made) return Fail(made.error());
  return Transfer(
      device, Direction::Send, localPath,
      [&](int port, std::string_view token) { return UploadCommand(device.localIP, port, devicePath, token); },
      seconds, {"transport.netcatSendTimeout", "transport.netcatSendFailed"});
}

}  // namespace rq::transport::netcat
