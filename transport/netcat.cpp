#include "transport/netcat.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <vector>

namespace rq::transport::netcat {
namespace {

constexpr int kBacklog = 8;

int DrawPort() {
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard guard(lock);
  return kPortBase + std::uniform_int_distribution<int>(0, kPortSpan - 1)(generator);
}

std::string ParentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::string PathError(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + sys::ErrnoText(errno);
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::ListenOn(int port) {
  sys::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int on = 1, off = 0;
  if (fd.Valid()) {
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) fd.Reset();
  }
  if (!fd.Valid()) {  // no IPv6 on this host: IPv4 only
    int v6error = errno;
    fd = sys::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return Fail("listen tcp :" + std::to_string(port) + ": " + sys::ErrnoText(v6error));
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      return Fail("listen tcp :" + std::to_string(port) + ": " + sys::ErrnoText(errno));
  }
  if (::listen(fd.Get(), kBacklog) != 0)
    return Fail("listen tcp :" + std::to_string(port) + ": " + sys::ErrnoText(errno));
  return std::shared_ptr<Listener>(new Listener(std::move(fd), port));
}

Result<std::shared_ptr<Listener>> Listener::ListenFreePort() {
  for (int i = 0; i < kPortTries; ++i)
    if (auto l = ListenOn(DrawPort())) return l;
  return Fail(Error::Transport("no free port available in range " + std::to_string(kPortBase) + "-" +
                                   std::to_string(kPortBase + kPortSpan),
                               "", {}));
}

Result<sys::UniqueFd> Listener::AcceptFrom(const net::IpAddress& device, net::Clock::time_point deadline,
                                           const net::CancelSignal* cancel) {
  const std::string where = "accept tcp [::]:" + std::to_string(port_) + ": ";
  for (;;) {
    switch (net::WaitFor(fd_.Get(), POLLIN, deadline, cancel)) {
      case net::Wait::Ready: break;
      case net::Wait::TimedOut: return Fail(where + "i/o timeout");
      case net::Wait::Cancelled: return Fail(where + "use of closed network connection");
      case net::Wait::Failed: return Fail(where + sys::ErrnoText(errno));
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    sys::UniqueFd conn(::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn.Valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return Fail(where + sys::ErrnoText(errno));
    }
    if (net::IpAddress::From(reinterpret_cast<sockaddr*>(&peer)) == device) return conn;
    // Someone else on the network: closed at once, keep waiting for the device.
  }
}

struct Worker::State {
  Direction direction;
  std::shared_ptr<Listener> listener;
  std::string localPath;
  net::Clock::time_point acceptDeadline;
  net::IpAddress device;
  net::CancelSignal cancel;
  std::mutex lock;
  std::condition_variable doneCv;
  bool done = false;
  std::string errorText;  // written before done, read after it

  std::string Receive();
  std::string Send();
};

std::string Worker::State::Receive() {
  if (auto made = sys::MakeDirectories(ParentOf(localPath)); !made) return made.error().Text();
  auto conn = listener->AcceptFrom(device, acceptDeadline, &cancel);
  if (!conn) return conn.error().Text();
  sys::UniqueFd file(::open(localPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.Valid()) return PathError("open", localPath);
  std::string failure;
  std::string block(kBlockSize, '\0');
  const auto never = net::Clock::time_point::max();
  while (failure.empty()) {
    ssize_t n = ::recv(conn->Get(), block.data(), block.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failure = "read: " + sys::ErrnoText(errno);
        break;
      }
      auto w = net::WaitFor(conn->Get(), POLLIN, never, &cancel);
      if (w == net::Wait::Cancelled) failure = "read: cancelled";
      if (w == net::Wait::Failed) failure = "read: " + sys::ErrnoText(errno);
      continue;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(file.Get(), block.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = PathError("write", localPath);
        break;
      }
      off += w;
    }
  }
  // Nothing more comes from the device; its nc may end (and the command
  // report) while the file is flushed.
  conn->Reset();
  if (::fsync(file.Get()) != 0 && failure.empty()) failure = PathError("sync", localPath);
  if (!file.Close() && failure.empty()) failure = PathError("close", localPath);
  return failure;
}

std::string Worker::State::Send() {
  auto conn = listener->AcceptFrom(device, acceptDeadline, &cancel);
  if (!conn) return conn.error().Text();
  sys::UniqueFd file(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return PathError("open", localPath);
  std::string block(kBlockSize, '\0');
  for (;;) {
    ssize_t n = ::read(file.Get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", localPath);
    if (n == 0) break;
    std::string failure;
    if (!net::WriteAll(conn->Get(), std::string_view(block.data(), static_cast<std::size_t>(n)),
                       net::Clock::time_point::max(), &cancel, &failure))
      return failure;
  }
  // The device's nc ends at our half-close; its failure shows in the command's status.
  ::shutdown(conn->Get(), SHUT_WR);
  return {};
}

std::unique_ptr<Worker> Worker::Start(Direction direction, std::shared_ptr<Listener> listener, std::string localPath,
                                      std::int64_t seconds, net::IpAddress device) {
  auto state = std::make_shared<State>();
  state->direction = direction;
  state->listener = std::move(listener);
  state->localPath = std::move(localPath);
  state->acceptDeadline = net::DeadlineAfter(seconds);
  state->device = device;
  std::unique_ptr<Worker> worker(new Worker(state));
  worker->thread_ = std::thread([state] {
    std::string failure = state->direction == Direction::Receive ? state->Receive() : state->Send();
    state->listener.reset();  // the sole owner: the port closes here
    {
      std::lock_guard guard(state->lock);
      state->errorText = std::move(failure);
      state->done = true;
    }
    state->doneCv.notify_all();
  });
  return worker;
}

Worker::~Worker() { StopAndWait(); }

std::optional<std::string> Worker::WaitDone(net::Clock::time_point deadline) {
  std::unique_lock guard(state_->lock);
  if (!state_->doneCv.wait_until(guard, deadline, [this] { return state_->done; })) return std::nullopt;
  return state_->errorText;
}

std::string Worker::StopAndWait() {
  state_->cancel.Fire();
  if (thread_.joinable()) thread_.join();
  std::lock_guard guard(state_->lock);
  return state_->errorText;
}

namespace {

using Direction = Worker::Direction;

struct Keys {
  const char* timeout;
  const char* failed;
};

// The device side's failure, told by the command's output; nullopt when there is none.
using Verify = std::function<std::optional<std::string>(std::string_view output)>;

// Starts the worker, runs the device command, then waits for the worker.
Status Transfer(const Device& device, Direction direction, const std::string& localPath,
                const std::function<std::string(int port)>& command, std::int64_t seconds, Keys keys,
                const Verify& verify = nullptr) {
  auto listener = Listener::ListenFreePort();
  if (!listener) return Fail(listener.error());
  const int port = (*listener)->Port();
  auto worker = Worker::Start(direction, std::move(*listener), localPath, seconds, device.address);
  auto ran = device.run(command(port), seconds);
  if (!ran) {
    worker->StopAndWait();
    return Fail(ran.error());
  }
  if (auto bad = verify ? verify(*ran) : std::nullopt) {
    worker->StopAndWait();
    return Fail(NewTransportError(device.catalogue, keys.failed, {Arg(*bad)}));
  }
  auto failure = worker->WaitDone(net::DeadlineAfter(seconds));
  // A worker still running is stopped and joined by its destructor.
  if (!failure) return Fail(NewTransportError(device.catalogue, keys.timeout));
  if (!failure->empty()) return Fail(NewTransportError(device.catalogue, keys.failed, {Arg(*failure)}));
  return {};
}

}  // namespace

std::string DownloadCommand(const std::string& devicePath, const std::string& localIP, int port) {
  return "{ cat " + ShellPath(devicePath) + "; printf '\\n" + std::string(kCatStatus) + "%s\\n' $? >&2; } | nc " +
         localIP + " " + std::to_string(port);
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
      [&](int port) { return DownloadCommand(devicePath, device.localIP, port); }, seconds,
      {"transport.netcatRecvTimeout", "transport.netcatRecvFailed"},
      [&](std::string_view output) { return CatFailure(devicePath, output); });
}

Status Upload(const Device& device, const std::string& localPath, const std::string& devicePath, Timeout timeout) {
  const std::int64_t seconds = timeout.value_or(kUploadSeconds);
  if (std::string dir = RemoteDir(devicePath); !dir.empty())
    if (auto made = device.run("mkdir -p " + ShellPath(dir), seconds); !made) return Fail(made.error());
  return Transfer(
      device, Direction::Send, localPath,
      [&](int port) {
        return "nc " + device.localIP + " " + std::to_string(port) + " > " + ShellPath(devicePath);
      },
      seconds, {"transport.netcatSendTimeout", "transport.netcatSendFailed"});
}

}  // namespace rq::transport::netcat
