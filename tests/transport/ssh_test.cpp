// The SSH transport without a server: the not-connected state, and Connect
// against scripted loopback peers that refuse, stay silent or talk nonsense.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "i18n/catalogue.h"
#include "tests/support/recording_journal.h"
#include "tests/support/temp_dir.h"
#include "tests/transport/ssh_fixture.h"
#include "transport/transport.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a silent peer holds a connection before it hangs up: less than
// the 30 s that once bounded every log-in whatever the connection's time-out,
// so a client that waits for anything but its own time-out sees the hang-up.
constexpr auto kSilentPeerHangsUp = 25s;

// A loopback listener whose one accepted connection follows a script.
class ScriptedPeer {
 public:
  enum class Script { Silent, Garbage, CloseAtOnce };

  explicit ScriptedPeer(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script] { Serve(script); });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a pending accept
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Serve(Script script) {
    int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    if (script == Script::Garbage) {
      const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
      (void)!::write(c, reply, sizeof reply - 1);
    }
    if (script == Script::Silent) {
      // Takes what the client says until it gives up, or hangs up itself.
      const auto until = Clock::now() + kSilentPeerHangsUp;
      for (char buf[256];;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{c, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0 || ::read(c, buf, sizeof buf) <= 0) break;
      }
    }
    ::close(c);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

TEST(SshTransport, EveryOperationNeedsAConnection) {
  RecordingSink sink;
  TempDir dir;
  auto t = MakeSsh(SshSpec(), {"127.0.0.1", 22, "root", "pw"}, &sink, {}, &i18n::CatalogueFor("en"));
  t->Disconnect();  // harmless on a fresh transport, also twice
  t->Disconnect();
  const std::string local = dir / "sub/file.bin";
  auto run = t->RunCommand("true", {}, true, true);
  Status ops[] = {
      run ? Status() : std::unexpected(run.error()),
      t->DownloadFile("/etc/passwd", local, {}),
      t->UploadFile(local, "/tmp/x/y", {}),
  };
  for (const Status& s : ops) {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Key(), "transport.sshNotConnected");
    EXPECT_EQ(s.error().Text(), "SSH client is not connected.");
    EXPECT_TRUE(s.error().Arguments().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "sub")) << "nothing local is touched";
  EXPECT_TRUE(sink.Entries().empty());
}

TEST(SshTransport, WithoutCatalogueErrorsAreRussian) {
  auto t = MakeSsh(SshSpec(), {"127.0.0.1", 22, "root", "pw"}, nullptr);
  auto r = t->RunCommand("true", {}, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), std::string(i18n::CatalogueFor("ru").transport.sshNotConnected));
}

TEST(SshTransport, FactoryPicksSshAndRefusesNoSpec) {
  auto t = transport::NewTransport(SshSpec(), {"127.0.0.1", 22, "u", "p"}, Journal(), nullptr);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->RunCommand("true", {}, false, false).error().Key(), "transport.sshNotConnected");
  EXPECT_FALSE(transport::NewSSHTransport(nullptr, {}, Journal(), nullptr));
}

struct ConnectCase {
  const char* name;
  std::optional<ScriptedPeer::Script> peer;  // none: a closed port
  std::int64_t port;                          // used when no peer; 0: a closed port
  std::int64_t connectTimeout;
  const char* textPart;
};

class SshConnectFailure : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(SshConnectFailure, IsAWrappedErrorAndJournalsNothing) {
  const ConnectCase& c = GetParam();
  std::optional<ScriptedPeer> peer;
  std::int64_t port = c.port;
  if (c.peer) {
    peer.emplace(*c.peer);
    port = peer->Port();
  } else if (port == 0) {
    port = ClosedPort();
  }
  RecordingSink sink;
  auto t = MakeSsh(SshSpec(c.connectTimeout), {"127.0.0.1", port, "root", "pw"}, &sink);
  auto r = t->Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), ErrorKind::Transport);
  EXPECT_TRUE(r.error().Key().empty());
  EXPECT_NE(r.error().Text().find(c.textPart), std::string::npos) << r.error().Text();
  EXPECT_TRUE(sink.Entries().empty());
  EXPECT_EQ(t->RunCommand("true", {}, false, false).error().Key(), "transport.sshNotConnected");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SshConnectFailure,
    ::testing::Values(ConnectCase{"refused", std::nullopt, 0, 5, "Connection refused"},
                      ConnectCase{"port0", std::nullopt, -1, 5, "invalid port"},
                      ConnectCase{"port70000", std::nullopt, 70000, 5, "invalid port"},
                      ConnectCase{"zeroTimeout", ScriptedPeer::Script::Silent, 0, 0, "i/o timeout"},
                      // The connection's own time-out ends the wait, long before the peer hangs up.
                      ConnectCase{"silentPeer", ScriptedPeer::Script::Silent, 0, 1, "handshake timed out"},
                      ConnectCase{"garbage", ScriptedPeer::Script::Garbage, 0, 5, "handshake failed"},
                      ConnectCase{"hangsUp", ScriptedPeer::Script::CloseAtOnce, 0, 5, "handshake failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SshDeadline, ZeroOrLessIsOverAndHugeDoesNotWrap) {
  auto now = transport::ssh::Clock::now();
  for (std::int64_t seconds : {std::int64_t{0}, std::int64_t{-7}, INT64_MIN}) {
    auto deadline = transport::ssh::DeadlineAfter(seconds);
    EXPECT_LE(deadline, transport::ssh::Clock::now()) << seconds;
  }
  EXPECT_GT(transport::ssh::DeadlineAfter(INT64_MAX), now + std::chrono::hours(24 * 365));
  EXPECT_GT(transport::ssh::DeadlineAfter(3), now + 2s);
}

}  // namespace
}  // namespace rq::testing
