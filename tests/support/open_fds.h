// How many descriptors this process has open, for tests that prove an
// operation leaves none behind.
#pragma once

#include <dirent.h>

namespace rq::testing {

// Counts /proc/self/fd, the directory's own descriptor included: compare two
// counts, never a count with a number.
inline int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace rq::testing
