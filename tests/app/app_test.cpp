#include "app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <thread>

#include "tests/app/fake_kit.h"
#include "tests/support/temp_dir.h"

namespace rq::app {
namespace {

using rq::testing::FakeContext;
using rq::testing::TempDir;

// A device that answers every command with a scripted outcome.
class ScriptedTransport : public transport::Transport {
 public:
  explicit ScriptedTransport(std::function<Result<std::string>(const std::string&)> answer)
      : answer_(std::move(answer)) {}
  Status Connect() override { return {}; }
  void Disconnect() override {}
  Status DownloadFile(const std::string&, const std::string&, transport::Timeout) override { return {}; }
  Result<std::string> RunCommand(const std::string& c, transport::Timeout, bool, bool) override { return answer_(c); }
  Status UploadFile(const std::string&, const std::string&, transport::Timeout) override { return {}; }

 private:
  std::function<Result<std::string>(const std::string&)> answer_;
};

const char* kProfile = R"({
  "name": "Test Router", "install_method": "openwrt",
  "connections": {
    "a": {"transport": "ssh", "transfer": "sftp", "host": "127.0.0.1", "port": 22, "username": "root", "password": "pa"},
    "b": {"transport": "telnet", "transfer": "netcat", "host": "127.0.0.1", "port": 23, "username": "admin", "password": "pb"},
    "unused": {"transport": "SSH", "transfer": "scp"},
    "flash_ssh": {"transport": "SSH", "transfer": "scp"}
  },
  "phases": [
    {"connection": "b", "steps": [{"id": "backup-spi0", "type": "run_command", "command": "echo ok"}]},
    {"connection": "a", "label": "Second", "steps": []},
    {"connection": "b", "steps": [{"type": "flash_image", "write_command": "mtd write x firmware"}]},
    {"steps": [{"type": "sleep", "seconds": 0, "label": ""}]}
  ]})";

class AppTest : public ::testing::Test {
 protected:
  AppEnvironment Env(std::string profile, std::function<Result<std::string>(const std::string&)> answer) {
    AppEnvironment env;
    env.profileText = [profile] { return profile; };
    env.archivePassword = [] { return std::string("pw"); };
    env.baseDir = [this] { return base_.Path().string(); };
    env.makerHandle = "@maker";
    env.runner.tempDir = temp_.Path();
    env.runner.findArchive = [] { return std::string(); };
    env.runner.transportFactory = [answer](auto, auto, auto, auto) -> Result<std::unique_ptr<transport::Transport>> {
      return std::make_unique<ScriptedTransport>(answer);
    };
    return env;
  }
  static Result<std::string> Ok(const std::string&) { return std::string("ok"); }
  // The kit attached, the profile loaded and a run started.
  static bool Started(App& app, FakeContext& kit) {
    app.OnStartup(kit);
    return app.LoadProfile() && app.Start();
  }

  std::vector<std::string> Messages(FakeContext& kit) {
    std::vector<std::string> out;
    for (auto& e : kit.Named("log")) out.push_back(e.data["message"].get<std::string>());
    return out;
  }

  TempDir base_, temp_;
  i18n::Localizer localizer_;
};

TEST_F(AppTest, LoadProfileViewsAndCredentials) {
  localizer_.Set("en");
  App app({}, localizer_, Env(kProfile, Ok));
  auto view = app.LoadProfile();
  ASSERT_TRUE(view) << view.error().Text();
  nlohmann::json j = *view;
  ASSERT_EQ(j["connections"].size(), 2u);
  EXPECT_EQ(j["connections"][0]["id"], "b");
  EXPECT_EQ(j["connections"][1]["id"], "a");
  EXPECT_EQ(j["connections"][0]["transportLabel"], "Telnet");
  EXPECT_EQ(j["connections"][0]["transferLabel"], "Netcat");
  EXPECT_EQ(j["connections"][0]["displayName"], "B");
  EXPECT_EQ(j["profileId"], "test-router");
  EXPECT_TRUE(j["phases"][1]["steps"].is_null());
  EXPECT_EQ(j["phases"][1]["stepCount"], 0);
  EXPECT_EQ(j["phases"][1]["title"], "Second");
  EXPECT_EQ(j["phases"][0]["title"], "");
  EXPECT_EQ(j["phases"][3]["steps"][0], "");
  auto creds = app.Credentials();
  EXPECT_EQ(creds.size(), 2u);
  EXPECT_EQ(creds["b"].password, "pb");
  app.UpdatePassword("b", "typed");
  app.UpdatePassword("nope", "x");
  EXPECT_EQ(app.Credentials()["b"].password, "typed");
}

