// appbuild: builds the tables of an application from its description and
// downloads them into a controller.
//
//   appbuild build APP.txt DIR
//       checks the description and writes one file per table into DIR,
//       "NN-name.tbl": the table's 8-byte header (CRC-16, 0xFFFF, length)
//       followed by the body that a download sends (NN is the table type).
//   appbuild download [--timeout MS] [--seed N] [--stay] SOURCE WHERE
//       SOURCE is a description or a folder that `build` wrote. Stops a
//       running program (idle mode), downloads the tables under the
//       communication lock (one save at the end), reads each table's header
//       back and compares it with the one built, then sets run mode and waits
//       for a scan. --stay leaves the mode alone before and after.
//   WHERE is a device path (devroot/sim/ttyGS0), HOST:PORT or dorix:HOST[:PORT]
//   as for pclient.
//
// Exit codes: 0 done; 1 the link or the controller failed (nothing answered,
// a table refused or stored differently, run mode refused); 2 bad command
// line; 3 the description or a table file is wrong (nothing was sent).
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/proto_client.h"
#include "support/sim_line.h"
#include "tools/appbuild/app_text.h"

namespace {

constexpr int kDone = 0, kFailed = 1, kUsage = 2, kBadInput = 3;

const char kUsageText[] =
    "usage: appbuild build APP.txt DIR\n"
    "       appbuild download [--timeout MS] [--seed N] [--stay] APP.txt|DIR WHERE\n"
    "       appbuild workbench [--timeout MS] IEC.txt HOST\n"
    "       appbuild --help | --version\n";

const char kHelpText[] =
    "\n"
    "build     checks the description APP.txt and writes its tables into DIR, one\n"
    "          file NN-name.tbl per table (NN the table type): the 8-byte header\n"
    "          (CRC-16, 0xFFFF, length) and the body a download sends.\n"
    "download  downloads the tables of a description, or of a folder that build\n"
    "          wrote, into the controller at WHERE: stops a running program (idle\n"
    "          mode), sends the tables under the communication lock, compares each\n"
    "          table's header read back with the one built, puts the controller in\n"
    "          run mode and waits until the program scans. --stay leaves the mode\n"
    "          alone; --timeout MS bounds each answer (default 5000); --seed N is\n"
    "          the controller's OEM seed (default 0).\n"
    "workbench loads the code of the IEC application that IEC.txt describes into\n"
    "          the controller at HOST over the IEC workbench link (TCP 1100), as the\n"
    "          workbench does: the link is handed over on TCP 18501, the running\n"
    "          application stopped, the code loaded and started (with its retained\n"
    "          values). The controller must carry the application with the same\n"
    "          register bindings (appbuild download brings it in); the code loaded\n"
    "          runs until the controller's next program load or return from idle.\n"
    "WHERE     a device path (devroot/sim/ttyGS0, devroot/sim/ttySP0), HOST:PORT\n"
    "          or dorix:HOST[:PORT] (the controller-network link, port 18501). A line\n"
    "          of a simulated device is opened only while its controller runs.\n"
    "\n"
    "Exit codes: 0 done; 1 the link or the controller failed; 2 bad command line;\n"
    "3 the description or a table file is wrong (nothing was sent).\n"
    "The description format: docs/user/appbuild.md, docs/user/iec.md.\n";

const char* TableName(uint8_t type) {
  switch (type) {
    case 0: return "ladder program";
    case 5: return "I/O configuration";
    case 6: return "network configuration";
    case 7: return "screen program";
    case 8: return "strings";
    case 9: return "bitmaps";
    case 10: return "text tables";
    case 11: return "fonts";
    default: return "table";
  }
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string Hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[4];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int BuildFromText(const std::string& path, appbuild::Application* app) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes)) {
    std::fprintf(stderr, "appbuild: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return kBadInput;
  }
  std::string error;
  if (!appbuild::Parse(std::string(bytes.begin(), bytes.end()), path, app, &error)) {
    std::fprintf(stderr, "appbuild: %s\n", error.c_str());
    return kBadInput;
  }
  return kDone;
}

