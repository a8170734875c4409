// IEC programs with TCP and UDP sockets in the real `panel`, against peers
// of the test that misbehave: clients that leave at once, stall inside a
// message, flood and never read; datagrams too large, empty or from a
// stranger. The cycle goes on through all of it, and every socket the
// application had is closed when it stops (counted in /proc/<pid>/fd).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/sock_wait.h"

namespace {

enum : uint16_t {
  CALL = 285, MOVE_DINT = 45, ADD_DINT = 8, EQ_DINT = 31, NE_DINT = 36, JUMP_IF = 65, JUMP_IFNOT = 66, RETURN = 68,
  TCPLISTEN = 148, TCPACCEPT = 149, TCPCLOSE = 150, TCPSEND = 151, TCPRECEIVE = 152, TCPCONNECT = 153,
  TCPISCONNECTED = 154, TCPISVALID = 155, UDPCREATE = 183, UDPSENDTOARRAY = 14, UDPRCVFROMARRAY = 15,
};
constexpr uint32_t kBool = t5img::A8, kDint = t5img::A32;
constexpr uint16_t kEchoPort = 15100;

// DINTs of the echo server.
enum : uint16_t {
  LISTENER = 1, PORT, BACKLOG, CLIENT, ACCEPTED, GOT, SENT, CYCLES, ONE, NONE, ROOM, TOTAL_IN, TOTAL_OUT,
};

// Echo server: listens while it has no listener, takes each new client in
// place of the last one (closed), sends back what it received. STRING 1
// (255 characters) is the buffer; BOOL 4 says whether the client is valid.
// `forget`: a client the runtime dropped is forgotten (set to -1) rather
// than closed again when the next one comes.
t5img::App EchoServer(bool forget = true) {
  t5img::App a;
  a.cycleTime = 10000;
  for (int k = 0; k < 5; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 16;
  a.strMax = {255};
  a.alloc[t5img::ASTRING] = a.init[t5img::ASTRING] = a.decl[t5img::ASTRING] = 2;
  a.init32 = {{LISTENER, static_cast<uint32_t>(-1)}, {PORT, kEchoPort}, {BACKLOG, 4},
              {CLIENT, static_cast<uint32_t>(-1)}, {ONE, 1}, {NONE, static_cast<uint32_t>(-1)}, {ROOM, 255}};
  std::vector<uint16_t> code = {EQ_DINT, 1, LISTENER, NONE,                  // BOOL 1 := no listener
                                 JUMP_IFNOT, 1, 12,                           //
                                 CALL, TCPLISTEN, 3, LISTENER, PORT, BACKLOG,  // listener := TCPLISTEN(port, backlog)
                                 CALL, TCPACCEPT, 2, ACCEPTED, LISTENER,       // accepted := TCPACCEPT(listener)
                                 NE_DINT, 2, ACCEPTED, NONE,                   // BOOL 2 := a client came
                                 JUMP_IFNOT, 2, 16,                            //
                                 CALL, TCPCLOSE, 2, 3, CLIENT,                 // the last client closed
                                 MOVE_DINT, CLIENT, ACCEPTED,                  //
                                 CALL, TCPRECEIVE, 4, GOT, CLIENT, ROOM, 1,    // got := TCPRECEIVE(client, 255, STRING 1)
                                 CALL, TCPISVALID, 2, 4, CLIENT};              // BOOL 4 := TCPISVALID(client)
  if (forget) code.insert(code.end(), {JUMP_IF, 4, 6, MOVE_DINT, CLIENT, NONE});
  code.insert(code.end(), {CALL, TCPSEND, 4, SENT, CLIENT, GOT, 1,  // sent := TCPSEND(client, got, STRING 1)
                           ADD_DINT, CYCLES, CYCLES, ONE,           //
                           ADD_DINT, TOTAL_IN, TOTAL_IN, GOT,       //
                           ADD_DINT, TOTAL_OUT, TOTAL_OUT, SENT,    //
                           RETURN});
  a.programs = {{code}};
  return a;
}

// Socket descriptors the process holds.
int Sockets(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[64] = {};
      if (::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1) > 0 &&
          std::strncmp(target, "socket:", 7) == 0)
        ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Inodes of the TCP sockets of /proc/<pid>/net whose local port is `port`
// and which are among `mine`.
std::set<unsigned long> PortInodes(pid_t pid, uint16_t port, const std::set<unsigned long>& mine) {
  std::set<unsigned long> found;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && mine.count(inode)) found.insert(inode);
    }
  }
  return found;
}

