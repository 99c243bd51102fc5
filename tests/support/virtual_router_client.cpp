/*
 * Each helper is a thin layer: the SSH calls build one quoted command line from the router's host,
 * port and user and pass it to Shell, which collects the output and exit status.
 */
#include "tests/support/virtual_router_client.h"

#include <sys/wait.h>

#include <cstdio>

namespace rq::testing {

std::unique_ptr<VirtualRouter> StartRouter(VirtualRouterOptions options) {
  auto router = VirtualRouter::Start(std::move(options));
  EXPECT_TRUE(router.has_value()) << (router ? "" : router.error().Text());
  return router ? std::move(*router) : nullptr;
}

CommandResult Shell(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  // A single-quoted string cannot contain its own quote, so each one ends the string, adds an
  // escaped quote and starts a new string: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

CommandResult Ssh(const VirtualRouter& router, const std::string& command, const std::string& password) {
  // Quoting the command keeps the host's shell from expanding it, so $HOME is resolved on the
  // device.
  return Shell("SSHPASS=" + Quote(password) +
               " sshpass -e ssh -F /dev/null -o StrictHostKeyChecking=no"
               " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=10"
               " -o PubkeyAuthentication=no -p " + std::to_string(router.SshPort()) + " " +
               router.Username() + "@" + router.Host() + " " + Quote(command));
}

CommandResult Ssh(const VirtualRouter& router, const std::string& command) {
  return Ssh(router, command, router.Password());
}

}  // namespace rq::testing
