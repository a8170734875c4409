// What the controller puts on a veth pair, recorded on the far end and read
// back with tshark's dissectors; and the request-and-answer exchange the
// wire tests' own TCP clients use.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/far_end.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"

// Sends a message and gathers the answer until it holds `want` bytes (within the hung-controller bound).
inline std::vector<uint8_t> Exchange(int fd, const std::vector<uint8_t>& m, size_t want) {
  timeval tv = {static_cast<time_t>(kHungSeconds), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
  std::vector<uint8_t> out;
  uint8_t b[2048];
  while (out.size() < want) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    out.insert(out.end(), b, b + n);
  }
  return out;
}

// dumpcap on the far end's interfaces, writing a capture file until stopped.
class Capture {
 public:
  Capture(const FarEnd& far, const std::string& file, const std::string& log,
          const std::vector<std::string>& interfaces = {"peer0"})
      : file_(file) {
    std::vector<std::string> argv = {"nsenter", "-t", std::to_string(far.pid()), "-n", "dumpcap", "-q"};
    for (const std::string& i : interfaces) argv.insert(argv.end(), {"-i", i});
    argv.insert(argv.end(), {"-w", file});
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> a;
      for (std::string& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Capture() { stop(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Ends the capture (the file is then whole); its exit status.
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGINT);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }
  // Waits until a datagram sent from the far end to each address (UDP port
  // 9, discard) shows in the file: dumpcap hands frames over in blocks, and
  // every frame before that datagram on its interface is then there too.
  bool settle(const FarEnd& far, const std::vector<uint32_t>& to) {
    int fd = -1;
    far.inside([&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (fd < 0) return false;
    const std::string mark = "capture mark";
    bool ok = PanelProcess::waitFor([&] {
      for (uint32_t address : to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9);
        a.sin_addr.s_addr = htonl(address);
        ::sendto(fd, mark.data(), mark.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      std::string out;
      RunCommand({"sh", "-c", "tshark -n -r '" + file_ + "' -Y 'udp.dstport == 9 && !icmp' -T fields -e ip.dst 2>/dev/null"},
                 &out);
      for (uint32_t address : to) {
        in_addr a{htonl(address)};
        if (out.find(std::string(::inet_ntoa(a)) + "\n") == std::string::npos) return false;
      }
      return true;
    });
    ::close(fd);
    return ok;
  }
  // Rows of tab-separated fields of the frames the display filter keeps;
  // `options` are more tshark arguments (e.g. "-d tcp.port==2525,smtp").
  std::vector<std::vector<std::string>> fields(const std::string& filter, const std::vector<std::string>& names,
                                               const std::string& options = "") {
    std::string cmd = "tshark -n -r '" + file_ + "' " + options + " -Y '" + filter +
                      "' -T fields -E occurrence=a -E aggregator=/s";
    for (const std::string& n : names) cmd += " -e " + n;
    std::vector<std::string> argv = {"sh", "-c", cmd + " 2>/dev/null"};
    std::string out;
    RunCommand(argv, &out);
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> row;
      std::istringstream cols(line);
      std::string c;
      while (std::getline(cols, c, '\t')) row.push_back(c);
      row.resize(names.size());
      rows.push_back(row);
    }
    return rows;
  }

 private:
  std::string file_;
  pid_t pid_ = -1;
  int status_ = -1;
};