// TCP sockets the process holds whose local port is `port` (a listener and
// the clients it accepted). Other services opening sockets meanwhile do not
// count. The kernel writes its table a piece per read, so a read while other
// sockets come and go can show a socket twice or miss one: each socket
// counts once, by its inode, and the table is read until two reads agree.
int PortSockets(pid_t pid, uint16_t port) {
  std::set<unsigned long> mine;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[64] = {};
      unsigned long inode = 0;
      if (::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1) > 0 &&
          std::sscanf(target, "socket:[%lu]", &inode) == 1)
        mine.insert(inode);
    }
    ::closedir(d);
  }
  std::set<unsigned long> last = PortInodes(pid, port, mine);
  for (int k = 0; k < 20; ++k) {
    std::set<unsigned long> again = PortInodes(pid, port, mine);
    if (again == last) break;
    last = std::move(again);
  }
  return static_cast<int>(last.size());
}

// A TCP connection of the test to the controller on loopback; -1 when refused.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// Reads until `want` bytes came, the peer closed, or the bound passed.
std::string ReadSome(int fd, size_t want) {
  timeval tv = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  for (int i = 0; i < static_cast<int>(kHungSeconds) && got.size() < want;) {
    char b[512];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      ++i;
      continue;
    }
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

// Whether the peer's end of fd was closed (end of file or reset), within the bound.
bool ClosedByPeer(int fd) {
  timeval tv = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (int i = 0; i < static_cast<int>(kHungSeconds); ++i) {
    char b[512];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

class IecSocketPeersE2E : public IecPanelE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  int32_t dint(uint16_t index) { return static_cast<int32_t>(read(kDint, index, 32)); }
  // The cycle counter (DINT `counter`) moves on by more than five from now.
  bool cyclesGoOn(uint16_t counter = CYCLES) {
    const int32_t from = dint(counter);
    return PanelProcess::waitFor([&] { return dint(counter) > from + 5; });
  }
  // A client that the echo server has taken (its hello came back).
  int echoClient(const std::string& hello = "hello") {
    int fd = -1;
    if (!PanelProcess::waitFor([&] { return (fd = Connect(kEchoPort)) >= 0; })) return -1;
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()) ||
        ReadSome(fd, hello.size()) != hello) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

TEST_F(IecSocketPeersE2E, EchoServerHoldsAgainstPeersThatMisbehave) {
  ASSERT_NO_FATAL_FAILURE(startWith(EchoServer()));
  int first = echoClient();
  ASSERT_GE(first, 0) << panel_->output();
  const int32_t listener = dint(LISTENER);
  EXPECT_GT(listener, 0);

  // Connects and leaves at once, with a reset or an end of file: the next client is served.
  for (bool reset : {true, false}) {
    int fd = Connect(kEchoPort);
    ASSERT_GE(fd, 0);
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  }
  EXPECT_TRUE(ClosedByPeer(first)) << "a new client takes the last one's place";
  ::close(first);
  int next = echoClient("again");
  ASSERT_GE(next, 0);

  // Half a message, then silence: the cycle goes on.
  ASSERT_EQ(::send(next, "hal", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(ReadSome(next, 3), "hal");
  EXPECT_TRUE(cyclesGoOn());

  // Floods and never reads: its window and ours fill, sends move nothing, the cycle goes on.
  int flag = ::fcntl(next, F_GETFL);
  ::fcntl(next, F_SETFL, flag | O_NONBLOCK);
  std::string chunk(4096, 'x');
  size_t pushed = 0;
  // The server drains 255 bytes a cycle, so the flood is bounded by size;
  // it ends once 50 application cycles in a row gave the windows no room.
  for (int stalls = 0; stalls < 50 && pushed < (1u << 20);) {
    ssize_t n = ::send(next, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pushed += static_cast<size_t>(n);
      stalls = 0;
    } else {
      ++stalls;
      const int32_t from = dint(CYCLES);
      if (!PanelProcess::waitFor([&] { return dint(CYCLES) > from; })) break;
    }
  }
  EXPECT_GT(pushed, 100000u);
  EXPECT_TRUE(cyclesGoOn());
  const int32_t out = dint(TOTAL_OUT);  // read first: the totals only grow
  EXPECT_LE(out, dint(TOTAL_IN)) << "nothing more sent than received";
  ::close(next);

  // The flood's client is dropped once it left; a new one is served, the listener the same.
  int last = echoClient("last");
  ASSERT_GE(last, 0);
  EXPECT_EQ(dint(LISTENER), listener);
  ::close(last);
  EXPECT_TRUE(panel_->running());
}

// Idle keeps the application (and its sockets) without running it; leaving
// idle starts it again, and that stop closes its listener and client (the
// client sees its connection end) before the new run opens them anew. Run
// after run, the process holds no more sockets than before.
TEST_F(IecSocketPeersE2E, ARestartClosesEverySocketOfTheLastRun) {
  ASSERT_NO_FATAL_FAILURE(startWith(EchoServer()));
  int fd = echoClient();
  ASSERT_GE(fd, 0) << panel_->output();
  EXPECT_EQ(PortSockets(panel_->pid(), kEchoPort), 2) << "the listener and the client";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(client_->setMode(0), pclient::ACK);
    ASSERT_EQ(client_->setMode(2), pclient::ACK);
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
    fd = echoClient();
    ASSERT_GE(fd, 0) << panel_->output();
    EXPECT_EQ(PortSockets(panel_->pid(), kEchoPort), 2);
  }
  ::close(fd);
}

// DINTs of the datagram echo.
enum : uint16_t { UDP = 1, UDP_PORT, UDP_GOT, UDP_ROOM, UDP_CYCLES, UDP_ONE, UDP_NONE, UDP_IN };
constexpr uint16_t kUdpPort = 15200;
constexpr uint16_t kAddr = 20, kData = 40;  // USINT[16] and USINT[8]

// Datagram echo: every cycle one datagram (at most 8 bytes of it) goes
// back to its sender.
t5img::App DatagramEcho() {
  t5img::App a;
  a.cycleTime = 10000;
  for (int k = 0; k < 5; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 16;
  a.alloc[t5img::A8] = a.init[t5img::A8] = a.decl[t5img::A8] = 64;
  a.init32 = {{UDP, static_cast<uint32_t>(-1)}, {UDP_PORT, kUdpPort}, {UDP_ROOM, 100}, {UDP_ONE, 1},
              {UDP_NONE, static_cast<uint32_t>(-1)}};
  a.programs = {{{EQ_DINT, 1, UDP, UDP_NONE,  //
                  JUMP_IFNOT, 1, 10,          //
                  CALL, UDPCREATE, 2, UDP, UDP_PORT,
                  CALL, UDPRCVFROMARRAY, 7, UDP_GOT, UDP, UDP_ROOM, kAddr, 16, kData, 8,
                  CALL, UDPSENDTOARRAY, 7, 2, UDP, UDP_GOT, kAddr, 16, kData, 8,
                  ADD_DINT, UDP_CYCLES, UDP_CYCLES, UDP_ONE,  //
                  ADD_DINT, UDP_IN, UDP_IN, UDP_GOT,          //
                  RETURN}}};
  return a;
}

// A datagram socket of the test on loopback port `port`.
int Datagrams(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendTo(int fd, const std::string& data, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(data.size());
}

// The next datagram that comes to fd ("<none>" when none came within
// `seconds`).
std::string NextDatagram(int fd, int seconds = static_cast<int>(kHungSeconds)) {
  for (int i = 0; i < seconds; ++i) {
    char b[512];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n >= 0) return std::string(b, static_cast<size_t>(n));
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
  }
  return "<none>";
}

TEST_F(IecSocketPeersE2E, DatagramEchoTakesOneWholeDatagramAtATime) {
  ASSERT_NO_FATAL_FAILURE(startWith(DatagramEcho()));
  int a = Datagrams(15201), b = Datagrams(15202);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Until the application's socket is bound, the first datagram may be lost.
  std::string got;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return SendTo(a, "abc", kUdpPort) && (got = NextDatagram(a, 1)) == "abc"; }))
      << got << " socket " << dint(UDP) << panel_->output();
  // Larger than the array: its first 8 bytes; the rest is not taken for the next datagram.
  ASSERT_TRUE(SendTo(a, std::string(100, 'L'), kUdpPort));
  EXPECT_EQ(NextDatagram(a), std::string(8, 'L'));
  ASSERT_TRUE(SendTo(a, "z", kUdpPort));
  EXPECT_EQ(NextDatagram(a), "z");
  // An empty datagram gets no answer and holds nothing up.
  ASSERT_TRUE(SendTo(a, "", kUdpPort));
  ASSERT_TRUE(SendTo(a, "q", kUdpPort));
  EXPECT_EQ(NextDatagram(a), "q");
  // Another sender gets its own answer; the first gets none.
  ASSERT_TRUE(SendTo(b, "bb", kUdpPort));
  EXPECT_EQ(NextDatagram(b), "bb");
  // A flood (taken one datagram a cycle): the cycle goes on; the datagram
  // behind it is answered to its own sender.
  for (int i = 0; i < 50; ++i) SendTo(b, "f", kUdpPort);
  EXPECT_TRUE(cyclesGoOn(UDP_CYCLES));
  ASSERT_TRUE(SendTo(a, "end", kUdpPort));
  std::string last;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (last = NextDatagram(a)) == "end" || last == "<none>"; }));
  EXPECT_EQ(last, "end");
  ::close(a);
  ::close(b);
}

