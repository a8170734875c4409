// canframe: a member of the simulated CAN bus of a controller running on a
// device root (<ROOT>/sim/can0/, see docs/can.md).
//
//   canframe [-r ROOT] send ID [BYTE...]   one data frame (ID in hex; "R" after
//                                          the ID makes it a remote frame)
//   canframe [-r ROOT] dump [SECONDS]      prints every frame seen, one a line:
//                                          "ID#BYTES" (hex), "ID#R" for remote
//
// ROOT defaults to $PANEL_ROOT. Identifiers above 0x7FF are sent extended.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr, "usage: canframe [-r ROOT] send ID [R] [BYTE...] | dump [SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  const char* env = std::getenv("PANEL_ROOT");
  std::string root = env ? env : "";
  if (i + 1 < argc && !std::strcmp(argv[i], "-r")) {
    root = argv[i + 1];
    i += 2;
  }
  if (root.empty() || i >= argc) return usage();
  std::string dir = root + "/sim/can0";
  ::mkdir((root + "/sim").c_str(), 0777);
  ::mkdir(dir.c_str(), 0777);
  std::string self = dir + "/tool-" + std::to_string(getpid());
  sockaddr_un me{};
  me.sun_family = AF_UNIX;
  if (self.size() >= sizeof me.sun_path) {
    std::fprintf(stderr, "canframe: bus path too long\n");
    return 1;
  }
  std::memcpy(me.sun_path, self.c_str(), self.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    std::perror("canframe: bind");
    return 1;
  }
  int rc = 0;
  if (!std::strcmp(argv[i], "send") && i + 1 < argc) {
    uint32_t id = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 16));
    uint8_t w[16] = {};
    int a = i + 2;
    uint32_t word = id > 0x7FF ? (id | 0x80000000u) : id;
    if (a < argc && !std::strcmp(argv[a], "R")) {
      word |= 0x40000000u;
      ++a;
    }
    int n = 0;
    for (; a < argc && n < 8; ++a) w[8 + n++] = static_cast<uint8_t>(std::strtoul(argv[a], nullptr, 16));
    std::memcpy(w, &word, 4);
    w[4] = static_cast<uint8_t>(n);
    if (DIR* d = opendir(dir.c_str())) {
      std::string mine = self.substr(dir.size() + 1);
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || mine == e->d_name) continue;
        std::string to = dir + "/" + e->d_name;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (to.size() >= sizeof a.sun_path) continue;
        std::memcpy(a.sun_path, to.c_str(), to.size() + 1);
        sendto(fd, w, sizeof w, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      closedir(d);
    }
  } else if (!std::strcmp(argv[i], "dump")) {
    double seconds = i + 1 < argc ? std::atof(argv[i + 1]) : 1e9;
    time_t end = std::time(nullptr) + static_cast<time_t>(seconds);
    while (std::time(nullptr) < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t w[16];
      if (recv(fd, w, sizeof w, 0) != 16) continue;
      uint32_t word;
      std::memcpy(&word, w, 4);
      std::printf("%03X#", word & 0x1FFFFFFFu);
      if (word & 0x40000000u) std::printf("R");
      for (int k = 0; k < (w[4] > 8 ? 8 : w[4]) && !(word & 0x40000000u); ++k) std::printf("%02X", w[8 + k]);
      std::printf("\n");
      std::fflush(stdout);
    }
  } else {
    rc = usage();
  }
  close(fd);
  unlink(self.c_str());
  return rc;
}
