#include "transport/ssh_session.h"

#include "transport/ssh_algorithms.h"
#include "transport/ssh_dial.h"

#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive lives here in libssh 0.10

namespace rq::transport::ssh {
namespace {

using namespace std::chrono_literals;

// Longest single wait in poll(): another thread (the keep-alive) may take our
// data off the socket into our channel's buffer, which poll cannot see; this
// bounds how late we notice it.
constexpr auto kPollSlice = 20ms;
// Read size for standard error while standard input owns the transfer buffer.
constexpr std::size_t kDrainSize = 16 * 1024;

Failure Broken(std::string text) { return {Failure::Kind::Broken, std::move(text)}; }
Failure TimedOut(std::string text) { return {Failure::Kind::TimedOut, std::move(text)}; }

std::string LibError(ssh_session raw, std::string_view fallback) {
  const char* text = ssh_get_error(raw);
  return text && *text ? std::string(text) : std::string(fallback);
}

bool Dead(ssh_session raw) {
  return !ssh_is_connected(raw) || (ssh_get_status(raw) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

// Repeats a non-blocking libssh step until it stops asking to be called again.
template <class Step>
int Repeat(int fd, ssh_session raw, Deadline deadline, int again, Step step) {
  for (;;) {
    int rc = step();
    if (rc != again) return rc;
    if (Clock::now() >= deadline) return again;
    short events = POLLIN;
    if (ssh_get_poll_flags(raw) & SSH_WRITE_PENDING) events |= POLLOUT;
    pollfd p{fd, events, 0};
    ::poll(&p, 1, RemainingMs(deadline, kPollSlice));
  }
}

int SignalNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"HUP", 1},  {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"TRAP", 5}, {"ABRT", 6},  {"BUS", 7},
      {"FPE", 8},  {"KILL", 9},  {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14},
      {"TERM", 15}};
  for (auto [n, v] : kSignals)
    if (n == name) return v;
  return 0;
}

}  // namespace

// A channel and what its callbacks learned. Lives on the heap so the address
// handed to libssh stays put; touched only under the session's lock.
struct ChannelState {
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  bool exited = false;
  Exit exit;

  static void OnStatus(ssh_session, ssh_channel, int status, void* self) {
    auto* s = static_cast<ChannelState*>(self);
    s->exited = true;
    s->exit.status = status;
  }
  static void OnSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* self) {
    auto* s = static_cast<ChannelState*>(self);
    s->exited = true;
    s->exit.signal = signal ? signal : "";
    s->exit.status = 128 + SignalNumber(s->exit.signal);
  }
  // Under the lock: detaches the callbacks first, so libssh, which may keep a
  // locally freed channel until the peer's close arrives, never calls into us.
  void Free() {
    if (!channel) return;
    ssh_remove_channel_callbacks(channel, &callbacks);
    ssh_channel_close(channel);
    ssh_channel_free(channel);
    channel = nullptr;
  }
};

std::string Exit::Text() const {
  if (status == 0 && signal.empty()) return {};
  std::string text = "Process exited with status " + std::to_string(status);
  if (!signal.empty()) text += " from signal " + signal;
  return text;
}

