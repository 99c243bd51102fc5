// Shared helpers of the SSH transport tests: the transport made over a
// connection spec with test tuning, the virtual router fixture with a
// connected transport, and a device process held stopped.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "tests/support/recording_journal.h"
#include "tests/support/router_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_router.h"
#include "transport/ssh_transport.h"

namespace rq::testing {

inline std::shared_ptr<const profile::ConnectionSpec> SshSpec(std::int64_t timeout = 5,
                                                              std::int64_t commandTimeout = 30) {
  auto spec = std::make_shared<profile::ConnectionSpec>();
  spec->transport = "ssh";
  spec->timeout = timeout;
  spec->command_timeout = commandTimeout;
  return spec;
}

inline std::unique_ptr<transport::Transport> MakeSsh(std::shared_ptr<const profile::ConnectionSpec> spec,
                                                     profile::Endpoint endpoint, JournalSink* sink,
                                                     transport::SshTuning tuning = {},
                                                     const i18n::Catalogue* catalogue = nullptr) {
  auto made = transport::NewSSHTransportTuned(std::move(spec), std::move(endpoint), Journal(sink), catalogue,
                                              std::move(tuning));
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

// A fresh virtual router per test, the journal the transport writes to and
// a temporary directory.
class SshRouter : public RouterTest {
 protected:
  profile::Endpoint Endpoint(std::string password = {}) const {
    return {router_->Host(), router_->SshPort(), router_->Username(),
            password.empty() ? router_->Password() : password};
  }

  // A connected transport with English messages.
  std::unique_ptr<transport::Transport> Connected(transport::SshTuning tuning = {}) {
    auto t = MakeSsh(SshSpec(), Endpoint(), &sink_, std::move(tuning), &i18n::CatalogueFor("en"));
    auto c = t->Connect();
    EXPECT_TRUE(c) << c.error().Text();
    return t;
  }

  // Keep-alive outcomes, counted on the keep-alive thread.
  struct Beats {
    std::atomic<int> alive{0}, dead{0};
  };
  // A connected transport with keep-alives every period, counted into beats.
  std::unique_ptr<transport::Transport> ConnectedCounting(std::chrono::milliseconds period, Beats& beats) {
    transport::SshTuning tuning;
    tuning.keepalivePeriod = period;
    tuning.onKeepalive = [&beats](bool ok) { (ok ? beats.alive : beats.dead)++; };
    return Connected(std::move(tuning));
  }

  std::vector<JournalEntry> Warnings() {
    std::vector<JournalEntry> out;
    for (auto& e : sink_.Entries())
      if (e.level == "warning") out.push_back(e);
    return out;
  }

  RecordingSink sink_;
  TempDir dir_;
};

// The host's PID of the device process that the device numbers devicePid;
// -1 when there is none.
inline int HostPidOf(const VirtualRouter& router, int devicePid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto deviceNs = fs::read_symlink("/proc/" + std::to_string(router.InitPid()) + "/ns/pid", ec);
  if (ec) return -1;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(entry.path() / "ns/pid", ec) != deviceNs) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      std::istringstream fields(line.substr(6));
      std::string last;
      for (std::string f; fields >> f;) last = f;
      if (!last.empty() && std::atoi(last.c_str()) == devicePid) return std::atoi(name.c_str());
    }
  }
  return -1;
}

// Continues a process that a test stopped, so the router can end it.
class ContinueAtEnd {
 public:
  explicit ContinueAtEnd(int hostPid) : pid_(hostPid) {}
  ~ContinueAtEnd() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  ContinueAtEnd(const ContinueAtEnd&) = delete;
  ContinueAtEnd& operator=(const ContinueAtEnd&) = delete;
  int Pid() const { return pid_; }

 private:
  int pid_;
};

// The command that stops the device's SSH server process of this connection
// (the shell's parent) after writing its device PID to file.
inline std::string StopServerCommand(const std::string& file) {
  return "echo $PPID > " + file + "; kill -STOP $PPID";
}

}  // namespace rq::testing
