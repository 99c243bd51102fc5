// The browser-mode door over real sockets on 127.0.0.1, with a Beast client.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>


#include "shell/beast.h"
#include "shell/kit.h"
#include "tests/shell/page_client.h"

namespace rq::testing {
namespace {

using namespace shell::net;  // asio, beast, http, websocket, tcp
using nlohmann::json;

// The assets callback hands out views into these strings, so they must outlive every server. The
// font is built with an explicit length, since its NUL would otherwise cut it to four bytes.
const std::map<std::string, std::string, std::less<>> kFiles = {
    {"index.html", "<!doctype html><title>t</title>"},
    {"assets/index-BRYvjc8b.js", "console.log(1)"},
    {"assets/index-L4FIwMm0.css", "html{}"},
    {"fonts/JetBrainsMono-Bold.woff2", std::string("wOF2\0\1", 6)},
    {"flags/ru.png", "\x89PNG"},
    {"icons/lock.svg", "<svg/>"},
};

// Called from the server's side while the test thread reads the results, so calls and arrivals are
// touched only under mu, by the tests as well.
class RecordingBound : public shell::Bound {
 public:
  Result<json> Call(std::string_view method, const json& args) override {
    {
      std::lock_guard lock(mu);
      calls.emplace_back(std::string(method), args);
    }
    if (method == "CommitHash") return json("ec1f6bb");
    if (method == "LoadProfile") return Fail("failed to parse phases: bad");
    return json(nullptr);
  }
  bool Has(std::string_view method) const override {
    // These names decide what reaches Call; another name, such as Start, is answered by the bridge
    // and leaves no trace in calls.
    return method == "CommitHash" || method == "LoadProfile" || method == "SetLocale";
  }
  void PageArrived() override {
    std::lock_guard lock(mu);
    ++arrivals;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> calls;
  int arrivals = 0;
};

struct Reply {
  unsigned status = 0;
  std::string type;
  std::string body;
};

// Runs a real server on a thread of its own for each test. SetUp returns once the address is known
// and the context has been handed over; TearDown stops the server if the test has not done so.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.title = "Router Quenlor";
    options.bound = &bound;
    options.assets = [](std::string_view path) -> std::optional<std::string_view> {
      auto it = kFiles.find(path);
      if (it == kFiles.end()) return std::nullopt;
      // A view into the map's own string, not a copy, so it stays good after the callback returns.
      return std::string_view(it->second);
    };
    // Both promises are locals that the callbacks capture by reference. That holds because SetUp
    // waits for both futures before it returns.
    std::promise<shell::Context*> started;
    std::promise<std::string> listening;
    options.onStartup = [&](shell::Context& c) { started.set_value(&c); };
    serve.onListening = [&](const std::string& url) { listening.set_value(url); };
    // The async policy matters: a deferred task would not start before get, and the waits below
    // would never end.
    server = std::async(std::launch::async, [this] { return shell::Serve(options, serve); });
    url = listening.get_future().get();
    context = started.get_future().get();
    at = PageAddress::Parse(url);
    port = at.port;
    token = at.token;
    host = at.host;
  }
  void TearDown() override {
    // A zero wait only asks whether Serve is still running. The signal is raised just then,
    // because with Serve gone it could meet its default action and end the test process.
    if (server.valid() && server.wait_for(std::chrono::seconds(0)) != std::future_status::ready) std::raise(SIGTERM);
    // A test that has called server.get() leaves the future invalid, and there is nothing left to
    // check.
    if (server.valid()) {
      ASSERT_EQ(server.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_TRUE(server.get().has_value());
    }
  }

  // One request on a fresh connection. The Host header is a separate argument, so a test can
  // connect to this server while naming another.
  Reply Get(const std::string& target, const std::string& hostHeader) {
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    SetReadTimeout(socket);
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, hostHeader);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return {response.result_int(), std::string(response[http::field::content_type]), response.body()};
  }
  Reply Get(const std::string& target) { return Get(target, host); }

