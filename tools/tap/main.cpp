// tap: touches the simulated touch panel of a controller running on a device
// root, at screen coordinates.
//
//   tap [-r ROOT] [--build N] COMMAND...
//     tap X Y                 press and release at (X, Y)
//     hold X Y MS             press at (X, Y), keep the finger there MS ms, release
//     drag X1 Y1 X2 Y2 [N]    press at (X1, Y1), move in N steps to (X2, Y2), release
//     press X Y               put the finger down at (X, Y) and leave it there
//     move X Y                move the finger that is down to (X, Y)
//     release                 lift the finger
// press, move and release let a test take each step after the controller has
// worked through the last one, whatever its pace.
//
// ROOT defaults to $PANEL_ROOT. Screen positions become raw panel values
// through the inverse of the calibration in <ROOT>/mnt/cfg/cal.dta. Without
// a usable one tap refuses (exit 1): the controller takes no touch then, and
// its calibration screen needs raw values that tap does not send. The kernel
// build (from the device's uname text unless
// --build is given) picks the event form the driver expects: up to 3548 the axes are
// crossed and a release is pressure 0; from 3549 each sample carries a pressure.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/touch_sim.h"

namespace {

// The simulated screen: 800 x 480 unless the root's sim/fb.conf names
// another size (as the controller's simulated display reads it).
int g_width = 800, g_height = 480;

void readScreenSize(const std::string& root) {
  FILE* f = std::fopen((root + "/sim/fb.conf").c_str(), "r");
  if (!f) return;
  char line[128];
  while (std::fgets(line, sizeof line, f)) {
    char key[32];
    unsigned long value;
    if (std::sscanf(line, " %31[a-z_] = %lu", key, &value) != 2 || value == 0 || value > 4096) continue;
    if (!std::strcmp(key, "xres")) g_width = static_cast<int>(value);
    else if (!std::strcmp(key, "yres")) g_height = static_cast<int>(value);
  }
  std::fclose(f);
}
constexpr int kLastCrossedBuild = 3548;
constexpr int32_t kPressure = 4000;

struct Calibration {
  int32_t xRange = 1, yRange = 1, xOffset = 0, yOffset = 0, xScale = g_width, yScale = g_height;
};

int32_t dword(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<int32_t>(static_cast<uint32_t>(b[at] | b[at + 1] << 8) |
                              static_cast<uint32_t>(b[at + 2] | b[at + 3] << 8) << 16);
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The calibration the controller takes (ranges and scales not 0), if any.
bool readCalibration(const std::string& root, Calibration* out) {
  std::vector<uint8_t> b = readFile(root + "/mnt/cfg/cal.dta");
  if (b.size() < 24) return false;
  Calibration r{dword(b, 0), dword(b, 4), dword(b, 8), dword(b, 12), dword(b, 16), dword(b, 20)};
  if (!r.xRange || !r.yRange || !r.xScale || !r.yScale) return false;
  *out = r;
  return true;
}

// The build number the controller derives from "uname -a" of its device.
int kernelBuild(const std::string& root) {
  ::setenv("PANEL_ROOT", root.c_str(), 1);
  PLAT_Init();
  std::string text = PLAT_UnameText();
  std::string collected;
  char last[2] = {0, 0};
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '.') {
      if (collected.empty() && c == '4') continue;
      collected += c;
      last[0] = last[1];
      last[1] = c;
    } else if (c == ' ' && !collected.empty()) {
      break;
    }
  }
  if (collected.size() < 9) return 0;
  auto d = [](char c) { return c >= '0' && c <= '9' ? c - '0' : 0; };
  return d(collected[4]) * 1000 + d(collected[5]) * 100 + d(last[0]) * 10 + d(last[1]);
}

// The driver's mapping of raw values to the screen, one axis.
int forward(int32_t raw, bool vertical, const Calibration& c) {
  int size = vertical ? g_height : g_width;
  int32_t range = vertical ? c.yRange : c.xRange;
  int32_t v = raw;
  if (c.xRange != 1 && c.yRange != 1) {
    if (!vertical) v = static_cast<uint16_t>(size * v / range);
    else if (v != 0) v = static_cast<uint16_t>(size - size * v / range);
  }
  int16_t d = static_cast<int16_t>(v - (vertical ? c.yOffset : c.xOffset));
  return static_cast<int16_t>(size * d / (vertical ? c.yScale : c.xScale));
}

