// The virtual router's event protocol as the fixture follows it, its waits,
// its reserved ports and the logs it shows when a test fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/virtual_router.h"
#include "tests/support/virtual_router_client.h"
#include "tests/support/virtual_router_host.h"
#include "tests/support/virtual_router_events.h"

namespace rq::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Phase = vr::DeviceState::Phase;

TEST(VirtualRouterEvents, DeviceStateFollowsTheInitsEvents) {
  struct Case {
    const char* name;
    std::vector<const char*> lines;
    bool closed;
    Phase phase;
    int downs;
    const char* describe;
  };
  const Case cases[] = {
      {"starting", {"pid 12", "root /x"}, false, Phase::kStarting, 0, "starting"},
      {"up", {"pid 12", "root /x", "up"}, false, Phase::kUp, 0, "up"},
      {"reboot taken", {"up", "reboot"}, false, Phase::kRebooting, 0, "rebooting"},
      {"down", {"up", "reboot", "down"}, false, Phase::kDown, 1, "down (downs 1)"},
      {"back up", {"up", "reboot", "down", "up"}, false, Phase::kUp, 1, "up (downs 1)"},
      {"two reboots", {"up", "reboot", "down", "up", "reboot", "down", "up"}, false, Phase::kUp, 2,
       "up (downs 2)"},
      {"error", {"up", "reboot", "down", "error port 7 is taken"}, false, Phase::kFailed, 1,
       "failed: port 7 is taken"},
      {"error then end", {"up", "error x"}, true, Phase::kFailed, 0, "failed: x"},
      {"nothing after an error", {"error x", "up"}, false, Phase::kFailed, 0, "failed: x"},
      {"end without error", {"up"}, true, Phase::kGone, 0, "gone without an error"},
      {"unknown lines", {"up", "hello", "", "upward"}, false, Phase::kUp, 0, "up"},
  };
  for (const Case& c : cases) {
    vr::DeviceState state;
    for (const char* line : c.lines) state.Apply(line);
    if (c.closed) state.Closed();
    EXPECT_EQ(state.Now(), c.phase) << c.name;
    EXPECT_EQ(state.Downs(), c.downs) << c.name;
    EXPECT_EQ(state.Describe(), c.describe) << c.name;
    EXPECT_EQ(state.Over(), c.phase == Phase::kFailed || c.phase == Phase::kGone) << c.name;
  }
}

// A socket listening on port of 127.0.0.1, or of ::1 with ipv6; -1 when it cannot.
int ListenOn(std::uint16_t port, bool ipv6 = false) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  auto* address = ipv6 ? reinterpret_cast<sockaddr*>(&v6) : reinterpret_cast<sockaddr*>(&v4);
  if (bind(fd, address, ipv6 ? sizeof v6 : sizeof v4) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The kernel hands the ports of its ephemeral range to every connect() and
// bind() to port 0 on the machine; a reserved port is never among them.
TEST(VirtualRouterEvents, ReservedPortsLieOutsideTheKernelsRangeAndAreNeverShared) {
  unsigned low = 0, high = 0;
  FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  ASSERT_TRUE(f);
  ASSERT_EQ(std::fscanf(f, "%u %u", &low, &high), 2);
  std::fclose(f);
  const vr::PortRange range = vr::ReservablePorts();
  ASSERT_GT(range.high, range.low);
  EXPECT_TRUE(range.high < low || range.low > high) << range.low << "-" << range.high;

  auto first = vr::ReservePort("127.0.0.1");
  ASSERT_TRUE(first) << first.error().Text();
  const std::uint16_t port = first->Port();
  EXPECT_GE(port, range.low);
  EXPECT_LE(port, range.high);
  // Held: another reservation asking for it gets another port.
  auto second = vr::ReservePort("127.0.0.1", port);
  ASSERT_TRUE(second);
  EXPECT_NE(second->Port(), port);
  // Released while someone else listens there: still not handed out.
  const int listener = ListenOn(port);
  ASSERT_GE(listener, 0);
  first = vr::PortReservation();
  auto third = vr::ReservePort("127.0.0.1", port);
  ASSERT_TRUE(third);
  EXPECT_NE(third->Port(), port);
  close(listener);
  // Released and unused: free again.
  auto fourth = vr::ReservePort("127.0.0.1", port);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->Port(), port);
  EXPECT_FALSE(vr::ReservePort("no address"));
}

