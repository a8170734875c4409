// A remote server of the web protocol played by a socket peer of the test,
// for tests of forwarding: it answers, breaks off or keeps silent as told.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/sock_wait.h"

inline constexpr uint16_t kPeerPort = 8181;

// A remote server on 127.0.0.1:port (kPeerPort unless given). Each request is read whole
// (header and Content-Length bytes), then handed with its socket to `act`,
// which answers (or not) and says whether the socket stays open. Sockets
// kept open are watched: closes() counts those the controller has closed.
class Peer {
 public:
  using Act = std::function<bool(int fd, const std::string& request)>;
  explicit Peer(Act act, uint16_t port = kPeerPort) : act_(std::move(act)) {
    fd_ = sockwait::ListenLoopback(port, 64);
    t_ = std::thread([this] { run(); });
  }
  ~Peer() {
    stop_ = true;
    t_.join();
    for (int k : kept_) ::close(k);
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int requests() const { return requests_; }
  int closes() const { return closes_; }

 private:
  static std::string readRequest(int c) {
    std::string in;
    char buf[4096];
    for (int i = 0; i < 500; ++i) {
      if (!in.empty() && in[0] == 0x16) break;  // a TLS handshake: taken as it came
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t cl = in.find("Content-Length: ");
        const size_t length = cl < end ? std::stoul(in.substr(cl + 16)) : 0;
        if (in.size() >= end + 4 + length) break;
      }
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (int k : kept_) p.push_back({k, POLLIN, 0});
      if (::poll(p.data(), p.size(), 10) <= 0) continue;
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char b[512];
        if (::recv(p[i].fd, b, sizeof b, MSG_DONTWAIT) > 0) continue;
        ++closes_;
        ::close(p[i].fd);
        kept_.erase(std::find(kept_.begin(), kept_.end(), p[i].fd));
      }
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      const std::string request = readRequest(c);
      ++requests_;
      if (act_(c, request)) kept_.push_back(c);
      else ::close(c);
    }
  }
  Act act_;
  int fd_ = -1;
  std::vector<int> kept_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, closes_{0};
  std::thread t_;
};

inline void SendText(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

inline std::string Ok(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
