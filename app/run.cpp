#include "app/app.h"
#include "app/recorder.h"

namespace rq::app {

void AnswerQueue::Put(bool answer) {
  {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    answer_ = answer;
  }
  ready_.notify_one();
}

bool AnswerQueue::Take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return answer_.has_value(); });
  return *answer_;
}

App::~App() {
  // A confirmation nobody will answer any more is refused, so the run ends.
  ConfirmResponse(false);
  if (worker_.joinable()) worker_.join();
}

bool App::AskConfirmation(const std::string& title, const std::string& message) {
  auto queue = std::make_shared<AnswerQueue>();
  {
    std::lock_guard lock(confirmLock_);
    confirmQueue_ = queue;
  }
  Emit("confirm:show", nlohmann::json{{"title", title}, {"message", message}});
  return queue->Take();
}

void App::FinishRun() {
  {
    std::lock_guard lock(runLock_);
    running_ = false;
  }
  Emit("workflow:done", nullptr);
}

void App::RunWorker() {
  {
    std::lock_guard lock(logLock_);
    logs_.clear();
  }
  {
    std::lock_guard lock(statusLock_);
    status_.reset();
  }
  std::string baseDir = env_.baseDir ? env_.baseDir() : std::string();
  workflow::MakeDirectories(baseDir);  // mode 0755, like the run's own directories
  std::shared_ptr<const profile::Profile> profile;
  std::map<std::string, profile::Endpoint> credentials;
  {
    std::lock_guard lock(runLock_);
    profile = profile_;
    credentials = credentials_;
  }
  Journal journal(recorder_.get());
  journal.Key("section", "workflow.start", {profile->name, Label{profile->installMethodText}});
  SetStatus(PrepStatus());

  {
    workflow::Runner runner(
        profile, std::move(credentials), baseDir, journal,
        [this](const std::string& title, const std::string& message) { return AskConfirmation(title, message); },
        &localizer_, env_.runner);
    if (auto result = runner.Run(); !result) {
      const Error& error = result.error();
      if (auto keyed = FindKey(error))
        journal.Key("warning", keyed->key, keyed->args);
      else
        journal.Raw("warning", error.Text());
      SetStatus(StoppedStatus(error));
    } else {
      journal.Key("success", "workflow.installCompleted");
      SetStatus(CompletedStatus());
    }
    runner.Cleanup();
  }
  FinishRun();
}

}  // namespace rq::app
