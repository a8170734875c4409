// The fuzz targets' member of the simulated CAN bus can0: a datagram socket
// named "fuzz" in the bus folder, through which an input record reaches every
// other member as a frame.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"

// Joins the bus (making its folder if need be); returns the socket.
inline int FuzzCanJoin() {
  std::string dir = PLAT_SimPath("can0");
  ::mkdir(dir.c_str(), 0777);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string self = dir + "/fuzz";
  std::memcpy(a.sun_path, self.c_str(), self.size() + 1);
  unlink(a.sun_path);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// One 11-byte record as a frame to every other member: identifier (2 bytes,
// 11 bits and the remote bit 0x4000), length (1, taken modulo 9), data (8).
inline void FuzzCanSend(int fd, const uint8_t* rec) {
  uint8_t w[16] = {};
  uint32_t id = static_cast<uint32_t>(rec[0] | rec[1] << 8) & 0x47FFu;  // remote bit kept
  id = (id & 0x7FF) | ((id & 0x4000u) ? 0x40000000u : 0);
  std::memcpy(w, &id, 4);
  w[4] = rec[2] % 9;
  std::memcpy(w + 8, rec + 3, 8);
  std::string dir = PLAT_SimPath("can0");
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::strncmp(e->d_name, "fuzz", 4) == 0) continue;
      std::string to = dir + "/" + e->d_name;
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      if (to.size() >= sizeof a.sun_path) continue;
      std::memcpy(a.sun_path, to.c_str(), to.size() + 1);
      sendto(fd, w, 16, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    closedir(d);
  }
}

// Drops what the other members sent to the target.
inline void FuzzCanDrain(int fd) {
  uint8_t drain[16];
  while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
}
