// Shared pieces of the engine's tests: a journal that records, a transport
// that logs what the runner does with it, and a runner over temporary
// directories with no data archive.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "i18n/journal.h"
#include "profile/model.h"
#include "tests/support/recording_journal.h"
#include "tests/support/temp_dir.h"
#include "workflow/runner.h"

namespace rq::testing {

class RecordingJournal : public RecordingSink {
 public:
  // Entries with a key, as "level key" lines, in order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& e : Entries())
      if (!e.key.empty()) out.push_back(e.level + " " + e.key);
    return out;
  }
  Journal Handle() { return Journal(this); }
};

// Logs "connect ID", "disconnect ID" into a shared list; Connect fails when asked.
class FakeTransport : public transport::Transport {
 public:
  FakeTransport(std::string id, std::vector<std::string>* log, bool failConnect)
      : id_(std::move(id)), log_(log), failConnect_(failConnect) {}
  Status Connect() override {
    log_->push_back("connect " + id_);
    if (failConnect_) return Fail(Error::Transport("refused", "transport.connectFailed", {id_}));
    return {};
  }
  void Disconnect() override { log_->push_back("disconnect " + id_); }
  Status DownloadFile(const std::string&, const std::string&, transport::Timeout) override { return {}; }
  Result<std::string> RunCommand(const std::string& command, transport::Timeout, bool, bool) override {
    log_->push_back("run " + id_ + " " + command);
    return std::string();
  }
  Status UploadFile(const std::string&, const std::string&, transport::Timeout) override { return {}; }

 private:
  std::string id_;
  std::vector<std::string>* log_;
  bool failConnect_;
};

inline std::shared_ptr<const profile::ConnectionSpec> Spec(std::string transport, std::string host = "10.0.0.1",
                                                           std::int64_t port = 22) {
  auto s = std::make_shared<profile::ConnectionSpec>();
  s->transport = std::move(transport);
  s->host = std::move(host);
  s->port = port;
  s->timeout = 10;
  s->command_timeout = 600;
  return s;
}

inline profile::Step MakeStep(std::string id, std::string type, nlohmann::json options = nlohmann::json::object(),
                              std::string label = "") {
  profile::Step s;
  s.id = std::move(id);
  s.type = std::move(type);
  s.label = std::move(label);
  s.options = std::move(options);
  return s;
}

// A runner over fresh base and temporary directories, with a fake transport
// factory and no data archive.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    profile_->name = "Test Router";
    profile_->id = "test-router";
    profile_->install_method = "stock";
    profile_->installMethodText = "stock";
    localizer_.Set("ru");
  }

  workflow::RunnerEnvironment Environment() {
    workflow::RunnerEnvironment env;
    env.tempDir = temp_.Path();
    env.findArchive = [] { return std::string(); };
    env.transportFactory = [this](std::shared_ptr<const profile::ConnectionSpec> spec, profile::Endpoint endpoint,
                                  Journal, const i18n::Catalogue*) -> Result<std::unique_ptr<transport::Transport>> {
      std::string id = spec->transport + "@" + endpoint.host;
      return std::make_unique<FakeTransport>(id, &transportLog_, failConnect_);
    };
    return env;
  }

  workflow::Runner& MakeRunner() {
    runner_ = std::make_unique<workflow::Runner>(profile_, endpoints_, base_.Path().string(), journal_.Handle(),
                                                 [this](const std::string& title, const std::string& message) {
                                                   questions_.push_back(title + "|" + message);
                                                   return consent_;
                                                 },
                                                 &localizer_, Environment());
    return *runner_;
  }

  workflow::RunContext& Ctx() { return runner_->Context(); }

  std::shared_ptr<profile::Profile> profile_ = std::make_shared<profile::Profile>();
  std::map<std::string, profile::Endpoint> endpoints_;
  TempDir base_, temp_;
  RecordingJournal journal_;
  i18n::Localizer localizer_;
  std::vector<std::string> transportLog_;
  std::vector<std::string> questions_;
  bool consent_ = true;
  bool failConnect_ = false;
  std::unique_ptr<workflow::Runner> runner_;
};

}  // namespace rq::testing