Outcome<std::unique_ptr<Session>> Session::Dial(const DialParams& p) {
  auto fd = ConnectTcp(p.host, p.port, p.connectDeadline);
  if (!fd) return std::unexpected(fd.error());
  // From here the session owns the socket, also when the log-in fails.
  std::unique_ptr<Session> session(new Session(*fd));
  ssh_session raw = session->raw_;
  if (!raw || session->libFd_ < 0) return std::unexpected(Broken("ssh: cannot create a session"));
  int no = 0;
  long replyWait = kKeepaliveReplyWait.count();
  socket_t s = session->libFd_;
  if (ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||  // no ~/.ssh/config
      ssh_options_set(raw, SSH_OPTIONS_HOST, p.host.c_str()) != SSH_OK ||
      ssh_options_set(raw, SSH_OPTIONS_USER, p.username.c_str()) != SSH_OK ||
      ssh_options_set(raw, SSH_OPTIONS_FD, &s) != SSH_OK ||
      // Caps only blocking calls, and the keep-alive is the only one left.
      ssh_options_set(raw, SSH_OPTIONS_TIMEOUT, &replyWait) != SSH_OK)
    return std::unexpected(Broken("ssh: " + LibError(raw, "invalid options")));
  OfferAlgorithms(raw);  // libssh's lists, then what old routers' servers speak
  ssh_set_blocking(raw, 0);

  const int ours = session->fd_;
  int rc = Repeat(ours, raw, p.loginDeadline, SSH_AGAIN, [&] { return ssh_connect(raw); });
  if (rc == SSH_AGAIN) return std::unexpected(TimedOut("ssh: handshake timed out"));
  if (rc != SSH_OK) return std::unexpected(Broken("ssh: handshake failed: " + LibError(raw, "unknown error")));
  // The host key is accepted without comparing it to anything: installing new
  // firmware, this tool's whole purpose, legitimately changes the router's key,
  // so pinning it would make every second run fail.
  rc = Repeat(ours, raw, p.loginDeadline, SSH_AUTH_AGAIN,
              [&] { return ssh_userauth_password(raw, nullptr, p.password.c_str()); });
  if (rc == SSH_AUTH_AGAIN) return std::unexpected(TimedOut("ssh: authentication timed out"));
  if (rc != SSH_AUTH_SUCCESS)
    return std::unexpected(Broken("ssh: unable to authenticate: " + LibError(raw, "password refused")));
  return session;
}

// libssh closes the descriptor it was handed on some paths (errors, ssh_free)
// and not on others (ssh_disconnect), so it gets a duplicate of its own; our
// original stays valid for poll() and shutdown() whatever libssh does.
Session::Session(int fd) : fd_(fd), libFd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), raw_(ssh_new()) {}

Session::~Session() {
  {
    std::lock_guard held(lock_);
    FreeParked();
    if (raw_) ssh_free(raw_);
  }
  // Close the duplicate only if libssh left it open: the number may already
  // belong to an unrelated file, which then has another identity.
  struct stat mine{}, theirs{};
  if (libFd_ >= 0 && ::fstat(libFd_, &theirs) == 0 && ::fstat(fd_, &mine) == 0 && mine.st_dev == theirs.st_dev &&
      mine.st_ino == theirs.st_ino)
    ::close(libFd_);
  ::close(fd_);
}

void Session::Goodbye() {
  std::unique_lock<SessionLock> lock(lock_, std::try_to_lock);
  if (!lock.owns_lock() || goodbye_) return;  // a keep-alive is under way: Shutdown() ends it
  goodbye_ = true;
  ssh_disconnect(raw_);  // non-blocking: queues the message and pushes what it can
}