// DINTs of the client.
enum : uint16_t { C_SOCK = 1, C_PORT, C_TRIES, C_CYCLES, C_ONE, C_SEEN, C_SENT };
constexpr uint16_t kClientPort = 15300;

// Client: whenever it holds no valid socket it connects again (the STRING 1
// address, the port); BOOL 2 says whether the socket is connected, and
// once connected it sends STRING 2 every cycle.
t5img::App Client(const std::string& address) {
  t5img::App a;
  a.cycleTime = 10000;
  for (int k = 0; k < 5; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 16;
  a.strMax = {32, 8};
  a.alloc[t5img::ASTRING] = a.init[t5img::ASTRING] = a.decl[t5img::ASTRING] = 3;
  a.initStr = {{1, address}, {2, "hi"}};
  a.init32 = {{C_SOCK, static_cast<uint32_t>(-1)}, {C_PORT, kClientPort}, {C_ONE, 1}, {C_SEEN, 2}};
  a.programs = {{{CALL, TCPISVALID, 2, 1, C_SOCK,                 // BOOL 1 := TCPISVALID(sock)
                  JUMP_IF, 1, 20,                               //
                  CALL, TCPCONNECT, 3, C_SOCK, 1, C_PORT,       // sock := TCPCONNECT(STRING 1, port)
                  ADD_DINT, C_TRIES, C_TRIES, C_ONE,            //
                  CALL, TCPISCONNECTED, 2, 2, C_SOCK,           // BOOL 2 := TCPISCONNECTED(sock)
                  JUMP_IFNOT, 2, 14,                            //
                  CALL, TCPSEND, 4, C_SENT, C_SOCK, C_SEEN, 2,  // sent := TCPSEND(sock, 2, STRING 2)
                  ADD_DINT, C_CYCLES, C_CYCLES, C_ONE,          //
                  RETURN}}};
  return a;
}

// A listener of the test on loopback (accept does not wait).
int Listen(uint16_t port) { return sockwait::ListenLoopback(port, 4, SOCK_CLOEXEC | SOCK_NONBLOCK); }

// Connections refused or unreachable fail without holding up the cycle and
// leave no descriptor behind, however often they are tried; once a server
// listens the client connects, and after the server hangs up it connects again.
TEST_F(IecSocketPeersE2E, ClientRetriesRefusedAndUnreachableAddressesWithoutLeaking) {
  for (const char* address : {"10.9.9.9", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    client_.reset();
    link_.reset();
    panel_.reset();
    ASSERT_NO_FATAL_FAILURE(startWith(Client(address)));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return dint(C_TRIES) > 5; })) << panel_->output();
    const int sockets = Sockets(panel_->pid());
    const int32_t tries = dint(C_TRIES);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return dint(C_TRIES) > tries + 100; })) << panel_->output();
    // Other services of the controller may open a socket meanwhile; a try never keeps one.
    EXPECT_LT(Sockets(panel_->pid()), sockets + 20) << "no descriptor kept per try";
    EXPECT_TRUE(cyclesGoOn(C_CYCLES));
  }
  // A server appears: the client connects and sends; the server hangs up: it connects again.
  int server = Listen(kClientPort);
  ASSERT_GE(server, 0);
  for (int round = 0; round < 2; ++round) {
    int conn = -1;
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      conn = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      return conn >= 0;
    }));
    ::fcntl(conn, F_SETFL, 0);
    EXPECT_EQ(ReadSome(conn, 4).substr(0, 4), "hihi");  // "hi" each cycle
    ::close(conn);
  }
  ::close(server);
}

}  // namespace

