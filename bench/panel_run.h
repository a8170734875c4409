// The real `panel` process for the benchmarks that measure the controller
// as it runs: where the binary is, starting it on a device root, the
// programming tool on its TCP link, and the I/O configuration whose network
// block starts the TCP servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/netconfig.h"
#include "support/proto_client.h"

namespace panelrun {

inline double nowS() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The panel binary: the one given, else the one beside this program, else
// the build's.
inline std::string Binary(int argc, char** argv, int at, const char* buildDir) {
  if (argc > at) return argv[at];
  std::string self = argv[0];
  std::string panel = self.substr(0, self.rfind('/') + 1) + "panel";
  if (access(panel.c_str(), X_OK) != 0) panel = std::string(buildDir) + "/panel";
  return panel;
}

// Starts the controller on the device root (its output thrown away, or
// written to the file given); with a prefix, through the shell behind that
// command (strace, taskset ...).
inline pid_t Start(const std::string& panel, const std::string& root, const char* prefix = nullptr,
                   const char* output = nullptr) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv("PANEL_ROOT", root.c_str(), 1);
    unsetenv("PANEL_MANUAL_CLOCK");
    const char* out = output ? output : "/dev/null";
    if (!freopen(out, "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(126);
    if (prefix) {
      std::string cmd = std::string(prefix) + " " + panel;
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    } else {
      execl(panel.c_str(), "panel", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  return pid;
}

// A reference server in a child process that ends with this one; its
// standard error goes nowhere. `serve` never returns.
template <typename Serve>
pid_t StartReference(Serve serve) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    serve();
    _exit(127);
  }
  return pid;
}

inline void Stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The programming tool on the running controller's TCP link.
inline bool ConnectTool(std::unique_ptr<pclient::Transport>* link, std::unique_ptr<pclient::Client>* client) {
  for (double end = nowS() + 30; nowS() < end;) {
    if (pclient::Connect("dorix:127.0.0.1", link, client).empty()) {
      (*client)->setTimeout(30000);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// An I/O configuration with the network block that starts the TCP servers.
inline std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  std::vector<uint8_t> block = netconfig::Block(r, 0xC0A8010Au);
  std::vector<uint8_t> io;
  auto u16 = [&io](uint16_t v) {
    io.push_back(static_cast<uint8_t>(v));
    io.push_back(static_cast<uint8_t>(v >> 8));
  };
  u16(0x00FF), u16(0), u16(0x00FF), u16(0);
  u16(64000), u16(static_cast<uint16_t>(block.size()));
  io.insert(io.end(), block.begin(), block.end());
  u16(0xFFFF), u16(0xFFFF);
  return io;
}

// A TCP connection to a port on loopback, Nagle off; -1 when refused.
inline int ConnectTcp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Receives exactly `want` bytes; -1 when the connection ends first.
inline int RecvAll(int fd, uint8_t* b, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::recv(fd, b + got, want - got, 0);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace panelrun
