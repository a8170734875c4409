// pclient: a host of the programming protocol for people and tests.
//
//   pclient [--seed N] [--target N] [--timeout MS] [--packet-timeout MS] WHERE COMMAND...
//
// WHERE is a device path (serial port, pseudo-terminal), HOST:PORT (raw TCP)
// or dorix:HOST[:PORT] (the controller-network link, port 18501 by default).
// Without --target the controller is asked its network ID and addressed by it.
// Commands run in order on one link:
//   mode                      print the mode
//   setmode N                 set the mode
//   version                   print model and firmware version bytes
//   id                        print the network ID
//   read ADDR BITS            print the register bytes (hex, as stored)
//   write ADDR BITS HEX       write register bytes (hex, as stored)
//   download T FILE           download table T from FILE
//   upload T FILE             upload table T into FILE
//   header T                  print the 8-byte header of table T
//   verify T FILE             compare table T with FILE
//   lock 0|1                  release or take the comm lock (taking it with
//                             --packet-timeout also sets the controller's
//                             packet time-out, 500 ms or more)
//   negotiate SIZE            ask for data packets of SIZE bytes
//   fxp LINE                  run a file command line (mkd, cwd, cdup, rnfr,
//                             dele, rmd ...): print its result code
//   stor LOCAL REMOTE         store the local file on a drive
//   retr REMOTE LOCAL         fetch a file from a drive
//   list PATH|-               print the listing of PATH (- the current folder)
// Drive paths are DOS-style: A:\DIR\FILE.TXT (card), B: (stick), Z: (flash).
// For bitmaps, T is 9@OFFSET (download, verify) or 9@OFFSET:COUNT (upload);
// OFFSET 0xffffffff is the slot map. Numbers may be decimal or 0x hex.
//
// Bytes waiting on a serial line when the tool starts are dropped (an answer
// meant for an earlier caller), each answer must be the kind and size its
// request asks for, and every answer code is printed with its meaning.
// A line of a simulated device (DIR/sim/NAME) is opened only while the
// controller of DIR runs.
// Exit status: 0 when every command went through, 1 when the controller
// refused one (or did not answer, or answered something else, or does not
// run), 2 for a command line the tool does not take.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/proto_client.h"
#include "support/sim_line.h"

namespace {

// A decimal or 0x number up to max; anything else ends the tool before a
// wrong value reaches the controller (a type of 256 is not the ladder program).
uint32_t number(const std::string& s, uint32_t max = 0xFFFFFFFFu) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])) || *end != '\0' || errno != 0 ||
      v > max) {
    std::fprintf(stderr, "pclient: bad number: %s\n", s.c_str());
    std::exit(2);
  }
  return static_cast<uint32_t>(v);
}

uint8_t byteNumber(const std::string& s) { return static_cast<uint8_t>(number(s, 255)); }

std::vector<uint8_t> u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// "T", "9@OFFSET" or "9@OFFSET:COUNT": the type and the request bytes after it.
uint8_t tableSpec(const std::string& s, std::vector<uint8_t>* extra) {
  size_t at = s.find('@');
  if (at == std::string::npos) return byteNumber(s);
  std::string rest = s.substr(at + 1);
  size_t colon = rest.find(':');
  *extra = u32(number(rest.substr(0, colon)));
  if (colon != std::string::npos) {
    auto c = u32(number(rest.substr(colon + 1)));
    extra->insert(extra->end(), c.begin(), c.end());
  }
  return byteNumber(s.substr(0, at));
}

bool readFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[4];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

