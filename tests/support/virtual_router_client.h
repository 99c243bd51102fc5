// Driving the virtual router from a test the way a person would: a shell
// command on the host, one command over the OpenSSH client (sshpass gives
// the password). Both block until the command ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/virtual_router.h"

// Skips the test where the machine cannot host the router.
#define REQUIRE_VIRTUAL_ROUTER()                                       \
  do {                                                                 \
    if (!::rq::testing::VirtualRouterAvailable()) {                    \
      GTEST_SKIP() << "needs root, namespaces and the router's tools"; \
    }                                                                  \
  } while (0)

namespace rq::testing {

// Starts a router; a failure to start fails the test (non-fatally) and
// gives null.
std::unique_ptr<VirtualRouter> StartRouter(VirtualRouterOptions options = {});

struct CommandResult {
  int status = -1;  // exit status; -1 when the command did not exit normally
  std::string output;  // standard output and error together
};

// Runs command with /bin/sh.
CommandResult Shell(const std::string& command);

// text in single quotes for the shell.
std::string Quote(const std::string& text);

// Runs command on the device over SSH as its user, with password (default:
// the router's own).
CommandResult Ssh(const VirtualRouter& router, const std::string& command);
CommandResult Ssh(const VirtualRouter& router, const std::string& command, const std::string& password);

}  // namespace rq::testing
