// A kit context that records every event and title, for the App's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/kit.h"

namespace rq::testing {

class FakeContext : public shell::Context {
 public:
  struct Event {
    std::string name;
    nlohmann::json data;
  };

  void EventsEmit(std::string_view name, const nlohmann::json& data) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), data});
    changed_.notify_all();
  }
  void WindowSetTitle(std::string_view title) override {
    std::lock_guard lock(mutex_);
    titles_.emplace_back(title);
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> Named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : Events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> Titles() {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits until an event of this name has arrived count times.
  bool WaitFor(const std::string& name, std::size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> titles_;
};

}  // namespace rq::testing
