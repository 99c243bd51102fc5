#include <ctime>

#include "app/app.h"
#include "app/recorder.h"
#include "workflow/log_render.h"

namespace rq::app {

profile::LogView App::BuildLogView(const JournalEntry& entry) const {
  const std::string lang = Lang();
  return profile::LogView{entry.level, workflow::JournalTime(entry.time), workflow::RenderMessage(entry, lang)};
}

void App::AppendLog(JournalEntry entry) {
  std::lock_guard send(sendLock_);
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
  std::lock_guard send(sendLock_);
  nlohmann::json views = nlohmann::json::array();
  {
    std::lock_guard lock(logLock_);
    for (const auto& entry : logs_) views.push_back(BuildLogView(entry));
  }
  Emit("logs:replace", views);
}

void App::SetStatus(const StatusState& card) {
  std::lock_guard send(sendLock_);
  {
    std::lock_guard lock(statusLock_);
    status_ = card;
  }
  if (context_.load()) Emit("status", BuildStatusView(card, Lang()));
}

void App::ReemitStatus() {
  std::lock_guard send(sendLock_);
  std::optional<StatusState> card;
  {
    std::lock_guard lock(statusLock_);
    card = status_;
  }
  if (card && context_.load()) Emit("status", BuildStatusView(*card, Lang()));
}

}  // namespace rq::app
