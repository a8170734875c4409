// Sockets of the namespace from the kernel's tables, and bounded waits on them.
#include "support/sock_wait.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace sockwait {

namespace {

// Socket inode -> this process's descriptor.
std::map<unsigned long, int> OwnInodes() {
  std::map<unsigned long, int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char link[64];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    unsigned long inode = 0;
    if (std::sscanf(link, "socket:[%lu]", &inode) == 1) out[inode] = std::atoi(e->d_name);
  }
  ::closedir(d);
  return out;
}

void ReadTable(const char* path, bool udp, const std::map<unsigned long, int>& own, std::vector<Sock>& out) {
  FILE* f = std::fopen(path, "r");
  if (!f) return;
  char line[512];
  if (!std::fgets(line, sizeof line, f)) {  // the heading
    std::fclose(f);
    return;
  }
  while (std::fgets(line, sizeof line, f)) {
    unsigned local = 0, remote = 0, state = 0;
    unsigned long inode = 0;
    // sl local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line, " %*d: %*x:%x %*x:%x %x %*x:%*x %*x:%*x %*x %*u %*d %lu", &local, &remote, &state,
                    &inode) != 4)
      continue;
    Sock s;
    s.udp = udp;
    s.local = static_cast<uint16_t>(local);
    s.remote = static_cast<uint16_t>(remote);
    s.state = static_cast<int>(state);
    auto it = own.find(inode);
    if (inode != 0 && it != own.end()) s.fd = it->second;
    out.push_back(s);
  }
  std::fclose(f);
}

}  // namespace

std::vector<Sock> Sockets() {
  std::map<unsigned long, int> own = OwnInodes();
  std::vector<Sock> out;
  ReadTable("/proc/thread-self/net/tcp", false, own, out);
  ReadTable("/proc/thread-self/net/udp", true, own, out);
  return out;
}

std::optional<Sock> ClientTo(uint16_t port) {
  for (const Sock& s : Sockets())
    if (!s.udp && s.fd >= 0 && s.remote == port && (s.state == kEstablished || s.state == kConnecting)) return s;
  return std::nullopt;
}

std::vector<Sock> BoundTo(uint16_t port, bool udp) {
  std::vector<Sock> out;
  for (const Sock& s : Sockets())
    if (s.udp == udp && s.fd >= 0 && s.local == port) out.push_back(s);
  return out;
}

bool Listening(uint16_t port) {
  for (const Sock& s : Sockets())
    if (!s.udp && s.local == port && s.state == kListening) return true;
  return false;
}

bool Ready(std::vector<pollfd> fds, int ms) {
  if (fds.empty()) return false;
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), ms);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool Ready(int fd, short events, int ms) { return Ready(std::vector<pollfd>{{fd, events, 0}}, ms); }

}  // namespace sockwait
