#include <exception>
#include <string>

#include "app/app.h"
#include "app/recorder.h"
#include "i18n/system.h"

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

namespace {

// The workflow runner behind the session seam.
class WorkflowSession final : public RunSession {
 public:
  WorkflowSession(RunRequest r, workflow::RunnerEnvironment env)
      : runner_(std::move(r.profile), std::move(r.credentials), std::move(r.baseDir), r.journal,
                std::move(r.confirm), r.localizer, std::move(env)) {}
  Status Run() override { return runner_.Run(); }
  void Cleanup() override { runner_.Cleanup(); }

 private:
  workflow::Runner runner_;
};

// The text of the exception being handled; the run reports it as a plain error.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error";
  }
}

}  // namespace

bool App::AskConfirmation(const std::string& title, const std::string& message) {
  auto queue = std::make_shared<AnswerQueue>();
  {
    std::lock_guard send(sendLock_);
    nlohmann::json shown{{"title", title}, {"message", message}};
    {
      std::lock_guard lock(confirmLock_);
      confirmQueue_ = queue;
      confirmShown_ = shown;
    }
    Emit("confirm:show", shown);
  }
  return queue->Take();
}

void App::FinishRun() {
  std::lock_guard send(sendLock_);
  {
    std::lock_guard lock(runLock_);
    running_ = false;
  }
  Emit("workflow:done", nullptr);
}

std::unique_ptr<RunSession> App::MakeSession(RunRequest request) {
  if (env_.runSession) return env_.runSession(std::move(request));
  return std::make_unique<WorkflowSession>(std::move(request), env_.runner);
}

void App::ReportFailure(Journal& journal, const Error& error) {
  if (auto keyed = FindKey(error))
    journal.Key("warning", keyed->key, keyed->args, keyed->detail);
  else
    journal.Raw("warning", error.Text());
  SetStatus(StoppedStatus(error));
}

void App::RunWorker() {
  // Nothing that goes wrong in a run may end the program or leave Start
  // refused for good: an exception ends the run as a failed one.
  try {
    RunToEnd();
  } catch (...) {
    const std::string text = CurrentExceptionText();
    try {
      Journal journal(recorder_.get());
      ReportFailure(journal, Error::Plain(text));
    } catch (...) {
      // Reporting failed too; the run still ends below.
    }
  }
  FinishRun();
}

void App::RunToEnd() {
  {
    // Under sendLock_ too: a "profile loaded" line being journaled goes first.
    std::lock_guard send(sendLock_);
    std::lock_guard lock(logLock_);
    logs_.clear();
  }
  {
    std::lock_guard lock(statusLock_);
    status_.reset();
  }
  std::string baseDir = env_.baseDir ? env_.baseDir() : std::string();
  // Mode 0755, like the run's own directories. A failure is the backup
  // step's to report: it makes the directory again before the device is asked.
  (void)sys::MakeDirectories(baseDir);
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

  auto session = MakeSession(RunRequest{
      profile, std::move(credentials), baseDir, journal,
      [this](const std::string& title, const std::string& message) { return AskConfirmation(title, message); },
      &localizer_});
  Status result;
  try {
    result = session->Run();
  } catch (...) {
    result = Fail(Error::Plain(CurrentExceptionText()));
  }
  if (!result) {
    ReportFailure(journal, result.error());
  } else {
    journal.Key("success", "workflow.installCompleted");
    SetStatus(CompletedStatus());
  }
  session->Cleanup();
}

}  // namespace rq::app
