// The telnet transport against a scripted device on a loopback socket.
#include "transport/telnet.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"
#include "transport/telnet_socket.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
using sys::UniqueFd;

// What the device sends back for one command (its lines up to the marker
// line, joined by CR LF): chunks written with a pause between them, so each
// arrives in its own read. An empty reply, or an empty chunk, closes. An
// interrupt (^C) is answered as a shell does, with its marker line's status 130.
using Script = std::function<std::vector<std::string>(const std::string& line, const std::string& marker)>;

std::string Echo(const std::string& line) { return line + "\r\n"; }
// The line a shell prints once it runs the command.
std::string Started(const std::string& marker) { return "\r\n" + marker + ".run\r\n"; }

class ScriptedDevice {
 public:
  explicit ScriptedDevice(Script script) : script_(std::move(script)) {
    EXPECT_TRUE(listener_.Valid());
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedDevice() {
    stop_.Fire();
    thread_.join();
  }
  int Port() const { return listener_.Port(); }

 private:
  bool ReadLine(int fd, std::string& line) {
    line.clear();
    for (;;) {
      if (auto nl = pending_.find("\r\n"); nl != std::string::npos) {
        line = pending_.substr(0, nl);
        pending_.erase(0, nl + 2);
        return true;
      }
      if (transport::net::WaitFor(fd, POLLIN, transport::net::Clock::now() + 10s, &stop_) !=
          transport::net::Wait::Ready)
        return false;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void Send(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  void Serve() {
    const UniqueFd conn = listener_.Accept(transport::net::Clock::now() + 10s, &stop_);
    if (!conn.Valid()) return;
    const int fd = conn.Get();
    std::string line;
    Send(fd, "\r\nrouter Login: ");
    if (!ReadLine(fd, line) || line != "root") return;
    Send(fd, "Password: ");
    if (!ReadLine(fd, line) || line != "secret") return;
    Send(fd, "\r\nBusyBox\r\n# \x1b[6n");
    std::string command;
    while (ReadLine(fd, line)) {
      command += command.empty() ? line : "\r\n" + line;
      if (line.find(".%s\\n' $?") == std::string::npos) continue;  // not yet the marker line
      const auto at = command.find("__RQ_DONE__:");
      const std::string marker = command.substr(at, command.find('.', at) - at);
      const bool interrupt = command.find('\x03') != std::string::npos;
      auto chunks = interrupt ? std::vector<std::string>{"^C\r\n# " + Echo(line) + "\r\n" + marker + ".130\r\n# "}
                              : script_(command, marker);
      command.clear();
      if (chunks.empty()) return;
      for (const auto& c : chunks) {
        if (c.empty()) return;
        Send(fd, c);
        std::this_thread::sleep_for(20ms);
      }
    }
  }

  Script script_;
  LoopbackListener listener_;
  transport::net::CancelSignal stop_;
  std::string pending_;
  std::thread thread_;
};

std::unique_ptr<transport::Transport> Connect(const ScriptedDevice& device) {
  auto spec = std::make_shared<profile::ConnectionSpec>();
  spec->transport = "telnet";
  spec->timeout = 5;
  spec->command_timeout = 5;
  spec->prompt_regex = "[#>$] *$";
  auto t = transport::NewTelnetTransport(spec, {"127.0.0.1", device.Port(), "root", "secret"}, Journal(),
                                         &i18n::CatalogueFor("en"));
  EXPECT_TRUE(t);
  auto status = (*t)->Connect();
  EXPECT_TRUE(status) << status.error().Text();
  return std::move(*t);
}

TEST(TelnetTransport, StatusSplitAcrossReadsIsReadWhole) {
  ScriptedDevice device([](const std::string& line, const std::string& marker) -> std::vector<std::string> {
    return {Echo(line) + Started(marker) + "out\r\n\r\n" + marker + ".1", "27\r\n# "};
  });
  auto t = Connect(device);
  auto failed = t->RunCommand("x", 5, false, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Key(), "transport.commandFailed");
  EXPECT_EQ(std::get<std::int64_t>(failed.error().Arguments().at(0)), 127);
  auto allowed = t->RunCommand("x", 5, true, false);
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_EQ(*allowed, "out");
}

TEST(TelnetTransport, MarkerSplitAcrossReads) {
  ScriptedDevice device([](const std::string& line, const std::string& marker) -> std::vector<std::string> {
    return {Echo(line) + Started(marker) + "a\r\n\r\n" + marker.substr(0, 15), marker.substr(15) + ".0\r\n# \x1b[6n"};
  });
  auto t = Connect(device);
  for (int i = 0; i < 3; ++i) {
    auto r = t->RunCommand("cmd", 5, false, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "a");
  }
}

TEST(TelnetTransport, ExtremeTimeouts) {
  ScriptedDevice device([](const std::string& line, const std::string& marker) -> std::vector<std::string> {
    return {Echo(line) + "ok\r\n\r\n" + marker + ".0\r\n# "};
  });
  auto t = Connect(device);
  auto huge = t->RunCommand("x", std::numeric_limits<std::int64_t>::max(), false, false);
  ASSERT_TRUE(huge) << huge.error().Text();
  EXPECT_EQ(*huge, "ok");
  auto negative = t->RunCommand("x", std::numeric_limits<std::int64_t>::min(), false, false);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Key(), "transport.telnetCommandTimeout");
}

// A drop or a time-out is the expected disconnect only for a command whose
// start line came, also when it came in the last bytes before the close; a
// line the shell never took fails whatever allowDisconnect says.
TEST(TelnetTransport, DropsAndTimeoutsCountOnlyOnceStarted) {
  struct C {
    std::string command;
    bool allowDisconnect;
    std::string errorKey;  // empty: succeeds with an empty output
  };
  const std::vector<C> cases = {
      {"slow", false, "transport.telnetCommandTimeout"},
      {"slow", true, "transport.telnetCommandTimeout"},
      {"started slow", false, "transport.telnetCommandTimeout"},
      {"started slow", true, ""},
      {"drop", false, "transport.telnetSessionClosed"},
      {"drop", true, "transport.telnetSessionClosed"},
      {"started drop", false, "transport.telnetSessionClosed"},
      {"started drop", true, ""},
  };
  for (const auto& c : cases) {
    ScriptedDevice device([](const std::string& line, const std::string& marker) -> std::vector<std::string> {
      const bool started = line.find("started") != std::string::npos;
      std::string reply = Echo(line) + (started ? Started(marker) : "") + "partial output\r\n";
      if (line.find("drop") != std::string::npos) return {reply + "\r\nlogout\r\n", ""};
      return {reply};
    });
    auto t = Connect(device);
    auto r = t->RunCommand(c.command, 1, false, c.allowDisconnect);
    const std::string name = c.command + (c.allowDisconnect ? ", allowed" : "");
    if (c.errorKey.empty()) {
      ASSERT_TRUE(r) << name << ": " << r.error().Text();
      EXPECT_EQ(*r, "") << name;
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().Key(), c.errorKey) << name;
    }
  }
}

TEST(TelnetTransport, BadPromptPatternMakesNoTransport) {
  auto spec = std::make_shared<profile::ConnectionSpec>();
  spec->transport = "telnet";
  spec->prompt_regex = "[#>$";
  auto t = transport::NewTelnetTransport(spec, {}, Journal(), nullptr);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Key(), "");
  EXPECT_NE(t.error().Text().find("missing ]"), std::string::npos) << t.error().Text();
}

TEST(TelnetTransport, NotConnected) {
  auto spec = std::make_shared<profile::ConnectionSpec>();
  spec->transport = "telnet";
  spec->prompt_regex = "[#>$] *$";
  auto t = transport::NewTelnetTransport(spec, {}, Journal(), &i18n::CatalogueFor("en"));
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->RunCommand("true", 1, false, false).error().Key(), "transport.telnetNotConnected");
  EXPECT_EQ((*t)->DownloadFile("/a", "/tmp/b", 1).error().Key(), "transport.telnetNotConnected");
  EXPECT_EQ((*t)->UploadFile("/a", "/tmp/b", 1).error().Key(), "transport.telnetNotConnected");
}

TEST(TelnetLocalAddress, TowardLoopbackHosts) {
  EXPECT_EQ(transport::net::LocalAddressToward("127.0.0.1", 80).value_or("?"), "127.0.0.1");
  EXPECT_EQ(transport::net::LocalAddressToward("::1", 80).value_or("?"), "::1");
}

}  // namespace
}  // namespace rq::testing