TEST_F(AppTest, DisplayNamesAreRussianAndListsNull) {
  App app({}, localizer_, Env(R"({"name": "N", "install_method": "stock",
      "connections": {"flash_ssh": {"transport": "SSH", "transfer": "scp"}},
      "phases": [{"connection": "flash_ssh", "steps": null}]})", Ok));
  app.SetLocale("en");
  auto view = app.LoadProfile();
  ASSERT_TRUE(view);
  nlohmann::json j = *view;
  EXPECT_EQ(j["connections"][0]["displayName"], "Прошивка SSH");
  EXPECT_EQ(j["connections"][0]["transportLabel"], "SSH");
  EXPECT_EQ(j["connections"][0]["transferLabel"], "scp");
  EXPECT_TRUE(j["phases"][0]["steps"].is_null());

  App empty({}, localizer_, Env(R"({"name": "N", "install_method": "", "connections": {}, "phases": []})", Ok));
  nlohmann::json e = *empty.LoadProfile();
  EXPECT_TRUE(e["connections"].is_null());
  EXPECT_TRUE(e["phases"].is_null());
}

TEST_F(AppTest, LoadProfileErrors) {
  App blank({}, localizer_, Env(" \r\n\t ", Ok));
  auto ru = blank.LoadProfile();
  ASSERT_FALSE(ru);
  EXPECT_TRUE(ru.error().Text().starts_with("профиль не встроен"));
  blank.SetLocale("en");
  EXPECT_EQ(blank.LoadProfile().error().Text(),
            "no embedded profile. Build via publish.ps1 or tools/embed-profile.ps1");

  App broken({}, localizer_, Env("{", Ok));
  EXPECT_TRUE(broken.LoadProfile().error().Text().starts_with("failed to parse profile.json: "));
  EXPECT_FALSE(broken.Start());
  EXPECT_EQ(broken.Start().error().Text(), "app not ready to start");
}

TEST_F(AppTest, TitleAndProfileLineOnlyWithContext) {
  App app({}, localizer_, Env(kProfile, Ok));
  FakeContext kit;
  ASSERT_TRUE(app.LoadProfile());
  app.SetLocale("en");  // no context: no events at all
  EXPECT_TRUE(kit.Events().empty());
  app.OnStartup(kit);
  app.SetLocale("en");
  ASSERT_EQ(kit.Named("logs:replace").size(), 1u);
  EXPECT_TRUE(kit.Named("logs:replace")[0].data.is_array());
  EXPECT_TRUE(kit.Named("logs:replace")[0].data.empty());
  EXPECT_TRUE(kit.Named("status").empty());
  ASSERT_TRUE(app.LoadProfile());
  EXPECT_EQ(kit.Titles(), std::vector<std::string>{"Test Router Quenlor @maker"});
  EXPECT_EQ(Messages(kit), std::vector<std::string>{"Profile loaded: Test Router / OpenWrt"});
  EXPECT_EQ(kit.Named("log")[0].data["level"], "success");
}

// What a page does as it arrives (start, reload, another tab): the kit's
// resend, then the page's language and its profile.
Result<profile::ProfileView> Arrive(App& app, const std::string& lang) {
  app.PageArrived();
  app.SetLocale(lang);
  return app.LoadProfile();
}

std::vector<std::string> JournalShown(FakeContext& kit) {
  const auto replaced = kit.Named("logs:replace");
  std::vector<std::string> out;
  for (const auto& line : replaced.back().data) out.push_back(line["message"]);
  return out;
}