// The NN-name.tbl files of a folder, each checked against its own header.
int LoadFolder(const std::string& dir, appbuild::Application* app) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    std::fprintf(stderr, "appbuild: cannot read %s: %s\n", dir.c_str(), std::strerror(errno));
    return kBadInput;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tbl") == 0) names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    std::fprintf(stderr, "appbuild: %s holds no .tbl files (appbuild build writes them)\n", dir.c_str());
    return kBadInput;
  }
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    std::vector<uint8_t> bytes;
    if (n.size() < 7 || !std::isdigit(static_cast<unsigned char>(n[0])) ||
        !std::isdigit(static_cast<unsigned char>(n[1])) || n[2] != '-') {
      std::fprintf(stderr, "appbuild: %s: a table file is named NN-name.tbl (NN the table type)\n", path.c_str());
      return kBadInput;
    }
    if (!ReadFile(path, &bytes)) {
      std::fprintf(stderr, "appbuild: cannot read %s\n", path.c_str());
      return kBadInput;
    }
    std::vector<uint8_t> body(bytes.size() >= 8 ? bytes.begin() + 8 : bytes.end(), bytes.end());
    if (bytes.size() < 8 || !std::equal(bytes.begin(), bytes.begin() + 8, appbuild::Header(body).begin())) {
      std::fprintf(stderr, "appbuild: %s: the header does not match the body (damaged or not a table file)\n",
                   path.c_str());
      return kBadInput;
    }
    app->tables.push_back({static_cast<uint8_t>((n[0] - '0') * 10 + (n[1] - '0')), n.substr(0, n.size() - 4), body});
  }
  return kDone;
}

int Build(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  appbuild::Application app;
  if (int r = BuildFromText(args[0], &app)) return r;
  const std::string& dir = args[1];
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "appbuild: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
    return kFailed;
  }
  // Table files of an earlier build that this one has not (a description
  // without screens now) would be downloaded with the folder: they go.
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() < 8 || n.compare(n.size() - 4, 4, ".tbl") != 0 || !std::isdigit(static_cast<unsigned char>(n[0])) ||
          !std::isdigit(static_cast<unsigned char>(n[1])) || n[2] != '-')
        continue;
      bool built = false;
      for (const appbuild::Table& t : app.tables) built |= n == t.name + ".tbl";
      if (!built) stale.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : stale) {
      std::string path = dir + "/" + n;
      if (::unlink(path.c_str()) != 0) {
        std::fprintf(stderr, "appbuild: cannot remove the old %s: %s\n", path.c_str(), std::strerror(errno));
        return kFailed;
      }
      std::printf("%s: removed (not part of this application)\n", path.c_str());
    }
  }
  for (const appbuild::Table& t : app.tables) {
    std::vector<uint8_t> file = appbuild::Header(t.body);
    file.insert(file.end(), t.body.begin(), t.body.end());
    std::string path = dir + "/" + t.name + ".tbl";
    if (!WriteFile(path, file)) {
      std::fprintf(stderr, "appbuild: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return kFailed;
    }
    std::printf("%s: %s, %zu bytes, header %s\n", path.c_str(), TableName(t.type), t.body.size(),
                Hex(appbuild::Header(t.body)).c_str());
  }
  return kDone;
}

// System register n as a register bit address.
uint32_t SysRegAddress(int n) { return 3072u + 16u * static_cast<uint32_t>(n - 1); }

// The faults of system register 4 that keep the program from running.
std::string StopReasons(uint16_t sr4) {
  static const struct {
    uint16_t bit;
    const char* text;
  } bits[] = {{0x0001, "boot flash fault"}, {0x0002, "engine flash fault"}, {0x0004, "user program fault"},
              {0x0008, "static RAM fault"}, {0x0100, "ladder error"},       {0x0800, "fault 0x0800"}};
  std::string s;
  for (const auto& b : bits)
    if (sr4 & b.bit) s += std::string(s.empty() ? "" : ", ") + b.text;
  if (s.empty()) {
    char hex[64];
    std::snprintf(hex, sizeof hex, "no fault that stops it (system register 4 = 0x%04x)", sr4);
    s = hex;
  }
  return s;
}

