// The App behind the browser mode's server, over real WebSockets: a page that
// reloads, or another tab, while a confirmation waits.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <mutex>

#include "app/app.h"
#include "shell/kit.h"
#include "tests/shell/page_client.h"
#include "tests/support/temp_dir.h"

namespace rq::testing {
namespace {

using nlohmann::json;

// Asks once, as a flash step does, and keeps the answer.
class ConfirmingSession : public app::RunSession {
 public:
  ConfirmingSession(app::RunRequest r, std::promise<bool>* answer) : r_(std::move(r)), answer_(answer) {}
  Status Run() override {
    answer_->set_value(r_.confirm("Flash", "Erase and write?"));
    return {};
  }
  void Cleanup() override {}

 private:
  app::RunRequest r_;
  std::promise<bool>* answer_;
};

json Call(int id, const char* method, json args = json::array()) {
  return {{"id", id}, {"method", method}, {"args", std::move(args)}};
}

TEST(BrowserMode, ANewerPageGetsTheWaitingConfirmationAndOnlyItsAnswerCounts) {
  TempDir base, temp;
  i18n::Localizer localizer;
  localizer.Set("ru");
  std::promise<bool> answer;
  app::AppEnvironment env;
  env.profileText = [] { return std::string(R"({"name": "R", "install_method": "x", "connections": {}, "phases": []})"); };
  env.archivePassword = [] { return std::string(); };
  env.baseDir = [&] { return base.Path().string(); };
  env.runner.tempDir = temp.Path();
  env.runSession = [&](app::RunRequest r) { return std::make_unique<ConfirmingSession>(std::move(r), &answer); };
  app::App app({}, localizer, env);

  shell::Options options;
  options.bound = &app;
  options.onStartup = [&](shell::Context& c) { app.OnStartup(c); };
  shell::ServeOptions serve;
  std::promise<std::string> listening;
  serve.onListening = [&](const std::string& url) { listening.set_value(url); };
  auto server = std::async(std::launch::async, [&] { return shell::Serve(options, serve); });
  // A failing check must not leave the server running, or the test would hang in its end.
  struct StopOnExit {
    std::future<Status>& server;
    ~StopOnExit() {
      if (server.valid() && server.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::raise(SIGTERM);
    }
  } stop{server};
  const PageAddress at = PageAddress::Parse(listening.get_future().get());
  shell::net::asio::io_context io;

  auto first = OpenPage(io, at);
  ASSERT_TRUE(first);
  SendJson(*first, {{"op", "Ready"}});
  SendJson(*first, Call(1, "LoadProfile"));
  EXPECT_EQ(NextMatching(*first, 1)["result"]["name"], "R");
  // The run's events and the answer to Start come in either order.
  SendJson(*first, Call(2, "Start"));
  EXPECT_EQ(NextMatching(*first, "confirm:show")["data"]["title"], "Flash");

  // The reload (or a second tab): the first page is closed, and its late answer is dropped.
  auto second = OpenPage(io, at);
  ASSERT_TRUE(second);
  SendJson(*first, Call(3, "ConfirmResponse", {false}));
  EXPECT_EQ(ClosedWith(*first), 4000);

  SendJson(*second, {{"op", "Ready"}});
  std::vector<json> before;
  json shown = NextMatching(*second, "confirm:show", &before);
  EXPECT_EQ(shown["data"], (json{{"title", "Flash"}, {"message", "Erase and write?"}}));
  std::vector<std::string> names;
  for (const auto& m : before) names.push_back(m.value("event", "?"));
  EXPECT_EQ(names, (std::vector<std::string>{"logs:replace", "status", "workflow:running"}));
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0]["data"][0]["message"], "Старт: R / X");
  EXPECT_EQ(before[1]["data"]["title"], "Подготовка установки");
  EXPECT_EQ(before[2]["data"], true);

  SendJson(*second, Call(1, "ConfirmResponse", {true}));
  NextMatching(*second, "workflow:done");
  auto got = answer.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(got.get());

  SendJson(*second, {{"op", "Quit"}});
  ASSERT_EQ(server.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(server.get().has_value());
}

}  // namespace
}  // namespace rq::testing