TEST_F(AppTest, ArrivingPagesShowTheJournalAsItWasAndAddNoLine) {
  App app({}, localizer_, Env(kProfile, Ok));
  FakeContext kit;
  app.OnStartup(kit);
  ASSERT_TRUE(Arrive(app, "ru"));
  EXPECT_EQ(Messages(kit), std::vector<std::string>{"Профиль загружен: Test Router / OpenWrt"});

  const struct {
    const char* lang;
    const char* line;
  } reloads[] = {{"en", "Profile loaded: Test Router / OpenWrt"},
                 {"ru", "Профиль загружен: Test Router / OpenWrt"},
                 {"en", "Profile loaded: Test Router / OpenWrt"}};
  std::size_t titles = kit.Titles().size();
  for (const auto& r : reloads) {
    SCOPED_TRACE(r.lang);
    app.UpdatePassword("b", "typed");
    auto view = Arrive(app, r.lang);
    ASSERT_TRUE(view);
    EXPECT_EQ(nlohmann::json(*view)["connections"][0]["password"], "pb");
    EXPECT_EQ(kit.Named("log").size(), 1u) << "a reload added a line";
    EXPECT_EQ(JournalShown(kit), std::vector<std::string>{r.line});
    // Its other duties stay: the title, and the credentials as the profile has them.
    EXPECT_EQ(kit.Titles().size(), ++titles);
    EXPECT_EQ(kit.Titles().back(), "Test Router Quenlor @maker");
    EXPECT_EQ(app.Credentials()["b"].password, "pb");
  }

  // After a run the journal is the run's, and a reload leaves it so.
  const std::size_t beforeRun = kit.Named("log").size();
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("confirm:show"));
  app.ConfirmResponse(true);
  ASSERT_TRUE(kit.WaitFor("workflow:done"));
  const auto lines = Messages(kit);
  const std::vector<std::string> run(lines.begin() + static_cast<std::ptrdiff_t>(beforeRun), lines.end());
  EXPECT_EQ(run.front(), "Start: Test Router / OpenWrt");
  EXPECT_EQ(run.back(), "Installation complete.");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Arrive(app, "en"));
    EXPECT_EQ(Messages(kit).size(), lines.size()) << "a reload after the run added a line";
    EXPECT_EQ(JournalShown(kit), run);
  }
}

TEST_F(AppTest, TheProfileLineComesWithTheFirstLoadThatSucceeds) {
  std::atomic<int> loads{0};
  auto env = Env(kProfile, Ok);
  // The first two pages find no profile.
  env.profileText = [&] { return ++loads <= 2 ? std::string(" \n") : std::string(kProfile); };
  App app({}, localizer_, env);
  FakeContext kit;
  app.OnStartup(kit);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Arrive(app, "en"));
    EXPECT_TRUE(JournalShown(kit).empty());
  }
  EXPECT_TRUE(kit.Named("log").empty());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Arrive(app, "en"));
  EXPECT_EQ(Messages(kit), std::vector<std::string>{"Profile loaded: Test Router / OpenWrt"});
}

TEST_F(AppTest, PagesArrivingTogetherAddOneLine) {
  App app({}, localizer_, Env(kProfile, Ok));
  FakeContext kit;
  app.OnStartup(kit);
  std::vector<std::thread> pages;
  for (int i = 0; i < 8; ++i) pages.emplace_back([&] { EXPECT_TRUE(app.LoadProfile()); });
  for (auto& page : pages) page.join();
  EXPECT_EQ(kit.Named("log").size(), 1u);
}

TEST_F(AppTest, SuccessfulRunEventsInOrder) {
  App app({}, localizer_, Env(kProfile, Ok));
  FakeContext kit;
  app.OnStartup(kit);
  ASSERT_TRUE(app.LoadProfile());
  kit.Clear();
  ASSERT_TRUE(app.Start());
  EXPECT_EQ(app.Start().error().Text(), "app not ready to start");
  ASSERT_TRUE(kit.WaitFor("confirm:show"));
  EXPECT_TRUE(app.IsRunning());
  auto confirm = kit.Named("confirm:show")[0].data;
  EXPECT_EQ(confirm["title"], "Установка прошивки");
  EXPECT_EQ(confirm.size(), 2u);
  app.ConfirmResponse(true);
  ASSERT_TRUE(kit.WaitFor("workflow:done"));
  auto events = kit.Events();
  ASSERT_EQ(events.back().name, "workflow:done");
  EXPECT_TRUE(events.back().data.is_null());
  auto statuses = kit.Named("status");
  EXPECT_EQ(statuses.front().data["title"], "Подготовка установки");
  EXPECT_EQ(statuses.back().data["title"], "Установка завершена");
  EXPECT_EQ(statuses.back().data["state"], "success");
  EXPECT_FALSE(statuses.back().data["isBusy"].get<bool>());
  auto messages = Messages(kit);
  EXPECT_EQ(messages.front(), "Старт: Test Router / OpenWrt");  // the profile line is gone
  EXPECT_EQ(messages.back(), "Установка завершена.");
  // The step card's title follows the step id's words.
  bool sawBackupCard = false;
  for (auto& s : statuses) sawBackupCard |= s.data["title"] == "Создание резервных копий";
  EXPECT_TRUE(sawBackupCard);
  EXPECT_FALSE(app.IsRunning());
  // The run directory is gone before "workflow:done".
  EXPECT_TRUE(std::filesystem::is_empty(temp_.Path()));
  // No step saved a backup, so the run left no backup directory.
  EXPECT_FALSE(std::filesystem::exists(base_.Path() / "backups_Test_Router"));
}

