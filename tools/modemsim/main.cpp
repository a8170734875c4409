// modemsim: a simulated modem on the far end of a serial port of a simulated
// device root.
//
//   modemsim --root DIR --kind cellular|gsm|hayes|menu [--port ttySP2] [--calls PORT] [--pace BYTES]
//
// Talks through <root>/sim/<port> (the other end of the port's pseudo-terminal,
// waited for until the controller runs and has opened the port). Its files live under
// <root>/sim/modem/ (docs/cellular.md). On the option board's port (ttySP2)
// the module is powered and its DTR read from <root>/sim/io/slot1.out, and its
// carrier is written as `dcd` into <root>/sim/io/slot1; an unpowered module
// stays silent. --calls makes a TCP connection to that loopback port an
// incoming call (GSM and Hayes kinds). The Ethernet module (menu kind on
// board 0x720F) follows the board's reset line and, in normal operation,
// serves its stored local port. --pace makes the line slow: at most BYTES
// bytes go to the controller in each step of about 5 ms, so that answers
// reach it in pieces as on a real line. Ends on SIGTERM or SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/modem_sim.h"
#include "tests/support/sim_line.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

// key = value lines of a file (values decimal or 0x).
bool readKey(const std::string& path, const std::string& key, unsigned long* value) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    if (k != key) continue;
    *value = std::strtoul(line.c_str() + eq + 1, nullptr, 0);
    return true;
  }
  return false;
}

// Rewrites <slot1> with `dcd = v`, keeping its other lines.
void writeCarrier(const std::string& path, bool on) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("dcd", 0) != 0) lines.push_back(line);
  lines.push_back(std::string("dcd = ") + (on ? "1" : "0"));
  std::string tmp = path + ".tmp";
  {
    std::ofstream o(tmp, std::ios::trunc);
    for (const std::string& l : lines) o << l << "\n";
  }
  ::rename(tmp.c_str(), path.c_str());
}

const char kUsage[] =
    "usage: modemsim --root DIR --kind cellular|gsm|hayes|menu [--port ttySP2] [--calls PORT] [--pace BYTES]\n"
    "A modem on the far end of a simulated serial port of the controller on DIR.\n"
    "  --root DIR     the device root\n"
    "  --kind KIND    cellular, gsm, hayes or menu: the modem it answers as\n"
    "  --port NAME    the serial port's other end under DIR/sim (default ttySP2)\n"
    "  --calls PORT   take calls on this TCP port\n"
    "  --pace BYTES   at most BYTES bytes to the controller per step of about 5 ms\n"
    "  -h, --help     this text\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, kindName, port = "ttySP2";
  int calls = 0, pace = 0;
  for (int k = 1; k < argc; ++k) {
    if (!std::strcmp(argv[k], "-h") || !std::strcmp(argv[k], "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(argv[k], "--version")) {
      std::puts("modemsim (panel) " PANEL_VERSION);
      return 0;
    }
  }
  if (argc % 2 == 0) return usage();  // an option without its value
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--root") root = argv[i + 1];
    else if (a == "--kind") kindName = argv[i + 1];
    else if (a == "--port") port = argv[i + 1];
    else if (a == "--calls") calls = std::atoi(argv[i + 1]);
    else if (a == "--pace") pace = std::atoi(argv[i + 1]);
    else return usage();
  }
  bool ok = false;
  const ModemSim::Kind kind = ModemSim::KindOf(kindName, &ok);
  if (root.empty() || !ok) return usage();
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  std::signal(SIGPIPE, SIG_IGN);

  const std::string sim = root + "/sim";
  const std::string slot1 = sim + "/io/slot1", slot1out = sim + "/io/slot1.out";
  ModemSim modem(kind, sim + "/modem");
  if (calls > 0 && !modem.listenCalls(static_cast<uint16_t>(calls))) {
    std::fprintf(stderr, "modemsim: cannot listen on %d\n", calls);
    return 1;
  }
  const bool boardPort = port == "ttySP2";

  int fd = -1;
  while (!g_stop && fd < 0) {
    // The line is the controller's only while it runs.
    if (SimLineWithoutController(sim + "/" + port).empty())
      fd = ::open((sim + "/" + port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) ::usleep(20000);
  }
  if (fd >= 0) {
    struct termios t;
    if (::tcgetattr(fd, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
    }
  }
  bool lastCarrier = false;
  std::string out;  // bytes for the controller not yet written
  int tick = 0;
  while (!g_stop && fd >= 0) {
    struct pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, 5);
    uint8_t buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Lines of the board: power and DTR (active low on the line expander).
    if (boardPort && (++tick % 4 == 0 || n > 0)) {
      unsigned long id = 0, lines = 0xFF;
      readKey(slot1, "id", &id);
      const bool haveLines = readKey(slot1out, "lines", &lines);
      if (kind == ModemSim::CELLULAR || kind == ModemSim::GSM) {
        unsigned long powerBit = (id == 0xBF0F || id == 0xDF0F) ? 0x08 : 0x02;
        modem.setPower(haveLines && !(lines & powerBit));
        modem.setDtr(haveLines && !(lines & 0x40));
      } else if (kind == ModemSim::HAYES) {
        modem.setDtr(!haveLines || !(lines & 0x08));
      } else if (kind == ModemSim::MENU && id == 0x720F) {
        modem.setReset(haveLines && (lines & 0x40));  // the Ethernet board's reset line
      }
    }
    if (n > 0) modem.input(buf, static_cast<size_t>(n));
    modem.poll();
    // The carrier line changes before the result that reports it reaches the
    // controller (the device rereads its slot file every 20 ms).
    if (boardPort && modem.carrier() != lastCarrier) {
      lastCarrier = modem.carrier();
      writeCarrier(slot1, lastCarrier);
      ::usleep(100000);
    }
    // A paced line keeps what it could not send yet for the next step.
    if (!modem.powered()) out.clear();
    out += modem.take();
    const size_t send = pace > 0 ? std::min(out.size(), static_cast<size_t>(pace)) : out.size();
    for (size_t done = 0; done < send;) {
      ssize_t w = ::write(fd, out.data() + done, send - done);
      if (w <= 0) {
        ::usleep(1000);
        continue;
      }
      done += static_cast<size_t>(w);
    }
    out.erase(0, send);
  }
  if (fd >= 0) ::close(fd);
  return 0;
}
