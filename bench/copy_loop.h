// A plain file copy in this process, 64 KB reads and writes: the reference for
// the controller's own copies.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

inline bool CopyLoop(const std::string& from, const std::string& to) {
  static char buf[64 << 10];
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
    if (n < 0) ok = false;
    for (ssize_t put = 0; ok && put < n;) {
      ssize_t w = ::write(out, buf + put, static_cast<size_t>(n - put));
      if (w <= 0) ok = false;
      else put += w;
    }
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}