  using Socket = PageSocket;
  using Request = http::request<http::empty_body>;
  // The status the server answers a WebSocket upgrade with (101: accepted);
  // a raw request, since Beast 1.74's client drops a refusal's response.
  // `edit` spoils the page's own request.
  unsigned UpgradeStatus(const std::string& target, const std::function<void(Request&)>& edit) {
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    SetReadTimeout(socket);
    Request request(http::verb::get, target, 11);
    request.set(http::field::host, host);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::origin, "http://" + host);
    // Applied last, so it can overwrite or erase whatever was set above.
    if (edit) edit(request);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a 101 has no body to wait for
    http::read_header(socket, buffer, parser);
    // The socket closes on return, so even an upgrade answered with 101 leaves no page connected.
    return parser.get().result_int();
  }
  unsigned UpgradeStatus(const std::string& target, const std::string& origin, const std::string& hostHeader) {
    return UpgradeStatus(target, [&](Request& r) {
      r.set(http::field::host, hostHeader);
      // An empty origin stands for no Origin header at all, not for one with an empty value.
      if (origin.empty())
        r.erase(http::field::origin);
      else
        r.set(http::field::origin, origin);
    });
  }
  // The nullptr becomes an empty function, so the request goes out as a proper page would send it.
  unsigned UpgradeStatus(const std::string& target) { return UpgradeStatus(target, nullptr); }
  // Null when the server refuses the handshake, so tests assert the result before using it.
  std::unique_ptr<Socket> Open() { return OpenPage(io, at); }
  static void Send(Socket& ws, const json& message) { SendJson(ws, message); }
  static json Next(Socket& ws) { return NextJson(ws); }

  asio::io_context io;
  RecordingBound bound;
  shell::Options options;
  shell::ServeOptions serve;
  // Declared after bound, options and serve, which the server thread uses. The future of an async
  // task waits in its destructor, and members are destroyed in reverse order, so those three
  // outlive the thread.
  std::future<Status> server;
  shell::Context* context = nullptr;
  std::string url, token, host;
  int port = 0;
  PageAddress at;
};

TEST_F(ServeTest, AddressIsLoopbackWithAFreshToken) {
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_NE(port, 0);
  // The token is 32 lowercase hex digits; the tests below rely on that length and alphabet to
  // build near misses.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(ServeTest, CallsAndErrorsOverTheBridge) {
  auto ws = Open();
  ASSERT_TRUE(ws);
  Send(*ws, {{"op", "Ready"}});
  Send(*ws, {{"id", 1}, {"method", "SetLocale"}, {"args", {"en"}}});
  EXPECT_EQ(Next(*ws), (json{{"id", 1}, {"result", nullptr}}));
  ws->write(asio::buffer(std::string("{not json")));  // ignored; the connection stays
  Send(*ws, {{"id", 2}, {"method", "CommitHash"}, {"args", json::array()}});
  // Getting id 2 as the very next message shows that the broken text before it had no reply of its
  // own.
  EXPECT_EQ(Next(*ws), (json{{"id", 2}, {"result", "ec1f6bb"}}));
  Send(*ws, {{"id", 3}, {"method", "LoadProfile"}, {"args", json::array()}});
  EXPECT_EQ(Next(*ws), (json{{"id", 3}, {"error", "failed to parse phases: bad"}}));
  Send(*ws, {{"id", 4}, {"method", "Start"}, {"args", json::array()}});
  EXPECT_EQ(Next(*ws), (json{{"id", 4}, {"error", "unknown method Start"}}));
  std::lock_guard lock(bound.mu);
  // SetLocale, CommitHash and LoadProfile. The broken text and the unknown Start never reached the
  // object.
  ASSERT_EQ(bound.calls.size(), 3u);
  EXPECT_EQ(bound.calls[0], std::make_pair(std::string("SetLocale"), json::array({"en"})));
}

TEST_F(ServeTest, EventsQueuedBeforeReadyThenInOrder) {
  // Emitted before any page has connected; the status event below is emitted with a page connected
  // but not yet ready. Both must wait in the same queue.
  context->EventsEmit("log", {{"message", "before the page"}});
  context->WindowSetTitle("Quenlor");
  auto ws = Open();
  ASSERT_TRUE(ws);
  context->EventsEmit("status", {{"state", "working"}});
  Send(*ws, {{"op", "Ready"}});
  EXPECT_EQ(Next(*ws), (json{{"event", "log"}, {"data", {{"message", "before the page"}}}}));
  EXPECT_EQ(Next(*ws), (json{{"op", "WindowSetTitle"}, {"args", {"Quenlor"}}}));
  EXPECT_EQ(Next(*ws)["event"], "status");

  constexpr int kEvents = 2000;
  // Emits from another thread while this one reads, so sending overlaps with the server's own
  // work. Every number must arrive once and in order.
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) context->EventsEmit("log", i);
    context->EventsEmit("workflow:done", nullptr);
  });
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(Next(*ws), (json{{"event", "log"}, {"data", i}}));
  EXPECT_EQ(Next(*ws), (json{{"event", "workflow:done"}, {"data", nullptr}}));
  emitter.join();
}

