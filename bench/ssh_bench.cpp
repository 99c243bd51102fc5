// SSH transport figures against the virtual router's dropbear:
//   upload and download of 64 MiB, ours against the OpenSSH client with
//   sshpass (each side on a fresh connection, and on a connection that is
//   already open: ours, and OpenSSH's multiplexed master);
//   time per trivial command over one connection, against a ControlMaster;
//   peak memory of a 64 MiB transfer over an idle connection;
//   upload and download of 64 MiB on fresh connections against OpenSSH's
//   server offering only aes128-cbc and hmac-sha1, as old routers do, with
//   the OpenSSH client forced to the same.
// Prints absolute figures and "ratio NAME VALUE" lines (ours / peer's throughput).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include "bench/bench_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_router.h"
#include "transport/ssh.h"
#include "transport/transport.h"

namespace {

using namespace rq;
using namespace rq::bench;
constexpr std::size_t kFileBytes = 64u << 20;
constexpr int kCommands = 200;
constexpr int kRounds = 3;  // fresh-connection transfers: the best of three per side

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "ssh bench: " << what << "\n";
  std::exit(1);
}

std::string Quote(const std::string& s) { return transport::ShellQuote(s); }

// Runs a shell line with the OpenSSH client; the password travels in SSHPASS.
double TimeShell(const std::string& line) {
  auto start = Clock::now();
  if (std::system(line.c_str()) != 0) Die("failed: " + line);
  return Seconds(start);
}

struct Peer {
  std::string base;  // "ssh <options> -p PORT user@host"
  std::string Fresh() const { return "sshpass -e " + base; }
  std::string Mux(const std::string& control) const { return base + " -o ControlPath=" + Quote(control); }
};

// The OpenSSH client for router; extra goes before the destination.
Peer PeerOf(const testing::VirtualRouter& router, const std::string& extra = {}) {
  return {"ssh -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " + extra + "-p " +
          std::to_string(router.SshPort()) + " " + router.Username() + "@" + router.Host()};
}

std::unique_ptr<transport::Transport> Connect(const testing::VirtualRouter& router) {
  auto spec = std::make_shared<profile::ConnectionSpec>();
  spec->transport = "ssh";
  spec->timeout = 10;
  spec->command_timeout = 600;
  profile::Endpoint endpoint{router.Host(), router.SshPort(), router.Username(), router.Password()};
  auto t = transport::NewSSHTransport(spec, endpoint, Journal(), nullptr);
  if (!t) Die(t.error().Text());
  if (auto c = (*t)->Connect(); !c) Die(c.error().Text());
  return std::move(*t);
}

struct Times {
  double up, down;
};

// Ours and the peer, each on a fresh connection per direction, src to the
// device and back into back, the best of kRounds turns taken in alternation,
// so a burst of load on a shared machine hits both sides alike; dies when a
// round trip changes the file.
std::pair<Times, Times> FreshRoundTrips(const testing::VirtualRouter& router, const Peer& peer,
                                        const std::string& src, const std::string& back) {
  constexpr double kNever = 1e9;
  Times ours{kNever, kNever}, theirs{kNever, kNever};
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    {
      auto t = Connect(router);
      if (auto r = t->UploadFile(src, "/tmp/ours.bin", {}); !r) Die(r.error().Text());
    }
    ours.up = std::min(ours.up, Seconds(start));
    start = Clock::now();
    {
      auto t = Connect(router);
      if (auto r = t->DownloadFile("/tmp/ours.bin", back, {}); !r) Die(r.error().Text());
      (void)t->RunCommand("rm -f /tmp/ours.bin", {}, false, false);  // the device's /tmp is small
    }
    ours.down = std::min(ours.down, Seconds(start));
    if (!SameFiles(src, back)) Die("our round trip changed the file");
    theirs.up = std::min(theirs.up, TimeShell(peer.Fresh() + " 'cat > /tmp/peer.bin' < " + Quote(src)));
    theirs.down = std::min(
        theirs.down, TimeShell(peer.Fresh() + " 'cat /tmp/peer.bin; rm -f /tmp/peer.bin' > " + Quote(back)));
    if (!SameFiles(src, back)) Die("the OpenSSH round trip changed the file");
  }
  return {ours, theirs};
}

}  // namespace