std::optional<Session::Held> Session::LockUntil(Deadline deadline) {
  std::unique_lock<SessionLock> lock(lock_, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return std::nullopt;
  FreeParked();
  return Held(*this, std::move(lock));
}

void Session::FreeParked() {
  std::vector<std::unique_ptr<ChannelState>> parked;
  {
    std::lock_guard g(parkedLock_);
    parked.swap(parked_);
  }
  for (auto& c : parked) c->Free();
}

void Session::WaitIo(bool wantWrite, Deadline deadline) {
  pollfd p{fd_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
  ::poll(&p, 1, RemainingMs(deadline, kPollSlice));
}

bool Session::SendKeepalive() {
  if (shutdown_) return false;
  std::lock_guard held(lock_);
  FreeParked();
  if (shutdown_ || goodbye_ || Dead(raw_)) return false;
  ssh_set_blocking(raw_, 1);
  ssh_send_keepalive(raw_);  // always SSH_OK; a refusal is as good as an answer
  ssh_set_blocking(raw_, 0);
  return !Dead(raw_);
}

void Session::Shutdown() {
  shutdown_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Session::Release(std::unique_ptr<ChannelState> channel) {
  if (!channel) return;
  std::unique_lock<SessionLock> lock(lock_, std::try_to_lock);
  if (lock.owns_lock()) {
    FreeParked();
    channel->Free();
    return;
  }
  std::lock_guard g(parkedLock_);
  parked_.push_back(std::move(channel));
}

ExecChannel::ExecChannel(Session& session, std::unique_ptr<ChannelState> state)
    : session_(&session), state_(std::move(state)) {}
ExecChannel::ExecChannel(ExecChannel&& other) noexcept
    : session_(other.session_), state_(std::move(other.state_)) {}
ExecChannel::~ExecChannel() {
  if (state_) session_->Release(std::move(state_));
}

Outcome<ExecChannel> ExecChannel::Open(Session& session, Deadline deadline) {
  auto held = session.LockUntil(deadline);
  if (!held) return std::unexpected(TimedOut("ssh: session open timed out"));
  ssh_session raw = held->raw();
  if (Dead(raw)) return std::unexpected(Broken("ssh: connection lost: " + LibError(raw, "closed")));
  auto state = std::make_unique<ChannelState>();
  state->channel = ssh_channel_new(raw);
  if (!state->channel) return std::unexpected(Broken(LibError(raw, "ssh: cannot create a channel")));
  ssh_callbacks_init(&state->callbacks);
  state->callbacks.userdata = state.get();
  state->callbacks.channel_exit_status_function = &ChannelState::OnStatus;
  state->callbacks.channel_exit_signal_function = &ChannelState::OnSignal;
  ssh_set_channel_callbacks(state->channel, &state->callbacks);
  ChannelState* s = state.get();
  ExecChannel channel(session, std::move(state));
  for (;;) {
    int rc = ssh_channel_open_session(s->channel);
    if (rc == SSH_OK) return channel;
    if (rc != SSH_AGAIN) return std::unexpected(Broken("ssh: cannot open a session: " + LibError(raw, "refused")));
    bool wantWrite = ssh_get_poll_flags(raw) & SSH_WRITE_PENDING;
    held.reset();
    session.WaitIo(wantWrite, deadline);
    held = session.LockUntil(deadline);
    if (!held || Clock::now() >= deadline) return std::unexpected(TimedOut("ssh: session open timed out"));
  }
}

Outcome<void> ExecChannel::Start(const std::string& command, Deadline deadline) {
  // libssh takes a C string: a NUL would silently cut the command short.
  if (command.find('\0') != std::string::npos) return std::unexpected(Broken("ssh: the command contains a NUL byte"));
  for (;;) {
    auto held = session_->LockUntil(deadline);
    if (!held) return std::unexpected(TimedOut("ssh: command start timed out"));
    int rc = ssh_channel_request_exec(state_->channel, command.c_str());
    if (rc == SSH_OK) return {};
    if (rc != SSH_AGAIN)
      return std::unexpected(Broken("ssh: cannot start the command: " + LibError(held->raw(), "refused")));
    bool wantWrite = ssh_get_poll_flags(held->raw()) & SSH_WRITE_PENDING;
    held.reset();
    if (Clock::now() >= deadline) return std::unexpected(TimedOut("ssh: command start timed out"));
    session_->WaitIo(wantWrite, deadline);
  }
}

Outcome<Exit> ExecChannel::Pump(Deadline deadline, const Source& in, const Sink& out, const Sink& err) {
  std::vector<char> inBuf(in ? kBufferSize : 0);
  std::vector<char> outBuf(in ? kDrainSize : kBufferSize);
  std::size_t pendingOff = 0, pendingLen = 0;
  bool sourceEnded = !in, eofSent = false, outEof = false, errEof = false, recheck = true;
  ssh_channel ch = state_->channel;
  const Failure timedOut = TimedOut("ssh: timed out");

  for (;;) {
    if (!sourceEnded && pendingLen == 0) {  // local read, outside the lock
      auto n = in(std::span(inBuf));
      if (!n) return std::unexpected(Failure{Failure::Kind::Copy, n.error()});
      if (*n == 0)
        sourceEnded = true;
      else
        pendingOff = 0, pendingLen = *n;
    }
    if (Clock::now() >= deadline) return std::unexpected(timedOut);
    auto held = session_->LockUntil(deadline);
    if (!held) return std::unexpected(timedOut);
    ssh_session raw = held->raw();
    bool progress = false;

    if (pendingLen > 0) {
      int n = ssh_channel_write(ch, inBuf.data() + pendingOff, static_cast<std::uint32_t>(pendingLen));
      if (n < 0) {
        // A command that failed and closed its input says more than the write.
        if (state_->exited && (state_->exit.status != 0 || !state_->exit.signal.empty())) return state_->exit;
        return std::unexpected(Failure{Failure::Kind::Copy, LibError(raw, "ssh: write failed")});
      }
      pendingOff += static_cast<std::size_t>(n);
      pendingLen -= static_cast<std::size_t>(n);
      progress = n > 0;
    }
    if (!eofSent && sourceEnded && pendingLen == 0) {
      ssh_channel_send_eof(ch);  // its result does not matter: the exit status will tell
      eofSent = true;
      progress = true;
    }
    // Both streams every round, so a full one never blocks the other. Sinks
    // run under the lock: one buffer's worth of local writing at most.
    for (int isErr = 0; isErr < 2; ++isErr) {
      bool& eof = isErr ? errEof : outEof;
      if (eof) continue;
      int n = ssh_channel_read_nonblocking(ch, outBuf.data(), static_cast<std::uint32_t>(outBuf.size()), isErr);
      if (n > 0) {
        const Sink& sink = isErr ? err : out;
        if (sink) {
          auto ok = sink(std::span<const char>(outBuf.data(), static_cast<std::size_t>(n)));
          if (!ok) return std::unexpected(Failure{Failure::Kind::Copy, ok.error()});
        }
        progress = true;
      } else if (n == SSH_EOF || (n == SSH_ERROR && ssh_channel_is_closed(ch) && !Dead(raw))) {
        eof = true;
      } else if (n == SSH_ERROR) {
        return std::unexpected(Broken(LibError(raw, "ssh: read failed")));
      }
    }
    if (ssh_channel_is_eof(ch)) outEof = errEof = true;
    if (outEof && errEof && eofSent) {
      if (state_->exited) return state_->exit;
      if (ssh_channel_is_closed(ch))
        return std::unexpected(Broken("remote command exited without exit status or exit signal"));
    }
    if (Dead(raw)) return std::unexpected(Broken("ssh: connection lost: " + LibError(raw, "closed")));
    if (progress) {
      recheck = true;
      continue;
    }
    ssh_blocking_flush(raw, 0);  // pushes queued output
    // After EOF libssh's reads stop taking packets in; this call does it, so
    // the exit status and the close still arrive (the result comes by callback).
    if (outEof && errEof) {
      (void)ssh_channel_get_exit_status(ch);
      if (eofSent && (state_->exited || ssh_channel_is_closed(ch))) continue;  // settled next round
    }
    // What the flush (or the keep-alive) took in sits in the channel's buffers,
    // where poll() cannot see it: look once more before sleeping.
    bool ready = pendingLen > 0 && ssh_channel_window_size(ch) > 0;
    for (int isErr = 0; isErr < 2; ++isErr)
      if (!(isErr ? errEof : outEof) && ssh_channel_poll(ch, isErr) != 0) ready = true;
    if (ready && recheck) {
      recheck = false;  // one extra round only, so a stuck state cannot spin
      continue;
    }
    recheck = true;
    bool wantWrite = ssh_get_poll_flags(raw) & SSH_WRITE_PENDING;
    held.reset();
    session_->WaitIo(wantWrite, deadline);
  }
}

}  // namespace rq::transport::ssh