TEST_F(ServeTest, FilesNeedTheTokenAndCarryTheirType) {
  const std::pair<std::string, std::string> types[] = {
      {"", "text/html; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-BRYvjc8b.js", "text/javascript; charset=utf-8"},
      {"assets/index-L4FIwMm0.css", "text/css; charset=utf-8"},
      {"fonts/JetBrainsMono-Bold.woff2", "font/woff2"},
      {"flags/ru.png", "image/png"},
      {"icons/lock.svg?x=1", "image/svg+xml"},
  };
  for (const auto& [path, type] : types) {
    SCOPED_TRACE(path);
    auto reply = Get("/" + token + "/" + path);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.type, type);
  }
  // Compares whole strings, length included, so a body cut at the NUL inside would fail.
  EXPECT_EQ(Get("/" + token + "/fonts/JetBrainsMono-Bold.woff2").body, kFiles.at("fonts/JetBrainsMono-Bold.woff2"));

  std::string wrong = token;
  // Changes one digit and keeps length and alphabet, so only a comparison of the value can refuse
  // it. The choice makes sure the digit really differs.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // The token without its slash, glued to the name, cut to 31 digits, or right but with a missing
  // file: all get the same 404, so the status does not tell a wrong token from a missing file.
  const std::string refused[] = {
      "/index.html", "/", "/" + wrong + "/index.html", "/" + token, "/" + token + "index.html",
      "/" + token.substr(0, 31) + "/index.html", "/" + token + "/missing.js",
  };
  for (const auto& target : refused) EXPECT_EQ(Get(target).status, 404u) << target;
  EXPECT_EQ(Get("/" + token + "/bridge").status, 426u) << "the bridge is no file";
  EXPECT_EQ(UpgradeStatus("/bridge"), 404u);
  EXPECT_EQ(UpgradeStatus("/" + wrong + "/bridge"), 404u);
}

TEST_F(ServeTest, HostAndOriginMustBeThisServer) {
  const std::string p = std::to_string(port);
  // The port is part of the match: it may be neither missing nor altered. With port 5000, "1" + p
  // gives 50000's like, 15000, and is refused.
  const std::pair<std::string, unsigned> hosts[] = {
      {"127.0.0.1:" + p, 200}, {"localhost:" + p, 200},   {"evil.example:" + p, 403},
      {"127.0.0.1", 403},      {"127.0.0.1:1" + p, 403}, {"", 403},
  };
  for (const auto& [h, status] : hosts) EXPECT_EQ(Get("/" + token + "/index.html", h).status, status) << h;

  // The origin must match as a whole, scheme and port included. With port 5000 the fourth entry
  // ends in 50000, which a mere prefix check would let through.
  const std::pair<std::string, unsigned> origins[] = {
      {"http://evil.example", 403},     {"", 403},           {"https://127.0.0.1:" + p, 403},
      {"http://127.0.0.1:" + p + "0", 403}, {"null", 403},
      {"http://localhost:" + p, 101},
  };
  // The Host is right in all of these, so the Origin alone decides.
  for (const auto& [origin, status] : origins) {
    EXPECT_EQ(UpgradeStatus("/" + token + "/bridge", origin, host), status) << origin;
  }
  EXPECT_EQ(UpgradeStatus("/" + token + "/bridge", "http://127.0.0.1:" + p, "evil.example:" + p), 403u)
      << "Host is checked on the bridge too";
}

TEST_F(ServeTest, TheNewestPageTakesOver) {
  auto first = Open();
  ASSERT_TRUE(first);
  Send(*first, {{"op", "Ready"}});
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(UpgradeStatus("/" + wrong + "/bridge"), 404u) << "a wrong token takes nothing over";
  // Proves the first page still has the bridge after the refused upgrade.
  context->EventsEmit("log", "to the first page");
  EXPECT_EQ(Next(*first)["data"], "to the first page");

  auto second = Open();
  ASSERT_TRUE(second);
  // Sent after the takeover: neither the bridge nor the bound object sees it.
  Send(*first, {{"id", 9}, {"method", "SetLocale"}, {"args", {"stale"}}});
  // The read ends once the server has closed its side, so it has read the
  // message above by then.
  EXPECT_EQ(ClosedWith(*first), 4000);
  EXPECT_EQ(std::string(first->reason().reason.c_str()), "taken over by a newer page");

  context->EventsEmit("log", "to the second page");  // held until its Ready
  Send(*second, {{"op", "Ready"}});
  EXPECT_EQ(Next(*second)["data"], "to the second page");
  Send(*second, {{"id", 1}, {"method", "SetLocale"}, {"args", {"en"}}});
  EXPECT_EQ(Next(*second), (json{{"id", 1}, {"result", nullptr}}));
  std::lock_guard lock(bound.mu);
  // Only the second page's call is here; the stale one was read by the server and dropped.
  ASSERT_EQ(bound.calls.size(), 1u);
  EXPECT_EQ(bound.calls[0].second, json::array({"en"}));
  // One arrival for each page's Ready.
  EXPECT_EQ(bound.arrivals, 2);
}

