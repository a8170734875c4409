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

// Sends one frame to, or prints frames from, a bus made of Unix datagram sockets that share a
// directory. main checks the whole command line, binds a socket named after its process ID there,
// then either sends to the other names in the directory or reads its own socket until a deadline.
// Both ways use the same 16-byte frame: identifier and flags in bytes 0 to 3 in host byte order,
// data count in byte 4, data from byte 8.
const char kUsage[] =
    "usage: canframe [-r ROOT] send ID [R] [BYTE...] | dump [SECONDS]\n"
    "A member of the simulated CAN bus of the controller on ROOT (<ROOT>/sim/can0).\n"
    "  send ID [R] [BYTE...]  one data frame: ID in hex (up to 7FF standard, up to\n"
    "                         1FFFFFFF extended), R for a remote frame, up to 8\n"
    "                         data bytes in hex (00 to FF)\n"
    "  dump [SECONDS]         prints every frame seen, one a line: ID#BYTES, ID#R\n"
    "  -r ROOT                the device root (default: $PANEL_ROOT)\n"
    "  -h, --help             this text\n";

int usage(const std::string& why = "") {
  if (!why.empty()) std::fprintf(stderr, "canframe: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// A whole hex number up to max (no 0x, no sign, nothing after it).
bool hexNumber(const char* s, uint32_t max, uint32_t* out) {
  // Eight digits at most keep the value within 32 bits, so the cast below loses nothing; leading
  // zeros count too. strspn refuses the blanks, signs and 0x that strtoul would accept.
  if (*s == '\0' || std::strlen(s) > 8 || std::strspn(s, "0123456789abcdefABCDEF") != std::strlen(s)) return false;
  unsigned long v = std::strtoul(s, nullptr, 16);
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    if (!std::strcmp(argv[k], "-h") || !std::strcmp(argv[k], "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(argv[k], "--version")) {
      std::puts("canframe (panel) " PANEL_VERSION);
      return 0;
    }
  }
  int i = 1;
  const char* env = std::getenv("PANEL_ROOT");
  std::string root = env ? env : "";
  // -r is taken only as the first argument; from here on i is the index of the command word.
  if (i + 1 < argc && !std::strcmp(argv[i], "-r")) {
    root = argv[i + 1];
    i += 2;
  }
  if (root.empty()) return usage("no device root: give -r ROOT or set PANEL_ROOT");
  if (i >= argc) return usage();
  // The frame is checked whole before the bus is joined.
  uint8_t w[16] = {};
  if (!std::strcmp(argv[i], "send")) {
    if (i + 1 >= argc) return usage("send needs an identifier");
    uint32_t id = 0;
    if (!hexNumber(argv[i + 1], 0x1FFFFFFFu, &id))
      return usage(std::string("identifier not hex or above 1FFFFFFF: ") + argv[i + 1]);
    int a = i + 2;
    // Bit 31 marks an extended identifier and bit 30 a remote frame: 7FF stays 0x000007FF, 800
    // becomes 0x80000800.
    uint32_t word = id > 0x7FF ? (id | 0x80000000u) : id;
    if (a < argc && !std::strcmp(argv[a], "R")) {
      word |= 0x40000000u;
      ++a;
    }
    int n = 0;
    for (; a < argc; ++a) {
      uint32_t b = 0;
      if (!hexNumber(argv[a], 0xFF, &b)) return usage(std::string("data byte not hex 00 to FF: ") + argv[a]);
      // Checked before the store, so the last index written is 8 + 7 = 15, the end of w.
      if (n == 8) return usage("more than 8 data bytes");
      w[8 + n++] = static_cast<uint8_t>(b);
    }
    std::memcpy(w, &word, 4);
    w[4] = static_cast<uint8_t>(n);
  } else if (!std::strcmp(argv[i], "dump")) {
    char* end = nullptr;
    if (i + 2 < argc || (i + 1 < argc && (std::strtod(argv[i + 1], &end) < 0 || *end != '\0')))
      return usage("dump takes one number of seconds");
  } else {
    return usage(std::string("unknown command ") + argv[i]);
  }
  std::string dir = root + "/sim/can0";
  ::mkdir((root + "/sim").c_str(), 0777);
  ::mkdir(dir.c_str(), 0777);
  std::string self = dir + "/tool-" + std::to_string(getpid());
  sockaddr_un me{};
  me.sun_family = AF_UNIX;
  // An equal size is refused too, because the copy below also needs room for the closing zero.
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
  if (!std::strcmp(argv[i], "send")) {
    if (DIR* d = opendir(dir.c_str())) {
      std::string mine = self.substr(dir.size() + 1);
      while (dirent* e = readdir(d)) {
        // Skips "." and ".." with the other dot names, and this socket, which would otherwise get
        // its own frame.
        if (e->d_name[0] == '.' || mine == e->d_name) continue;
        std::string to = dir + "/" + e->d_name;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (to.size() >= sizeof a.sun_path) continue;
        std::memcpy(a.sun_path, to.c_str(), to.size() + 1);
        // Does not wait on a member whose queue is full; a failed send is passed over and the next
        // name tried.
        sendto(fd, w, sizeof w, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      closedir(d);
    }
  } else if (!std::strcmp(argv[i], "dump")) {
    // Without a number, 1e9 seconds (about 31 years) stands for no limit. The cast drops
    // fractions, so 2.5 counts as 2.
    double seconds = i + 1 < argc ? std::atof(argv[i + 1]) : 1e9;
    time_t end = std::time(nullptr) + static_cast<time_t>(seconds);
    while (std::time(nullptr) < end) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms limit lets the loop check the deadline on a silent bus.
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t w[16];
      // Shorter datagrams are dropped; recv cuts longer ones to the buffer's 16 bytes.
      if (recv(fd, w, sizeof w, 0) != 16) continue;
      uint32_t word;
      std::memcpy(&word, w, 4);
      std::printf("%03X#", word & 0x1FFFFFFFu);
      if (word & 0x40000000u) std::printf("R");
      // The count comes from another process, so it is capped at 8 to keep the reads inside w.
      for (int k = 0; k < (w[4] > 8 ? 8 : w[4]) && !(word & 0x40000000u); ++k) std::printf("%02X", w[8 + k]);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  close(fd);
  // Closing does not remove the socket's name, and later senders would still find it in the
  // directory.
  unlink(self.c_str());
  return rc;
}