TEST_F(AppTest, KeyedFailureFollowsLanguage) {
  App app({}, localizer_, Env(kProfile, [](const std::string&) -> Result<std::string> {
            return Fail(Error::Transport("Команда завершилась с кодом 1: denied", "transport.commandFailed",
                                         {std::int64_t{1}, "denied"}));
          }));
  FakeContext kit;
  app.OnStartup(kit);
  ASSERT_TRUE(app.LoadProfile());
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("workflow:done"));
  auto statuses = kit.Named("status");
  ASSERT_GE(statuses.size(), 2u);
  // The attention card, then at once the stopped card.
  EXPECT_EQ(statuses[statuses.size() - 2].data["state"], "warning");
  EXPECT_EQ(statuses[statuses.size() - 2].data["title"], "Требуется внимание");
  EXPECT_EQ(statuses.back().data["state"], "error");
  EXPECT_EQ(statuses.back().data["title"], "Установка остановлена");
  EXPECT_EQ(statuses.back().data["text"], "Команда завершилась с кодом 1: denied");
  EXPECT_EQ(Messages(kit).back(), "Команда завершилась с кодом 1: denied");
  EXPECT_EQ(kit.Named("log").back().data["level"], "warning");
  kit.Clear();
  app.SetLocale("en");
  auto replaced = kit.Named("logs:replace");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].data.back()["message"], "Command failed with code 1: denied");
  EXPECT_EQ(kit.Named("status").back().data["text"], "Command failed with code 1: denied");
  EXPECT_EQ(kit.Named("status").back().data["title"], "Installation stopped");
}

// A failure whose reason is the local disk's or the device's own words shows
// them after the key's text, in the journal and on both cards, in either language.
TEST_F(AppTest, KeyedFailureShowsItsCause) {
  const std::string cause = "write /b/mtd3.bin: No space left on device";
  App app({}, localizer_, Env(kProfile, [&](const std::string&) -> Result<std::string> {
            return Fail(Error::Transport("Не удалось скачать /dev/mtd3", "transport.downloadFailed",
                                         {std::string("/dev/mtd3")}, Error::Plain(cause)));
          }));
  FakeContext kit;
  app.OnStartup(kit);
  ASSERT_TRUE(app.LoadProfile());
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("workflow:done"));
  const std::string ru = "Не удалось скачать /dev/mtd3: " + cause;
  auto statuses = kit.Named("status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2].data["text"], ru);
  EXPECT_EQ(statuses.back().data["text"], ru);
  EXPECT_EQ(Messages(kit).back(), ru);
  kit.Clear();
  app.SetLocale("en");
  EXPECT_EQ(kit.Named("logs:replace").back().data.back()["message"], "Failed to download /dev/mtd3: " + cause);
  EXPECT_EQ(kit.Named("status").back().data["text"], "Failed to download /dev/mtd3: " + cause);
}

TEST_F(AppTest, PlainFailureShowsItsText) {
  App app({}, localizer_, Env(kProfile, [](const std::string&) -> Result<std::string> {
            return Fail(transport::WrapError("session refused"));
          }));
  FakeContext kit;
  app.OnStartup(kit);
  ASSERT_TRUE(app.LoadProfile());
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("workflow:done"));
  EXPECT_EQ(kit.Named("status").back().data["text"], "session refused");
  app.SetLocale("en");
  EXPECT_EQ(kit.Named("status").back().data["text"], "session refused");
  EXPECT_EQ(kit.Named("logs:replace").back().data.back()["message"], "session refused");
}

TEST_F(AppTest, EarlyAnswerIsDroppedAndRefusalStops) {
  App app({}, localizer_, Env(kProfile, Ok));
  FakeContext kit;
  app.OnStartup(kit);
  ASSERT_TRUE(app.LoadProfile());
  app.ConfirmResponse(true);  // nothing pending: dropped
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("confirm:show"));
  app.ConfirmResponse(false);
  ASSERT_TRUE(kit.WaitFor("workflow:done"));
  EXPECT_EQ(Messages(kit).back(), "Прошивка отменена пользователем.");
  EXPECT_EQ(kit.Named("status").back().data["state"], "error");
  // A second run is accepted after "workflow:done" and starts a fresh journal.
  kit.Clear();
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("confirm:show"));
  app.ConfirmResponse(true);
  ASSERT_TRUE(kit.WaitFor("workflow:done"));
  EXPECT_EQ(Messages(kit).front(), "Старт: Test Router / OpenWrt");
}

