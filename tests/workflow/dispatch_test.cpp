#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/mock_transport.h"
#include "tests/workflow/engine_fixture.h"
#include "workflow/steps.h"

namespace rq::testing {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Return;
using ::testing::StrictMock;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A loopback port that refuses connections until Listen() is called; being
// bound, nobody else can take it meanwhile.
class LatePort {
 public:
  LatePort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LatePort() { ::close(fd_); }
  void Listen() { ::listen(fd_, 8); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class DispatchTest : public EngineTest {
 protected:
  DispatchTest() {
    endpoints_["main"] = {"127.0.0.1", 22, "root", ""};
    MakeRunner();
  }
  Status Run(const profile::Step& step, transport::Transport* t = nullptr) {
    return workflow::RunStep(*runner_, step, t);
  }
  std::vector<JournalEntry> Entries() { return journal_.Entries(); }
};

TEST_F(DispatchTest, StepEntryComesFirstAndCarriesTheId) {
  ASSERT_TRUE(Run(MakeStep("pause-1", "sleep", {{"seconds", 0}})));
  ASSERT_TRUE(Run(MakeStep("pause-2", "sleep", {{"seconds", 0}}, "Short pause")));
  auto e = Entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].level, "step");
  EXPECT_EQ(e[0].category, "pause-1");
  EXPECT_EQ(e[0].label, "pause-1");
  EXPECT_EQ(e[0].text, "");
  EXPECT_EQ(e[2].category, "pause-2");
  EXPECT_EQ(e[2].label, "");
  EXPECT_EQ(e[2].text, "Short pause");
}

TEST_F(DispatchTest, DeviceStepsNeedAConnection) {
  for (const char* type : {"flash_image", "run_command", "upload_file", "backup_partition", "reboot", "Sleep",
                           " sleep", ""}) {
    auto result = Run(MakeStep("s1", type));
    ASSERT_FALSE(result) << type;
    EXPECT_EQ(result.error().Key(), "workflow.stepNeedsConn") << type;
    EXPECT_THAT(result.error().Arguments(), ElementsAre(Arg{std::string("s1")}));
  }
  EXPECT_EQ(Entries().size(), 8u);  // every step entry written before the refusal
}

TEST_F(DispatchTest, UnknownTypeWithAConnection) {
  StrictMock<MockTransport> t;
  auto result = Run(MakeStep("s1", "reboot"), &t);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Key(), "workflow.unknownStepType");
  EXPECT_THAT(result.error().Arguments(), ElementsAre(Arg{std::string("reboot")}));
}

TEST_F(DispatchTest, LocalStepsRunWithoutAConnection) {
  // Each reaches its own handler: the handler's own error shows it was chosen.
  struct Case {
    const char* type;
    std::string error;
  } cases[] = {
      {"build_image", ""},
      {"binary_patch", "required object `source` is missing"},
      {"read_bytes_to_variable", "required object `source` is missing"},
      {"wait_for_port", "required option `host` is missing"},
  };
  for (const auto& c : cases) {
    auto result = Run(MakeStep("s", c.type));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.type << ": " << result.error().Text();
    } else {
      ASSERT_FALSE(result) << c.type;
      EXPECT_EQ(result.error().Text(), c.error) << c.type;
      EXPECT_EQ(result.error().Key(), "") << c.type;
    }
  }
}

TEST_F(DispatchTest, DeviceStepReachesItsHandlerWithTheTransport) {
  StrictMock<MockTransport> t;
  EXPECT_CALL(t, RunCommand("echo hi", _, false, false)).WillOnce(Return(std::string("hi")));
  EXPECT_TRUE(Run(MakeStep("cmd", "run_command", {{"command", "echo hi"}}), &t));
}

