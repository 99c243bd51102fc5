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
#include <optional>
#include <utility>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive lives here in libssh 0.10

namespace rq::transport::ssh {
namespace {

using namespace std::chrono_literals;
using Kind = Failure::Kind;
using Stage = Failure::Stage;

// libssh's own cap on a blocking call. Every call here is non-blocking, so
// this only bounds one that would block by surprise.
constexpr std::chrono::seconds kBlockingCallCap{2};
// Read size for standard error while standard input owns the transfer buffer.
constexpr std::size_t kDrainSize = 16 * 1024;
// A command is ended (its output overran, a local file failed) by a KILL
// signal, and its channel closed once the server closed it: a server keeps
// a channel until its process exits, and closing it under a process that
// still writes trips some dropbear builds. One that honours the signal
// closes within milliseconds; past this it is taken to ignore signals.
constexpr std::chrono::seconds kEndGrace{5};
// A keep-alive period below this would keep the owner from ever sleeping.
constexpr std::chrono::milliseconds kShortestKeepalive{1};

Failure Broken(std::string text) { return {Kind::Broken, std::move(text)}; }
Failure TimedOut(std::string text) { return {Kind::TimedOut, std::move(text)}; }

std::string LibError(ssh_session raw, std::string_view fallback) {
  const char* text = ssh_get_error(raw);
  return text && *text ? std::string(text) : std::string(fallback);
}

bool Dead(ssh_session raw) {
  return !ssh_is_connected(raw) || (ssh_get_status(raw) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

bool WantWrite(ssh_session raw) { return (ssh_get_poll_flags(raw) & SSH_WRITE_PENDING) != 0; }

// A libssh step failed: a dead connection is a drop, anything else a refusal.
Kind Lost(ssh_session raw) { return Dead(raw) ? Kind::Dropped : Kind::Broken; }

std::unexpected<Failure> Failed(Kind kind, Stage stage, std::string text) {
  return std::unexpected(Failure{kind, std::move(text), stage});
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

// A channel and what its callbacks learned. Lives on the owner's stack for
// one command, so the address handed to libssh stays put, and is freed when
// that command ends: no channel outlives its command, none is freed twice.
struct ChannelState {
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  bool exited = false;
  Exit exit;
  // libssh took something in for this channel (data, a window adjustment,
  // EOF, close, exit), which then sits in its buffers where poll() cannot
  // see it.
  bool activity = false;

  explicit ChannelState(ssh_session raw) : channel(ssh_channel_new(raw)) {
    if (!channel) return;
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = this;
    callbacks.channel_data_function = &OnData;
    callbacks.channel_eof_function = &OnEvent;
    callbacks.channel_close_function = &OnEvent;
    callbacks.channel_write_wontblock_function = &OnWindow;
    callbacks.channel_exit_status_function = &OnStatus;
    callbacks.channel_exit_signal_function = &OnSignal;
    ssh_set_channel_callbacks(channel, &callbacks);
  }
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;
  // Detaches the callbacks first: libssh keeps a locally freed channel until
  // the peer's close arrives and must never call into us after this. Only an
  // open channel is closed; a close for one still opening would name a
  // channel number the peer never gave.
  ~ChannelState() {
    if (!channel) return;
    ssh_remove_channel_callbacks(channel, &callbacks);
    if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
    ssh_channel_free(channel);
  }

  bool FailedExit() const { return exited && (exit.status != 0 || !exit.signal.empty()); }

  // Data stays in libssh's buffer (0 bytes taken) for the reads to take.
  static int OnData(ssh_session, ssh_channel, void*, std::uint32_t, int, void* self) {
    static_cast<ChannelState*>(self)->activity = true;
    return 0;
  }
  static int OnWindow(ssh_session, ssh_channel, std::uint32_t, void* self) {
    static_cast<ChannelState*>(self)->activity = true;
    return 0;
  }
  static void OnEvent(ssh_session, ssh_channel, void* self) { static_cast<ChannelState*>(self)->activity = true; }
  static void OnStatus(ssh_session, ssh_channel, int status, void* self) {
    auto* s = static_cast<ChannelState*>(self);
    s->activity = s->exited = true;
    s->exit.status = status;
  }
  static void OnSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* self) {
    auto* s = static_cast<ChannelState*>(self);
    s->activity = s->exited = true;
    s->exit.signal = signal ? signal : "";
    s->exit.status = 128 + SignalNumber(s->exit.signal);
  }
};

// One of the two: a command, or a look at the raw session.
struct Session::Job {
  const Command* command = nullptr;
  const std::function<void(ssh_session_struct*)>* inspect = nullptr;
  std::optional<Outcome<Exit>> result;  // set by the owner, under mutex_
};

std::string Exit::Text() const {
  if (status == 0 && signal.empty()) return {};
  std::string text = "Process exited with status " + std::to_string(status);
  if (!signal.empty()) text += " from signal " + signal;
  return text;
}

Outcome<std::unique_ptr<Session>> Session::Dial(DialParams p) {
  auto fd = ConnectTcp(p.host, p.port, p.connectDeadline);
  if (!fd) return std::unexpected(fd.error());
  // From here the session owns the socket, also when the log-in fails.
  std::unique_ptr<Session> session(new Session(*fd, std::move(p.keepalive)));
  ssh_session raw = session->raw_;
  if (!raw || session->libFd_ < 0) return std::unexpected(Broken("ssh: cannot create a session"));
  int no = 0;
  long callCap = kBlockingCallCap.count();
  socket_t s = session->libFd_;
  if (ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||  // no ~/.ssh/config
      ssh_options_set(raw, SSH_OPTIONS_HOST, p.host.c_str()) != SSH_OK ||
      ssh_options_set(raw, SSH_OPTIONS_USER, p.username.c_str()) != SSH_OK ||
      ssh_options_set(raw, SSH_OPTIONS_FD, &s) != SSH_OK ||
      ssh_options_set(raw, SSH_OPTIONS_TIMEOUT, &callCap) != SSH_OK)
    return std::unexpected(Broken("ssh: " + LibError(raw, "invalid options")));
  OfferAlgorithms(raw);  // libssh's lists, then what old routers' servers speak
  ssh_set_blocking(raw, 0);

  int rc = session->Settle(p.loginDeadline, SSH_AGAIN, [&] { return ssh_connect(raw); });
  if (rc == SSH_AGAIN) return std::unexpected(TimedOut("ssh: handshake timed out"));
  if (rc != SSH_OK) return std::unexpected(Broken("ssh: handshake failed: " + LibError(raw, "unknown error")));
  // The host key is accepted without comparing it to anything: installing new
  // firmware, this tool's whole purpose, legitimately changes the router's key,
  // so pinning it would make every second run fail.
  rc = session->Settle(p.loginDeadline, SSH_AUTH_AGAIN,
                       [&] { return ssh_userauth_password(raw, nullptr, p.password.c_str()); });
  if (rc == SSH_AUTH_AGAIN) return std::unexpected(TimedOut("ssh: authentication timed out"));
  if (rc != SSH_AUTH_SUCCESS)
    return std::unexpected(Broken("ssh: unable to authenticate: " + LibError(raw, "password refused")));

  // The thread start hands the session over: from here only the owner touches it.
  session->keepaliveOn_ = true;
  session->nextKeepalive_ = Clock::now() + session->keepalive_.period;
  Session* owned = session.get();
  session->owner_ = std::thread([owned] { owned->Own(); });
  return session;
}

// libssh closes the descriptor it was handed on some paths (errors, ssh_free)
// and not on others, so it gets a duplicate of its own; our original stays
// valid for poll() whatever libssh does.
Session::Session(int fd, KeepaliveSettings keepalive)
    : fd_(fd),
      libFd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      raw_(ssh_new()),
      keepalive_{std::max(keepalive.period, kShortestKeepalive), std::move(keepalive.onTick)} {}

Session::~Session() {
  const bool loggedIn = owner_.joinable();
  if (loggedIn) {
    {
      std::lock_guard g(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    owner_.join();  // after this the session is this thread's
  }
  if (raw_) {
    // Non-blocking: queues the goodbye and pushes what the socket takes. It
    // frees the channels libssh still keeps; each of ours was released by
    // its command, so none is touched again.
    if (loggedIn && !Dead(raw_)) ssh_disconnect(raw_);
    ssh_free(raw_);
  }
  // Close the duplicate only if libssh left it open: the number may already
  // belong to an unrelated file, which then has another identity.
  struct stat mine{}, theirs{};
  if (libFd_ >= 0 && ::fstat(libFd_, &theirs) == 0 && ::fstat(fd_, &mine) == 0 && mine.st_dev == theirs.st_dev &&
      mine.st_ino == theirs.st_ino)
    ::close(libFd_);
  ::close(fd_);
}

Outcome<Exit> Session::Run(const Command& command) {
  Job job{&command, nullptr, std::nullopt};
  return Hand(job);
}

void Session::WithRaw(const std::function<void(ssh_session_struct*)>& inspect) {
  Job job{nullptr, &inspect, std::nullopt};
  Hand(job);
}

Outcome<Exit> Session::Hand(Job& job) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return job_ == nullptr; });  // a second caller waits its turn
  job_ = &job;
  wake_.notify_all();
  // Bounded: the owner ends every command by its deadline.
  done_.wait(lock, [&job] { return job.result.has_value(); });
  return std::move(*job.result);
}

void Session::Own() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto ready = [this] { return stop_ || job_ != nullptr; };
    if (keepaliveOn_)
      wake_.wait_until(lock, nextKeepalive_, ready);
    else
      wake_.wait(lock, ready);
    Job* job = job_;
    if (!job && stop_) return;  // a job handed over first is still done
    lock.unlock();
    if (job) {
      Outcome<Exit> result = Exit{};
      if (job->command)
        result = Execute(*job->command);
      else
        (*job->inspect)(raw_);
      lock.lock();
      job->result = std::move(result);
      job_ = nullptr;
      done_.notify_all();
    } else {
      KeepaliveIfDue();
      lock.lock();
    }
  }
}

void Session::KeepaliveIfDue() {
  const auto now = Clock::now();
  if (!keepaliveOn_ || now < nextKeepalive_) return;
  while (nextKeepalive_ <= now) nextKeepalive_ += keepalive_.period;  // missed ticks are dropped
  bool alive = !Dead(raw_);
  if (alive) {
    // Non-blocking, and libssh keeps one request at a time: the first call
    // takes in the answer to the last one, the second sends the next once
    // that answer has come. A refusal is as good as an answer.
    ssh_send_keepalive(raw_);
    ssh_send_keepalive(raw_);
    alive = !Dead(raw_);
  }
  if (keepalive_.onTick) keepalive_.onTick(alive);
  if (!alive) keepaliveOn_ = false;  // the next command finds the dead link itself
}

int Session::Settle(Deadline deadline, int again, const std::function<int()>& step) {
  for (;;) {
    int rc = step();
    if (rc != again || Clock::now() >= deadline) return rc;
    // A keep-alive may take in the answer the step waits for: ask again.
    if (keepaliveOn_ && Clock::now() >= nextKeepalive_)
      KeepaliveIfDue();
    else
      Wait(WantWrite(raw_), deadline);
  }
}

void Session::Wait(bool wantWrite, Deadline deadline) {
  const Deadline until = keepaliveOn_ ? std::min(deadline, nextKeepalive_) : deadline;
  pollfd p{fd_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
  ::poll(&p, 1, RemainingMs(until, net::kLongestPoll));
}

Outcome<Exit> Session::Execute(const Command& c) {
  // libssh takes a C string: a NUL would silently cut the command short.
  if (c.text.find('\0') != std::string::npos)
    return Failed(Kind::Broken, Stage::Start, "ssh: the command contains a NUL byte");
  if (Dead(raw_)) return Failed(Kind::Dropped, Stage::Open, "ssh: connection lost: " + LibError(raw_, "closed"));
  ChannelState state(raw_);
  if (!state.channel) return Failed(Kind::Broken, Stage::Open, LibError(raw_, "ssh: cannot create a channel"));

  int rc = Settle(c.deadline, SSH_AGAIN, [&] { return ssh_channel_open_session(state.channel); });
  if (rc == SSH_AGAIN) return Failed(Kind::TimedOut, Stage::Open, "ssh: session open timed out");
  if (rc != SSH_OK) return Failed(Lost(raw_), Stage::Open, "ssh: cannot open a session: " + LibError(raw_, "refused"));
  if (c.onOpen)
    if (auto ok = c.onOpen(); !ok) return Failed(Kind::Copy, Stage::Start, ok.error());
  rc = Settle(c.deadline, SSH_AGAIN, [&] { return ssh_channel_request_exec(state.channel, c.text.c_str()); });
  if (rc == SSH_AGAIN) return Failed(Kind::TimedOut, Stage::Start, "ssh: command start timed out");
  if (rc != SSH_OK)
    return Failed(Lost(raw_), Stage::Start, "ssh: cannot start the command: " + LibError(raw_, "refused"));
  return Pump(state, c);
}

Outcome<Exit> Session::Pump(ChannelState& state, const Command& c) {
  std::vector<char> inBuf(c.in ? kBufferSize : 0);
  std::vector<char> outBuf(c.in ? kDrainSize : kBufferSize);
  std::size_t pendingOff = 0, pendingLen = 0;
  bool sourceEnded = !c.in, eofSent = false, outEof = false, errEof = false;
  ssh_channel ch = state.channel;
  Deadline deadline = c.deadline;
  // A local source or sink failed: the command is being ended, and this is
  // the answer however it ends.
  std::optional<Failure> ending;
  auto end = [&](std::string text) {
    ending = Failure{Kind::Copy, std::move(text), Stage::Run};
    ssh_channel_request_send_signal(ch, "KILL");
    pendingLen = 0;
    sourceEnded = true;
    deadline = std::min(deadline, Clock::now() + kEndGrace);
  };
  // A failure status that came is the answer, whatever breaks after it; a
  // success needs the rest of the stream too.
  auto failed = [&](Kind kind, std::string text) -> Outcome<Exit> {
    if (ending) return std::unexpected(*ending);
    if (state.FailedExit()) return state.exit;
    return Failed(kind, Stage::Run, std::move(text));
  };

  for (;;) {
    if (!sourceEnded && pendingLen == 0) {
      auto n = c.in(std::span(inBuf));
      if (!n)
        end(n.error());
      else if (*n == 0)
        sourceEnded = true;
      else
        pendingOff = 0, pendingLen = *n;
    }
    if (Clock::now() >= deadline) return failed(Kind::TimedOut, "ssh: timed out");
    KeepaliveIfDue();
    bool progress = false;

    // A window adjustment comes by no callback: one that any call of this
    // round takes in is seen by comparing the window before and after.
    const bool windowShut = pendingLen > 0 && ssh_channel_window_size(ch) == 0;
    if (pendingLen > 0) {
      int n = ssh_channel_write(ch, inBuf.data() + pendingOff, static_cast<std::uint32_t>(pendingLen));
      if (n < 0) return failed(Lost(raw_), LibError(raw_, "ssh: write failed"));
      pendingOff += static_cast<std::size_t>(n);
      pendingLen -= static_cast<std::size_t>(n);
      progress = n > 0;
    }
    if (!eofSent && sourceEnded && pendingLen == 0) {
      ssh_channel_send_eof(ch);  // its result does not matter: the exit status will tell
      eofSent = true;
      progress = true;
    }
    // Both streams every round, so a full one never blocks the other. While
    // the command is being ended its output is drained and dropped.
    for (int isErr = 0; isErr < 2; ++isErr) {
      bool& eof = isErr ? errEof : outEof;
      if (eof) continue;
      int n = ssh_channel_read_nonblocking(ch, outBuf.data(), static_cast<std::uint32_t>(outBuf.size()), isErr);
      if (n > 0) {
        const Sink& sink = isErr ? c.err : c.out;
        if (sink && !ending)
          if (auto ok = sink(std::span<const char>(outBuf.data(), static_cast<std::size_t>(n))); !ok) end(ok.error());
        progress = true;
      } else if (n == SSH_EOF || (n == SSH_ERROR && ssh_channel_is_closed(ch) && !Dead(raw_))) {
        eof = true;
      } else if (n == SSH_ERROR) {
        return failed(Lost(raw_), LibError(raw_, "ssh: read failed"));
      }
    }
    if (ssh_channel_is_eof(ch)) outEof = errEof = true;
    if (outEof && errEof) {
      const bool closed = ssh_channel_is_closed(ch);
      if (ending) {
        if (state.exited || closed) return std::unexpected(*ending);
      } else if (state.exited && (eofSent || state.FailedExit())) {
        return state.exit;  // a failed command need not have taken all its input
      } else if (closed) {
        if (!eofSent) return failed(Kind::Broken, "ssh: the command ended before it took all its input");
        return failed(Kind::Dropped, "remote command exited without exit status or exit signal");
      }
    }
    if (Dead(raw_)) return failed(Kind::Dropped, "ssh: connection lost: " + LibError(raw_, "closed"));
    if (progress) continue;
    ssh_blocking_flush(raw_, 0);  // pushes queued output
    // After EOF libssh's reads stop taking packets in; this call does it, so
    // the exit status and the close still arrive (the result comes by callback).
    if (outEof && errEof) (void)ssh_channel_get_exit_status(ch);
    // Whatever any call of this round took in is for the next round; only a
    // round that took nothing in may sleep.
    if (std::exchange(state.activity, false)) continue;
    if (windowShut && pendingLen > 0 && ssh_channel_window_size(ch) > 0) continue;
    Wait(WantWrite(raw_), deadline);
  }
}

}  // namespace rq::transport::ssh