TEST_F(AppTest, ManyJournalLinesAreResent) {
  App app({}, localizer_, Env(kProfile, Ok));
  FakeContext kit;
  app.OnStartup(kit);
  for (int i = 0; i < 10000; ++i) {
    JournalEntry e;
    e.level = "info";
    e.key = "workflow.waitSeconds";
    e.args = {std::int64_t{i}};
    app.AppendLog(e);
  }
  app.SetLocale("en");
  auto replaced = kit.Named("logs:replace");
  ASSERT_EQ(replaced.size(), 1u);
  ASSERT_EQ(replaced[0].data.size(), 10000u);
  EXPECT_EQ(replaced[0].data[9999]["message"], "Waiting 9999 sec.");
}

// Phase 1 asks on connection b, phase 2 uses a, phase 3 reconnects to b.
const char* kAskFirst = R"({
  "name": "R", "install_method": "x",
  "connections": {
    "a": {"transport": "ssh", "host": "127.0.0.1", "port": 22, "password": "pa"},
    "b": {"transport": "ssh", "host": "127.0.0.1", "port": 23, "password": "pb"}
  },
  "phases": [
    {"connection": "b", "steps": [{"type": "instruction", "message": "go?", "pause": true}]},
    {"connection": "a", "steps": []},
    {"connection": "b", "steps": []}
  ]})";

TEST_F(AppTest, PasswordTypedDuringARunCountsForTheNextRun) {
  std::mutex mu;
  std::vector<std::string> used;  // "<host port>:<password>" per connect
  auto env = Env(kAskFirst, Ok);
  env.runner.transportFactory = [&](auto, profile::Endpoint e, auto,
                                    auto) -> Result<std::unique_ptr<transport::Transport>> {
    std::lock_guard lock(mu);
    used.push_back(std::to_string(e.port) + ":" + e.password);
    return std::make_unique<ScriptedTransport>(Ok);
  };
  App app({}, localizer_, env);
  FakeContext kit;
  app.OnStartup(kit);
  ASSERT_TRUE(app.LoadProfile());
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("confirm:show"));
  app.UpdatePassword("b", "typed");
  app.ConfirmResponse(true);
  ASSERT_TRUE(kit.WaitFor("workflow:done"));
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("confirm:show", 2));
  app.ConfirmResponse(true);
  ASSERT_TRUE(kit.WaitFor("workflow:done", 2));
  std::lock_guard lock(mu);
  EXPECT_EQ(used, (std::vector<std::string>{"23:pb", "22:pa", "23:pb", "23:typed", "22:pa", "23:typed"}));
}

// Calls back into the App from inside every event, as a page may do at once:
// any App lock held while emitting would deadlock here.
class ReentrantContext : public FakeContext {
 public:
  App* app = nullptr;
  std::atomic<int> runningAtDone{-1};
  void EventsEmit(std::string_view name, const nlohmann::json& data) override {
    // Read before the event is recorded: the test wakes as soon as it is.
    if (name == "workflow:done") runningAtDone = app->IsRunning() ? 1 : 0;
    FakeContext::EventsEmit(name, data);
    if (name == "confirm:show") app->ConfirmResponse(true);
    if (name == "log") {
      app->UpdatePassword("b", "pb");
      app->SetLocale("ru");  // takes the log and status locks, emits again
    }
    if (name == "status" || name == "logs:replace") (void)app->IsRunning();
  }
};

TEST_F(AppTest, EventsMayCallBackIntoTheApp) {
  App app({}, localizer_, Env(kAskFirst, Ok));
  ReentrantContext kit;
  kit.app = &app;
  app.OnStartup(kit);
  ASSERT_TRUE(app.LoadProfile());
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("workflow:done"));
  EXPECT_EQ(kit.runningAtDone, 0);
  EXPECT_EQ(kit.Named("status").back().data["state"], "success");
}

// A run made by the real workflow runner, so its run directory exists, that
// goes wrong where the test says.
enum class Throws { kNothing, kStdInRun, kOtherInRun, kInCleanup, kInFactory };

class ThrowingSession : public RunSession {
 public:
  ThrowingSession(RunRequest r, workflow::RunnerEnvironment env, Throws where)
      : runner_(std::move(r.profile), std::move(r.credentials), std::move(r.baseDir), r.journal, std::move(r.confirm),
                r.localizer, std::move(env)),
        where_(where) {}
  Status Run() override {
    if (where_ == Throws::kStdInRun) throw std::runtime_error("boom");
    if (where_ == Throws::kOtherInRun) throw 42;
    return runner_.Run();
  }
  void Cleanup() override {
    runner_.Cleanup();
    if (where_ == Throws::kInCleanup) throw std::logic_error("cleanup went wrong");
  }

 private:
  workflow::Runner runner_;
  Throws where_;
};

