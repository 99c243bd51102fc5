// The one place that touches libssh: an authenticated client session and its
// exec channels. Internal to the transport module.
//
// Threading: a libssh session must never be used by two threads at once, so
// every libssh call happens while holding the session's lock, and the session
// runs in non-blocking mode: a call under the lock returns at once, and every
// wait happens outside the lock in poll() on the socket, bounded by the
// caller's deadline. The only blocking call is the keep-alive, capped by
// kKeepaliveReplyWait. Shutdown() may be called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace rq::transport::ssh {

struct ChannelState;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Why a libssh step did not succeed; text is the library's or ours.
struct Failure {
  enum class Kind {
    TimedOut,  // the deadline passed first
    Broken,    // the connection, the channel or the protocol failed
    Copy,      // a local source or sink of a transfer failed
  };
  Kind kind = Kind::Broken;
  std::string text;
};
template <class T>
using Outcome = std::expected<T, Failure>;

// Longest wait for a keep-alive reply, with the lock held: a live router
// answers within milliseconds, and a dead one must not stall a transfer long.
inline constexpr std::chrono::seconds kKeepaliveReplyWait{2};

// A timed lock made of a plain mutex and a condition variable, both of which
// ThreadSanitizer understands; std::timed_mutex waits through
// pthread_mutex_clocklock, which it does not see, and so reports nonsense.
class SessionLock {
 public:
  void lock() {
    std::unique_lock l(mutex_);
    free_.wait(l, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mutex_);
    return !std::exchange(held_, true);
  }
  bool try_lock_until(Deadline deadline) {
    std::unique_lock l(mutex_);
    if (!free_.wait_until(l, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

struct DialParams {
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string password;
  Deadline connectDeadline;  // TCP connect
  Deadline loginDeadline;    // key exchange and password authentication
};

class Session {
 public:
  // Connects, runs the handshake and logs in with the password. Blocks until
  // done or a deadline passes. The host key is accepted without any check.
  static Outcome<std::unique_ptr<Session>> Dial(const DialParams& params);
  // Frees the session and closes the socket. No other thread may still use it.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Proof of holding the lock; the only way to reach the raw libssh session.
  class Held {
   public:
    ssh_session_struct* raw() const { return session_->raw_; }

   private:
    friend class Session;
    Held(Session& s, std::unique_lock<SessionLock> lock) : session_(&s), lock_(std::move(lock)) {}
    Session* session_;
    std::unique_lock<SessionLock> lock_;
  };
  // Blocks until the lock is taken or the deadline passes (then empty).
  std::optional<Held> LockUntil(Deadline deadline);

  // Waits until the socket is readable (or writable when libssh has output
  // queued), the slice ends or the deadline passes. Call without the lock.
  void WaitIo(bool wantWrite, Deadline deadline);

  // Sends one keep-alive global request and waits up to kKeepaliveReplyWait
  // for the reply; an answer of either kind is fine. Returns false once the
  // connection is unusable. Blocks.
  bool SendKeepalive();

  // Says goodbye to the server if nobody holds the lock; later calls fail.
  void Goodbye();
  // Shuts the socket down: every wait and libssh call on it ends at once.
  // Safe from any thread without the lock; the descriptor stays open.
  void Shutdown();

  // Closes and frees a channel; if the lock is busy the channel is parked and
  // freed by the next lock holder, so a caller at its deadline never waits.
  void Release(std::unique_ptr<ChannelState> channel);

 private:
  explicit Session(int fd);
  void FreeParked();

  const int fd_;     // ours: polled and shut down without the lock
  const int libFd_;  // a duplicate that libssh may close whenever it likes
  ssh_session_struct* const raw_;
  std::atomic<bool> shutdown_{false};
  bool goodbye_ = false;  // under lock_
  SessionLock lock_;
  std::mutex parkedLock_;
  std::vector<std::unique_ptr<ChannelState>> parked_;
};

// Receives a chunk of a channel's output; an error stops the transfer.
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

// One exec channel. Owns its libssh channel; gives it back to the session on
// destruction. All calls block at most until their deadline.
class ExecChannel {
 public:
  static Outcome<ExecChannel> Open(Session& session, Deadline deadline);
  ExecChannel(ExecChannel&&) noexcept;
  ExecChannel& operator=(ExecChannel&&) = delete;
  ~ExecChannel();

  // Starts the command (no terminal, no environment).
  Outcome<void> Start(const std::string& command, Deadline deadline);
  // Moves data until the command has ended: input from in (null: none) is
  // written through one fixed buffer and ended with EOF; standard output and
  // standard error go to their sinks (null: drained and dropped), both read
  // side by side so neither can stall the other.
  Outcome<Exit> Pump(Deadline deadline, const Source& in, const Sink& out, const Sink& err);

  // Size of the one transfer buffer per channel.
  static constexpr std::size_t kBufferSize = 256 * 1024;

 private:
  ExecChannel(Session& session, std::unique_ptr<ChannelState> state);
  Session* session_;
  std::unique_ptr<ChannelState> state_;
};

}  // namespace rq::transport::ssh