std::optional<uint32_t> ReadDword(pclient::Client& c, uint32_t address) {
  auto v = c.readRegister(address, 32);
  if (!v || v->size() != 4) return std::nullopt;
  return static_cast<uint32_t>((*v)[0] | (*v)[1] << 8 | (*v)[2] << 16) | static_cast<uint32_t>((*v)[3]) << 24;
}

// Run mode, and the reason when the controller does not stay in it (a
// ladder error with the description's line when the tables came from one).
int Run(pclient::Client& c, int timeoutMs, const appbuild::Application& app) {
  auto scanStamp = ReadDword(c, SysRegAddress(149));
  int b = c.setMode(2);
  if (b != pclient::ACK) {
    std::fprintf(stderr, "appbuild: run mode refused (answer %d%s)\n", b, b < 0 ? ", no answer" : "");
    return kFailed;
  }
  // Wait for a scan: the ladder publishes its time stamp every scan.
  int mode = c.getMode();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (mode == 2 && scanStamp) {
    auto now = ReadDword(c, SysRegAddress(149));
    if (!now || *now != *scanStamp || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  mode = c.getMode();
  if (mode == 2) {
    std::printf("running\n");
    return kDone;
  }
  auto sr4 = c.readRegister(SysRegAddress(4), 16);
  uint16_t status = sr4 && sr4->size() == 2 ? static_cast<uint16_t>((*sr4)[0] | (*sr4)[1] << 8) : 0;
  std::fprintf(stderr, "appbuild: the controller did not stay in run mode (mode %d): %s\n", mode,
               sr4 ? StopReasons(status).c_str() : "system register 4 unreadable");
  if (status & 0x0100) {
    if (auto at = ReadDword(c, SysRegAddress(53))) {
      if (const appbuild::LadderPlace* p = appbuild::LadderErrorPlace(app, *at))
        std::fprintf(stderr, "appbuild: %s:%d: the ladder program stopped at \"%s\" (word %u of the program)\n",
                     app.source.c_str(), p->line, p->text.c_str(), *at);
      else
        std::fprintf(stderr, "appbuild: the ladder program stopped at word %u of the program\n", *at);
    }
  }
  return kFailed;
}

int Download(const std::vector<std::string>& argv) {
  int timeout = 5000;
  uint8_t seed = 0;
  bool stay = false;
  size_t i = 0;
  for (; i < argv.size() && argv[i].rfind("--", 0) == 0; ++i) {
    auto number = [&](long max, long* out) {
      if (i + 1 >= argv.size()) return false;
      char* end = nullptr;
      long v = std::strtol(argv[i + 1].c_str(), &end, 0);
      if (argv[i + 1].empty() || *end || v < 0 || v > max) return false;
      *out = v;
      ++i;
      return true;
    };
    long v;
    if (argv[i] == "--stay") stay = true;
    else if (argv[i] == "--timeout" && number(3600000, &v) && v > 0) timeout = static_cast<int>(v);
    else if (argv[i] == "--seed" && number(255, &v)) seed = static_cast<uint8_t>(v);
    else {
      std::fprintf(stderr, "appbuild: bad option %s\n%s", argv[i].c_str(), kUsageText);
      return kUsage;
    }
  }
  if (argv.size() - i != 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const std::string& source = argv[i];
  const std::string& where = argv[i + 1];
  appbuild::Application app;
  if (int r = IsDirectory(source) ? LoadFolder(source, &app) : BuildFromText(source, &app)) return r;

  // HOST:PORT carries the protocol's raw bytes (a serial line behind a TCP
  // bridge); the controller's own TCP link is written dorix:HOST.
  const bool raw = where.rfind("dorix:", 0) != 0 && where.find('/') == std::string::npos &&
                   where.find(':') != std::string::npos;
  if (raw && where.substr(where.rfind(':') + 1) == "18501") {
    std::fprintf(stderr,
                 "appbuild: %s is the controller-network link's port: write dorix:%s (HOST:PORT sends the raw "
                 "bytes of a serial line)\n",
                 where.c_str(), where.substr(0, where.rfind(':')).c_str());
    return kUsage;
  }
  // A line of a stopped controller may lead to another program's terminal.
  if (std::string root = SimLineWithoutController(where); !root.empty()) {
    std::fprintf(stderr, "appbuild: no controller runs on %s\n", root.c_str());
    return kFailed;
  }
  std::string error;
  std::unique_ptr<pclient::Transport> link = pclient::Open(where, &error);
  if (!link) {
    std::fprintf(stderr, "appbuild: %s\n", error.c_str());
    return kFailed;
  }
  // An answer left on the line by an earlier tool is no answer to this one.
  link->discardInput();
  pclient::Client c(*link, seed, 1);
  c.setTimeout(timeout);
  pclient::Answer id = c.request(9, {}, true);
  if (id.kind != pclient::Answer::Packet || id.data.empty()) {
    std::fprintf(stderr, "appbuild: no controller answers on %s (%s)%s\n", where.c_str(), c.lastError().c_str(),
                 raw ? "; HOST:PORT sends the raw bytes of a serial line, the controller's TCP link is written "
                       "dorix:HOST"
                     : "");
    return kFailed;
  }
  c.setTarget(id.data[0]);

  // A program keeps scanning while its table is rewritten: it is stopped
  // first, as the programming tool does.
  if (!stay) {
    int mode = c.getMode();
    if (mode < 0) {
      std::fprintf(stderr, "appbuild: the controller does not tell its mode (%s)\n", c.lastError().c_str());
      return kFailed;
    }
    if (mode != 0) {
      std::printf("mode %d: stopping the program for the download\n", mode);
      if (c.setMode(0) != pclient::ACK || c.getMode() != 0) {
        std::fprintf(stderr, "appbuild: the controller did not stop (%s)\n", c.lastError().c_str());
        return kFailed;
      }
    }
  }
  if (c.commLock(1) != pclient::ACK) {
    std::fprintf(stderr, "appbuild: the controller refused the communication lock (%s)\n", c.lastError().c_str());
    return kFailed;
  }
  for (const appbuild::Table& t : app.tables) {
    std::printf("table %u (%s): %zu bytes ... ", t.type, TableName(t.type), t.body.size());
    std::fflush(stdout);
    int b = c.download(t.type, t.body);
    if (b != pclient::ACK) {
      std::printf("failed\n");
      std::fprintf(stderr, "appbuild: table %u refused (answer %d: %s)\n", t.type, b, c.lastError().c_str());
      c.commLock(0);
      return kFailed;
    }
    std::printf("sent\n");
  }
  // Releasing the lock saves the application and restarts the screens.
  if (c.commLock(0) != pclient::ACK) {
    std::fprintf(stderr, "appbuild: the controller did not release the communication lock (%s)\n",
                 c.lastError().c_str());
    return kFailed;
  }
  for (const appbuild::Table& t : app.tables) {
    // CRC and length must match; the word between them is not kept.
    auto header = c.upload(t.type, {1});
    std::vector<uint8_t> want = appbuild::Header(t.body);
    if (!header || header->size() != 8 || !std::equal(want.begin(), want.begin() + 2, header->begin()) ||
        !std::equal(want.begin() + 4, want.end(), header->begin() + 4)) {
      std::fprintf(stderr, "appbuild: table %u (%s) is stored as %s, built as %s\n", t.type, TableName(t.type),
                   header ? Hex(*header).c_str() : ("unreadable: " + c.lastError()).c_str(), Hex(want).c_str());
      return kFailed;
    }
  }
  std::printf("every table stored as built\n");
  return stay ? kDone : Run(c, timeout, app);
}

// ---- the IEC workbench link ----

// A "T5" frame: header, big-endian payload length, payload.
std::vector<uint8_t> T5Frame(uint8_t kind, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> f = {'T', '5', static_cast<uint8_t>((data.size() + 1) >> 8),
                            static_cast<uint8_t>(data.size() + 1), kind};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Load and start requests: target or flags, then a 32-bit big-endian length
// and the application's name (loads), the data after it.
std::vector<uint8_t> LoadData(uint8_t target, const std::string& name, const uint8_t* data, size_t n) {
  std::vector<uint8_t> d = {target, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  d.insert(d.end(), name.begin(), name.end());
  d.push_back(0);
  d.insert(d.end(), data, data + n);
  return d;
}

class Workbench {
 public:
  ~Workbench() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(const std::string& host, int timeoutMs, std::string* error) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The listener opens on the controller's next pass after the hand-over.
    do {
      fd_ = pclient::ConnectTcp(host, "1100", error);
      if (fd_ >= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // Sends a request and returns the answer's code (an RC frame), -1 when
  // none came within the time.
  int request(uint8_t kind, const std::vector<uint8_t>& data, int timeoutMs) {
    std::vector<uint8_t> f = T5Frame(kind, data);
    for (size_t sent = 0; sent < f.size();) {
      ssize_t n = ::send(fd_, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    uint8_t head[4];
    if (!read(head, 4, timeoutMs) || head[0] != 'T' || head[1] != '5') return -1;
    std::vector<uint8_t> payload(static_cast<size_t>(head[2] << 8 | head[3]));
    if (!read(payload.data(), payload.size(), timeoutMs) || payload.size() != 3 || payload[0] != kind) return -1;
    return payload[1] << 8 | payload[2];
  }
  // Gives the link back to the controller's own protocol.
  void handBack() {
    const uint8_t hr[2] = {0x48, 0x52};
    ssize_t n = ::send(fd_, hr, 2, MSG_NOSIGNAL);
    (void)n;
  }

 private:
  bool read(uint8_t* out, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) != 1) return false;
      ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

int LoadOverWorkbench(const std::vector<std::string>& argv) {
  int timeout = 5000;
  size_t i = 0;
  if (argv.size() >= 2 && argv[0] == "--timeout") {
    char* end = nullptr;
    long v = std::strtol(argv[1].c_str(), &end, 10);
    if (argv[1].empty() || *end || v <= 0 || v > 3600000) {
      std::fprintf(stderr, "appbuild: bad option --timeout %s\n%s", argv[1].c_str(), kUsageText);
      return kUsage;
    }
    timeout = static_cast<int>(v);
    i = 2;
  }
  if (argv.size() - i != 2 || argv[i].rfind("-", 0) == 0) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  std::string host = argv[i + 1];
  if (host.rfind("dorix:", 0) == 0) host = host.substr(6);
  appbuild::Application app;
  if (int r = BuildFromText(argv[i], &app)) return r;
  if (app.iecCode.empty()) {
    std::fprintf(stderr, "appbuild: %s describes no IEC application ([iec], [variables], [program NAME])\n",
                 argv[i].c_str());
    return kBadInput;
  }
  // The programming link: the application the controller carries, then the
  // hand-over to the workbench protocol.
  std::string error;
  std::unique_ptr<pclient::Transport> link = pclient::Open("dorix:" + host, &error);
  if (!link) {
    std::fprintf(stderr, "appbuild: %s\n", error.c_str());
    return kFailed;
  }
  pclient::Client c(*link, 0, 1);
  c.setTimeout(timeout);
  pclient::Answer id = c.request(9, {}, true);
  if (id.kind != pclient::Answer::Packet || id.data.empty()) {
    std::fprintf(stderr, "appbuild: no controller answers on dorix:%s (%s)\n", host.c_str(), c.lastError().c_str());
    return kFailed;
  }
  c.setTarget(id.data[0]);
  auto carried = c.upload(0);
  const std::vector<uint8_t>& want = app.iecBindings;
  bool iec = carried && carried->size() >= 16 && (*carried)[0] == 74 && (*carried)[1] == 0 &&
             std::equal((*carried).begin() + 4, (*carried).begin() + 8, "XTI");
  if (!iec) {
    std::fprintf(stderr,
                 "appbuild: the controller at %s carries no IEC application: bring the whole application in first "
                 "(appbuild download %s dorix:%s)\n",
                 host.c_str(), argv[i].c_str(), host.c_str());
    return kFailed;
  }
  size_t length = static_cast<size_t>((*carried)[8] | (*carried)[9] << 8 | (*carried)[10] << 16) |
                  static_cast<size_t>((*carried)[11]) << 24;
  if (carried->size() < 16 + length + want.size() ||
      !std::equal(want.begin(), want.end(), carried->begin() + static_cast<std::ptrdiff_t>(16 + length))) {
    std::fprintf(stderr,
                 "appbuild: the IEC application the controller at %s carries binds other registers: bring the whole "
                 "application in (appbuild download %s dorix:%s)\n",
                 host.c_str(), argv[i].c_str(), host.c_str());
    return kFailed;
  }
  if (!c.request(38, {}).is(pclient::ACK)) {
    std::fprintf(stderr, "appbuild: the controller did not hand the link to the workbench (%s)\n",
                 c.lastError().c_str());
    return kFailed;
  }
  Workbench wb;
  if (!wb.connect(host, timeout, &error)) {
    std::fprintf(stderr, "appbuild: the workbench link %s:1100 does not open: %s\n", host.c_str(), error.c_str());
    return kFailed;
  }
  const std::string& name = app.iecName;
  // Stop what runs (1: nothing ran), then load the code: it starts at the
  // end of the load with its retained values.
  int rc = wb.request(5, {0, 0, 0}, timeout);
  if (rc < 0 || rc > 1) {
    std::fprintf(stderr, "appbuild: the running application did not stop (%s)\n",
                 rc < 0 ? "no answer on the workbench link" : ("code " + std::to_string(rc)).c_str());
    return kFailed;
  }
  std::printf("IEC application %s: %zu bytes of code ... ", name.c_str(), app.iecCode.size());
  std::fflush(stdout);
  rc = wb.request(2, LoadData(1, name, nullptr, 0), timeout);
  // A frame carries at most 1,024 bytes: kind, target, length, name, data.
  const size_t room = 1024 - 6 - (name.size() + 1);
  for (size_t at = 0; rc == 0 && at < app.iecCode.size(); at += room) {
    size_t n = std::min(room, app.iecCode.size() - at);
    rc = wb.request(3, LoadData(1, name, app.iecCode.data() + at, n), timeout);
  }
  if (rc != 0) {
    std::printf("failed\n");
    std::fprintf(stderr, "appbuild: the code load was refused (%s)\n",
                 rc < 0 ? "no answer" : ("code " + std::to_string(rc)).c_str());
    return kFailed;
  }
  rc = wb.request(4, LoadData(1, name, nullptr, 0), timeout);
  if (rc != 0) {
    std::printf("failed\n");
    std::fprintf(stderr, "appbuild: the application did not start (%s)\n",
                 rc < 0 ? "no answer" : ("code " + std::to_string(rc)).c_str());
    return kFailed;
  }
  std::printf("loaded\n");
  wb.handBack();
  std::printf("running (until the next program load or return from idle; appbuild download keeps it)\n");
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::fputs(kUsageText, stdout);
    std::fputs(kHelpText, stdout);
    return kDone;
  }
  if (!args.empty() && args[0] == "--version") {
    std::puts("appbuild (panel) " PANEL_VERSION);
    return kDone;
  }
  if (args.empty()) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "build") return Build(args);
  if (cmd == "download") return Download(args);
  if (cmd == "workbench") return LoadOverWorkbench(args);
  std::fprintf(stderr, "appbuild: unknown command %s\n%s", cmd.c_str(), kUsageText);
  return kUsage;
}
