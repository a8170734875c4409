// Modem model at the far end of a serial line.
#include "sim/modem_sim.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/net_sim.h"

namespace {

// AT commands number sockets from 1 to SOCKETS, while socks_ is indexed from 0, so each handler
// checks the id against this limit and then uses id - 1.
constexpr int SOCKETS = 6;

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 0x7F may have.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A string shorter than the prefix compares unequal, so no length check is needed before the call.
bool startsWith(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// Passes a negative descriptor through unchanged, so a caller can wrap a call that may have
// failed.
int nonBlocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Loopback address for a host text: a 127.x address stays, anything else is 127.0.0.1.
uint32_t hostAddress(const std::string& host) {
  struct in_addr a;
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return ntohl(a.s_addr);
  return 0x7F000001u;
}

// Gives a connected, non-blocking socket, or -1. The connect is made while the socket still
// blocks, so a refused TCP connection is known on return and the caller can answer NO CARRIER at
// once. For UDP the connect just fixes the peer, so it can succeed with nobody listening.
int connectTo(uint32_t address, uint16_t port, bool udp) {
  int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  // listenOn maps its port through the same PLAT_NetPort, so a connection and a listener given the
  // same port number still meet.
  a.sin_port = htons(PLAT_NetPort(port));
  a.sin_addr.s_addr = htonl(address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return nonBlocking(fd);
}

// Gives a non-blocking TCP listener on loopback, or -1 when the port can't be taken. SO_REUSEADDR
// lets a port be listened on again soon after its earlier connections closed, which the menu
// module does after a save.
int listenOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(PLAT_NetPort(port));
  a.sin_addr.s_addr = htonl(0x7F000001u);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return nonBlocking(fd);
}

// Sets the caller's variable to -1, so closing twice does nothing and a later "fd >= 0" test can't
// hit a number the system has handed out again.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A file that can't be opened gives no lines, the same as an empty one. A trailing carriage return
// is removed, so files with either line ending work.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string l;
  while (std::getline(f, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

void appendLine(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text << "\n";
}

// Menu prompts of the Ethernet module: prompt, single-key answer, values.
struct MenuItem {
  const char* prompt;
  // True: the first byte typed is the answer, with no Enter. False: bytes are collected until a
  // carriage return.
  bool key;
  int values;
};
// The order of the entries is the order of the questions. The prompt text up to the first "(", ":"
// or "?" also becomes the key in the log, and menuInput compares that key with "Port No", so
// rewording a prompt changes what is logged and can stop the port from being taken over.
const MenuItem kServer[] = {{"IP Address : ", false, 1},
                            {"Set Gateway IP Address (N) ? ", true, 1},
                            {"Gateway IP addr ", false, 1},
                            {"Netmask: Number of Bits for Host Part (0=default) (8) ", false, 1},
                            {"Change telnet config password (N) ? ", true, 1}};
const MenuItem kChannel[] = {{"Baudrate (9600) ? ", false, 1},        {"I/F Mode (4C) ? ", false, 1},
                             {"Flow (00) ? ", false, 1},              {"Port No (10001) ? ", false, 1},
                             {"ConnectMode (C0) ? ", false, 1},       {"Send '+++' in Modem Mode (Y) ? ", true, 1},
                             {"Auto increment source port (N) ? ", true, 1}, {"Remote IP Address : (000) ", false, 1},
                             {"Remote Port (0) ? ", false, 1},        {"DisConnMode (00) ? ", false, 1},
                             {"FlushMode (00) ? ", false, 1},         {"DisConnTime (00:00) ? ", false, 2},
                             {"SendChar 1 (00) ? ", false, 1},        {"SendChar 2 (00) ? ", false, 1}};
const char kMainMenu[] =
    "\r\nChange Setup:\r\n  0 Server\r\n  1 Channel 1\r\n  7 Defaults\r\n  8 Exit without save\r\n"
    "  9 Save and exit            Your choice ? ";

}  // namespace

struct ModemSim::Sock {
  int fd = -1;
  int listenFd = -1;
  int pendingFd = -1;  // an incoming connection not yet accepted
  // An outgoing connection goes 0 to 1; a listener goes 4, then 5 when a caller arrives, then 1
  // when AT#SA accepts it. Received data moves 1 to 3, and reading all of it with AT#SRECV moves 3
  // back to 1, or to 0 if the peer has closed.
  int state = 0;       // 0 closed, 1 connected, 3 data pending, 4 listening, 5 incoming
  bool udp = false;
  // Kept apart from state because the peer may close while rx still holds unread bytes; the socket
  // closes once those are read.
  bool peerClosed = false;
  // Set when the waiting data has been announced, so polling doesn't repeat the SRING. AT#SRECV
  // clears it.
  bool sring = false;
  std::string rx;
  std::string remote;
  uint16_t remotePort = 0, localPort = 0;
};

// The results of mkdir are ignored, so a directory left from an earlier run is reused with its
// inbox. mkdir makes one level, so the parent of dir must already exist.
ModemSim::ModemSim(Kind kind, const std::string& dir) : kind_(kind), dir_(dir), socks_(new Sock[SOCKETS]) {
  ::mkdir(dir_.c_str(), 0755);
  ::mkdir((dir_ + "/inbox").c_str(), 0755);
}

ModemSim::~ModemSim() {
  for (int k = 0; k < SOCKETS; ++k) {
    closeFd(socks_[k].fd);
    closeFd(socks_[k].listenFd);
    closeFd(socks_[k].pendingFd);
  }
  delete[] socks_;
  closeFd(callFd_);
  closeFd(callListenFd_);
  dataStop();
}

// For an unknown name the returned kind is a filler, and ok is what tells it from a real
// "cellular". ok is written without a check and must not be null.
ModemSim::Kind ModemSim::KindOf(const std::string& name, bool* ok) {
  *ok = true;
  if (name == "cellular") return CELLULAR;
  if (name == "gsm") return GSM;
  if (name == "hayes") return HAYES;
  if (name == "menu") return MENU;
  *ok = false;
  return CELLULAR;
}

// Hands over everything queued for the line and leaves the queue empty, so each byte is delivered
// once.
std::string ModemSim::take() {
  std::string s;
  s.swap(out_);
  return s;
}

void ModemSim::setPower(bool on) {
  // The state is dropped on the change from on to off; repeating the same level does nothing.
  // Clearing out_ also discards replies that were not yet taken.
  if (power_ && !on) {
    // An unpowered module forgets its state.
    hangUp();
    for (int k = 0; k < SOCKETS; ++k) {
      closeFd(socks_[k].fd);
      closeFd(socks_[k].listenFd);
      closeFd(socks_[k].pendingFd);
      socks_[k] = Sock{};
    }
    echo_ = verbose_ = true;
    cmd_.clear();
    smsText_ = false;
    sendSocket_ = -1;
    out_.clear();
  }
  power_ = on;
}

void ModemSim::setDtr(bool on) {
  // DTR dropped in a call: a Hayes modem hangs up (&D2), a GSM modem goes to
  // command mode (&D1).
  if (dtr_ && !on && callUp_ && kind_ == HAYES) {
    hangUp();
    result(3);
  } else if (dtr_ && !on && callUp_ && kind_ == GSM) {
    // callUp_ and the connection stay as they are, so ATO can return to the call.
    online_ = false;
  }
  dtr_ = on;
}

bool ModemSim::listenCalls(uint16_t port) {
  closeFd(callListenFd_);
  callListenFd_ = listenOn(port);
  return callListenFd_ >= 0;
}

void ModemSim::logLine(const std::string& text) {
  // Opened at the first line and kept open for appending. The flush after each line lets another
  // reader of the file see it at once.
  if (!log_) log_ = std::make_unique<std::ofstream>(dir_ + "/log", std::ios::app | std::ios::binary);
  *log_ << text << "\n";
  log_->flush();
}

// Verbose replies are framed as CR LF text CR LF, the others as text CR. ATV0 and ATV1 of the
// Hayes kind switch between them.
void ModemSim::reply(const std::string& text) {
  if (verbose_) out_ += "\r\n" + text + "\r\n";
  else out_ += text + "\r";
}

void ModemSim::result(int code) {
  // The position in the table is also the numeric code: result(3) gives "NO CARRIER" in verbose
  // mode and "3" with a carriage return otherwise. Reordering the words would change both.
  static const char* const kWords[] = {"OK", "CONNECT", "RING", "NO CARRIER", "ERROR"};
  if (code < 0 || code > 4) return;
  if (verbose_) reply(kWords[code]);
  else out_ += std::to_string(code) + "\r";
}

// Looks for a scripted answer in the file "answers", where each line is a prefix, a tab and the
// answer parts separated by "|". The first line whose prefix begins the command wins, and case
// matters. No final OK is added: "AT+CSQ<tab>+CSQ: 5,99|OK" has to spell it out, or use "=" to run
// the built-in answer. True means the command is dealt with, even if nothing was sent.
bool ModemSim::answerRule(const std::string& cmd) {
  const std::string path = dir_ + "/answers";
  struct stat st;
  // A file emptied by its last used rule counts as no file. The file is read again for every
  // command, so rules can be added while the model runs.
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return false;
  std::vector<std::string> rules = readLines(path);
  for (size_t i = 0; i < rules.size(); ++i) {
    // A copy is cut up here, so the lines in rules keep their leading "*" when the file is written
    // back below.
    std::string r = rules[i];
    const bool keep = !r.empty() && r[0] == '*';
    if (keep) r.erase(0, 1);
    size_t tab = r.find('\t');
    if (tab == std::string::npos || cmd.compare(0, tab, r, 0, tab) != 0) continue;
    std::string answer = r.substr(tab + 1);
    // A rule without "*" works once: it is taken out of the file before its answer goes out, so
    // the same command next time meets the following matching rule or the built-in answer.
    if (!keep) {
      rules.erase(rules.begin() + static_cast<long>(i));
      std::ofstream f(path, std::ios::trunc);
      for (const std::string& l : rules) f << l << "\n";
    }
    if (answer == "-") return true;
    std::stringstream ss(answer);
    std::string part;
    while (std::getline(ss, part, '|')) {
      if (part == "=") builtin(cmd);  // the built-in answer in its place
      else if (!part.empty() && part[0] == '~') raw(part.substr(1));  // as it stands, no line framing
      else reply(part);
    }
    return true;
  }
  return false;
}

// Each byte goes to the first mode that claims it: socket payload, then message text, then an
// online call, and last the command line. The order matters, because payload and message text may
// contain carriage returns or "AT" that must not be read as commands. The mode is tested again for
// each byte, so one buffer may hold a command and what follows it.
void ModemSim::input(const uint8_t* data, size_t n) {
  if (!power_) return;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    if (kind_ == MENU) {
      if (inReset_) continue;
      // Normal operation with a connection: the bytes are the connection's.
      if (menuStep_ == 0 && dataFd_ >= 0) ::send(dataFd_, &b, 1, MSG_NOSIGNAL);
      else menuInput(b);
      continue;
    }
    if (sendSocket_ >= 0) {
      sendBuffer_ += static_cast<char>(b);
      // AT#SSENDEXT admits lengths from 1 up, so this unsigned count reaches zero exactly at the
      // last byte. The whole payload is then sent in one call, which keeps it a single datagram on
      // a UDP socket.
      if (--sendLeft_ == 0) {
        Sock& s = socks_[sendSocket_];
        if (s.fd >= 0) ::send(s.fd, sendBuffer_.data(), sendBuffer_.size(), MSG_NOSIGNAL);
        sendBuffer_.clear();
        sendSocket_ = -1;
        result(0);
      }
      continue;
    }
    if (smsText_) {
      // Ctrl-Z (26) sends the message and Esc (27) drops it; both leave text entry first, so the
      // next byte is a command again.
      if (b == 26) {
        smsText_ = false;
        smsSent(smsBuffer_);
      } else if (b == 27) {
        smsText_ = false;
        result(0);
      } else {
        smsBuffer_ += static_cast<char>(b);
      }
      continue;
    }
    if (online_) {
      // Three plus signs in a row lead back to command mode, and any other byte restarts the
      // count: after "++a+" it stands at 1. The call itself stays up.
      plusCount_ = b == '+' ? plusCount_ + 1 : 0;
      if (callFd_ >= 0 && b != '+') ::send(callFd_, &b, 1, MSG_NOSIGNAL);
      if (plusCount_ == 3) {
        online_ = false;
        plusCount_ = 0;
        result(0);
      }
      continue;
    }
    // The echo comes before the filtering, so line feeds are echoed too although they never enter
    // the command.
    if (echo_) out_ += static_cast<char>(b);
    if (b == '\n' || b == 26) continue;
    if (b != '\r') {
      cmd_ += static_cast<char>(b);
      // A line that passes 2048 characters without a carriage return is thrown away whole and
      // collecting starts afresh, which bounds the buffer.
      if (cmd_.size() > 2048) cmd_.clear();
      continue;
    }
    std::string l;
    // The swap empties cmd_ before the command runs, so the next byte starts a new line.
    l.swap(cmd_);
    line(l);
  }
}

void ModemSim::line(const std::string& raw) {
  // Text in front of "AT" (a "+++" of the set-up, noise) is not part of the command.
  std::string u = upper(raw);
  // The search runs on the upper-case copy and the cut on the original. Both have the same length,
  // so the position fits, and numbers, host names and rule prefixes keep their case. "+++at+csq"
  // logs "+++" and then runs "at+csq".
  size_t at = u.find("AT");
  if (at == std::string::npos) {
    // A line without "AT" is logged but gets no answer, not even ERROR.
    if (!raw.empty()) logLine(raw);
    return;
  }
  if (at > 0) logLine(raw.substr(0, at));
  const std::string cmd = raw.substr(at);
  logLine(cmd);
  if (answerRule(cmd)) return;
  builtin(cmd);
}

void ModemSim::builtin(const std::string& cmd) {
  switch (kind_) {
    case CELLULAR: cellular(cmd); break;
    case GSM: gsm(cmd); break;
    // Covers the Hayes kind. The menu kind doesn't get here, because input() sends its bytes to
    // the menu or the connection.
    default: hayes(cmd); break;
  }
}

// ---- Cellular module ----------------------------------------------------------------
void ModemSim::cellular(const std::string& cmd) {
  // Commands are matched on the upper-case copy while arguments are cut from cmd. A branch that
  // returns has sent its own ending or still waits for data; the others fall through to the OK at
  // the end, and so does a command that no branch knows.
  const std::string u = upper(cmd);
  if (startsWith(u, "ATE0")) echo_ = false;
  if (u == "AT+CPIN?") {
    reply("+CPIN: READY");
  } else if (u == "AT+CREG?") {
    reply("+CREG: 0,1");
  } else if (u == "AT+COPS=?") {
    reply("+COPS: (2,\"I TIM\",\"TIM\",\"22201\",2),(1,\"vodafone IT\",\"voda IT\",\"22210\",2),,(0-4),(0-2)");
  } else if (u == "AT+COPS?") {
    reply("+COPS: 0,0,\"I TIM\",2");
  } else if (startsWith(u, "AT#SGACT=1,1")) {
    reply("#SGACT: 10.0.0.5");
  } else if (u == "AT+CSQ") {
    reply("+CSQ: 15,99");
  } else if (u == "AT#MONI") {
    reply("#MONI: I TIM BSIC:64 RxQual:0 LAC:55FA Id:2D1D ARFCN:58 PWR:" + std::to_string(pwr_) + "dbm TA:1");
  } else if (u == "AT+CGSN") {
    reply("356789012345678");
  } else if (u == "AT+CNUM") {
    reply("+CNUM: \"\",\"+393331112222\",145");
  } else if (u == "AT+GMR") {
    reply("16.01.100");
  } else if (u == "AT+GMM") {
    reply("GE910-QUAD");
  } else if (startsWith(u, "AT+CMGS=")) {
    std::string n = cmd.substr(8);
    n.erase(std::remove(n.begin(), n.end(), '"'), n.end());
    smsNumber_ = n;
    smsBuffer_.clear();
    smsText_ = true;
    // No result yet: input() now collects the text, and smsSent gives the OK after Ctrl-Z.
    raw("\r\n> ");
    return;
  } else if (startsWith(u, "AT+CMGL")) {
    raw(listing());
  } else if (startsWith(u, "AT+CMGD=")) {
    std::string idx = cmd.substr(8);
    // With digits alone the index names an entry directly in the inbox and can't carry a path.
    // Deleting an index that doesn't exist still answers OK.
    if (idx.find_first_not_of("0123456789") != std::string::npos || idx.empty()) {
      result(4);
      return;
    }
    ::unlink((dir_ + "/inbox/" + idx).c_str());
  } else if (startsWith(u, "AT#SD=")) {
    int id = 0, type = 0, port = 0;
    char host[128] = {};
    if (std::sscanf(cmd.c_str() + 6, "%d,%d,%d,\"%127[^\"]\"", &id, &type, &port, host) < 4 || id < 1 || id > SOCKETS) {
      result(4);
      return;
    }
    Sock& s = socks_[id - 1];
    if (s.state != 0) {
      result(4);
      return;
    }
    s.udp = type == 1;
    s.fd = connectTo(hostAddress(host), static_cast<uint16_t>(port), s.udp);
    if (s.fd < 0) {
      // NO CARRIER is itself the final answer, so no OK may follow. The state is still 0 and the
      // socket can be tried again.
      reply("NO CARRIER");
      return;
    }
    s.state = 1;
    s.remote = host;
    s.remotePort = static_cast<uint16_t>(port);
    s.peerClosed = false;
    s.rx.clear();
  } else if (startsWith(u, "AT#SL=")) {
    int id = 0, on = 0, port = 0;
    if (std::sscanf(cmd.c_str() + 6, "%d,%d,%d", &id, &on, &port) < 3 || id < 1 || id > SOCKETS) {
      result(4);
      return;
    }
    Sock& s = socks_[id - 1];
    if (on) {
      // An earlier listener of this socket is closed first, so repeating the command, with the
      // same port or another, replaces it.
      closeFd(s.listenFd);
      s.listenFd = listenOn(static_cast<uint16_t>(port));
      if (s.listenFd < 0) {
        result(4);
        return;
      }
      s.localPort = static_cast<uint16_t>(port);
      s.state = 4;
    } else {
      closeFd(s.listenFd);
      closeFd(s.pendingFd);
      // Switching the listener off resets a listening or ringing socket; one that is already
      // connected keeps its state.
      if (s.state == 4 || s.state == 5) s.state = 0;
    }
  } else if (startsWith(u, "AT#SA=")) {
    int id = std::atoi(cmd.c_str() + 6);
    if (id < 1 || id > SOCKETS || socks_[id - 1].pendingFd < 0) {
      result(4);
      return;
    }
    Sock& s = socks_[id - 1];
    s.fd = s.pendingFd;
    s.pendingFd = -1;
    closeFd(s.listenFd);  // the listen ends with the connection it took
    s.state = 1;
    s.peerClosed = false;
    s.rx.clear();
  } else if (u == "AT#SS") {
    raw(socketStatus());
  } else if (startsWith(u, "AT#SRECV=")) {
    int id = 0, max = 0;
    std::sscanf(cmd.c_str() + 9, "%d,%d", &id, &max);
    // A line that can't be parsed leaves id at 0 and is refused here. Asking when nothing is
    // buffered is an ERROR, not an empty answer.
    if (id < 1 || id > SOCKETS || socks_[id - 1].rx.empty()) {
      result(4);
      return;
    }
    Sock& s = socks_[id - 1];
    size_t n = std::min(static_cast<size_t>(max > 0 ? max : 0), s.rx.size());
    raw("\r\n#SRECV: " + std::to_string(id) + "," + std::to_string(n) + "\r\n" + s.rx.substr(0, n) + "\r\n");
    s.rx.erase(0, n);
    // Clearing the mark makes the next poll announce what is left. With 10 bytes waiting and a
    // maximum of 4, four are given out, the state stays 3 and the next SRING reports 6, plus
    // anything newly arrived.
    s.sring = false;
    if (s.rx.empty()) s.state = s.peerClosed ? 0 : 1;
    if (s.state == 0) closeFd(s.fd);
  } else if (startsWith(u, "AT#SSENDEXT=")) {
    int id = 0, n = 0;
    std::sscanf(cmd.c_str() + 12, "%d,%d", &id, &n);
    // The upper limit is 1500 bytes per command. A length of zero must be refused, because input()
    // counts down before it compares with zero.
    if (id < 1 || id > SOCKETS || socks_[id - 1].fd < 0 || n <= 0 || n > 1500) {
      result(4);
      return;
    }
    sendSocket_ = id - 1;
    sendLeft_ = static_cast<size_t>(n);
    sendBuffer_.clear();
    raw("\r\n> ");
    return;
  } else if (startsWith(u, "AT#SH=")) {
    int id = std::atoi(cmd.c_str() + 6);
    if (id < 1 || id > SOCKETS) {
      result(4);
      return;
    }
    Sock& s = socks_[id - 1];
    closeFd(s.fd);
    // A socket that still has its listener returns to listening instead of closed.
    s.state = s.listenFd >= 0 ? 4 : 0;
    s.rx.clear();
    s.sring = false;
  }
  // The common ending, reached also by commands that matched nothing above.
  result(0);
}

// One line per socket, from 1. A closed socket shows just its id and state, such as "#SS: 3,0";
// the others add addresses and ports in fixed places, left empty where a listener has no remote
// side yet.
std::string ModemSim::socketStatus() {
  std::string t = "\r\n";
  for (int k = 0; k < SOCKETS; ++k) {
    const Sock& s = socks_[k];
    t += "#SS: " + std::to_string(k + 1) + "," + std::to_string(s.state);
    if (s.state == 1 || s.state == 3)
      t += ",127.0.0.1,0," + s.remote + "," + std::to_string(s.remotePort);
    else if (s.state == 4)
      t += ",127.0.0.1," + std::to_string(s.localPort) + ",,";
    else if (s.state == 5)
      t += ",127.0.0.1," + std::to_string(s.localPort) + "," + s.remote + "," + std::to_string(s.remotePort);
    t += "\r\n";
  }
  return t;
}

std::string ModemSim::listing() {
  std::vector<int> indexes;
  if (DIR* d = ::opendir((dir_ + "/inbox").c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Taking names made of digits alone also leaves out "." and "..".
      if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) indexes.push_back(std::atoi(n.c_str()));
    }
    ::closedir(d);
  }
  // Sorted as numbers, because readdir gives no useful order and a text sort would put 10 before
  // 2.
  std::sort(indexes.begin(), indexes.end());
  std::string t;
  for (int i : indexes) {
    std::vector<std::string> l = readLines(dir_ + "/inbox/" + std::to_string(i));
    // The first line of a message file is the sender and the second the text; missing lines count
    // as empty and later lines are ignored.
    std::string sender = l.size() > 0 ? l[0] : "", text = l.size() > 1 ? l[1] : "";
    t += "\r\n+CMGL: " + std::to_string(i) + ",\"REC UNREAD\",\"" + sender + "\",\"\",\"24/01/01,12:00:00+04\"\r\n" +
         text;
  }
  if (!t.empty()) t += "\r\n";
  return t;
}

void ModemSim::smsSent(const std::string& text) {
  // Recorded before the rules are looked at, so the file shows the message even when a rule fails
  // it or withholds the answer.
  appendLine(dir_ + "/sent", smsNumber_ + "\t" + text);
  // A rule "TEXT:<text>" answers the text (and "-" holds the answer back).
  if (answerRule("TEXT:" + text)) return;
  // The reference counts up before use, so each message answered here gets a new number.
  if (kind_ == CELLULAR) reply("+CMGS: " + std::to_string(++messageRef_));
  result(0);
}

// ---- GSM/GPRS modem ------------------------------------------------------------------
void ModemSim::gsm(const std::string& cmd) {
  const std::string u = upper(cmd);
  if (startsWith(u, "ATE0")) echo_ = false;
  if (u == "AT+GMM") {
    reply("Enabler-IIG GSM/GPRS Modem");
  } else if (u == "AT+COPS=?") {
    reply("+COPS: (2,\"I TIM\",\"TIM\",\"22201\"),(1,\"vodafone IT\",\"voda IT\",\"22210\"),,(0-4),(0-2)");
  } else if (u == "AT+CSQ") {
    reply("+CSQ: 15,99");
  } else if (u == "AT$NETIP?") {
    reply("$NETIP: \"10.1.2.3\", \"192.168.0.1\", \"192.168.0.2\"");
  } else if (startsWith(u, "ATS0=")) {
    s0_ = std::atoi(u.c_str() + 5);
  } else if (startsWith(u, "ATD")) {
    // Four characters are cut, the "ATD" and the dial letter after it: "ATDT123" looks up "123".
    // dial() reports a success itself, so just the failure is answered here.
    if (!dial(cmd.substr(4))) result(3);
    return;
  } else if (u == "ATO") {
    if (!callUp_) {
      result(3);
      return;
    }
    online_ = true;
    result(1);
    return;
  } else if (startsWith(u, "ATH")) {
    hangUp();
  } else if (startsWith(u, "AT+CMGS=")) {
    smsNumber_ = cmd.substr(8);
    smsNumber_.erase(std::remove(smsNumber_.begin(), smsNumber_.end(), '"'), smsNumber_.end());
    smsBuffer_.clear();
    smsText_ = true;
    raw("\r\n> ");
    return;
  } else if (startsWith(u, "AT+CMGL")) {
    raw(listing());
  }
  result(0);
}

// ---- Hayes modem -----------------------------------------------------------------------
void ModemSim::hayes(const std::string& cmd) {
  const std::string u = upper(cmd);
  // Settings of a command line apply before its result.
  for (size_t i = 2; i + 1 < u.size(); ++i) {
    if (u[i] == 'E' && (u[i + 1] == '0' || u[i + 1] == '1')) echo_ = u[i + 1] == '1';
    if (u[i] == 'V' && (u[i + 1] == '0' || u[i + 1] == '1')) verbose_ = u[i + 1] == '1';
  }
  if (startsWith(u, "ATD")) {
    if (!dial(cmd.substr(4))) result(3);
    return;
  }
  size_t s0 = u.find("S0=");
  // Found anywhere in the line, so "ATE0S0=2" sets it as well.
  if (s0 != std::string::npos) s0_ = std::atoi(u.c_str() + s0 + 3);
  if (startsWith(u, "ATO")) {
    if (!callUp_) {
      result(3);
      return;
    }
    online_ = true;
    result(1);
    return;
  }
  if (startsWith(u, "ATH")) hangUp();
  result(0);
}

// Looks the number up in the file "numbers", whose lines hold a number and a host:port target. The
// text must match exactly, and the first match decides, even if its connection fails. On success
// the model is online and has sent the connect message; on failure it sends nothing and the caller
// answers NO CARRIER.
bool ModemSim::dial(const std::string& number) {
  for (const std::string& l : readLines(dir_ + "/numbers")) {
    std::istringstream ss(l);
    std::string n, target;
    if (!(ss >> n >> target) || n != number) continue;
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) return false;
    callFd_ = connectTo(hostAddress(target.substr(0, colon)), static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)),
                        false);
    if (callFd_ < 0) return false;
    callUp_ = online_ = true;
    // The form with the speed isn't in the table of result(), so both framings are written out
    // here and in poll().
    if (verbose_) reply("CONNECT 9600");
    else out_ += "10\r";
    return true;
  }
  return false;
}