// With no delay the device may be up again before the caller looks; each
// reboot still counts, once.
TEST(VirtualRouterEvents, BackToBackRebootsAreEachSeenGoingDownAndUp) {
  REQUIRE_VIRTUAL_ROUTER();
  auto router = StartRouter({.rebootDelay = 0ms});
  ASSERT_TRUE(router);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(kill(router->InitPid(), SIGUSR1), 0);
    ASSERT_TRUE(router->WaitClosed(10s)) << "round " << round;
    ASSERT_TRUE(router->WaitReady(10s)) << "round " << round;
  }
  EXPECT_FALSE(router->WaitClosed(0ms)) << "no down is left unreported";
  EXPECT_EQ(Ssh(*router, "echo back").output, "back\n");
  const std::string log = router->Diagnostics();
  std::size_t downs = 0;
  for (auto at = log.find("event: down"); at != std::string::npos; at = log.find("event: down", at + 1)) ++downs;
  EXPECT_EQ(downs, 3u) << log;
}

// Someone else listens on the device's port when it comes back from a
// reboot: the device stops with the reason, the wait ends with it, not at
// its limit, and the diagnostics tell the story. (The stranger takes the
// port on ::1, where it can sit beside telnetd on 127.0.0.1 from the start.)
TEST(VirtualRouterEvents, APortTakenAtARebootEndsTheWaitWithTheReason) {
  REQUIRE_VIRTUAL_ROUTER();
  auto router = StartRouter({.rebootDelay = 0ms});
  ASSERT_TRUE(router);
  const int stranger = ListenOn(router->TelnetPort(), true);
  if (stranger < 0) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(Ssh(*router, "reboot").status, 0);
  constexpr auto kLimit = 120s;
  auto start = Clock::now();
  EXPECT_FALSE(router->WaitReady(kLimit));
  EXPECT_LT(Clock::now() - start, kLimit / 2) << "the wait must end with the device, not at its limit";
  close(stranger);
  const std::string text = router->Diagnostics();
  const std::string reason = "port " + std::to_string(router->TelnetPort()) + " on 127.0.0.1 is already in use";
  for (const std::string& expected :
       {"failed: " + reason, std::string("--- init.log"), std::string("event: reboot"),
        std::string("event: down"), "event: error " + reason, std::string("WaitReady gave up"),
        std::string("--- dropbear.log")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
  }
}

constexpr char kFailOnPurpose[] = "RQ_VIRTUAL_ROUTER_FAIL_ON_PURPOSE";

// Run as its own child: the child fails with a router running, and its output
// must carry the device's events and the servers' logs without the test asking.
TEST(VirtualRouterEvents, AFailedTestShowsTheDevicesLogsByItself) {
  REQUIRE_VIRTUAL_ROUTER();
  if (std::getenv(kFailOnPurpose)) {
    auto router = StartRouter();
    ASSERT_TRUE(router);
    EXPECT_EQ(Ssh(*router, "true").status, 0);
    ADD_FAILURE() << "failing on purpose";
    return;
  }
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  auto child = Shell(std::string(kFailOnPurpose) + "=1 " + Quote(self.string()) +
                     " --gtest_filter=VirtualRouterEvents.AFailedTestShowsTheDevicesLogsByItself");
  EXPECT_NE(child.status, 0) << child.output;
  for (const char* expected : {"failing on purpose", "=== virtual router (the test failed) ===", "--- init.log",
                               "event: up", "--- dropbear.log", "Password auth succeeded", "--- telnetd.log",
                               "stopping the device, which is up"}) {
    EXPECT_NE(child.output.find(expected), std::string::npos) << expected << " in:\n" << child.output;
  }
}

}  // namespace
}  // namespace rq::testing