namespace {

// Accepts a client every cycle and keeps each (DINT 2 counts them) until
// the resource table is full.
t5img::App Hoarder() {
  t5img::App a;
  a.cycleTime = 10000;
  for (int k = 0; k < 5; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 16;
  a.init32 = {{LISTENER, static_cast<uint32_t>(-1)}, {PORT, kEchoPort}, {BACKLOG, 200}, {ONE, 1},
              {NONE, static_cast<uint32_t>(-1)}};
  a.programs = {{{EQ_DINT, 1, LISTENER, NONE,                  //
                  JUMP_IFNOT, 1, 12,                           //
                  CALL, TCPLISTEN, 3, LISTENER, PORT, BACKLOG,  //
                  CALL, TCPACCEPT, 2, ACCEPTED, LISTENER,       //
                  NE_DINT, 2, ACCEPTED, NONE,                   //
                  JUMP_IFNOT, 2, 8,                             //
                  ADD_DINT, GOT, GOT, ONE,                      // kept one more
                  ADD_DINT, CYCLES, CYCLES, ONE,                //
                  RETURN}}};
  return a;
}

// More clients than the resource table holds: it fills, the others wait,
// and a restart closes every one of them.
TEST_F(IecSocketPeersE2E, AFullResourceTableIsClosedWholeAtARestart) {
  ASSERT_NO_FATAL_FAILURE(startWith(Hoarder()));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return dint(CYCLES) > 2; })) << panel_->output();
  std::vector<int> clients;
  for (int i = 0; i < 140; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    clients.push_back(fd);
  }
  ASSERT_TRUE(PanelProcess::waitFor([&] { return dint(GOT) == 127; })) << dint(GOT);
  EXPECT_TRUE(cyclesGoOn());
  EXPECT_EQ(dint(GOT), 127) << "the listener and 127 clients fill the 128 rows";
  EXPECT_EQ(PortSockets(panel_->pid(), kEchoPort), 128);
  ASSERT_EQ(client_->setMode(0), pclient::ACK);
  ASSERT_EQ(client_->setMode(2), pclient::ACK);
  // The waiting clients went with the old listener; the new run listens again.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return dint(CYCLES) > 2; }));
  EXPECT_EQ(dint(GOT), 0);
  EXPECT_EQ(PortSockets(panel_->pid(), kEchoPort), 1) << "only the new listener";
  for (int fd : clients) ::close(fd);
}

}  // namespace