// Sends nothing to the line; callers add the result that fits, OK after ATH or NO CARRIER when the
// far end closed.
void ModemSim::hangUp() {
  closeFd(callFd_);
  callUp_ = online_ = false;
}

// ---- Ethernet module set-up menu ---------------------------------------------------------
void ModemSim::menuInput(uint8_t b) {
  auto item = [&](bool server) -> const MenuItem& { return server ? kServer[menuItem_] : kChannel[menuItem_]; };
  auto prompt = [&]() {
    const MenuItem& it = item(menuStep_ == 3);
    menuPrompt_ = it.prompt;
    raw(it.prompt);
  };
  switch (menuStep_) {
    case 0:  // normal operation: an 'x' enters the set-up
      if (b == 'x' || b == 'X') {
        raw("\r\n*** Setup Mode ***\r\nPress Enter for Setup Mode ");
        menuStep_ = 1;
      }
      return;
    case 1:
      if (b == '\r') {
        raw(kMainMenu);
        menuStep_ = 2;
        menuValue_.clear();
      }
      return;
    case 2:
      if (b != '\r') {
        menuValue_ += static_cast<char>(b);
        return;
      }
      logLine("choice=" + menuValue_);
      if (menuValue_ == "0" || menuValue_ == "1") {
        menuStep_ = menuValue_ == "0" ? 3 : 4;
        menuItem_ = 0;
        menuValue_.clear();
        prompt();
      } else if (menuValue_ == "9" && ::unlink((dir_ + "/menu_nostore").c_str()) == 0) {
        // A save that the module loses (one each time the test makes the file):
        // it says nothing and keeps what it had stored.
        logLine("save lost");
        menuPortTyped_ = 0;
      } else if (menuValue_ == "9") {
        raw("\r\nParameters stored ...\r\n");
        menuStep_ = 0;
        // The module restarts with what was stored.
        if (menuPortTyped_) menuPort_ = menuPortTyped_;
        menuPortTyped_ = 0;
        // Closing the listener makes the next dataPoll open one on the port now stored.
        dataStop();
      } else {
        raw(kMainMenu);
      }
      menuValue_.clear();
      return;
    default: {
      const bool server = menuStep_ == 3;
      const MenuItem& it = item(server);
      if (!it.key && b != '\r') {
        menuValue_ += static_cast<char>(b);
        return;
      }
      if (it.key) menuValue_ = std::string(1, static_cast<char>(b));
      // The first Enter of a two-value question just adds the separator and waits on. Typing 01,
      // Enter, 30, Enter is logged as "DisConnTime=01|30".
      if (it.values == 2 && menuValue_.find('|') == std::string::npos) {
        menuValue_ += '|';
        return;
      }
      std::string key = it.prompt;
      // "Port No (10001) ? " becomes "Port No" once the trailing space is gone. A prompt without
      // any of these characters gives npos and is kept whole.
      size_t cut = key.find_first_of("(:?");
      key = key.substr(0, cut);
      while (!key.empty() && key.back() == ' ') key.pop_back();
      logLine(key + "=" + menuValue_);
      // Held back until the save, so the module goes on with its stored port if the save is lost.
      // Enter alone gives 0, which the save treats as no change.
      if (key == "Port No") menuPortTyped_ = static_cast<uint16_t>(std::atoi(menuValue_.c_str()));
      menuValue_.clear();
      ++menuItem_;
      const size_t count = server ? sizeof kServer / sizeof kServer[0] : sizeof kChannel / sizeof kChannel[0];
      if (static_cast<size_t>(menuItem_) >= count) {
        menuStep_ = 2;
        raw(kMainMenu);
        return;
      }
      raw("\r\n");
      prompt();
      return;
    }
  }
}

