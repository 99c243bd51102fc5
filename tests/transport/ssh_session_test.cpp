// The libssh wrapper on its own, against the virtual router: keep-alives go
// out while a command runs, a failed sink ends the command, and a stalled
// server is reported by how far the command got.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "tests/support/router_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/transport/ssh_fixture.h"
#include "transport/ssh_session.h"

#include <libssh/libssh.h>

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
using transport::ssh::Clock;
using transport::ssh::Command;
using transport::ssh::Failure;
using transport::ssh::Session;

class SshSession : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    transport::ssh::KeepaliveSettings keepalive{10ms, [this](bool alive) {
                                                  std::lock_guard g(mutex_);
                                                  (alive ? alive_ : dead_)++;
                                                  ticked_.notify_all();
                                                }};
    auto s = Session::Dial({router_->Host(), router_->SshPort(), router_->Username(), router_->Password(),
                            Clock::now() + 5s, Clock::now() + 10s, keepalive});
    ASSERT_TRUE(s) << s.error().text;
    session_ = std::move(*s);
  }

  // Runs a command to its end; its standard output.
  std::string Output(const std::string& command) {
    std::string out;
    Command c{command, Clock::now() + 10s, nullptr,
              [&](std::span<const char> chunk) -> std::expected<void, std::string> {
                out.append(chunk.data(), chunk.size());
                return {};
              },
              nullptr, nullptr};
    auto exit = session_->Run(c);
    EXPECT_TRUE(exit) << exit.error().text;
    return out;
  }

  // Waits until at least n keep-alives found the link alive.
  bool AliveAtLeast(int n) {
    std::unique_lock l(mutex_);
    return ticked_.wait_for(l, 20s, [&] { return alive_ >= n; });
  }
  int Alive() {
    std::lock_guard g(mutex_);
    return alive_;
  }

  std::mutex mutex_;
  std::condition_variable ticked_;
  int alive_ = 0, dead_ = 0;
  std::unique_ptr<Session> session_;  // a derived member: closed before the router stops
};

TEST_F(SshSession, KeepalivesGoOutWhileACommandRuns) {
  ASSERT_EQ(Output("mkfifo /tmp/go && echo made"), "made\n");
  std::string out;
  std::promise<void> started;
  Command c{"echo started; cat /tmp/go", Clock::now() + 30s, nullptr,
            [&](std::span<const char> chunk) -> std::expected<void, std::string> {
              if (out.empty()) started.set_value();
              out.append(chunk.data(), chunk.size());
              return {};
            },
            nullptr, nullptr};
  auto running = std::async(std::launch::async, [&] { return session_->Run(c); });
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  // The command ends only when the test writes to the pipe, after it saw
  // three more keep-alives answered: they must have gone out meanwhile.
  EXPECT_TRUE(AliveAtLeast(Alive() + 3));
  {
    int fd = ::open(router_->HostPath("/tmp/go").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "end\n", 4), 4);
    ::close(fd);
  }
  auto exit = running.get();
  ASSERT_TRUE(exit) << exit.error().text;
  EXPECT_EQ(out, "started\nend\n");
  std::lock_guard g(mutex_);
  EXPECT_EQ(dead_, 0);
}

TEST_F(SshSession, ASinkThatFailsEndsTheCommand) {
  std::size_t seen = 0;
  Command c{"echo $$ > /tmp/cat.pid; exec cat /dev/zero", Clock::now() + 20s, nullptr,
            [&](std::span<const char> chunk) -> std::expected<void, std::string> {
              seen += chunk.size();
              if (seen > (1u << 20)) return std::unexpected("enough");
              return {};
            },
            nullptr, nullptr};
  auto exit = session_->Run(c);
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().kind, Failure::Kind::Copy);
  EXPECT_EQ(exit.error().stage, Failure::Stage::Run);
  EXPECT_EQ(exit.error().text, "enough");
  // The channel was closed, so the device's cat ends; the session serves on.
  EXPECT_EQ(Output("while kill -0 $(cat /tmp/cat.pid) 2>/dev/null; do sleep 0.05; done; echo gone"), "gone\n");
}

TEST_F(SshSession, ACommandOnAStalledServerNeverOpensAndEndsByItsDeadline) {
  // The shell's parent is the server process of this connection.
  ContinueAtEnd server(HostPidOf(*router_, std::stoi(Output("echo $PPID"))));
  ASSERT_GT(server.Pid(), 0);
  ASSERT_EQ(::kill(server.Pid(), SIGSTOP), 0);

  bool opened = false;
  const auto deadline = Clock::now() + 1s;
  auto r = session_->Run({"true", deadline, nullptr, nullptr, nullptr, [&] {
                            opened = true;
                            return std::expected<void, std::string>();
                          }});
  EXPECT_GE(Clock::now(), deadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Kind::TimedOut);
  EXPECT_EQ(r.error().stage, Failure::Stage::Open) << "the channel never opened";
  EXPECT_FALSE(opened);
  session_.reset();  // every channel freed once, while the server still sleeps
}

TEST_F(SshSession, WithRawRunsBetweenCommandsOnTheOwner) {
  std::string cipher;
  std::thread::id ran;
  session_->WithRaw([&](ssh_session_struct* raw) {
    ran = std::this_thread::get_id();
    if (const char* name = ssh_get_cipher_out(raw)) cipher = name;
  });
  EXPECT_FALSE(cipher.empty());
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_EQ(Output("echo after"), "after\n");
}

TEST(SshExit, TextNamesStatusAndSignal) {
  using transport::ssh::Exit;
  EXPECT_EQ((Exit{0, ""}.Text()), "");
  EXPECT_EQ((Exit{3, ""}.Text()), "Process exited with status 3");
  EXPECT_EQ((Exit{137, "KILL"}.Text()), "Process exited with status 137 from signal KILL");
}

}  // namespace
}  // namespace rq::testing
