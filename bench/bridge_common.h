// Shared by the bridge benchmark and its bare WebKitGTK peer.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace rq::bench {

// Resident memory of this process and all its descendants, in MiB.
inline double TreeRssMiB() {
  std::multimap<int, int> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      int ppid;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    closedir(proc);
  }
  double kib = 0;
  std::vector<int> todo{getpid()};
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) kib += std::atof(line.c_str() + 6);
    auto [a, b] = children.equal_range(pid);
    for (auto it = a; it != b; ++it) todo.push_back(it->second);
  }
  return kib / 1024.0;
}

// The static content both windows show.
constexpr const char* kStaticBody =
    "<p>Router Quenlor</p><p>bench page: one paragraph of text on the dark theme.</p>";

}  // namespace rq::bench
