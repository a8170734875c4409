// The controller's fixed-slot TCP servers (programming link 18501, Modbus
// TCP 502, SRTP 18245, EtherNet/IP 44818) against clients that misbehave,
// measured on the real `panel` process on a scratch device root, in a
// network namespace of the benchmark's own, in run mode with the network
// configuration that starts the servers:
//  1. Half-sent requests: 20 connections that each send the first bytes of a
//     request and nothing more, renewed every 2 s (20 new ones opened, then
//     the old ones closed); meanwhile a well-behaved client connects every
//     half second and asks once: how many were served within 3 s, the
//     median and the longest wait, per service.
//  2. Clients that connect, send 3 bytes and close, 50 in a row, while a
//     live client asks every 20 ms: rounds in which the live client kept its
//     connection and every answer, per service.
//  3. Modbus TCP past its 16 connections: 32 and 64 persistent clients
//     (libmodbus) asking back to back: requests of accepted connections lost
//     (a failure after the connection had been answered), connections
//     served, and the 99th percentile of the answers beside libmodbus's own
//     server with 16 clients; 8 of 16 served clients leave: how long the 8
//     waiting ones wait for their first answer; one served client pauses: how
//     long a newcomer waits, and whether the paused one is served again once
//     it connects anew and the newcomer leaves.
//  4. The programming link: requests joined in one write (pairs and triples)
//     whose answers carry their own request's identity word, and a lone
//     acknowledgement before a request.
//  5. The lines the controller wrote over the whole run, and the one it wrote
//     most often.
// Figures only; nothing passes or fails.
//
//   bench_tcp_clients_run [seconds of rows 1 and 3, default 30] [panel binary] [rows, default 1234]
#include <modbus/modbus.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel_run.h"
#include "support/netns.h"
#include "support/proto_client.h"
#include "support/tables.h"

