// The one place that touches libssh: an authenticated client session and the
// commands run on it. Internal to the transport module.
//
// Threading: a libssh session must never be used by two threads at once, so
// each Session has one owner thread that makes every libssh call, from the
// end of the log-in to the goodbye. A caller hands it one command at a time
// and blocks until the owner is done with it; the owner ends every command by
// the command's deadline. Between and during commands the owner sends the
// keep-alives. libssh runs in non-blocking mode; the owner sleeps only in
// poll() on the socket, never past the deadline or the next keep-alive, and
// while idle on a condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

struct ssh_session_struct;

namespace rq::transport::ssh {

struct ChannelState;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Why a command did not end with an exit status; text is the library's or ours.
struct Failure {
  enum class Kind {
    TimedOut,  // the deadline passed first
    Dropped,   // the connection or the channel went away without an exit status
    Broken,    // refused, or the protocol failed, on a connection that lives
    Copy,      // a local source or sink failed; the command was ended
  };
  // How far the command got: Open means the channel never opened, so the
  // command never ran; Start, that it was opened but the command not started.
  enum class Stage { Open, Start, Run };
  Kind kind = Kind::Broken;
  std::string text;
  Stage stage = Stage::Run;
};
template <class T>
using Outcome = std::expected<T, Failure>;

// OpenSSH's ServerAliveInterval habit: often enough for router NAT and idle
// timers, rare enough to cost nothing.
inline constexpr std::chrono::seconds kKeepalivePeriod{15};

// Keep-alives of a session: one request every period; onTick (may be null)
// is called on the owner thread after each one with whether the link lives.
struct KeepaliveSettings {
  std::chrono::milliseconds period = kKeepalivePeriod;
  std::function<void(bool alive)> onTick;
};

struct DialParams {
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string password;
  Deadline connectDeadline;  // TCP connect
  Deadline loginDeadline;    // key exchange and password authentication
  KeepaliveSettings keepalive;
};

// Receives a chunk of a channel's output; an error ends the command (the
// device's process is killed where the server allows it).
using Sink = std::function<std::expected<void, std::string>(std::span<const char>)>;
// Fills the buffer with the next chunk of input; 0 means the end.
using Source = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

// How a remote command ended.
struct Exit {
  int status = 0;      // the exit status; for a signal, 128 plus its number
  std::string signal;  // the signal's name when the command was killed
  // "Process exited with status N[ from signal S]"; empty for status 0.
  std::string Text() const;
};

// One command on an exec channel of its own (no terminal, no environment).
// Every callback runs on the owner thread while the caller waits.
struct Command {
  std::string text;
  Deadline deadline;
  // Input written through one fixed buffer and ended with EOF; null: none.
  Source in;
  // Standard output and standard error, read side by side so neither can
  // stall the other; null: drained and dropped.
  Sink out, err;
  // Called once the channel is open, before the command starts; an error
  // ends the command there (Kind::Copy, Stage::Start). May be null.
  std::function<std::expected<void, std::string>()> onOpen;
};

class Session {
 public:
  // Connects, runs the handshake and logs in with the password on the
  // calling thread, then starts the owner. Blocks until done or a deadline
  // passes. The host key is accepted without any check.
  static Outcome<std::unique_ptr<Session>> Dial(DialParams params);
  // Stops the owner, says goodbye, frees the session and closes the socket.
  // Blocks at most for one command's remaining time.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the command through the owner and blocks until it ended, failed or
  // its deadline passed. One caller at a time.
  Outcome<Exit> Run(const Command& command);
  // Calls inspect with the raw session on the owner thread, between
  // commands, and blocks until it returned (for reading what the log-in
  // negotiated). inspect must not block.
  void WithRaw(const std::function<void(ssh_session_struct*)>& inspect);

  // Size of the one transfer buffer per command.
  static constexpr std::size_t kBufferSize = 256 * 1024;

 private:
  struct Job;
  explicit Session(int fd, KeepaliveSettings keepalive);
  // Hands a job to the owner and waits until it is done.
  Outcome<Exit> Hand(Job& job);
  void Own();
  Outcome<Exit> Execute(const Command& command);
  Outcome<Exit> Pump(ChannelState& state, const Command& command);
  // Repeats a non-blocking libssh step while it returns again, until the
  // deadline; the step's last result.
  int Settle(Deadline deadline, int again, const std::function<int()>& step);
  // Sends a keep-alive when one is due; owner thread only.
  void KeepaliveIfDue();
  // Sleeps until the socket is ready, the deadline or the next keep-alive.
  void Wait(bool wantWrite, Deadline deadline);

  const int fd_;     // ours: polled; closed last
  const int libFd_;  // a duplicate that libssh may close whenever it likes
  ssh_session_struct* const raw_;
  const KeepaliveSettings keepalive_;
  // The log-in's thread, then the owner's only.
  Deadline nextKeepalive_;
  bool keepaliveOn_ = false;  // from the end of the log-in until the link dies

  std::mutex mutex_;
  std::condition_variable wake_;  // the owner: a job or the stop
  std::condition_variable done_;  // the caller: its job is done
  Job* job_ = nullptr;            // under mutex_
  bool stop_ = false;             // under mutex_
  std::thread owner_;             // started last, joined first
};

}  // namespace rq::transport::ssh
