/*
 * Turns the lines a device's init writes into a phase and a count of downs, and lets callers block
 * until a phase is reached. Bytes collect in a buffer, are cut at newlines, and each line is
 * applied to the state before it is returned. No background thread reads: the state moves only
 * while a call here reads, so the waits first catch up. One mutex guards the descriptor, buffer,
 * state and notes; methods ending in Locked expect it to be held.
 */
#include "tests/support/virtual_router_events.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace rq::testing::vr {

using std::chrono::milliseconds;

void DeviceState::Apply(std::string_view line) {
  // Nothing comes back from an ended device: a late line is noise.
  if (Over()) return;
  if (line == "up") {
    phase_ = Phase::kUp;
  } else if (line == "reboot") {
    phase_ = Phase::kRebooting;
  } else if (line == "down") {
    phase_ = Phase::kDown;
    // Counted apart from the phase, because a quick "up" may replace kDown before anyone has
    // looked.
    ++downs_;
  } else if (line.starts_with("error ")) {
    phase_ = Phase::kFailed;
    error_ = line.substr(6);
  }
}

void DeviceState::Closed() {
  // A failure stays a failure when the stream then ends, so its error text is still reported.
  if (!Over()) phase_ = Phase::kGone;
}

std::string DeviceState::Describe() const {
  const std::string reboots = downs_ ? " (downs " + std::to_string(downs_) + ")" : "";
  switch (phase_) {
    case Phase::kStarting: return "starting";
    case Phase::kUp: return "up" + reboots;
    case Phase::kRebooting: return "rebooting" + reboots;
    case Phase::kDown: return "down" + reboots;
    case Phase::kFailed: return "failed: " + error_;
    case Phase::kGone: return "gone without an error";
  }
  return "?";
}

void EventChannel::Open(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = sys::UniqueFd(fd);
}

void EventChannel::Close() {
  std::lock_guard lock(mutex_);
  DrainLocked();
  fd_.Reset();
}

void EventChannel::DrainLocked() {
  while (NextLocked(Clock::now())) {
  }
}

std::optional<std::string> EventChannel::NextLocked(Clock::time_point deadline) {
  for (;;) {
    // Buffered lines go first: a read that brings "down\nup\n" yields "down" now and "up" on the
    // next call, without touching the descriptor.
    if (auto eol = pending_.find('\n'); eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      state_.Apply(line);
      return line;
    }
    if (ended_ || !fd_.Valid()) return std::nullopt;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_.Get(), POLLIN, 0};
    // A negative timeout would make poll block for ever, so a passed deadline becomes 0, a plain
    // look.
    int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[512];
    ssize_t n = read(fd_.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      state_.Closed();
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> EventChannel::Next(Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  return NextLocked(deadline);
}

void EventChannel::Drain() {
  std::lock_guard lock(mutex_);
  DrainLocked();
}

// Everything the device has said already counts before anything is judged.
template <class Done>
bool EventChannel::WaitFor(const char* what, milliseconds limit, Done done) {
  std::lock_guard lock(mutex_);
  const auto start = Clock::now();
  const auto deadline = start + limit;
  DrainLocked();
  for (;;) {
    // Tested before Over(), so a down that happened just before the device failed still satisfies
    // the wait.
    if (done()) return true;
    if (state_.Over() || Clock::now() >= deadline) break;
    NextLocked(deadline);
  }
  auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  NoteLocked(std::string(what) + " gave up after " + std::to_string(waited) + " ms of " +
             std::to_string(limit.count()) + " ms: the device is " + state_.Describe());
  return false;
}

bool EventChannel::WaitUp(milliseconds limit) {
  return WaitFor("WaitReady", limit, [this] { return state_.Now() == DeviceState::Phase::kUp; });
}

bool EventChannel::WaitDown(milliseconds limit) {
  return WaitFor("WaitClosed", limit, [this] {
    // With one down already reported and the device up again, both counts are 1 and the wait goes
    // on; the next down makes it 2 against 1 and ends it, even if "up" followed at once.
    if (state_.Now() != DeviceState::Phase::kDown && state_.Downs() == downsReported_) return false;
    downsReported_ = state_.Downs();
    return true;
  });
}

// Tells the state as of the last line read; Drain() first brings in what still waits in the
// descriptor.
std::string EventChannel::Describe() {
  std::lock_guard lock(mutex_);
  return state_.Describe();
}

void EventChannel::NoteLocked(const std::string& text) { notes_.push_back(WallClock() + " " + text); }

void EventChannel::Note(const std::string& text) {
  std::lock_guard lock(mutex_);
  NoteLocked(text);
}

std::vector<std::string> EventChannel::Notes() {
  std::lock_guard lock(mutex_);
  return notes_;
}

std::string WallClock() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(ms));
  return text;
}

}  // namespace rq::testing::vr
