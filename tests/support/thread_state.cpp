#include "support/thread_state.h"

#include <cstdio>
#include <cstring>

bool ThreadSleeps(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[512];
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = 0;
  // "pid (name) S ...": the name may hold spaces and parentheses.
  const char* end = std::strrchr(line, ')');
  return end && end[1] == ' ' && end[2] == 'S';
}