namespace {

// A client that the runtime dropped (the peer reset it) leaves an identifier
// in the program; the program closes it when the next client comes, as it
// closes every last client. That identifier never names the new client, so
// the new client is served.
TEST_F(IecSocketPeersE2E, ADroppedIdentifierNeverNamesALaterSocket) {
  ASSERT_NO_FATAL_FAILURE(startWith(EchoServer(false)));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int fd = echoClient();
    ASSERT_GE(fd, 0) << panel_->output();
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kBool, 4, 8) == 0; })) << "the reset client is dropped";
  }
  EXPECT_TRUE(cyclesGoOn());
}

}  // namespace

namespace {

// A port someone else listens on: TCPLISTEN answers -1 cycle after cycle
// and keeps no descriptor; once the port is free the program listens.
TEST_F(IecSocketPeersE2E, APortInUseRefusesTheListenerUntilItIsFree) {
  int other = Listen(kEchoPort);
  ASSERT_GE(other, 0);
  ASSERT_NO_FATAL_FAILURE(startWith(EchoServer()));
  ASSERT_TRUE(cyclesGoOn());
  const int sockets = Sockets(panel_->pid());
  ASSERT_TRUE(cyclesGoOn());
  EXPECT_EQ(dint(LISTENER), -1);
  // Other services of the controller may open a socket meanwhile; a refused try never keeps one.
  EXPECT_LT(Sockets(panel_->pid()), sockets + 10) << "no descriptor kept per refused listener";
  ::close(other);
  int fd = echoClient();
  ASSERT_GE(fd, 0) << panel_->output();
  EXPECT_NE(dint(LISTENER), -1);
  ::close(fd);
}

}  // namespace