TEST_F(DispatchTest, SleepReadingRules) {
  struct Case {
    json seconds;
    std::int64_t logged;
    double minPause, maxPause;
  } cases[] = {
      {0, 0, 0, 0.5},
      {-3, -3, 0, 0.5},
      {-1.5, -1, 0, 0.5},
      {"0", 1, 0.95, 1.8},  // a text gives the default
      {1.9, 1, 0.95, 1.8},
  };
  for (const auto& c : cases) {
    json options = json::object();
    options["seconds"] = c.seconds;
    auto start = Clock::now();
    ASSERT_TRUE(Run(MakeStep("zz", "sleep", options)));
    double took = SecondsSince(start);
    EXPECT_GE(took, c.minPause) << c.seconds;
    EXPECT_LE(took, c.maxPause) << c.seconds;
    auto e = Entries().back();
    EXPECT_EQ(e.level, "info");
    EXPECT_EQ(e.key, "workflow.waitSeconds");
    EXPECT_THAT(e.args, ElementsAre(Arg{c.logged})) << c.seconds;
  }
}

TEST_F(DispatchTest, SleepTruncatesToWholeSeconds) {
  auto start = Clock::now();
  ASSERT_TRUE(Run(MakeStep("zz", "sleep", {{"seconds", 2.9}})));
  double took = SecondsSince(start);
  EXPECT_GE(took, 1.95);
  EXPECT_LT(took, 2.8);
  EXPECT_THAT(Entries().back().args, ElementsAre(Arg{std::int64_t{2}}));
}

TEST_F(DispatchTest, InstructionWithoutPauseNeverAsks) {
  Ctx().vars["mac"] = "AB";
  for (json pause : {json(), json(0), json("true"), json(false), json::object()}) {
    json options = {{"message", "Unplug {{ vars.mac }}"}};
    if (!pause.is_null()) options["pause"] = pause;
    ASSERT_TRUE(Run(MakeStep("note", "instruction", options))) << pause;
    auto e = Entries().back();
    EXPECT_EQ(e.level, "info");
    EXPECT_EQ(e.text, "Unplug AB");
    EXPECT_EQ(e.key, "");
  }
  EXPECT_TRUE(questions_.empty());
}

TEST_F(DispatchTest, InstructionWithPauseAsksWithTheTitle) {
  ASSERT_TRUE(Run(MakeStep("note", "instruction", {{"message", "Press reset"}, {"pause", 1}}, "Reset")));
  ASSERT_TRUE(Run(MakeStep("note", "instruction", {{"pause", true}})));
  EXPECT_THAT(questions_, ElementsAre("Reset|Press reset", Ctx().HumanizeStep(MakeStep("note", "x")) + "|"));
  EXPECT_EQ(Entries().back().text, "");
  EXPECT_EQ(Entries().back().level, "info");
}

TEST_F(DispatchTest, InstructionRefusedEndsWithUserCancelled) {
  consent_ = false;
  auto result = Run(MakeStep("note", "instruction", {{"message", "Go?"}, {"pause", 2}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Key(), "workflow.userCancelled");
  EXPECT_TRUE(result.error().Arguments().empty());
  EXPECT_EQ(questions_.size(), 1u);
}

TEST_F(DispatchTest, InstructionWithoutConfirmationFunctionIsRefused) {
  workflow::Runner runner(profile_, endpoints_, base_.Path().string(), journal_.Handle(), nullptr, &localizer_,
                          Environment());
  auto result = workflow::RunStep(runner, MakeStep("note", "instruction", {{"pause", 1}}), nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Key(), "workflow.userCancelled");
  runner.Cleanup();
}

TEST_F(DispatchTest, WaitForPortOpeningLate) {
  LatePort port;
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    port.Listen();
  });
  auto start = Clock::now();
  auto result = Run(MakeStep("wait", "wait_for_port",
                             {{"host", "{{ connections.main.host }}"}, {"port", port.Port()}, {"timeout", 30}}));
  double took = SecondsSince(start);
  opener.join();
  ASSERT_TRUE(result) << result.error().Text();
  // Refused at once, then the second attempt after the named pause.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 4.0);
  auto e = Entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].key, "workflow.waitingPort");
  EXPECT_THAT(e[1].args, ElementsAre(Arg{std::string("127.0.0.1")}, Arg{std::int64_t{port.Port()}}));
  EXPECT_EQ(e[2].level, "success");
  EXPECT_EQ(e[2].key, "workflow.portAvailable");
  EXPECT_THAT(e[2].args, ElementsAre(Arg{std::string("127.0.0.1")}, Arg{std::int64_t{port.Port()}}));
}

