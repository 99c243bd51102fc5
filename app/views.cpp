#include <ctime>

#include "app/app.h"
#include "app/recorder.h"
#include "workflow/log_render.h"

namespace rq::app {

std::string ClockText(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

profile::LogView App::BuildLogView(const JournalEntry& entry) const {
  const std::string lang = Lang();
  auto time = entry.time == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : entry.time;
  return profile::LogView{entry.level, ClockText(time), workflow::RenderMessage(entry, lang)};
}

void App::AppendLog(JournalEntry entry) {
  {
    std::lock_guard lock(logLock_);
    logs_.push_back(entry);
  }
  profile::LogView view = BuildLogView(entry);
  Emit("log", view);
  if (auto card = StatusForEntry(entry, view.message)) SetStatus(*card);
}

void App::RelocalizeLogs() {
  if (!context_.load()) return;
  nlohmann::json views = nlohmann::json::array();
  {
    std::lock_guard lock(logLock_);
    for (const auto& entry : logs_) views.push_back(BuildLogView(entry));
  }
  Emit("logs:replace", views);
}

void App::SetStatus(const StatusState& card) {
  {
    std::lock_guard lock(statusLock_);
    status_ = card;
  }
  if (context_.load()) Emit("status", BuildStatusView(card, Lang()));
}

void App::ReemitStatus() {
  std::optional<StatusState> card;
  {
    std::lock_guard lock(statusLock_);
    card = status_;
  }
  if (card && context_.load()) Emit("status", BuildStatusView(*card, Lang()));
}

}  // namespace rq::app
