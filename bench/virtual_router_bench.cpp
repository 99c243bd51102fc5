// The virtual router's life-cycle costs: start (root build, namespaces,
// servers listening), stop, and a reboot with no delay until the ports
// listen again. Prints "NAME VALUE" lines in milliseconds: means, and the
// slowest round of each, where a lost signal or a missed event would show.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/virtual_router.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 10;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  using namespace std::chrono_literals;
  if (!rq::testing::VirtualRouterAvailable()) {
    std::puts("virtual router unavailable (needs root and namespaces)");
    return 0;
  }
  double start = 0, stop = 0, reboot = 0, startMax = 0, stopMax = 0, rebootMax = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto router = rq::testing::VirtualRouter::Start({.rebootDelay = 0ms});
    if (!router) {
      std::fprintf(stderr, "%s\n", router.error().Text().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    // The device's own reboot, asked for the way its reboot script does.
    std::string command = "kill -USR1 " + std::to_string((*router)->InitPid());
    if (std::system(command.c_str()) != 0 || !(*router)->WaitClosed(5s) ||
        !(*router)->WaitReady(10s)) {
      std::fprintf(stderr, "reboot failed\n");
      return 1;
    }
    auto t2 = Clock::now();
    router->reset();
    auto t3 = Clock::now();
    start += Ms(t1 - t0);
    reboot += Ms(t2 - t1);
    stop += Ms(t3 - t2);
    startMax = std::max(startMax, Ms(t1 - t0));
    rebootMax = std::max(rebootMax, Ms(t2 - t1));
    stopMax = std::max(stopMax, Ms(t3 - t2));
  }
  std::printf("start_ms %.1f\nreboot_ms %.1f\nstop_ms %.1f\n", start / kRounds, reboot / kRounds,
              stop / kRounds);
  std::printf("start_max_ms %.1f\nreboot_max_ms %.1f\nstop_max_ms %.1f\n", startMax, rebootMax, stopMax);
}