namespace {

// A connection left pending (the server's queue is full, its handshake
// waits): the socket stays valid and unconnected while the cycle goes on,
// with no second try; once the server takes its queue, it connects and sends.
TEST_F(IecSocketPeersE2E, APendingConnectionHoldsNothingUp) {
  int server = Listen(kClientPort);
  ASSERT_GE(server, 0);
  ASSERT_EQ(::listen(server, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kClientPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  ASSERT_NO_FATAL_FAILURE(startWith(Client("127.0.0.1")));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return dint(C_TRIES) == 1; })) << panel_->output();
  ASSERT_TRUE(cyclesGoOn(C_CYCLES));
  EXPECT_EQ(dint(C_TRIES), 1) << "still pending: no second try";
  EXPECT_EQ(read(kBool, 1, 8), 1) << "valid";
  EXPECT_EQ(read(kBool, 2, 8), 0) << "not connected";
  // The server takes what waits; the handshake sent again completes.
  std::vector<int> taken;
  std::string hi;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (int c; (c = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) taken.push_back(c);
    for (int c : taken) {
      char b[8];
      ssize_t n = ::recv(c, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) hi.assign(b, static_cast<size_t>(n));
    }
    return !hi.empty();
  })) << panel_->output();
  EXPECT_EQ(hi.substr(0, 2), "hi");
  EXPECT_EQ(dint(C_TRIES), 1);
  for (int fd : fillers) ::close(fd);
  for (int fd : taken) ::close(fd);
  ::close(server);
}

}  // namespace
