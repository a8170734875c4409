// A member of a simulated CAN bus folder (<root>/sim/<bus>): a datagram
// socket in the folder that sends each frame, as the 16-byte wire record, to
// every other member and takes in what the others send.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/panel_process.h"

namespace canbus {

struct Frame {
  uint32_t word;  // identifier with the wire flags
  uint8_t len;
  std::vector<uint8_t> data;  // the bytes within the length
  uint32_t id() const { return word & 0x1FFFFFFFu; }
};

class Member {
 public:
  // waitWhenFull: a send waits while another member's queue is full, as a
  // node retries until its frame is acknowledged; otherwise that member
  // misses the frame.
  explicit Member(const std::string& dir, const std::string& name = "e2e", bool waitWhenFull = false)
      : dir_(dir), waitWhenFull_(waitWhenFull) {
    ::mkdir(dir.c_str(), 0777);
    path_ = dir + "/" + name + "-" + std::to_string(::getpid());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  ~Member() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // One frame; `fill` stands in the data bytes past the length.
  void send(uint32_t word, uint8_t len, const std::vector<uint8_t>& data, uint8_t fill = 0) {
    uint8_t w[16] = {};
    std::memcpy(w, &word, 4);
    w[4] = len;
    std::memset(w + 8, fill, 8);
    if (!data.empty()) std::memcpy(w + 8, data.data(), data.size() > 8 ? 8 : data.size());
    DIR* d = ::opendir(dir_.c_str());
    ASSERT_NE(nullptr, d);
    const std::string self = path_.substr(dir_.size() + 1);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || self == e->d_name) continue;
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string to = dir_ + "/" + e->d_name;
      if (to.size() >= sizeof a.sun_path) continue;
      std::memcpy(a.sun_path, to.c_str(), to.size() + 1);
      auto once = [&] {
        ssize_t r = ::sendto(fd_, w, sizeof w, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return r == 16 || (errno != EAGAIN && errno != EWOULDBLOCK);
      };
      if (waitWhenFull_) PanelProcess::waitFor(once);
      else once();
    }
    ::closedir(d);
  }
  // A data frame of data.size() bytes.
  void send(uint32_t id, const std::vector<uint8_t>& data) { send(id, static_cast<uint8_t>(data.size()), data); }

  // Takes what arrived into `seen`.
  void take() {
    uint8_t w[16];
    while (::recv(fd_, w, sizeof w, MSG_DONTWAIT) == 16) {
      Frame f;
      std::memcpy(&f.word, w, 4);
      f.len = w[4];
      f.data.assign(w + 8, w + 8 + (w[4] > 8 ? 8 : w[4]));
      seen.push_back(f);
    }
  }
  // How many frames with `id` have arrived.
  int count(uint32_t id) {
    take();
    int n = 0;
    for (const Frame& f : seen) n += f.id() == id;
    return n;
  }
  bool heard(uint32_t id) { return count(id) > 0; }

  std::vector<Frame> seen;

 private:
  std::string dir_, path_;
  bool waitWhenFull_;
  int fd_ = -1;
};

}  // namespace canbus