// ---- Network ---------------------------------------------------------------------------
void ModemSim::socketPoll() {
  for (int k = 0; k < SOCKETS; ++k) {
    Sock& s = socks_[k];
    if (s.listenFd >= 0 && s.pendingFd < 0 && s.state == 4) {
      sockaddr_in a = {};
      socklen_t l = sizeof a;
      int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&a), &l, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        s.pendingFd = fd;
        s.state = 5;
        char ip[32];
        ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        s.remote = ip;
        s.remotePort = ntohs(a.sin_port);
        // An SRING with the id alone reports a caller; the one further down, with a byte count,
        // reports data.
        raw("\r\nSRING: " + std::to_string(k + 1) + "\r\n");
      }
    }
    if (s.fd < 0 || (s.state != 1 && s.state != 3)) continue;
    char buf[2048];
    for (;;) {
      ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        s.rx.append(buf, static_cast<size_t>(n));
        continue;
      }
      // A read of zero bytes ends a TCP stream, but on UDP it is just an empty datagram.
      if (n == 0 && !s.udp) s.peerClosed = true;
      break;
    }
    // Unread data comes before the close: the socket stays in state 3 after the peer has gone,
    // until AT#SRECV has emptied rx.
    if (!s.rx.empty()) {
      s.state = 3;
      if (!s.sring) {
        raw("\r\nSRING: " + std::to_string(k + 1) + "," + std::to_string(s.rx.size()) + "\r\n");
        s.sring = true;
      }
    } else if (s.peerClosed) {
      closeFd(s.fd);
      s.state = 0;
    }
  }
}