// A loopback listener of one family (AF_INET or AF_INET6) on a free port.
class LoopbackListener {
 public:
  explicit LoopbackListener(int family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&s), len) == 0 && ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len) == 0;
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

TEST_F(DispatchTest, WaitForPortTakesBracketedAndBareAddresses) {
  LoopbackListener v4(AF_INET), v6(AF_INET6);
  ASSERT_TRUE(v4.Ok());
  if (!v6.Ok()) GTEST_SKIP() << "no IPv6 loopback here";
  const struct {
    std::string host;
    int port;
  } cases[] = {{"[::1]", v6.Port()}, {"::1", v6.Port()}, {"[127.0.0.1]", v4.Port()}, {"127.0.0.1", v4.Port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::size_t before = Entries().size();
    // Listening already: the first attempt answers, so there is no pause.
    auto result = Run(MakeStep("wait", "wait_for_port", {{"host", c.host}, {"port", c.port}, {"timeout", 1}}));
    ASSERT_TRUE(result) << result.error().Text();
    auto e = Entries();
    ASSERT_EQ(e.size(), before + 3);
    EXPECT_EQ(e.back().key, "workflow.portAvailable");
    EXPECT_THAT(e.back().args, ElementsAre(Arg{c.host}, Arg{std::int64_t{c.port}}));
  }
}

TEST_F(DispatchTest, WaitForPortTimeoutZeroMakesNoAttempt) {
  LatePort port;
  port.Listen();
  auto start = Clock::now();
  auto result = Run(MakeStep("wait", "wait_for_port",
                             {{"host", "127.0.0.1"}, {"port", std::to_string(port.Port())}, {"timeout", 0}}));
  EXPECT_LT(SecondsSince(start), 0.5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Key(), "workflow.portTimeout");
  EXPECT_THAT(result.error().Arguments(),
              ElementsAre(Arg{std::string("127.0.0.1")}, Arg{std::int64_t{port.Port()}}, Arg{std::int64_t{0}}));
  EXPECT_EQ(Entries().back().key, "workflow.waitingPort");
}

TEST_F(DispatchTest, WaitForPortGivesUpAfterTheDeadline) {
  LatePort port;  // never listens
  auto start = Clock::now();
  auto result =
      Run(MakeStep("wait", "wait_for_port", {{"host", "127.0.0.1"}, {"port", port.Port()}, {"timeout", 1.7}}));
  double took = SecondsSince(start);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Key(), "workflow.portTimeout");
  EXPECT_THAT(result.error().Arguments(),
              ElementsAre(Arg{std::string("127.0.0.1")}, Arg{std::int64_t{port.Port()}}, Arg{std::int64_t{1}}));
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 4.5);
}

TEST_F(DispatchTest, WaitForPortRefusesBadPortText) {
  struct Case {
    json port;
    std::string text;
  } cases[] = {{"22.5", "22.5"}, {22.5, "22.5"}, {" 22", " 22"}, {"22a", "22a"}, {"+-1", "+-1"},
               {"99999999999999999999", "99999999999999999999"}};
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto result = Run(MakeStep("wait", "wait_for_port", {{"host", "h"}, {"port", c.port}}));
    EXPECT_LT(SecondsSince(start), 0.5);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().Key(), "workflow.portTimeout");
    EXPECT_THAT(result.error().Arguments(), ElementsAre(Arg{std::string("h")}, Arg{c.text}, Arg{std::int64_t{0}}));
  }
  // Only step entries: the parse failure comes before the wait.
  for (const auto& e : Entries()) EXPECT_EQ(e.level, "step");
}

TEST_F(DispatchTest, WaitForPortRequiresHostAndPort) {
  struct Case {
    json options;
    std::string error;
  } cases[] = {
      {{{"port", 22}}, "required option `host` is missing"},
      {{{"host", ""}, {"port", 22}}, "required option `host` is missing"},
      {{{"host", "h"}}, "required option `port` is missing"},
      {{{"host", "h"}, {"port", nullptr}}, "required option `port` is missing"},
  };
  for (const auto& c : cases) {
    auto result = Run(MakeStep("wait", "wait_for_port", c.options));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.error);
    EXPECT_EQ(result.error().Key(), "");
  }
}

}  // namespace
}  // namespace rq::testing
