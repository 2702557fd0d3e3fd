#pragma once

// Small helpers shared by the client library tests.

#include <dirent.h>

namespace coffer::testing {

// Number of open descriptors of this process.
inline int CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace coffer::testing