int main() {
  if (!testing::VirtualRouterAvailable()) Die("the virtual router needs root and namespaces");
  auto started = testing::VirtualRouter::Start();
  if (!started) Die(started.error().Text());
  auto& router = **started;
  testing::TempDir dir;
  const std::string src = dir / "src.bin", back = dir / "back.bin", peerBack = dir / "peer-back.bin";
  WriteRandomFile(src, kFileBytes);
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);

  // Ours on an open connection, with peak memory over the idle connection.
  auto ours = Connect(router);
  ResetPeakRss();
  const long idleKb = StatusKb("VmRSS:");
  auto start = Clock::now();
  if (auto r = ours->UploadFile(src, "/tmp/ours.bin", {}); !r) Die(r.error().Text());
  const double upOpen = Seconds(start);
  start = Clock::now();
  if (auto r = ours->DownloadFile("/tmp/ours.bin", back, {}); !r) Die(r.error().Text());
  const double downOpen = Seconds(start);
  const long peakKb = StatusKb("VmHWM:");
  if (!SameFiles(src, back)) Die("our round trip changed the file");
  (void)ours->RunCommand("rm -f /tmp/ours.bin", {}, false, false);  // the device's /tmp is small
  start = Clock::now();
  for (int i = 0; i < kCommands; ++i)
    if (auto r = ours->RunCommand("true", {}, false, false); !r) Die(r.error().Text());
  const double perCommand = Seconds(start) / kCommands;
  ours->Disconnect();

  // Each on a fresh connection per direction, as the OpenSSH client runs.
  ::setenv("SSHPASS", router.Password().c_str(), 1);
  const Peer peer = PeerOf(router);
  const auto [fresh, peerFresh] = FreshRoundTrips(router, peer, src, back);

  const std::string control = dir / "master.sock";
  TimeShell(peer.Fresh() + " -o ControlMaster=yes -o ControlPersist=120 -o ControlPath=" + Quote(control) + " true");
  const double peerUpOpen = TimeShell(peer.Mux(control) + " 'cat > /tmp/peer.bin' < " + Quote(src));
  const double peerDownOpen = TimeShell(peer.Mux(control) + " 'cat /tmp/peer.bin' > " + Quote(peerBack));
  start = Clock::now();
  for (int i = 0; i < kCommands; ++i) TimeShell(peer.Mux(control) + " true");
  const double peerPerCommand = Seconds(start) / kCommands;
  std::system((peer.Mux(control) + " -O exit 2>/dev/null").c_str());

  // A server that offers only what old routers do; the client must take it.
  testing::VirtualRouterOptions old;
  old.sshServer = testing::VirtualRouterOptions::SshServer::OpenSsh;
  old.sshdConfig = {"Ciphers aes128-cbc", "MACs hmac-sha1"};
  auto oldStarted = testing::VirtualRouter::Start(old);
  if (!oldStarted) Die(oldStarted.error().Text());
  ::setenv("SSHPASS", (*oldStarted)->Password().c_str(), 1);
  const auto [cbc, peerCbc] =
      FreshRoundTrips(**oldStarted, PeerOf(**oldStarted, "-c aes128-cbc -m hmac-sha1 "), src, back);

  std::printf("upload_open_mib_s ours %.1f openssh_mux %.1f\n", mib / upOpen, mib / peerUpOpen);
  std::printf("download_open_mib_s ours %.1f openssh_mux %.1f\n", mib / downOpen, mib / peerDownOpen);
  std::printf("upload_fresh_mib_s ours %.1f openssh %.1f\n", mib / fresh.up, mib / peerFresh.up);
  std::printf("download_fresh_mib_s ours %.1f openssh %.1f\n", mib / fresh.down, mib / peerFresh.down);
  std::printf("aes128_cbc_upload_mib_s ours %.1f openssh %.1f\n", mib / cbc.up, mib / peerCbc.up);
  std::printf("aes128_cbc_download_mib_s ours %.1f openssh %.1f\n", mib / cbc.down, mib / peerCbc.down);
  std::printf("command_ms ours %.2f openssh_mux %.2f\n", perCommand * 1e3, peerPerCommand * 1e3);
  std::printf("transfer_peak_rss_kib idle %ld peak %ld extra %ld\n", idleKb, peakKb, peakKb - idleKb);
  std::printf("ratio ssh_upload %.2f\n", peerFresh.up / fresh.up);
  std::printf("ratio ssh_download %.2f\n", peerFresh.down / fresh.down);
  std::printf("ratio ssh_upload_open %.2f\n", peerUpOpen / upOpen);
  std::printf("ratio ssh_download_open %.2f\n", peerDownOpen / downOpen);
  std::printf("ratio ssh_commands %.2f\n", peerPerCommand / perCommand);
  // One line for both directions: the slower of the two.
  std::printf("ratio ssh_aes128_cbc %.2f\n", std::min(peerCbc.up / cbc.up, peerCbc.down / cbc.down));
  return 0;
}