// The driver's range conversion alone: a sample whose two converted values
// are both 0 is a lifted finger.
int32_t converted(int32_t raw, bool vertical, const Calibration& c) {
  if (c.xRange == 1 || c.yRange == 1) return raw;
  int size = vertical ? g_height : g_width;
  if (!vertical) return static_cast<uint16_t>(size * raw / c.xRange);
  return raw == 0 ? 0 : static_cast<uint16_t>(size - size * raw / c.yRange);
}

// A raw value the driver maps to the position, or -1; one that does not
// convert to 0 when there is one.
int32_t inverse(int pos, bool vertical, const Calibration& c) {
  int32_t zero = -1;
  for (int32_t raw = 0; raw < 65536; ++raw) {
    if (forward(raw, vertical, c) != pos) continue;
    if (converted(raw, vertical, c) != 0) return raw;
    if (zero < 0) zero = raw;
  }
  return zero;
}

class Panel {
 public:
  Panel(int fd, bool newBuild) : fd_(fd), newBuild_(newBuild) {}
  bool event(uint16_t code, int32_t value) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint8_t b[TOUCH_EVENT_BYTES];
    PLAT_TouchEncode({static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec / 1000), TOUCH_EV_ABS,
                      code, value},
                     b);
    for (;;) {
      ssize_t n = ::write(fd_, b, sizeof b);
      if (n == static_cast<ssize_t>(sizeof b)) return true;
      if (n < 0 && errno == EAGAIN) {
        usleep(1000);
        continue;
      }
      return false;
    }
  }
  bool sample(int32_t h, int32_t v) {
    if (newBuild_) return event(TOUCH_ABS_X, h) && event(TOUCH_ABS_Y, v) && event(TOUCH_ABS_PRESSURE, kPressure);
    return event(TOUCH_ABS_X, v) && event(TOUCH_ABS_Y, h);
  }
  bool release() { return event(TOUCH_ABS_PRESSURE, 0); }

 private:
  int fd_;
  bool newBuild_;
};

