// The virtual router with OpenSSH's server in place of dropbear: its
// sessions have no more power than dropbear's, and what would make a broken
// server is refused with a reason.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/recording_journal.h"
#include "tests/support/virtual_router.h"
#include "tests/transport/ssh_fixture.h"

namespace rq::testing {
namespace {

using Server = VirtualRouterOptions::SshServer;

#define REQUIRE_VIRTUAL_ROUTER()                                         \
  do {                                                                   \
    if (!VirtualRouterAvailable()) GTEST_SKIP() << "needs root and namespaces"; \
  } while (0)

// sshd keeps sys_chroot for itself; the shell it starts must not have it.
TEST(VirtualRouterOpenSsh, SessionsCannotChrootUnderEitherServer) {
  REQUIRE_VIRTUAL_ROUTER();
  for (Server server : {Server::Dropbear, Server::OpenSsh}) {
    SCOPED_TRACE(server == Server::OpenSsh ? "openssh" : "dropbear");
    VirtualRouterOptions options;
    options.sshServer = server;
    auto router = VirtualRouter::Start(options);
    ASSERT_TRUE(router) << router.error().Text();
    RecordingSink sink;
    auto t = MakeSsh(SshSpec(), {(*router)->Host(), (*router)->SshPort(), (*router)->Username(),
                                 (*router)->Password()},
                     &sink);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Connect());
    auto out = t->RunCommand("chroot / /bin/true 2>/dev/null; echo chroot $?; id -u", {}, false, false);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, "chroot 1\n0");
  }
}

TEST(VirtualRouterOpenSsh, OptionsThatMakeNoWorkingServerAreRefused) {
  REQUIRE_VIRTUAL_ROUTER();
  struct Case {
    const char* what;
    Server server;
    std::vector<std::string> config;
    const char* error;
  } cases[] = {
      {"two lines in one", Server::OpenSsh, {"Ciphers aes128-cbc\nMACs hmac-sha1"}, "one line"},
      {"a carriage return", Server::OpenSsh, {"Ciphers aes128-cbc\r"}, "one line"},
      {"sshd options for dropbear", Server::Dropbear, {"Ciphers aes128-cbc"}, "OpenSSH"},
      {"an option sshd does not know", Server::OpenSsh, {"NoSuchOption yes"}, "did not start"},
  };
  for (const Case& c : cases) {
    VirtualRouterOptions options;
    options.sshServer = c.server;
    options.sshdConfig = c.config;
    auto router = VirtualRouter::Start(options);
    ASSERT_FALSE(router) << c.what;
    EXPECT_NE(router.error().Text().find(c.error), std::string::npos) << c.what << ": " << router.error().Text();
  }
}

TEST(VirtualRouterOpenSsh, CommandLineRefusesAnUnknownServerAndStrayOptions) {
  const std::string tool = std::string(RQ_SOURCE_DIR) + "/tools/virtual-router/virtual-router";
  struct Case {
    const char* arguments;
    const char* error;
  } cases[] = {
      {"--ssh-server telnetd", "unknown SSH server: telnetd"},
      {"--sshd-option 'Ciphers 3des-cbc'", "--sshd-option needs --ssh-server openssh"},
      {"--ssh-server openssh --sshd-option", "--sshd-option needs a value"},
  };
  for (const Case& c : cases) {
    FILE* pipe = popen((tool + " up " + c.arguments + " 2>&1").c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string output;
    char buffer[512];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.arguments;
    EXPECT_NE(output.find(c.error), std::string::npos) << c.arguments << ": " << output;
  }
}

}  // namespace
}  // namespace rq::testing
