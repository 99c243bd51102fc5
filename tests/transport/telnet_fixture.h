// Shared fixture of the telnet transport's router tests: a fresh virtual
// router per test and the transport over its busybox telnetd, in English.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/recording_journal.h"
#include "tests/support/router_fixture.h"
#include "tests/support/temp_dir.h"
#include "transport/telnet.h"

namespace rq::testing {

class TelnetRouter : public RouterTest {
 protected:
  std::unique_ptr<transport::Transport> Make(std::string password = "") {
    auto spec = std::make_shared<profile::ConnectionSpec>();
    spec->transport = "telnet";
    spec->host = router_->Host();
    spec->port = router_->TelnetPort();
    spec->timeout = 5;
    spec->command_timeout = 30;
    spec->prompt_regex = "[#>$] *$";
    profile::Endpoint endpoint{router_->Host(), router_->TelnetPort(), router_->Username(),
                               password.empty() ? router_->Password() : password};
    auto t = transport::NewTelnetTransport(spec, endpoint, Journal(&sink_), &i18n::CatalogueFor("en"));
    EXPECT_TRUE(t);
    return std::move(*t);
  }

  std::unique_ptr<transport::Transport> Connected() {
    auto t = Make();
    auto status = t->Connect();
    EXPECT_TRUE(status) << status.error().Text();
    return t;
  }

  // A command that proves the session is in step: its output and status are its own.
  static void ExpectInStep(transport::Transport& t, const std::string& context) {
    auto r = t.RunCommand("echo in step; (exit 4)", 10, false, false);
    ASSERT_FALSE(r) << context;
    EXPECT_EQ(r.error().Key(), "transport.commandFailed") << context << ": " << r.error().Text();
    if (r.error().Arguments().size() != 2) return;
    EXPECT_EQ(std::get<std::int64_t>(r.error().Arguments()[0]), 4) << context;
    EXPECT_EQ(std::get<std::string>(r.error().Arguments()[1]), "in step") << context;
  }

  // The command scripts in the device's /tmp.
  std::vector<std::string> Scripts() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(router_->HostPath("/tmp")))
      if (entry.path().filename().string().starts_with("rq-cmd.")) found.push_back(entry.path().filename());
    return found;
  }

  RecordingSink sink_;
  TempDir dir_;
};

}  // namespace rq::testing