namespace {

using panelrun::nowS;
using Msg = std::vector<uint8_t>;

constexpr uint16_t kDorix = 18501, kModbus = 502, kSrtp = 18245, kEip = 44818;
constexpr uint16_t kReferencePort = 1502;

void put16(Msg& m, size_t at, uint32_t v) {
  m[at] = static_cast<uint8_t>(v);
  m[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The link's frame of a programming packet, with an identity word.
Msg dorixFrame(uint32_t id, const Msg& packet) {
  Msg m(28 + packet.size(), 0);
  for (int k = 0; k < 4; ++k) m[k] = static_cast<uint8_t>(id >> (8 * k));
  put16(m, 26, static_cast<uint32_t>(packet.size()));
  for (size_t k = 0; k < packet.size(); ++k) m[28 + k] = packet[k];
  return m;
}
Msg modbusRead(uint16_t t) { return {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 0, 0, 6, 1, 3, 0, 0, 0, 2}; }
// SRTP short status request.
Msg srtpStatus(uint16_t seq) {
  Msg m(56, 0);
  m[0] = 2;
  put16(m, 2, seq);
  m[9] = 1;
  m[31] = 0xC0;
  return m;
}
// EtherNet/IP RegisterSession.
Msg eipRegister() {
  Msg m(24, 0);
  put16(m, 0, 0x65);
  put16(m, 2, 4);
  m.push_back(1);
  m.push_back(0);
  m.push_back(0);
  m.push_back(0);
  return m;
}

struct Service {
  const char* name;
  uint16_t port;
  Msg request;
  size_t answer;  // bytes of the answer (the link: its header, then the length it gives)
};

std::vector<Service> services() {
  return {{"programming link", kDorix, dorixFrame(1, pclient::Frame(9, {}, 0)), 28},
          {"Modbus TCP", kModbus, modbusRead(1), 13},
          {"SRTP", kSrtp, srtpStatus(1), 56},
          {"EtherNet/IP", kEip, eipRegister(), 28}};
}

bool sendAll(int fd, const Msg& m) { return send(fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size()); }

// Exactly n bytes before the deadline (seconds of nowS); false on a close or time-out.
bool readExactly(int fd, size_t n, double deadline, Msg* out = nullptr) {
  Msg got;
  uint8_t b[2048];
  while (got.size() < n) {
    int ms = static_cast<int>((deadline - nowS()) * 1000);
    if (ms <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    ssize_t k = recv(fd, b, std::min(sizeof b, n - got.size()), 0);
    if (k <= 0) return false;
    got.insert(got.end(), b, b + k);
  }
  if (out) *out = got;
  return true;
}

// The service's answer to its request on fd (the link: asked again while
// busy), before the deadline.
bool ask(int fd, const Service& s, double deadline) {
  for (;;) {
    if (!sendAll(fd, s.request)) return false;
    Msg h;
    if (!readExactly(fd, s.answer, deadline, &h)) return false;
    if (s.port != kDorix) return true;
    size_t n = h[26] | h[27] << 8;
    if (n && !readExactly(fd, n, deadline)) return false;
    if ((h[10] | h[11] << 8) != 8) return true;
  }
}

// Whether the peer has closed the connection by now.
bool closedNow(int fd) {
  uint8_t b[256];
  for (;;) {
    ssize_t k = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (k == 0 || (k < 0 && errno == ECONNRESET)) return true;
    if (k < 0) return false;
  }
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

// ---- 1. Half-sent requests ----------------------------------------------------

void halfSent(const Service& s, double seconds) {
  std::atomic<bool> stop{false};
  std::thread attacker([&] {
    std::vector<int> held;
    while (!stop) {
      std::vector<int> fresh;
      for (int k = 0; k < 20; ++k) {
        int fd = panelrun::ConnectTcp(s.port);
        if (fd < 0) continue;
        sendAll(fd, Msg(s.request.begin(), s.request.begin() + 5));
        fresh.push_back(fd);
      }
      for (int fd : held) close(fd);
      held = fresh;
      for (int i = 0; i < 200 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int fd : held) close(fd);
  });
  std::vector<double> waits;
  int clients = 0, within = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (double end = nowS() + seconds; nowS() < end;) {
    double t0 = nowS();
    ++clients;
    int fd = panelrun::ConnectTcp(s.port);
    bool ok = fd >= 0 && ask(fd, s, t0 + 30);
    double w = nowS() - t0;
    if (fd >= 0) close(fd);
    waits.push_back(ok ? w : 30);
    if (ok && w <= 3) ++within;
    double next = t0 + 0.5;
    while (nowS() < next) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  attacker.join();
  std::printf("  %-17s %3d/%-3d served within 3 s   median wait %6.3f s   longest %6.3f s\n", s.name, within, clients,
              quantile(waits, 0.5), quantile(waits, 1.0));
}

// ---- 2. Clients that connect and close --------------------------------------------

void connectClose(const Service& s) {
  int kept = 0;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    int live = panelrun::ConnectTcp(s.port);
    bool ok = live >= 0 && ask(live, s, nowS() + 30);
    std::atomic<bool> done{false};
    std::thread flood([&] {
      for (int k = 0; k < 50; ++k) {
        int fd = panelrun::ConnectTcp(s.port);
        if (fd < 0) continue;
        sendAll(fd, Msg(s.request.begin(), s.request.begin() + 3));
        close(fd);
      }
      done = true;
    });
    while (ok && !done) {
      ok = ask(live, s, nowS() + 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    flood.join();
    ok = ok && ask(live, s, nowS() + 5) && !closedNow(live);
    if (live >= 0) close(live);
    kept += ok ? 1 : 0;
  }
  std::printf("  %-17s live client kept its connection in %d of %d rounds of 50\n", s.name, kept, kRounds);
}

// ---- 3. Modbus TCP past 16 clients ---------------------------------------------------

// One libmodbus client asking back to back on its own thread.
class Peer {
 public:
  Peer(uint16_t port, const std::atomic<bool>* go) : port_(port), go_(go), t_([this] { run(); }) {}
  ~Peer() {
    stop_ = true;
    t_.join();
  }
  void leave() { stop_ = true; }
  void pause() { paused_ = true; }
  void reconnect() {
    reconnect_ = true;
    paused_ = false;
  }
  long answers() const { return answers_; }
  long lost() const { return lost_; }         // failures after the connection had been answered
  long waited() const { return waited_; }     // failures before the first answer of a connection
  double firstAnswer() const { return first_; }  // nowS of the first answer, 0 before
  std::vector<double> us() {
    std::lock_guard<std::mutex> l(m_);
    return us_;
  }

 private:
  void run() {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
    modbus_set_response_timeout(ctx, 10, 0);
    bool up = modbus_connect(ctx) == 0;
    bool answered = false;
    uint16_t v[4];
    while (!go_->load() && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!stop_) {
      if (reconnect_.exchange(false) || !up) {
        modbus_close(ctx);
        up = modbus_connect(ctx) == 0;
        answered = false;
        if (!up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
      }
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      double t0 = nowS();
      if (modbus_read_registers(ctx, 0, 4, v) == 4) {
        double t = nowS();
        if (first_ == 0) first_ = t;
        answered = true;
        ++answers_;
        std::lock_guard<std::mutex> l(m_);
        us_.push_back((t - t0) * 1e6);
      } else {
        ++(answered ? lost_ : waited_);
        up = false;
      }
    }
    modbus_close(ctx);
    modbus_free(ctx);
  }
  uint16_t port_;
  const std::atomic<bool>* go_;
  std::atomic<bool> stop_{false}, paused_{false}, reconnect_{false};
  std::atomic<long> answers_{0}, lost_{0}, waited_{0};
  std::atomic<double> first_{0};
  std::mutex m_;
  std::vector<double> us_;
  std::thread t_;
};

// libmodbus's server, as its example server runs: one select loop. Runs until killed.
[[noreturn]] void referenceServer(uint16_t port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 1000, 1000);
  int server = modbus_tcp_listen(ctx, 128);
  if (!ctx || !map || server < 0) _exit(1);
  std::vector<pollfd> fds{{server, POLLIN, 0}};
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t k = fds.size(); k-- > 0;) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (k == 0) {
        int c = accept(server, nullptr, nullptr);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
        continue;
      }
      modbus_set_socket(ctx, fds[k].fd);
      int n = modbus_receive(ctx, query);
      if (n > 0) {
        modbus_reply(ctx, query, n, map);
      } else if (n == -1) {
        close(fds[k].fd);
        fds.erase(fds.begin() + static_cast<long>(k));
      }
    }
  }
}

pid_t startReference(uint16_t port) {
  return panelrun::StartReference([port] {
    referenceServer(port);
  });
}

// n persistent clients for the given seconds: answers of the served
// connections, losses, connections served.
struct Heavy {
  std::vector<double> us;
  long answers = 0, lost = 0, waited = 0;
  int served = 0;
};
Heavy heavy(uint16_t port, int n, double seconds) {
  std::atomic<bool> go{false};
  std::vector<std::unique_ptr<Peer>> peers;
  for (int k = 0; k < n; ++k) peers.push_back(std::make_unique<Peer>(port, &go));
  std::this_thread::sleep_for(std::chrono::milliseconds(300 + 10 * n));
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // What the clients saw in the time measured (waiting ones may be served
  // as the others leave).
  Heavy h;
  for (auto& p : peers) {
    std::vector<double> us = p->us();
    h.us.insert(h.us.end(), us.begin(), us.end());
    h.answers += p->answers();
    h.lost += p->lost();
    h.waited += p->waited();
    h.served += p->answers() > 0 ? 1 : 0;
  }
  for (auto& p : peers) p->leave();
  return h;
}

void modbusPastSixteen(double seconds) {
  pid_t ref = startReference(kReferencePort);
  for (double end = nowS() + 30; nowS() < end;) {
    int fd = panelrun::ConnectTcp(kReferencePort);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Heavy r16 = heavy(kReferencePort, 16, seconds);
  panelrun::Stop(ref);
  double refP99 = quantile(r16.us, 0.99);
  std::printf("  libmodbus server, 16 clients: %.0f answers/s, p99 %.0f us\n", static_cast<double>(r16.answers) / seconds,
              refP99);
  for (int n : {32, 64}) {
    Heavy h = heavy(kModbus, n, seconds);
    double p99 = quantile(h.us, 0.99);
    std::printf("  controller, %d clients: %.0f answers/s, %d connections served, %ld requests of accepted connections "
                "lost, %ld failed waiting to be accepted, p99 %.0f us (%.2fx libmodbus at 16)\n",
                n, static_cast<double>(h.answers) / seconds, h.served, h.lost, h.waited, p99,
                refP99 > 0 ? p99 / refP99 : 0);
  }
  // 16 served and 8 waiting; 8 served leave.
  std::atomic<bool> go{true};
  std::vector<std::unique_ptr<Peer>> peers;
  for (int k = 0; k < 16; ++k) peers.push_back(std::make_unique<Peer>(kModbus, &go));
  for (double end = nowS() + 30; nowS() < end;) {
    bool all = true;
    for (auto& p : peers) all = all && p->answers() > 0;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int k = 0; k < 8; ++k) peers.push_back(std::make_unique<Peer>(kModbus, &go));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int servedEarly = 0;
  for (size_t k = 16; k < 24; ++k) servedEarly += peers[k]->answers() > 0 ? 1 : 0;
  double left = nowS();
  for (size_t k = 0; k < 8; ++k) peers[k]->leave();
  double last = 0;
  for (double end = nowS() + 30; nowS() < end;) {
    bool all = true;
    for (size_t k = 16; k < 24; ++k) all = all && peers[k]->answers() > 0;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int servedAfter = 0;
  for (size_t k = 16; k < 24; ++k)
    if (peers[k]->answers() > 0) {
      ++servedAfter;
      last = std::max(last, peers[k]->firstAnswer() - left);
    }
  std::printf("  16 served, 8 waiting: %d of the 8 served while the 16 asked (2 s); 8 served leave: %d of 8 waiting "
              "served, the last %.3f s after\n",
              servedEarly, servedAfter, last);
  // One served client pauses; a newcomer comes.
  Peer& paused = *peers[8];
  paused.pause();
  double t0 = nowS();
  peers.push_back(std::make_unique<Peer>(kModbus, &go));
  Peer& newcomer = *peers.back();
  while (newcomer.answers() == 0 && nowS() < t0 + 30) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double newcomerWait = newcomer.answers() ? newcomer.firstAnswer() - t0 : -1;
  long before = paused.answers();
  paused.reconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bool servedWhileFull = paused.answers() > before;
  newcomer.leave();
  double t1 = nowS();
  while (paused.answers() == before && nowS() < t1 + 30) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  long lost = 0;
  for (size_t k = 9; k < 24; ++k) lost += peers[k]->lost();
  std::printf("  one served client pauses: a newcomer is served after %.3f s; the paused one, connecting anew, %s "
              "while all 16 were busy, and %s once the newcomer left; requests lost by the 15 busy: %ld\n",
              newcomerWait, servedWhileFull ? "was served" : "waited", paused.answers() > before ? "was served" : "was not served", lost);
}

// ---- 4. Joined requests on the link ----------------------------------------------

// A connection to the link whose first request has been answered (asked
// again while another holds the channel); -1 when none.
int linkConnection() {
  int fd = panelrun::ConnectTcp(kDorix);
  if (fd < 0) return -1;
  Service s{"", kDorix, dorixFrame(1, pclient::Frame(9, {}, 0)), 28};
  if (ask(fd, s, nowS() + 30)) return fd;
  close(fd);
  return -1;
}

void joinedOnTheLink() {
  int fd = linkConnection();
  if (fd < 0) return;
  auto link = std::make_unique<pclient::DorixTransport>(dup(fd));
  const Msg id = pclient::Frame(9, {}, 0);
  pclient::DorixTransport::Reply r;
  int right[2] = {0, 0};
  for (int n : {2, 3}) {
    for (int round = 0; round < 20; ++round) {
      Msg joined;
      for (int j = 0; j < n; ++j) {
        Msg f = dorixFrame(2090 + static_cast<uint32_t>(j), id);
        joined.insert(joined.end(), f.begin(), f.end());
      }
      sendAll(fd, joined);
      bool ok = true;
      for (int j = 0; j < n; ++j)
        ok = link->readReply(&r, 5000) && r.kind == 0 && r.id == 2090u + static_cast<uint32_t>(j) && ok;
      right[n - 2] += ok ? 1 : 0;
    }
  }
  // A lone acknowledgement and a request in one write, on a fresh
  // connection each time (a lost answer leaves a connection out of step).
  int lone = 0;
  for (int round = 0; round < 20; ++round) {
    close(fd);
    fd = linkConnection();
    if (fd < 0) break;
    link = std::make_unique<pclient::DorixTransport>(dup(fd));
    Msg both = dorixFrame(3000, {pclient::ACK});
    Msg req = dorixFrame(4000 + static_cast<uint32_t>(round), id);
    both.insert(both.end(), req.begin(), req.end());
    sendAll(fd, both);
    bool ok = link->readReply(&r, 5000) && r.kind == 0 && r.id == 4000u + static_cast<uint32_t>(round);
    lone += ok ? 1 : 0;
  }
  if (fd >= 0) close(fd);
  std::printf("  joined pairs %d/20 and triples %d/20 answered with their own identities; a lone acknowledgement then "
              "a request: %d/20 answered right\n",
              right[0], right[1], lone);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  const std::string panel = panelrun::Binary(argc, argv, 2, PANEL_BUILD_DIR);
  const std::string rows = argc > 3 ? argv[3] : "1234";
  auto row = [&](char r) { return rows.find(r) != std::string::npos; };
  if (!OwnNetworkNamespace()) {
    std::printf("needs a network namespace of its own (run as root): the servers' ports are fixed\n");
    return 1;
  }
  std::printf("controller %s, %.0f s a row, %ld cores\n", panel.c_str(), seconds, sysconf(_SC_NPROCESSORS_ONLN));
  char templ[] = "/tmp/panel-tcpcl-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  std::string root = templ;
  pid_t pid = panelrun::Start(panel, root, nullptr, (root + "/panel.out").c_str());
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> tool;
  bool loaded = panelrun::ConnectTool(&link, &tool);
  if (loaded) {
    loaded = tool->setMode(0) >= 0 && tool->commLock(1) == pclient::ACK &&
             tool->download(0, tables::LadderBody({tables::END}, 0)) == pclient::ACK &&
             tool->download(5, panelrun::IoConfig()) == pclient::ACK && tool->commLock(0) == pclient::ACK &&
             tool->setMode(2) >= 0;
  }
  link.reset();
  tool.reset();
  bool up = loaded;
  for (const Service& s : services()) {
    bool served = false;
    for (double end = nowS() + 30; up && !served && nowS() < end;) {
      int fd = panelrun::ConnectTcp(s.port);
      served = fd >= 0 && ask(fd, s, nowS() + 5);
      if (fd >= 0) close(fd);
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    up = up && served;
  }
  if (!up) {
    std::printf("the controller did not start its servers\n");
    panelrun::Stop(pid);
    return 1;
  }
  if (row('1')) {
    std::printf("\n1. 20 half-sent requests renewed every 2 s, a well-behaved client every 0.5 s, %.0f s a service:\n",
                seconds);
    for (const Service& s : services()) halfSent(s, seconds);
  }
  if (row('2')) {
    std::printf("\n2. 50 clients in a row that connect, send 3 bytes and close, a live client asking every 20 ms:\n");
    for (const Service& s : services()) connectClose(s);
  }
  if (row('3')) {
    std::printf("\n3. Modbus TCP past its 16 connections, %.0f s a row:\n", seconds);
    modbusPastSixteen(seconds);
  }
  if (row('4')) {
    std::printf("\n4. Programming link:\n");
    joinedOnTheLink();
  }
  panelrun::Stop(pid);
  std::ifstream f(root + "/panel.out");
  std::map<std::string, long> count;
  long lines = 0;
  for (std::string line; std::getline(f, line);) {
    ++lines;
    // Lines of the log start with the date and time: counted without them.
    size_t at = line.size() > 24 && line[4] == '-' && line[10] == ' ' ? 24 : 0;
    ++count[line.substr(at)];
  }
  auto most = std::max_element(count.begin(), count.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  std::printf("\n5. %ld lines written by the controller in the run; most often (%ld times): %s\n", lines,
              most == count.end() ? 0 : most->second, most == count.end() ? "" : most->first.c_str());
  std::string rm = "rm -rf " + root;
  if (system(rm.c_str()) != 0) std::printf("(%s left behind)\n", root.c_str());
  return 0;
}