// Only a page whose handshake has succeeded retires the working one.
TEST_F(ServeTest, AFailedUpgradeTakesNothingOver) {
  auto first = Open();
  ASSERT_TRUE(first);
  Send(*first, {{"op", "Ready"}});
  const std::string p = std::to_string(port);
  // Each edit spoils one aspect of a good upgrade, so the status can be put down to it. A missing
  // version is a bad request (400), while a version the server does not speak gets 426, as does a
  // request that is no proper upgrade.
  const struct {
    const char* name;
    std::function<void(Request&)> edit;
    unsigned status;
  } cases[] = {
      {"no key", [](Request& r) { r.erase(http::field::sec_websocket_key); }, 400},
      {"a key too long", [](Request& r) { r.set(http::field::sec_websocket_key, std::string(40, 'k')); }, 400},
      {"version 12", [](Request& r) { r.set(http::field::sec_websocket_version, "12"); }, 426},
      {"no version", [](Request& r) { r.erase(http::field::sec_websocket_version); }, 400},
      {"POST", [](Request& r) { r.method(http::verb::post); }, 426},
      {"not an upgrade", [](Request& r) { r.erase(http::field::upgrade); r.erase(http::field::connection); }, 426},
      {"HTTP/1.0", [](Request& r) { r.version(10); }, 426},
      {"another site's page", [](Request& r) { r.set(http::field::origin, "http://evil.example"); }, 403},
      {"no origin", [](Request& r) { r.erase(http::field::origin); }, 403},
      {"another host", [&](Request& r) { r.set(http::field::host, "evil.example:" + p); }, 403},
  };
  // Goes up with each case, so a late answer to an earlier call cannot pass for the current one.
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpgradeStatus("/" + token + "/bridge", c.edit), c.status);
    // Still the page: it gets events and its calls are answered.
    try {
      context->EventsEmit("log", c.name);
      EXPECT_EQ(Next(*first), (json{{"event", "log"}, {"data", c.name}}));
      Send(*first, {{"id", ++id}, {"method", "CommitHash"}, {"args", json::array()}});
      EXPECT_EQ(Next(*first), (json{{"id", id}, {"result", "ec1f6bb"}}));
    } catch (const std::exception& e) {
      // Reading throws when the connection is closed or the time limit passes. Caught here, it is
      // reported with the name of the case that caused it.
      FAIL() << c.name << ": the working page lost its bridge: " << e.what();
    }
  }
  {
    std::lock_guard lock(bound.mu);
    // Still the first page's Ready alone: no refused upgrade was announced to the object.
    EXPECT_EQ(bound.arrivals, 1);
  }

  auto second = Open();
  ASSERT_TRUE(second);
  // A complete handshake is enough for the takeover; the second page has not sent its Ready yet.
  EXPECT_EQ(ClosedWith(*first), 4000);
  Send(*second, {{"op", "Ready"}});
  context->EventsEmit("log", "to the second page");
  EXPECT_EQ(Next(*second)["data"], "to the second page");
}

TEST_F(ServeTest, QuitEndsServe) {
  auto ws = Open();
  ASSERT_TRUE(ws);
  // A window op with no window to act on must do no harm; the Quit after it is still handled.
  Send(*ws, {{"op", "WindowMinimise"}});
  Send(*ws, {{"op", "Quit"}, {"args", json::array()}});
  ASSERT_EQ(server.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Takes the result, which leaves the future invalid, so TearDown has nothing to stop.
  EXPECT_TRUE(server.get().has_value());
  // A run worker may still be emitting: dropped, nothing freed is touched.
  context->EventsEmit("log", "after the end");
  context->WindowSetTitle("after the end");
}

TEST_F(ServeTest, TermSignalEndsServe) {
  std::raise(SIGTERM);
  ASSERT_EQ(server.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(server.get().has_value());
}

TEST(ServeErrors, BusyPortIsAnError) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor keeps it bound for the whole test, so
  // Serve is sure to find it taken.
  tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  shell::Options options;
  shell::ServeOptions serve;
  serve.port = taken.local_endpoint().port();
  bool listened = false;
  serve.onListening = [&](const std::string&) { listened = true; };
  // Called on the test's own thread, since it is expected to return at once with an error.
  auto status = shell::Serve(options, serve);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Text().starts_with("cannot listen on 127.0.0.1:" + std::to_string(serve.port)))
      << status.error().Text();
  // The callback means that the port is really open, so a failed start must not call it.
  EXPECT_FALSE(listened);
}

}  // namespace
}  // namespace rq::testing
