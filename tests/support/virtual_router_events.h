// The virtual router's life as its init reports it, one event line at a
// time (tools/virtual-router/init lists the events), and the channel that
// carries them. Internal to the fixture.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/system.h"

namespace rq::testing::vr {

class DeviceState {
 public:
  enum class Phase {
    kStarting,   // until the first "up"
    kUp,         // both servers listen on their own sockets
    kRebooting,  // a reboot was taken: connections drop, ports still listen
    kDown,       // every device process has ended: ports closed
    kFailed,     // "error": the device stopped by itself
    kGone,       // the channel ended without an error
  };

  // Takes one line without its newline; lines it does not know change nothing.
  void Apply(std::string_view line);
  // The channel has ended: the device's init is gone.
  void Closed();

  Phase Now() const { return phase_; }
  bool Over() const { return phase_ == Phase::kFailed || phase_ == Phase::kGone; }
  // How often the device has gone down since it started.
  int Downs() const { return downs_; }
  // The text of the "error" event, if any.
  const std::string& Error() const { return error_; }
  // "up", "down (downs 2)", "failed: TEXT" and so on.
  std::string Describe() const;

 private:
  Phase phase_ = Phase::kStarting;
  int downs_ = 0;
  std::string error_;
};

// The init's standard output, read line by line into a DeviceState, and the
// fixture's remarks on what it waited for in vain. Every call is safe from
// any thread; the waits block until their deadline at most and wake on the
// device's own events. Owns the descriptor.
class EventChannel {
 public:
  using Clock = std::chrono::steady_clock;

  EventChannel() = default;
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Starts reading fd, the read end of the init's standard output.
  void Open(int fd);
  // Takes what the device has said already, then closes the descriptor.
  void Close();

  // The next line (applied to the state) before deadline; a deadline that
  // has passed still takes a line that is there. nullopt on time-out or at
  // the end of the stream.
  std::optional<std::string> Next(Clock::time_point deadline);
  // Takes every line that is there already.
  void Drain();

  // Until the device is up; false at once when it has stopped by itself.
  bool WaitUp(std::chrono::milliseconds limit);
  // Until the device is down, or has gone down since the last such wait.
  bool WaitDown(std::chrono::milliseconds limit);

  std::string Describe();
  // A remark with the wall-clock time, for the diagnostics.
  void Note(const std::string& text);
  std::vector<std::string> Notes();

 private:
  template <class Done>
  bool WaitFor(const char* what, std::chrono::milliseconds limit, Done done);
  // Need mutex_.
  std::optional<std::string> NextLocked(Clock::time_point deadline);
  void DrainLocked();
  void NoteLocked(const std::string& text);

  std::mutex mutex_;
  sys::UniqueFd fd_;
  std::string pending_;
  bool ended_ = false;
  DeviceState state_;
  int downsReported_ = 0;
  std::vector<std::string> notes_;
};

// The wall-clock time as init.log writes it: "13:06:53.617".
std::string WallClock();

}  // namespace rq::testing::vr
