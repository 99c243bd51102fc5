// The program as a user starts it: the kit's failure line, the browser
// mode's address line, and what the binary does not contain.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace rq::testing {
namespace {

const std::string kProgram = std::string(RQ_BINARY_DIR) + "/app/router-quenlor";

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the program with the given arguments and environment additions.
Child Spawn(std::vector<std::string> args, std::vector<std::string> env) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe(outPipe), 0);
  EXPECT_EQ(pipe(errPipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  std::vector<std::string> argv = {kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
    envs.push_back(v);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, kProgram.c_str(), &actions, nullptr, cargv.data(), cenv.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  c.out = outPipe[0];
  c.err = errPipe[0];
  return c;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(Program, KitFailureIsOneErrorLineAndStatusZero) {
  Child c = Spawn({}, {"XDG_RUNTIME_DIR=/nonexistent"});
  std::string out = ReadAll(c.out);
  std::string err = ReadAll(c.err);
  int status = 0;
  ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Exactly one line of our own; libraries may not add any before it.
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(out.empty());
}

TEST(Program, ServePrintsItsAddressFirst) {
  Child c = Spawn({"--serve"}, {});
  std::string line = ReadLine(c.out);
  EXPECT_TRUE(RE2::FullMatch(line, R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32}/)")) << line;
  kill(c.pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
  close(c.out);
  close(c.err);
}

TEST(Program, ArchivePasswordIsNotStoredInTheClear) {
  std::string binary = ReadFile(kProgram);
  ASSERT_GT(binary.size(), 1000u);
  const std::string password = ReadFile(RQ_TEST_ARCHIVE_PASSWORD_FILE);
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(binary.find(password), std::string::npos);
}

TEST(Program, RejectsUnknownArguments) {
  Child c = Spawn({"--bogus"}, {});
  ReadAll(c.out);
  std::string err = ReadAll(c.err);
  int status = 0;
  ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(err.find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace rq::testing