TEST_F(AppTest, AnExceptionEndsTheRunNotTheProgram) {
  const char* kEmpty = R"({"name": "R", "install_method": "x", "connections": {}, "phases": []})";
  const struct {
    Throws where;
    std::string text;
  } cases[] = {
      {Throws::kStdInRun, "internal error: boom"},
      {Throws::kOtherInRun, "internal error"},
      {Throws::kInCleanup, "internal error: cleanup went wrong"},
      {Throws::kInFactory, "internal error: no session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Throws where = c.where;
    auto env = Env(kEmpty, Ok);
    env.runSession = [&where, runner = env.runner](RunRequest r) -> std::unique_ptr<RunSession> {
      if (where == Throws::kInFactory) throw std::runtime_error("no session");
      return std::make_unique<ThrowingSession>(std::move(r), runner, where);
    };
    App app({}, localizer_, env);
    FakeContext kit;
    ASSERT_TRUE(Started(app, kit));
    ASSERT_TRUE(kit.WaitFor("workflow:done"));
    EXPECT_FALSE(app.IsRunning());
    auto events = kit.Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back().name, "workflow:done");
    const auto& card = events[events.size() - 2];
    EXPECT_EQ(card.name, "status");
    EXPECT_EQ(card.data["title"], "Установка остановлена");
    EXPECT_EQ(card.data["text"], c.text);
    EXPECT_EQ(card.data["state"], "error");
    EXPECT_EQ(kit.Named("log").back().data["level"], "warning");
    EXPECT_EQ(Messages(kit).back(), c.text);
    EXPECT_TRUE(std::filesystem::is_empty(temp_.Path())) << "the run directory stays";

    // The next run is accepted and ends as it should.
    where = Throws::kNothing;
    kit.Clear();
    ASSERT_TRUE(app.Start());
    ASSERT_TRUE(kit.WaitFor("workflow:done"));
    EXPECT_EQ(kit.Named("status").back().data["state"], "success");
    EXPECT_TRUE(std::filesystem::is_empty(temp_.Path()));
  }
}

// Asks twice and keeps the answers it got.
class AskingSession : public RunSession {
 public:
  AskingSession(RunRequest r, std::vector<bool>* answers) : r_(std::move(r)), answers_(answers) {}
  Status Run() override {
    r_.journal.Key("phase", "workflow.phaseLine", {"one"});
    for (const char* title : {"A", "B"}) {
      bool yes = r_.confirm(title, std::string("sure ") + title + "?");
      answers_->push_back(yes);
    }
    return {};
  }
  void Cleanup() override {}

 private:
  RunRequest r_;
  std::vector<bool>* answers_;
};

TEST_F(AppTest, APageThatComesDuringARunGetsItsStateAndThePendingConfirmation) {
  std::vector<bool> answers;  // written by the run worker, read after "workflow:done"
  auto env = Env(kProfile, Ok);
  env.runSession = [&](RunRequest r) { return std::make_unique<AskingSession>(std::move(r), &answers); };
  App app({}, localizer_, env);
  FakeContext kit;
  app.OnStartup(kit);
  ASSERT_TRUE(app.LoadProfile());

  app.PageArrived();  // idle: the journal and nothing else
  auto idle = kit.Events();
  ASSERT_EQ(idle.back().name, "logs:replace");
  EXPECT_EQ(idle.back().data.back()["message"], "Профиль загружен: Test Router / OpenWrt");
  EXPECT_TRUE(kit.Named("workflow:running").empty());
  EXPECT_TRUE(kit.Named("status").empty());

  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("confirm:show"));
  // The reloaded page loads the profile again: the run's journal keeps to the run.
  ASSERT_TRUE(app.LoadProfile());
  kit.Clear();
  app.PageArrived();
  auto events = kit.Events();
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"logs:replace", "status", "workflow:running", "confirm:show"}));
  std::vector<std::string> journal;
  for (const auto& line : events[0].data) journal.push_back(line["message"]);
  EXPECT_EQ(journal, (std::vector<std::string>{"Старт: Test Router / OpenWrt", "Этап: one"}));
  EXPECT_EQ(events[1].data["title"], "Текущий этап");
  EXPECT_EQ(events[2].data, true);
  EXPECT_EQ(events[3].data, (nlohmann::json{{"title", "A"}, {"message", "sure A?"}}));

  app.ConfirmResponse(true);  // the answer to the re-sent dialog
  ASSERT_TRUE(kit.WaitFor("confirm:show", 2));
  kit.Clear();
  app.PageArrived();  // a second reload: only B is pending now
  EXPECT_EQ(kit.Named("confirm:show").size(), 1u);
  EXPECT_EQ(kit.Named("confirm:show")[0].data["title"], "B");
  app.ConfirmResponse(false);
  app.ConfirmResponse(true);  // a late answer from a page that is gone: dropped
  ASSERT_TRUE(kit.WaitFor("workflow:done"));
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));

  kit.Clear();
  app.PageArrived();  // after the run: no running mark, no dialog
  EXPECT_TRUE(kit.Named("workflow:running").empty());
  EXPECT_TRUE(kit.Named("confirm:show").empty());
  EXPECT_EQ(kit.Named("status").back().data["state"], "success");
}