const char kUsage[] =
    "usage: tap [-r ROOT] [--build N] tap X Y | hold X Y MS | drag X1 Y1 X2 Y2 [STEPS]\n"
    "       | press X Y | move X Y | release\n"
    "Touches the simulated touch panel of the controller on ROOT at screen\n"
    "coordinates (0..799, 0..479).\n"
    "  tap X Y                 press and release at (X, Y)\n"
    "  hold X Y MS             press, keep the finger down MS ms, release\n"
    "  drag X1 Y1 X2 Y2 [N]    press, move in N steps, release\n"
    "  press X Y | move X Y | release   one step at a time\n"
    "  -r ROOT                 the device root (default: $PANEL_ROOT)\n"
    "  --build N               the kernel build whose event form to send\n"
    "  -h, --help              this text\n"
    "  --version               the version of this tool\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool number(const char* s, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || errno || v < -32768 || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("PANEL_ROOT");
  std::string root = env ? env : "";
  int build = -1;
  int i = 1;
  for (int k = 1; k < argc; ++k) {
    if (!std::strcmp(argv[k], "-h") || !std::strcmp(argv[k], "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(argv[k], "--version")) {
      std::puts("tap (panel) " PANEL_VERSION);
      return 0;
    }
  }
  for (; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-r") && i + 1 < argc) {
      root = argv[++i];
    } else if (!std::strcmp(argv[i], "--build") && i + 1 < argc) {
      if (!number(argv[i + 1], &build) || build < 0) {
        std::fprintf(stderr, "tap: --build %s: not a build number\n", argv[i + 1]);
        return usage();
      }
      ++i;
    } else {
      break;
    }
  }
  if (root.empty() || i >= argc) return usage();
  readScreenSize(root);
  std::string cmd = argv[i++];
  std::vector<int> n;
  for (; i < argc; ++i) {
    int v;
    if (!number(argv[i], &v)) {
      std::fprintf(stderr, "tap: %s: \"%s\" is not a number\n", cmd.c_str(), argv[i]);
      return usage();
    }
    n.push_back(v);
  }
  // Positions must lie on the screen; the other numbers count.
  size_t positions = cmd == "drag" ? 4 : cmd == "tap" || cmd == "hold" || cmd == "press" || cmd == "move" ? 2 : 0;
  for (size_t k = 0; k + 1 < positions && k + 1 < n.size(); k += 2) {
    if (n[k] < 0 || n[k] >= g_width || n[k + 1] < 0 || n[k + 1] >= g_height) {
      std::fprintf(stderr, "tap: (%d, %d) lies off the screen (0 to %d, 0 to %d)\n", n[k], n[k + 1], g_width - 1,
                   g_height - 1);
      return 1;
    }
  }
  if (cmd == "hold" && n.size() == 3 && n[2] < 0) {
    std::fprintf(stderr, "tap: hold: %d is not a time in milliseconds\n", n[2]);
    return usage();
  }
  if (build < 0) build = kernelBuild(root);
  Calibration cal;
  if (!readCalibration(root, &cal)) {
    std::fprintf(stderr,
                 "tap: no touch calibration in %s/mnt/cfg/cal.dta: the controller takes no touch until the panel is\n"
                 "calibrated, and its calibration screen needs raw values that tap does not send. Write one before\n"
                 "the controller starts (make run does): the six 32-bit little-endian numbers 800 480 0 0 800 480\n"
                 "map the screen's pixels one to one.\n",
                 root.c_str());
    return 1;
  }
  std::string node = root + "/dev/input/ts0";
  int fd = ::open(node.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "tap: %s: %s (is the controller running?)\n", node.c_str(), std::strerror(errno));
    return 1;
  }
  Panel panel(fd, build > kLastCrossedBuild);
  auto raw = [&](int x, int y, int32_t* h, int32_t* v) {
    *h = inverse(x, false, cal);
    *v = inverse(y, true, cal);
    if (*h < 0 || *v < 0) {
      std::fprintf(stderr, "tap: (%d, %d) cannot be reached with this calibration\n", x, y);
      return false;
    }
    if (converted(*h, false, cal) == 0 && converted(*v, true, cal) == 0) {
      // The driver takes a sample that converts to (0, 0) for a lifted finger.
      std::fprintf(stderr, "tap: (%d, %d) reads as a lifted finger on this panel; the points beside it can be touched\n",
                   x, y);
      return false;
    }
    return true;
  };
  int32_t h, v;
  bool ok = false;
  if (cmd == "tap" && n.size() == 2) {
    ok = raw(n[0], n[1], &h, &v) && panel.sample(h, v) && panel.sample(h, v) && panel.release();
  } else if (cmd == "hold" && n.size() == 3) {
    ok = raw(n[0], n[1], &h, &v) && panel.sample(h, v);
    for (int t = 0; ok && t < n[2]; t += 20) {
      ok = panel.sample(h, v);
      usleep(20000);
    }
    ok = ok && panel.release();
  } else if (cmd == "drag" && (n.size() == 4 || n.size() == 5)) {
    int steps = n.size() == 5 ? n[4] : 10;
    if (steps < 1) return usage();
    ok = raw(n[0], n[1], &h, &v) && panel.sample(h, v);
    for (int s = 0; ok && s <= steps; ++s) {
      int x = n[0] + (n[2] - n[0]) * s / steps, y = n[1] + (n[3] - n[1]) * s / steps;
      ok = raw(x, y, &h, &v) && panel.sample(h, v);
      usleep(10000);
    }
    ok = ok && panel.release();
  } else if (cmd == "press" && n.size() == 2) {
    ok = raw(n[0], n[1], &h, &v) && panel.sample(h, v) && panel.sample(h, v);
  } else if (cmd == "move" && n.size() == 2) {
    ok = raw(n[0], n[1], &h, &v) && panel.sample(h, v);
  } else if (cmd == "release" && n.empty()) {
    ok = panel.release();
  } else {
    ::close(fd);
    return usage();
  }
  ::close(fd);
  return ok ? 0 : 1;
}