std::vector<uint8_t> unhex(const std::string& s) {
  if (s.size() % 2 != 0 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    std::fprintf(stderr, "pclient: bad hex bytes: %s\n", s.c_str());
    std::exit(2);
  }
  std::vector<uint8_t> v;
  for (size_t i = 0; i < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return v;
}

const char kUsage[] =
    "usage: pclient [--seed N] [--target N] [--timeout MS] [--packet-timeout MS] WHERE COMMAND...\n"
    "Talks the programming protocol to a controller. WHERE is a serial port or\n"
    "pseudo-terminal (devroot/sim/ttyGS0, devroot/sim/ttySP0), HOST:PORT (raw TCP)\n"
    "or dorix:HOST[:PORT] (the controller-network link, port 18501).\n"
    "Commands, run in order:\n"
    "  mode | setmode N          print the mode (0 stopped, 2 run) | set it\n"
    "  version | id              model and firmware bytes | the network ID\n"
    "  read ADDR BITS            register bytes in hex, as stored\n"
    "  write ADDR BITS HEX       write register bytes (hex, as stored)\n"
    "  download T FILE | upload T FILE | verify T FILE | header T   tables\n"
    "  lock 0|1 | negotiate SIZE\n"
    "  fxp LINE                  a file command (mkd, cwd, cdup, dele, rmd ...)\n"
    "  stor LOCAL REMOTE | retr REMOTE LOCAL | list PATH|-   files on A: B: Z:\n"
    "Options: --seed N (check-byte seed), --target N (network ID; asked when\n"
    "absent), --timeout MS (per answer, default 2000), --packet-timeout MS (the\n"
    "controller's wait for the next packet, set by lock 1; 500 or more), -h or --help.\n"
    "Exit status: 0 done, 1 refused or no answer (the answer code and its\n"
    "meaning are printed), 2 bad command line.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// What an answer code of the controller means: the one-byte answers, then the
// file-transfer result codes.
const char* meaning(int code) {
  switch (code) {
    case pclient::ACK: return "acknowledged";
    case pclient::REFUSED: return "refused or not supported";
    case pclient::CHECK_ERROR: return "check-byte error or bad register address";
    case pclient::BUSY: return "busy: another host holds the link";
    case 150: return "file opened: data follows";
    case 200: case 250: return "done";
    case 257: return "folder created";
    case 450: return "drive not available";
    case 452: return "no room on the drive";
    case 500: return "unknown file command";
    case 501: return "bad argument";
    case 550: return "not found";
    case 611: return "failed";
    case 612: return "an earlier command's answer was lost";
    case 614: return "already exists";
    case 615: return "nothing posted";
    case 616: return "cannot restore";
    case 617: return "folder not empty";
    case 618: return "already at the root";
    case 619: return "ready: the transfer size follows";
    case 651: return "accepted";
    case 653: return "no transfer under way";
    default: return "not an answer code of the protocol (an answer meant for another request?)";
  }
}

// File-transfer codes that report success.
bool fxpDone(int code) { return code == 150 || code == 200 || code == 250 || code == 257 || code == 619 || code == 651; }

// Bytes a register read of that many bits answers with.
size_t readBytes(uint8_t bits) { return bits == 1 ? 1u : bits / 8u; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Results and refusals reach a pipe in the order they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::puts("pclient (panel) " PANEL_VERSION);
      return 0;
    }
  }
  uint8_t seed = 0, target = 0;
  bool haveTarget = false;
  int timeout = 2000;
  uint16_t packetTimeout = 0;
  size_t i = 0;
  for (; i + 1 < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
    if (args[i] == "--seed") seed = byteNumber(args[i + 1]);
    else if (args[i] == "--target") {
      target = byteNumber(args[i + 1]);
      haveTarget = true;
    }
    else if (args[i] == "--timeout") timeout = static_cast<int>(number(args[i + 1], 3600000));
    else if (args[i] == "--packet-timeout") {
      packetTimeout = static_cast<uint16_t>(number(args[i + 1], 65535));
      if (packetTimeout < 500) return usage();
    }
    else return usage();
  }
  if (i + 1 >= args.size()) return usage();
  // A line of a stopped controller may lead to another program's terminal.
  if (std::string root = SimLineWithoutController(args[i]); !root.empty()) {
    std::fprintf(stderr, "pclient: no controller runs on %s\n", root.c_str());
    return 1;
  }
  std::string error;
  auto link = pclient::Open(args[i++], &error);
  if (!link) {
    std::fprintf(stderr, "pclient: %s\n", error.c_str());
    return 1;
  }
  link->discardInput();
  pclient::Client c(*link, seed, target);
  c.setTimeout(timeout);
  c.setPacketTimeout(packetTimeout);
  if (!haveTarget) {
    // Without --target the controller at the other end is asked its network ID
    // (a local command needs none) and addressed by it.
    pclient::Answer id = c.request(9, {}, true);
    if (id.kind == pclient::Answer::Byte) {
      std::fprintf(stderr, "pclient: network ID request refused: answer %d (%s)\n", id.byte, meaning(id.byte));
      return 1;
    }
    if (id.kind != pclient::Answer::Packet || id.data.size() != 1) {
      std::fprintf(stderr, "pclient: no answer to the network ID request (%s)\n",
                   id.kind == pclient::Answer::Packet ? "an answer of another size" : c.lastError().c_str());
      return 1;
    }
    c.setTarget(id.data[0]);
  }

  auto need = [&](size_t n) { return i + n <= args.size(); };
  auto fail = [&](const std::string& what, int answer) {
    if (answer >= 0)
      std::fprintf(stderr, "pclient: %s refused: answer %d (%s)\n", what.c_str(), answer, meaning(answer));
    else
      std::fprintf(stderr, "pclient: %s failed (%s)\n", what.c_str(), c.lastError().c_str());
    return 1;
  };
  auto mismatch = [&](const std::string& what, const pclient::Answer& a, size_t want) {
    if (a.kind == pclient::Answer::Byte) return fail(what, a.byte);
    if (a.kind != pclient::Answer::Packet) return fail(what, -1);
    std::fprintf(stderr, "pclient: %s: the answer carries %zu bytes where %zu were asked for (not its answer)\n",
                 what.c_str(), a.data.size(), want);
    return 1;
  };
  while (i < args.size()) {
    std::string cmd = args[i++];
    if (cmd == "mode") {
      pclient::Answer a = c.request(1, {});
      if (a.kind != pclient::Answer::Packet || a.data.size() != 1) return mismatch(cmd, a, 1);
      std::printf("%d\n", a.data[0]);
    } else if (cmd == "setmode" && need(1)) {
      uint8_t want = byteNumber(args[i++]);
      int b = c.setMode(want);
      if (b != pclient::ACK) return fail(cmd, b);
      // The controller acknowledges a mode that its state then refuses (a
      // ladder error, no valid program): the mode it is in tells.
      int now = -1;
      for (int k = 0; k < 20; ++k) {
        now = c.getMode();
        if (now == want) {
          // A program that fails its first scan drops back to 0 at once.
          struct timespec pause = {0, 100000000};
          nanosleep(&pause, nullptr);
          now = c.getMode();
          break;
        }
        struct timespec pause = {0, 50000000};
        nanosleep(&pause, nullptr);
      }
      if (now != want) {
        std::fprintf(stderr,
                     "pclient: setmode %u refused: acknowledged, but the controller is in mode %d "
                     "(its standard error says why)\n",
                     want, now);
        return 1;
      }
    } else if (cmd == "version" || cmd == "id") {
      pclient::Answer a = c.request(cmd == "version" ? 8 : 9, {}, cmd == "id");
      if (a.kind != pclient::Answer::Packet) return fail(cmd, a.kind == pclient::Answer::Byte ? a.byte : -1);
      if (cmd == "id" && a.data.size() != 1) return mismatch(cmd, a, 1);
      for (size_t k = 0; k < a.data.size(); ++k) std::printf(k ? " %u" : "%u", a.data[k]);
      std::printf("\n");
    } else if (cmd == "read" && need(2)) {
      uint32_t addr = number(args[i]);
      uint8_t bits = byteNumber(args[i + 1]);
      i += 2;
      pclient::Answer a = c.request(22, c.registerAddress(addr, bits));
      if (a.kind != pclient::Answer::Packet || a.data.size() != readBytes(bits)) return mismatch(cmd, a, readBytes(bits));
      auto v = std::optional<std::vector<uint8_t>>(a.data);
      std::printf("%s\n", hex(*v).c_str());
    } else if (cmd == "write" && need(3)) {
      int b = c.writeRegister(number(args[i]), byteNumber(args[i + 1]), unhex(args[i + 2]));
      i += 3;
      if (b != pclient::ACK) return fail(cmd, b);
    } else if ((cmd == "download" || cmd == "verify") && need(2)) {
      std::vector<uint8_t> extra, body;
      uint8_t type = tableSpec(args[i], &extra);
      if (!readFile(args[i + 1], &body)) {
        std::fprintf(stderr, "pclient: cannot read %s\n", args[i + 1].c_str());
        return 1;
      }
      i += 2;
      int b = cmd == "download" ? c.download(type, body, extra) : c.verify(type, body, extra);
      if (b != pclient::ACK) return fail(cmd, b);
    } else if ((cmd == "upload" && need(2)) || (cmd == "header" && need(1))) {
      std::vector<uint8_t> extra;
      uint8_t type = tableSpec(args[i++], &extra);
      if (cmd == "header") extra = {1};
      auto v = c.upload(type, extra);
      if (!v) return fail(cmd, -1);
      if (cmd == "header") {
        std::printf("%s\n", hex(*v).c_str());
      } else {
        std::ofstream f(args[i++], std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(v->data()), static_cast<std::streamsize>(v->size()));
        if (!f) return fail(cmd, -1);
      }
    } else if (cmd == "lock" && need(1)) {
      int b = c.commLock(byteNumber(args[i++]));
      if (b != pclient::ACK) return fail(cmd, b);
    } else if (cmd == "negotiate" && need(1)) {
      int b = c.negotiate(static_cast<uint16_t>(number(args[i++], 0xFFFF)));
      if (b != pclient::ACK) return fail(cmd, b);
    } else if (cmd == "fxp" && need(1)) {
      pclient::Client::FxpAnswer a = c.fxpCommand(args[i++]);
      if (a.code < 0) return fail(cmd, -1);
      if (a.code == 619) std::printf("%d %u %s\n", a.code, a.size, meaning(a.code));
      else std::printf("%d %s\n", a.code, meaning(a.code));
      if (!fxpDone(a.code)) {
        std::fprintf(stderr, "pclient: fxp %s refused: %d (%s)\n", args[i - 1].c_str(), a.code, meaning(a.code));
        return 1;
      }
    } else if (cmd == "stor" && need(2)) {
      std::vector<uint8_t> body;
      if (!readFile(args[i], &body)) {
        std::fprintf(stderr, "pclient: cannot read %s\n", args[i].c_str());
        return 1;
      }
      int b = c.fxpStor(args[i + 1], body);
      i += 2;
      if (b != pclient::ACK) return fail(cmd, b);
    } else if ((cmd == "retr" && need(2)) || (cmd == "list" && need(1))) {
      int code = -1;
      std::optional<std::vector<uint8_t>> v;
      if (cmd == "retr") {
        v = c.fxpRetr(args[i++], &code);
      } else {
        std::string path = args[i++];
        auto text = c.fxpList(path == "-" ? std::string() : path, &code);
        if (text) v = std::vector<uint8_t>(text->begin(), text->end());
      }
      if (!v) return fail(cmd, code);
      if (cmd == "list") {
        std::fwrite(v->data(), 1, v->size(), stdout);
      } else {
        std::ofstream f(args[i++], std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(v->data()), static_cast<std::streamsize>(v->size()));
        if (!f) return fail(cmd, -1);
      }
    } else {
      return usage();
    }
  }
  return 0;
}
