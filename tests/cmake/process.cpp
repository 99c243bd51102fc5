#include "tests/cmake/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace rq::testing {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

Ran RunTool(const std::vector<std::string>& argv, std::chrono::seconds limit, const std::vector<std::string>& env) {
  Ran ran;
  std::array<int, 2> outPipe{}, errPipe{};
  if (pipe2(outPipe.data(), O_CLOEXEC) != 0) return ran;
  Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
  if (pipe2(errPipe.data(), O_CLOEXEC) != 0) return ran;
  Fd errRead{errPipe[0]}, errWrite{errPipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a deadline ends the tool and everything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(outWrite.fd);
  outWrite.fd = -1;
  close(errWrite.fd);
  errWrite.fd = -1;
  if (rc != 0) {
    ran.output = "cannot start " + argv.at(0);
    return ran;
  }

  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  std::array<pollfd, 2> fds{pollfd{outRead.fd, POLLIN, 0}, pollfd{errRead.fd, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0)
        (i == 0 ? ran.out : err).append(buf, static_cast<std::size_t>(n));
      else
        fds[i].fd = -1;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.output = ran.out + "\n--- stderr\n" + err;
  if (killed) ran.output += "\n--- killed after " + std::to_string(limit.count()) + " s";
  return ran;
}

}  // namespace rq::testing
