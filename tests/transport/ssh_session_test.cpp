// The libssh wrapper on its own, against the virtual router: deadlines hold
// while another thread owns the session lock, and a channel given back while
// the lock is busy is parked and freed by the next holder.
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/router_fixture.h"
#include "tests/transport/ssh_fixture.h"
#include "transport/ssh_session.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
using transport::ssh::Clock;
using transport::ssh::ExecChannel;
using transport::ssh::Failure;
using transport::ssh::Session;

class SshSession : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = Session::Dial({router_->Host(), router_->SshPort(), router_->Username(), router_->Password(),
                            Clock::now() + 5s, Clock::now() + 10s});
    ASSERT_TRUE(s) << s.error().text;
    session_ = std::move(*s);
  }

  // Runs a command to its end and returns its standard output.
  std::string Run(const std::string& command) {
    auto deadline = Clock::now() + 10s;
    auto ch = ExecChannel::Open(*session_, deadline);
    EXPECT_TRUE(ch);
    if (!ch) return {};
    EXPECT_TRUE(ch->Start(command, deadline));
    std::string out;
    auto exit = ch->Pump(
        deadline, nullptr,
        [&](std::span<const char> c) -> std::expected<void, std::string> {
          out.append(c.data(), c.size());
          return {};
        },
        nullptr);
    EXPECT_TRUE(exit);
    return out;
  }

  // Holds the session lock on another thread until released.
  struct Holder {
    std::promise<void> taken, release;
    std::thread thread;
    explicit Holder(Session& s) {
      thread = std::thread([this, &s] {
        auto held = s.LockUntil(Clock::now() + 10s);
        taken.set_value();
        release.get_future().wait();
      });
      taken.get_future().wait();
    }
    void Release() {
      release.set_value();
      thread.join();
    }
  };

  std::unique_ptr<Session> session_;  // a derived member: closed before the router stops
};

TEST_F(SshSession, DeadlinePassesWhileAnotherThreadHoldsTheLock) {
  auto deadline = Clock::now() + 10s;
  auto ch = ExecChannel::Open(*session_, deadline);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->Start("sleep 5", deadline));
  Holder holder(*session_);
  auto start = Clock::now();
  auto exit = ch->Pump(start + 300ms, nullptr, nullptr, nullptr);
  auto took = Clock::now() - start;
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().kind, Failure::Kind::TimedOut);
  EXPECT_LT(took, 1s);
  {
    ExecChannel parked = std::move(*ch);  // given back while the lock is busy
  }
  holder.Release();
  EXPECT_EQ(Run("echo after"), "after\n");
}

TEST_F(SshSession, OpenTimesOutBehindTheLockAndWorksAfter) {
  {
    Holder holder(*session_);
    auto start = Clock::now();
    auto ch = ExecChannel::Open(*session_, start + 200ms);
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().kind, Failure::Kind::TimedOut);
    EXPECT_LT(Clock::now() - start, 1s);
    holder.Release();
  }
  EXPECT_EQ(Run("seq 1 20000 | tail -n 1"), "20000\n");
}

TEST(SshExit, TextNamesStatusAndSignal) {
  using transport::ssh::Exit;
  EXPECT_EQ((Exit{0, ""}.Text()), "");
  EXPECT_EQ((Exit{3, ""}.Text()), "Process exited with status 3");
  EXPECT_EQ((Exit{137, "KILL"}.Text()), "Process exited with status 137 from signal KILL");
}

}  // namespace
}  // namespace rq::testing
