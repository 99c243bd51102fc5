// The application object bound to the page: loads the profile, keeps the
// credentials as the user edits them, runs one installation at a time on a
// worker thread, and sends the journal, the status card and confirmations to
// the page as events.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/status.h"
#include "i18n/catalogue.h"
#include "i18n/journal.h"
#include "profile/model.h"
#include "shell/kit.h"
#include "workflow/runner.h"

namespace rq::app {

// One run as the App drives it: the workflow runner, or a test's fake.
class RunSession {
 public:
  virtual ~RunSession() = default;
  // Blocks for the whole run; the error that ended it, if any.
  virtual Status Run() = 0;
  // Closes the connection and removes the run directory; backups stay.
  virtual void Cleanup() = 0;
};

// What a run is made from; the session owns its copies.
struct RunRequest {
  std::shared_ptr<const profile::Profile> profile;
  std::map<std::string, profile::Endpoint> credentials;
  std::string baseDir;
  Journal journal;
  workflow::ConfirmFunc confirm;
  i18n::Localizer* localizer = nullptr;  // the App's; outlives the session
};
using RunSessionFactory = std::function<std::unique_ptr<RunSession>(RunRequest request)>;

// What the App takes from outside; tests hand it their own.
struct AppEnvironment {
  std::function<std::string()> profileText;      // default: the compiled-in profile
  std::function<std::string()> archivePassword;  // default: the compiled-in password
  std::function<std::string()> baseDir;          // default: working directory, else the program's
  std::string makerHandle;                       // default: the compiled-in handle
  workflow::RunnerEnvironment runner;            // for the default session
  RunSessionFactory runSession;                  // default: a workflow::Runner over `runner`
};
AppEnvironment DefaultEnvironment();

// A queue of capacity one for one yes/no answer.
class AnswerQueue {
 public:
  // Never blocks; a second answer is dropped.
  void Put(bool answer);
  // Blocks until an answer is there.
  bool Take();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<bool> answer_;
};

class App final : public shell::Bound {
 public:
  App(std::map<std::string, profile::Endpoint> credentials, i18n::Localizer& localizer,
      AppEnvironment environment = DefaultEnvironment());
  // Waits for a run in progress; a pending confirmation is answered "cancel".
  ~App() override;

  // The kit's start-up callback: keeps the context for events and the title.
  void OnStartup(shell::Context& context);

  // Bound methods.
  Result<profile::ProfileView> LoadProfile();
  void UpdatePassword(const std::string& connectionId, const std::string& password);
  Status Start();
  bool IsRunning();
  void ConfirmResponse(bool answer);
  void SetLocale(const std::string& code);
  std::string CommitHash() const;

  Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& args) override;
  bool Has(std::string_view method) const override;
  // A page has come (start, reload, another tab): it gets the journal, the
  // status card, "workflow:running" during a run and the pending confirmation.
  void PageArrived() override;

  // The journal sink of every Journal the App makes (the recorder).
  void AppendLog(JournalEntry entry);

  // The credentials as they are now (a copy).
  std::map<std::string, profile::Endpoint> Credentials();

 private:
  class Recorder;

  void RunWorker();
  void RunToEnd();
  std::unique_ptr<RunSession> MakeSession(RunRequest request);
  void ReportFailure(Journal& journal, const Error& error);
  bool AskConfirmation(const std::string& title, const std::string& message);
  void FinishRun();
  void SetStatus(const StatusState& card);
  void ReemitStatus();
  void RelocalizeLogs();
  profile::LogView BuildLogView(const JournalEntry& entry) const;
  void Emit(std::string_view name, const nlohmann::json& data);
  std::string Lang() const { return std::string(localizer_.Code()); }

  // Held around every change of what the page shows together with its event,
  // and around PageArrived's whole snapshot, so a re-sent state is never
  // overtaken by an older event nor repeats a newer one. Outermost: the four
  // locks below are taken inside it, one at a time. Recursive, since a kit
  // may deliver an event synchronously into a handler that calls the App.
  std::recursive_mutex sendLock_;
  std::atomic<shell::Context*> context_{nullptr};
  AppEnvironment env_;
  i18n::Localizer& localizer_;
  std::unique_ptr<Recorder> recorder_;

  std::mutex runLock_;  // running_, credentials_, profile_, profileAnnounced_
  std::shared_ptr<const profile::Profile> profile_;
  std::map<std::string, profile::Endpoint> credentials_;
  bool running_ = false;
  bool profileAnnounced_ = false;  // the "profile loaded" line has been journaled
  std::thread worker_;

  std::mutex logLock_;
  std::vector<JournalEntry> logs_;

  std::mutex statusLock_;
  std::optional<StatusState> status_;

  std::mutex confirmLock_;
  std::shared_ptr<AnswerQueue> confirmQueue_;
  nlohmann::json confirmShown_;  // the pending confirmation's payload, for a page that comes later
};

// "SSH"/"Telnet", "SFTP"/"Netcat"; other values unchanged.
std::string TransportLabel(const std::string& transport);
std::string TransferLabel(const std::string& transfer);

}  // namespace rq::app
