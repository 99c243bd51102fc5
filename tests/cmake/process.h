// Runs a build tool (cmake, git, a built program) as a child process with a
// deadline, for the tests of the build itself.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace rq::testing {

struct Ran {
  int status = -1;      // exit status; -1 when the child was killed or never ran
  std::string output;   // standard output, then standard error after a line "--- stderr"
  std::string out;      // standard output alone
};

// Blocks until the child ends or `limit` has passed; then the child's process
// group is killed and waited for. `env` entries ("NAME=value") are added to
// this process's environment.
Ran RunTool(const std::vector<std::string>& argv, std::chrono::seconds limit, const std::vector<std::string>& env = {});

}  // namespace rq::testing