// The page reaches the App only through Has and Call: both know the same
// seven methods, and no other name.
TEST_F(AppTest, BoundMethodsByNameWithTheirArguments) {
  using nlohmann::json;
  App app({}, localizer_, Env(kProfile, Ok));
  struct Case {
    const char* method;
    json args;
    std::optional<json> result;  // nothing: the call fails with error
    std::string error;
  };
  const Case cases[] = {
      {"Start", json::array(), std::nullopt, "app not ready to start"},
      {"CommitHash", json::array(), json(app.CommitHash()), ""},
      {"IsRunning", json::array({1, 2}), json(false), ""},
      {"SetLocale", json::array(), std::nullopt, "SetLocale: argument 1 must be a string"},
      {"SetLocale", json::array({1}), std::nullopt, "SetLocale: argument 1 must be a string"},
      {"SetLocale", json::object(), std::nullopt, "SetLocale: argument 1 must be a string"},
      {"SetLocale", json::array({"en"}), json(nullptr), ""},
      {"LoadProfile", json::array(), std::nullopt, ""},  // the view, checked below
      {"UpdatePassword", json::array({"b"}), std::nullopt, "UpdatePassword: argument 2 must be a string"},
      {"UpdatePassword", json::array({"b", true}), std::nullopt, "UpdatePassword: argument 2 must be a string"},
      {"UpdatePassword", json::array({"b", "typed", "extra"}), json(nullptr), ""},
      {"ConfirmResponse", json::array({"yes"}), std::nullopt, "ConfirmResponse: argument 1 must be a boolean"},
      {"ConfirmResponse", json::array({true}), json(nullptr), ""},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    EXPECT_TRUE(app.Has(c.method)) << c.method;
    seen.insert(c.method);
    auto got = app.Call(c.method, c.args);
    if (std::string(c.method) == "LoadProfile") {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ((*got)["profileId"], "test-router");
      continue;
    }
    if (c.result) {
      ASSERT_TRUE(got) << c.method << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.result) << c.method;
    } else {
      ASSERT_FALSE(got) << c.method << " " << c.args;
      EXPECT_EQ(got.error().Text(), c.error) << c.method << " " << c.args;
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"CommitHash", "ConfirmResponse", "IsRunning", "LoadProfile", "SetLocale",
                                          "Start", "UpdatePassword"}));
  EXPECT_EQ(localizer_.Code(), "en");
  EXPECT_EQ(app.Credentials()["b"].password, "typed");

  for (const char* name : {"", "commitHash", "Commit", "Has", "Call", "PageArrived", "OnStartup", "Credentials"}) {
    EXPECT_FALSE(app.Has(name)) << name;
    auto got = app.Call(name, json::array());
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Text(), "unknown method " + std::string(name));
  }
}

TEST_F(AppTest, BaseDirectoryIsMadeWithMode0755) {
  auto env = Env(R"({"name": "R", "install_method": "x", "connections": {}, "phases": []})", Ok);
  const auto base = base_.Path() / "deep" / "er";
  env.baseDir = [base] { return base.string(); };
  struct Umask {
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } permissive;
  App app({}, localizer_, env);
  FakeContext kit;
  app.OnStartup(kit);
  ASSERT_TRUE(app.LoadProfile());
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("workflow:done"));
  for (const auto& dir : {base_.Path() / "deep", base})
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              static_cast<std::filesystem::perms>(0755))
        << dir;
}

TEST(DefaultBaseDir, WorkingDirectoryElseTheProgramsDirectory) {
  const auto cwd = std::filesystem::current_path();
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{cwd};
  const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  TempDir gone;
  std::filesystem::current_path(gone.Path());
  EXPECT_EQ(DefaultEnvironment().baseDir(), gone.Path().string());
  std::filesystem::remove(gone.Path());  // the working directory no longer exists
  EXPECT_EQ(DefaultEnvironment().baseDir(), program.string());
}

