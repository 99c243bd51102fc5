// SSH transport figures against the virtual router's dropbear:
//   upload and download of 64 MiB, ours against the OpenSSH client with
//   sshpass (each side on a fresh connection, and on a connection that is
//   already open: ours, and OpenSSH's multiplexed master);
//   time per trivial command over one connection, against a ControlMaster;
//   peak memory of a 64 MiB transfer over an idle connection.
// Prints absolute figures and "ratio NAME VALUE" lines (ours / peer's throughput).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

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

  auto spec = std::make_shared<profile::ConnectionSpec>();
  spec->transport = "ssh";
  spec->timeout = 10;
  spec->command_timeout = 600;
  profile::Endpoint endpoint{router.Host(), router.SshPort(), router.Username(), router.Password()};
  auto connect = [&] {
    auto t = transport::NewSSHTransport(spec, endpoint, Journal(), nullptr);
    if (!t) Die(t.error().Text());
    if (auto c = (*t)->Connect(); !c) Die(c.error().Text());
    return std::move(*t);
  };

  // Ours on an open connection, with peak memory over the idle connection.
  auto ours = connect();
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

  // Ours on a fresh connection each, as the OpenSSH client runs.
  start = Clock::now();
  {
    auto t = connect();
    if (auto r = t->UploadFile(src, "/tmp/ours2.bin", {}); !r) Die(r.error().Text());
  }
  const double upFresh = Seconds(start);
  start = Clock::now();
  {
    auto t = connect();
    if (auto r = t->DownloadFile("/tmp/ours2.bin", back, {}); !r) Die(r.error().Text());
    (void)t->RunCommand("rm -f /tmp/ours2.bin", {}, false, false);
  }
  const double downFresh = Seconds(start);

  ::setenv("SSHPASS", router.Password().c_str(), 1);
  Peer peer{"ssh -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p " +
            std::to_string(router.SshPort()) + " " + router.Username() + "@" + router.Host()};
  const double peerUpFresh = TimeShell(peer.Fresh() + " 'cat > /tmp/peer.bin' < " + Quote(src));
  const double peerDownFresh = TimeShell(peer.Fresh() + " 'cat /tmp/peer.bin' > " + Quote(peerBack));
  if (!SameFiles(src, peerBack)) Die("the OpenSSH round trip changed the file");

  const std::string control = dir / "master.sock";
  TimeShell(peer.Fresh() + " -o ControlMaster=yes -o ControlPersist=120 -o ControlPath=" + Quote(control) + " true");
  const double peerUpOpen = TimeShell(peer.Mux(control) + " 'cat > /tmp/peer.bin' < " + Quote(src));
  const double peerDownOpen = TimeShell(peer.Mux(control) + " 'cat /tmp/peer.bin' > " + Quote(peerBack));
  start = Clock::now();
  for (int i = 0; i < kCommands; ++i) TimeShell(peer.Mux(control) + " true");
  const double peerPerCommand = Seconds(start) / kCommands;
  std::system((peer.Mux(control) + " -O exit 2>/dev/null").c_str());

  std::printf("upload_open_mib_s ours %.1f openssh_mux %.1f\n", mib / upOpen, mib / peerUpOpen);
  std::printf("download_open_mib_s ours %.1f openssh_mux %.1f\n", mib / downOpen, mib / peerDownOpen);
  std::printf("upload_fresh_mib_s ours %.1f openssh %.1f\n", mib / upFresh, mib / peerUpFresh);
  std::printf("download_fresh_mib_s ours %.1f openssh %.1f\n", mib / downFresh, mib / peerDownFresh);
  std::printf("command_ms ours %.2f openssh_mux %.2f\n", perCommand * 1e3, peerPerCommand * 1e3);
  std::printf("transfer_peak_rss_kib idle %ld peak %ld extra %ld\n", idleKb, peakKb, peakKb - idleKb);
  std::printf("ratio ssh_upload %.2f\n", peerUpFresh / upFresh);
  std::printf("ratio ssh_download %.2f\n", peerDownFresh / downFresh);
  std::printf("ratio ssh_upload_open %.2f\n", peerUpOpen / upOpen);
  std::printf("ratio ssh_download_open %.2f\n", peerDownOpen / downOpen);
  std::printf("ratio ssh_commands %.2f\n", peerPerCommand / perCommand);
  return 0;
}