void ModemSim::setReset(bool active) {
  // Acts on changes alone, so holding the line active doesn't clear the state again. menuPort_ is
  // kept, as it stands for the stored setting, while a port typed but not saved is lost.
  if (kind_ != MENU || active == inReset_) return;
  inReset_ = active;
  if (active) {
    dataStop();
    menuStep_ = 0;
    menuItem_ = 0;
    menuValue_.clear();
    menuPortTyped_ = 0;
    out_.clear();
  }
}

void ModemSim::dataStop() {
  closeFd(dataFd_);
  closeFd(dataListenFd_);
}

// Normal operation: one connection at a time to the stored local port
// (ports below 1024 moved by PANEL_PORT_BASE); its bytes go to the line.
void ModemSim::dataPoll() {
  // While the set-up menu is open the connection is neither read nor closed, so its bytes wait in
  // the system and don't mix with the menu text.
  if (inReset_ || menuStep_ != 0) return;
  // A port that can't be opened leaves the descriptor at -1, so the next poll tries again.
  if (dataListenFd_ < 0) dataListenFd_ = listenOn(menuPort_);
  if (dataFd_ < 0 && dataListenFd_ >= 0) dataFd_ = ::accept4(dataListenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (dataFd_ < 0) return;
  char buf[2048];
  for (;;) {
    ssize_t n = ::recv(dataFd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out_.append(buf, static_cast<size_t>(n));
      continue;
    }
    // The listener stays open, so a later poll can take the next caller.
    if (n == 0) closeFd(dataFd_);
    break;
  }
}

// Has to be called regularly: incoming data, callers and far-end closes are noticed here. None of
// the reads or accepts waits, and without power nothing is looked at.
void ModemSim::poll() {
  if (!power_) return;
  if (kind_ == MENU) dataPoll();
  if (kind_ == CELLULAR) socketPoll();
  if (callUp_ && callFd_ >= 0) {
    char buf[2048];
    ssize_t n = ::recv(callFd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 && online_) {
      out_.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      hangUp();
      result(3);
    }
  }
  if (callListenFd_ >= 0 && !callUp_) {
    int fd = ::accept4(callListenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // s0_ is the number of rings before the modem answers. With 3 the line gets RING three times
      // and then the connect message, all in one poll; with 0 it gets one RING and the caller is
      // closed.
      const int rings = s0_ > 0 ? s0_ : 1;
      for (int r = 0; r < rings; ++r) result(2);
      if (s0_ > 0) {
        callFd_ = fd;
        callUp_ = online_ = true;
        if (verbose_) reply("CONNECT 9600");
        else out_ += "10\r";
      } else {
        ::close(fd);
      }
    }
  }
}
