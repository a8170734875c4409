// Whether a path is a serial line of a simulated device whose controller is
// not running. Such a line is a link to a pseudo-terminal of the controller
// (<root>/sim/<name>, the other end, or <root>/dev/<name>); once the
// controller has stopped, that pseudo-terminal may belong to another program,
// which a tool must not write into or reconfigure.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// The root of the simulated device `path` is a line of, when no controller
// runs on that root (none holds <root>/sim/panel.lock, or the one taking it has
// not yet cleared what an earlier run left); "" when `path` is no such line or
// its controller runs.
inline std::string SimLineWithoutController(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char real[PATH_MAX];
  if (!::realpath(folder.c_str(), real)) return "";
  const std::string dir = real;
  const size_t up = dir.rfind('/');
  if (up == std::string::npos || dir == "/") return "";
  const std::string name = dir.substr(up + 1), root = up == 0 ? "/" : dir.substr(0, up);
  const std::string sim = (root == "/" ? "" : root) + "/sim";
  struct stat st;
  const bool simulated =
      name == "sim" || (name == "dev" && ::stat(sim.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && root != "/");
  if (!simulated) return "";
  int fd = ::open((sim + "/panel.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return root;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  // The controller writes its process number into the lock once the lines
  // of an earlier run are gone.
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  const long writer = n > 0 ? std::strtol(text, nullptr, 10) : 0;
  const bool ready = writer > 0 && (lock.l_pid == writer || lock.l_pid == 0);
  return held && ready ? "" : root;
}