TEST_F(AppTest, AttentionCardKeepsTheTextOfItsMoment) {
  App app({}, localizer_, Env(kProfile, Ok));
  FakeContext kit;
  app.OnStartup(kit);
  JournalEntry warning;
  warning.level = "warning";
  warning.key = "workflow.userCancelled";
  app.AppendLog(warning);
  auto card = kit.Named("status").back().data;
  EXPECT_EQ(card["title"], "Требуется внимание");
  EXPECT_EQ(card["text"], "Операция остановлена пользователем.");
  EXPECT_EQ(card["state"], "warning");
  EXPECT_TRUE(card["isBusy"].get<bool>());
  app.SetLocale("en");
  card = kit.Named("status").back().data;
  EXPECT_EQ(card["title"], "Attention required");
  EXPECT_EQ(card["text"], "Операция остановлена пользователем.");
  EXPECT_EQ(kit.Named("logs:replace").back().data[0]["message"], "Operation cancelled by user.");
}

TEST(StatusForEntry, ByLevel) {
  auto entry = [](std::string level, std::string key, std::string label = "", std::string text = "",
                  std::string category = "") {
    JournalEntry e;
    e.level = std::move(level);
    e.key = std::move(key);
    e.label = std::move(label);
    e.text = std::move(text);
    e.category = std::move(category);
    return e;
  };
  struct Case {
    JournalEntry entry;
    bool changes;
    std::string titleKey, textKey, textLabel, text, state;
  } cases[] = {
      {entry("info", "workflow.connectionLogLine"), true, "status.connectTitle", "status.connectText", "", "", "working"},
      {entry("info", "payload.unpackingStart"), false},
      {entry("info", ""), false},
      {entry("success", "workflow.backupSaved"), false},
      {entry("section", "workflow.start"), false},
      {entry("remote", "x"), false},
      {entry("Warning", "x"), false},
      {entry("phase", "", "r1-phase-1", "", "r1-phase-1"), true, "status.currentPhase", "", "r1-phase-1", "", "working"},
      {entry("step", "", "", "Upload", "upload-fin-image"), true, "step.upload", "", "", "Upload", "working"},
      {entry("step", "", "read-mac", "", "read-mac"), true, "step.generic", "", "read-mac", "", "working"},
      {entry("warning", "workflow.userCancelled"), true, "status.attention", "", "", "rendered", "warning"},
  };
  for (const auto& c : cases) {
    auto card = StatusForEntry(c.entry, "rendered");
    ASSERT_EQ(card.has_value(), c.changes) << c.entry.level << " " << c.entry.key;
    if (!card) continue;
    EXPECT_EQ(card->titleKey, c.titleKey) << c.entry.level;
    EXPECT_EQ(card->textKey, c.textKey) << c.entry.level;
    EXPECT_EQ(card->textLabel, c.textLabel) << c.entry.level;
    EXPECT_EQ(card->text, c.text) << c.entry.level;
    EXPECT_EQ(card->state, c.state) << c.entry.level;
    EXPECT_TRUE(card->busy) << c.entry.level;
  }
}

TEST(StepCategory, Words) {
  const std::pair<const char*, const char*> cases[] = {
      {"backup-spi0", "step.backup"},      {"dump_nvram", "step.backup"},     {"upload-fin-image", "step.upload"},
      {"flash-full", "step.flash"},        {"write_uboot", "step.flash"},     {"build-spi0-image", "step.build"},
      {"patch-eeprom", "step.build"},      {"make-image", "step.build"},      {"read-mac", "step.generic"},
      {"find-factory", "step.generic"},    {"", "step.generic"},              {"BACKUP-Full", "step.backup"},
      {"back-up", "step.generic"},         {"  Transfer  ", "step.upload"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(StepCategory(id), want) << id;
}

TEST(StatusView, Rules) {
  StatusState missingTitle;
  missingTitle.titleKey = "status.noSuch";
  missingTitle.textKey = "workflow.noSuchKey";
  missingTitle.text = "literal";
  auto v = BuildStatusView(missingTitle, "en");
  EXPECT_EQ(v.title, "");
  EXPECT_EQ(v.text, "literal");
  StatusState phase;
  phase.titleKey = "status.currentPhase";
  phase.textLabel = "backup-full";
  EXPECT_EQ(BuildStatusView(phase, "en").text, "Backup of current firmware");
  StatusState keyed;
  keyed.titleKey = "status.installStopped";
  keyed.textKey = "workflow.start";
  keyed.textArgs = {"X1", Label{"openwrt"}};
  EXPECT_EQ(BuildStatusView(keyed, "en").text, "Start: X1 / OpenWrt");
}

}  // namespace
}  // namespace rq::app
