/*
 * Drives the bridge between a page and the bound object without a window or a socket, then checks
 * the relay context and the asset helpers. A message goes in through Receive, reaches FakeBound or
 * the op handler, and the answer comes back through Page's sender, where Take picks it up. Emitted
 * events and ops take the same sender, but wait in the bridge until the page's Ready. Except in
 * the threaded test all of this runs on one thread, so a result can be read as soon as Receive
 * returns.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/assets.h"

namespace rq::testing {
namespace {

using nlohmann::json;
using shell::Bridge;

// Answers from a table; records every call it gets.
class FakeBound : public shell::Bound {
 public:
  // The transparent comparison lets a string_view be looked up without building a string. Tests
  // add their own methods to the table at run time.
  std::map<std::string, std::function<Result<json>(const json&)>, std::less<>> methods;
  std::vector<std::pair<std::string, json>> calls;

  std::function<void()> arrived;  // what PageArrived does; nothing by default

  Result<json> Call(std::string_view method, const json& args) override {
    // Recorded before the handler runs, so a method that throws is in calls too. The lookup below
    // is unchecked and counts on the bridge having asked Has first.
    calls.emplace_back(std::string(method), args);
    return methods.find(method)->second(args);
  }
  bool Has(std::string_view method) const override { return methods.contains(method); }
  void PageArrived() override {
    // An empty std::function throws when called, hence the test before it.
    if (arrived) arrived();
  }
};

// Collects what the bridge sends; can play a page that is gone.
struct Page {
  // Guards got and present, which the sender uses on whatever thread emits. ops is filled without
  // it, so read ops on the thread that calls Receive.
  std::mutex mu;
  std::vector<json> got;
  // While false the sender refuses each message and keeps nothing, which is how the bridge learns
  // that the page is gone.
  bool present = true;
  std::vector<std::pair<std::string, json>> ops;

  shell::Sender Sender() {
    // Captures this, so the Page must stay in place and outlive the Bridge that holds the sender.
    return [this](std::string m) {
      std::lock_guard lock(mu);
      if (!present) return false;
      // The parser throws on broken JSON and on invalid UTF-8, so what the bridge sends has to be
      // well-formed text to get into got.
      got.push_back(json::parse(m));
      return true;
    };
  }
  shell::OpHandler Ops() {
    return [this](std::string_view op, const json& args) { ops.emplace_back(std::string(op), args); };
  }
  std::vector<json> Take() {
    std::lock_guard lock(mu);
    // Leaves got empty, so each Take returns just what arrived since the last one.
    return std::exchange(got, {});
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    bound.methods["Echo"] = [](const json& args) -> Result<json> { return json{{"echo", args}}; };
    bound.methods["Fails"] = [](const json&) -> Result<json> { return Fail("app not ready to start"); };
    bound.methods["Throws"] = [](const json&) -> Result<json> { throw std::runtime_error("bad value"); };
    // These two bytes are not valid UTF-8, and nlohmann's dump throws on such text by default. The
    // answer expected below has U+FFFD in place of each byte.
    bound.methods["Bytes"] = [](const json&) -> Result<json> { return json(std::string("ok \xff\xfe end")); };
  }
  FakeBound bound;
  Page page;
  // Declared last because it is built from the other two; it is also destroyed first, while they
  // still exist.
  Bridge bridge{&bound, page.Sender(), page.Ops()};
};

TEST_F(BridgeTest, CallsAreAnswered) {
  struct Case {
    std::string message;
    json answer;
  };
  // An integer id is enough to get a reply, even when the rest is wrong: id 6 and id 7 come back
  // as errors. Left-out args count as an empty list (id 2), but args of another type are an error
  // (id 7). In the id 10 case the brackets, the quote and the backslash are inside a text, so they
  // must not count as nesting.
  const Case cases[] = {
      {R"({"id":1,"method":"Echo","args":[true,"ru",3]})", {{"id", 1}, {"result", {{"echo", {true, "ru", 3}}}}}},
      {R"({"id":2,"method":"Echo"})", {{"id", 2}, {"result", {{"echo", json::array()}}}}},
      {R"({"id":3,"method":"Fails","args":[]})", {{"id", 3}, {"error", "app not ready to start"}}},
      {R"({"id":4,"method":"Nope","args":[]})", {{"id", 4}, {"error", "unknown method Nope"}}},
      {R"({"id":5,"method":"Throws","args":[]})", {{"id", 5}, {"error", "method Throws failed: bad value"}}},
      {R"({"id":6,"method":7,"args":[]})", {{"id", 6}, {"error", "invalid call: method is not a string"}}},
      {R"({"id":7,"method":"Echo","args":{"a":1}})", {{"id", 7}, {"error", "invalid call: args is not a list"}}},
      {R"({"id":8,"method":"Bytes","args":[]})", {{"id", 8}, {"result", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"}}},
      {R"({"id":-9,"method":"Echo","args":[null]})", {{"id", -9}, {"result", {{"echo", {nullptr}}}}}},
      {R"({"id":10,"method":"Echo","args":[")" + std::string(100, '[') + R"(\"\\"]})",
       {{"id", 10}, {"result", {{"echo", {std::string(100, '[') + "\"\\"}}}}}},  // brackets inside a text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    bridge.Receive(c.message);
    auto got = page.Take();
    // Exactly one answer per call; the ASSERT also keeps got[0] from reading an empty vector.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.answer);
  }
  // The unknown method never reached the object.
  for (const auto& [method, args] : bound.calls) EXPECT_NE(method, "Nope");
}

TEST_F(BridgeTest, MalformedMessagesAreIgnoredAndLogged) {
  // What these share is that no answer can be addressed: the id is missing or no integer, the op
  // is malformed, or the text does not parse. Trailing text spoils an otherwise good call. The
  // last case is balanced and valid JSON with a good id, so only its depth of 100000 gets it
  // ignored.
  const std::string cases[] = {
      "",
      "{",
      "not json",
      "[1,2]",
      "null",
      "{}",
      R"({"id":"1","method":"Echo","args":[]})",
      R"({"id":1.5,"method":"Echo","args":[]})",
      R"({"op":3})",
      R"({"op":"Ready","args":"x"})",
      R"({"id":1,"method":"Echo","args":[]} trailing)",
      "\xff\xfe{",
      std::string(100000, '['),
      R"({"id":1,"method":"Echo","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    ::testing::internal::CaptureStderr();
    bridge.Receive(c);
    // Ends the capture begun for this message, so each message is checked against its own log.
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(page.Take().empty());
    EXPECT_NE(log.find("bridge: ignored page message"), std::string::npos);
    EXPECT_LT(log.size(), 300u) << "the page's text is quoted only in part";
  }
  EXPECT_TRUE(bound.calls.empty());
  EXPECT_TRUE(page.ops.empty());
  // One of the cases was a Ready with bad args; it must not count as the page being ready.
  EXPECT_FALSE(bridge.IsReady());
}

TEST_F(BridgeTest, EventsWaitForReadyAndKeepTheirOrder) {
  bridge.Emit("log", {{"message", "one"}});
  bridge.EmitOp("WindowSetTitle", json::array({"Title"}));
  // Null data is still sent, as "data": null, and not left out.
  bridge.Emit("status", nullptr);
  // An answer does not wait: the page that called has its receiver.
  bridge.Receive(R"({"id":1,"method":"Echo","args":[]})");
  auto early = page.Take();
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0]["id"], 1);

  bridge.Receive(R"({"op":"Ready"})");
  EXPECT_TRUE(bridge.IsReady());
  bridge.Emit("workflow:done", nullptr);
  std::vector<json> expected = {
      {{"event", "log"}, {"data", {{"message", "one"}}}},
      {{"op", "WindowSetTitle"}, {"args", {"Title"}}},
      {{"event", "status"}, {"data", nullptr}},
      {{"event", "workflow:done"}, {"data", nullptr}},
  };
  // The three held messages come first in the order emitted, events and ops sharing one queue, and
  // then the one emitted after Ready.
  EXPECT_EQ(page.Take(), expected);
  EXPECT_TRUE(page.ops.empty()) << "Ready is the bridge's own op";
}

TEST_F(BridgeTest, NewPageQueuesAgainAndNothingIsLostWhileNoPage) {
  bridge.Receive(R"({"op":"Ready"})");
  bridge.Emit("log", 1);
  bridge.Reset();  // a reload
  bridge.Emit("log", 2);
  // Just "log 1" has gone out; "log 2" came after the Reset and waits for the next Ready.
  EXPECT_EQ(page.Take().size(), 1u);

  bridge.Receive(R"({"op":"Ready"})");
  {
    std::lock_guard lock(page.mu);
    page.present = false;  // the page went away without a Reset
  }
  // The sender refuses this one, so the bridge must keep it and fall back to waiting; 4 is then
  // queued behind it.
  bridge.Emit("log", 3);
  bridge.Emit("log", 4);
  EXPECT_FALSE(bridge.IsReady());
  {
    std::lock_guard lock(page.mu);
    page.present = true;
  }
  bridge.Receive(R"({"op":"Ready"})");
  std::vector<int> data;
  for (const auto& m : page.Take()) data.push_back(m["data"].get<int>());
  // 2 was released by the second Ready, 3 and 4 by the third, and nothing came twice.
  EXPECT_EQ(data, (std::vector<int>{2, 3, 4}));
}

TEST_F(BridgeTest, EveryPageArrivalFollowsWhatWasQueuedForIt) {
  int arrivals = 0;
  // Counts the calls of PageArrived through the event's data, so a missed or doubled call would
  // change the numbers seen.
  bound.arrived = [&] { bridge.Emit("state", ++arrivals); };
  bridge.Emit("log", 1);
  bridge.Receive(R"({"op":"Ready"})");
  bridge.Reset();  // a reload, or a newer page taking over
  bridge.Emit("log", 2);
  bridge.Receive(R"({"op":"Ready"})");
  std::vector<std::string> seen;
  for (const auto& m : page.Take()) seen.push_back(m["event"].get<std::string>() + " " + m["data"].dump());
  // Within each arrival the queued event precedes the state, so the object's fresh state is the
  // last word.
  EXPECT_EQ(seen, (std::vector<std::string>{"log 1", "state 1", "log 2", "state 2"}));

  // A bound object that throws there does not cost the page its bridge.
  bound.arrived = [] { throw std::runtime_error("no state"); };
  bridge.Reset();
  bridge.Receive(R"({"op":"Ready"})");
  bridge.Emit("log", 3);
  ASSERT_EQ(page.Take().size(), 1u);
  EXPECT_TRUE(bridge.IsReady());
}

TEST_F(BridgeTest, WindowOpsGoToTheKit) {
  // No Ready has been sent: ops from the page are handled without it. Left-out args reach the
  // handler as an empty list.
  bridge.Receive(R"({"op":"Quit","args":[]})");
  bridge.Receive(R"({"op":"BrowserOpenURL","args":["https://example.org/"]})");
  bridge.Receive(R"({"op":"WindowMinimise"})");
  ASSERT_EQ(page.ops.size(), 3u);
  EXPECT_EQ(page.ops[0], std::make_pair(std::string("Quit"), json::array()));
  EXPECT_EQ(page.ops[1].second, json::array({"https://example.org/"}));
  EXPECT_EQ(page.ops[2], std::make_pair(std::string("WindowMinimise"), json::array()));
}

TEST_F(BridgeTest, EventsEmittedDuringACallPrecedeItsAnswer) {
  bound.methods["SetLocale"] = [this](const json&) -> Result<json> {
    // Emits from inside the call, on the same thread. A bridge that held an ordinary mutex while
    // calling the object would lock up here.
    bridge.Emit("logs:replace", json::array());
    return json(nullptr);
  };
  bridge.Receive(R"({"op":"Ready"})");
  bridge.Receive(R"({"id":9,"method":"SetLocale","args":["en"]})");
  auto got = page.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["event"], "logs:replace");
  EXPECT_EQ(got[1]["id"], 9);
}

TEST(BridgeThreads, EachThreadsEventsArriveInOrder) {
  Page page;
  // No bound object: emitting must work without one, and Ready has no object to tell of the
  // arrival.
  Bridge bridge(nullptr, page.Sender(), page.Ops());
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ++started;
      // The braces make a JSON list of two numbers, [t, i], which is read back by index below.
      for (int i = 0; i < kEach; ++i) bridge.Emit("log", {t, i});
    });
  while (started < kThreads) std::this_thread::yield();
  bridge.Receive(R"({"op":"Ready"})");  // lands in the middle of the bursts
  for (auto& th : threads) th.join();
  auto got = page.Take();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  // The number expected next from each thread. Threads may interleave freely, so 0:0, 2:0, 0:1 is
  // fine, while 0:1 before 0:0 fails.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : got) {
    int t = m["data"][0], i = m["data"][1];
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  // Without a bound object every method is unknown.
  bridge.Receive(R"({"id":1,"method":"CommitHash","args":[]})");
  // Uses at, which throws on an empty list where an index would be undefined.
  EXPECT_EQ(page.Take().at(0)["error"], "unknown method CommitHash");
}

TEST(RelayContext, ForwardsUntilDetachedThenDrops) {
  struct Counting : shell::Context {
    int events = 0, titles = 0;
    void EventsEmit(std::string_view, const json&) override { ++events; }
    void WindowSetTitle(std::string_view) override { ++titles; }
  };
  auto door = std::make_unique<Counting>();
  // Make hands out a reference, and the test goes on using it after the door is destroyed, so the
  // relay's life is not tied to the door.
  shell::Context& relay = shell::RelayContext::Make(*door);
  relay.EventsEmit("log", 1);
  relay.WindowSetTitle("t");
  static_cast<shell::RelayContext&>(relay).Detach();
  // The counts are copied while the door still exists, because nothing may read it after the
  // reset.
  const Counting seen = *door;
  door.reset();  // the door is gone; a late worker still holds the relay
  relay.EventsEmit("log", 2);
  relay.WindowSetTitle("late");
  EXPECT_EQ(seen.events, 1);
  EXPECT_EQ(seen.titles, 1);
}

TEST(Assets, MimeTypes) {
  // The extension is matched without regard to case (.PNG) and only in the last path part: the dot
  // in assets.d is a folder's and gives no type.
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-BRYvjc8b.js", "text/javascript; charset=utf-8"},
      {"assets/index-L4FIwMm0.css", "text/css; charset=utf-8"},
      {"fonts/JetBrainsMono-Regular.woff2", "font/woff2"},
      {"flags/ru.PNG", "image/png"},
      {"icons/eye-off.svg", "image/svg+xml"},
      {"logo.ico", "image/x-icon"},
      {"data.bin", "application/octet-stream"},
      {"assets.d/noext", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(shell::MimeType(path), type) << path;
}

TEST(Assets, PagePaths) {
  // Query and fragment are cut, leading slashes dropped and escapes decoded; a path that is empty
  // or ends in a slash gets index.html. A broken escape or an encoded NUL gives no path at all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html?v=2#top", "index.html"},
      {"/assets/a%20b.js", "assets/a b.js"},
      {"//flags/ru.png", "flags/ru.png"},
      {"/fonts/", "fonts/index.html"},
      {"/bad%2", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/nul%00.js", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(shell::PagePath(url), path) << url;
}

TEST(Assets, OpenableUrls) {
  // The scheme is matched without regard to case, and web addresses need both "//" and a host.
  // Blanks and line breaks refuse the whole address, and mailto needs something after the colon.
  const std::pair<std::string, bool> cases[] = {
      {"https://example.org/quenlor", true},
      {"HTTP://example.org", true},
      {"mailto:someone@example.org", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"app://localhost/index.html", false},
      {"https:///nohost", false},
      {"https:example.org", false},
      {"https://exa mple.org", false},
      {"https://example.org/\n", false},
      {"mailto:", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(shell::IsOpenableUrl(url), ok) << url;
}

}  // namespace
}  // namespace rq::testing
