// Telnet transport figures against the virtual router:
//   netcat upload and download of 64 MiB, ours against plain nc on the host
//   over the same device path (a download's peer: plain nc into a file, then
//   an fsync of that file, as ours flushes a backup); time per trivial
//   command, ours against a minimal single-threaded client sending the same
//   lines; peak memory of a transfer over idle. Transfers: the fastest of
//   three rounds each.
// Prints absolute figures and "ratio NAME VALUE" lines (ours / peer's throughput).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/bench_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_router.h"
#include "transport/telnet.h"
#include "transport/telnet_filter.h"
#include "transport/telnet_socket.h"
#include "transport/telnet_text.h"

namespace {

using namespace rq;
using namespace rq::bench;
constexpr std::size_t kFileBytes = 64u << 20;
constexpr int kCommands = 200;
constexpr int kRounds = 3;

// Runs a shell command line on the host in the background; returns its pid.
pid_t Spawn(const std::string& line) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}
int Reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// The smallest possible client of the same shell: one thread, blocking
// reads, no marker window, the same command lines as ours; how fast the
// device itself answers them.
double RawCommandSeconds(const testing::VirtualRouter& router, int count) {
  auto fd = transport::net::DialTcp(router.Host(), router.TelnetPort(), transport::net::DeadlineAfter(5));
  if (!fd) return -1;
  transport::TelnetFilter filter;
  std::string text;
  auto readUntil = [&](const std::string& needle) {
    char buf[4096];
    while (text.find(needle) == std::string::npos) {
      pollfd p{fd->Get(), POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = recv(fd->Get(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      int on = 1;  // the same prompt acknowledgement as the transport's reader
      setsockopt(fd->Get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      auto out = filter.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!out.replies.empty()) send(fd->Get(), out.replies.data(), out.replies.size(), MSG_NOSIGNAL);
      text += out.data;
    }
    text.erase(0, text.find(needle) + needle.size());
    return true;
  };
  auto say = [&](const std::string& s) { send(fd->Get(), s.data(), s.size(), MSG_NOSIGNAL); };
  if (!readUntil("login: ")) return -1;
  say(router.Username() + "\r\n");
  if (!readUntil("assword: ")) return -1;
  say(router.Password() + "\r\n");
  if (!readUntil("# ")) return -1;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string marker = "__RAW__:" + std::to_string(i);
    say(transport::telnet::CommandLine("true", marker));
    if (!readUntil(marker + ".0\r\n")) return -1;
  }
  return Seconds(start) / count;
}

}  // namespace

int main() {
  if (!testing::VirtualRouterAvailable()) {
    std::cout << "skipped: the virtual router needs root and namespaces\n";
    return 0;
  }
  auto router = testing::VirtualRouter::Start();
  if (!router) {
    std::cerr << "virtual router: " << router.error().Text() << "\n";
    return 1;
  }
  auto& vr = **router;
  auto spec = std::make_shared<profile::ConnectionSpec>();
  spec->transport = "telnet";
  spec->timeout = 5;
  spec->command_timeout = 60;
  spec->prompt_regex = "[#>$] *$";
  auto made = transport::NewTelnetTransport(spec, {vr.Host(), vr.TelnetPort(), vr.Username(), vr.Password()},
                                            Journal(), nullptr);
  auto& t = **made;
  if (auto c = t.Connect(); !c) {
    std::cerr << "connect: " << c.error().Text() << "\n";
    return 1;
  }
  testing::TempDir dir;
  const std::string local = dir / "big.bin";
  WriteRandomFile(local, kFileBytes);

  // Each transfer runs kRounds times, ours and the peer's in turn, and the
  // fastest of each counts: a loaded host slows single runs at random.
  // Plain nc on the host and the device's nc on the same path are the peer;
  // the device's /tmp holds one image at a time.
  auto ip = transport::net::LocalAddressToward(vr.Host(), 80);
  auto freePort = [] { return std::to_string(testing::PickFreePort().value_or(39100)); };
  // The peer's listener is up before the device connects; its head start is not counted.
  auto peer = [&](const std::string& listen, const std::string& deviceCommand) -> double {
    const auto start = Clock::now();
    pid_t pid = Spawn(listen);
    usleep(100000);
    auto ran = t.RunCommand(deviceCommand, 120, false, false);
    const bool reaped = Reap(pid) == 0;
    if (!ran || !reaped) {
      std::cerr << "plain nc transfer failed: " << (ran ? "the host's nc" : ran.error().Text()) << "\n";
      std::exit(1);
    }
    return Seconds(start) - 0.1;
  };
  const std::string image = "/tmp/image.bin";
  double ourUp = 1e9, plainUp = 1e9, ourDown = 1e9, plainDown = 1e9, plainSyncDown = 1e9;
  long idleKb = 0, upPeakKb = 0, downIdleKb = 0, downPeakKb = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (!t.RunCommand("rm -f " + image, 10, false, false)) return 1;
    ResetPeakRss();
    if (round == 0) idleKb = StatusKb("VmHWM");
    ResetPeakRss();
    auto start = Clock::now();
    if (auto up = t.UploadFile(local, image, 120); !up) {
      std::cerr << "upload: " << up.error().Text() << "\n";
      return 1;
    }
    ourUp = std::min(ourUp, Seconds(start));
    if (round == 0) upPeakKb = StatusKb("VmHWM");
    if (!SameFiles(local, vr.HostPath(image))) {
      std::cerr << "upload corrupted the file\n";
      return 1;
    }
    if (!t.RunCommand("rm -f " + image, 10, false, false)) return 1;
    const std::string port = freePort();
    plainUp = std::min(plainUp, peer("exec nc -l -N -p " + port + " < '" + local + "'",
                                     "nc " + *ip + " " + port + " > " + image));
  }
  for (int round = 0; round < kRounds; ++round) {
    ResetPeakRss();
    if (round == 0) downIdleKb = StatusKb("VmHWM");
    auto start = Clock::now();
    if (auto down = t.DownloadFile(image, dir / "ours_back.bin", 120); !down) {
      std::cerr << "download: " << down.error().Text() << "\n";
      return 1;
    }
    ourDown = std::min(ourDown, Seconds(start));
    if (round == 0) downPeakKb = StatusKb("VmHWM");
    // Ours flushes a backup to stable storage: this peer does the same.
    std::string port = freePort();
    const std::string synced = dir / "plain_sync.bin";
    plainSyncDown = std::min(plainSyncDown, peer("nc -l -p " + port + " < /dev/null > '" + synced +
                                                     "' && exec sync '" + synced + "'",
                                                 "cat " + image + " | nc " + *ip + " " + port));
    port = freePort();
    plainDown = std::min(plainDown, peer("exec nc -l -p " + port + " < /dev/null > '" + dir / "plain_back.bin" + "'",
                                         "cat " + image + " | nc " + *ip + " " + port));
    if (!SameFiles(local, dir / "ours_back.bin") || !SameFiles(local, synced)) {
      std::cerr << "download corrupted the file\n";
      return 1;
    }
  }

  // Trivial commands over one connection.
  const auto start = Clock::now();
  for (int i = 0; i < kCommands; ++i)
    if (!t.RunCommand("true", 10, false, false)) return 1;
  const double ourCommand = Seconds(start) / kCommands;
  const double rawCommand = RawCommandSeconds(vr, kCommands);

  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  std::printf("upload 64 MiB: ours %.3f s (%.1f MiB/s), plain nc %.3f s (%.1f MiB/s)\n", ourUp, mib / ourUp,
              plainUp, mib / plainUp);
  std::printf("download 64 MiB: ours %.3f s (%.1f MiB/s), plain nc %.3f s (%.1f MiB/s), plain nc + sync %.3f s\n",
              ourDown, mib / ourDown, plainDown, mib / plainDown, plainSyncDown);
  std::printf("command 'true': ours %.3f ms, minimal client %.3f ms (x%d)\n", ourCommand * 1e3, rawCommand * 1e3,
              kCommands);
  std::printf("peak memory over idle: upload +%ld KiB, download +%ld KiB (idle %ld KiB)\n", upPeakKb - idleKb,
              downPeakKb - downIdleKb, idleKb);
  std::printf("ratio netcat_upload %.3f\n", plainUp / ourUp);
  std::printf("ratio netcat_download %.3f\n", plainSyncDown / ourDown);
  std::printf("ratio netcat_download_unsynced_peer %.3f\n", plainDown / ourDown);
  std::printf("ratio telnet_command %.3f\n", rawCommand / ourCommand);
  return 0;
}
