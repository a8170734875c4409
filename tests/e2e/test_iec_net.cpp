// The real `panel` serving IEC variables of a running application on the
// network: mbpoll reads and writes the Modbus TCP server's IEC map (holding,
// input, coil and discrete-input windows, the window bounds, the write
// inhibit), a UDP socket peer does the same over the UDP server, and a
// socket peer exchanges text with ASCII-over-TCP blocks that are IEC
// variables.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/netconfig.h"
#include "support/run_cmd.h"

namespace {

using t5img::VarLoc;

constexpr uint32_t kByte = 0, kInt = 1, kDint = 2, kBool = 6;
constexpr uint16_t kAsciiPort = 5300;

// Variables: BOOL 5 the write inhibit, BOOLs 10.. coils, BOOLs 40.. discrete
// inputs, INTs 10.. holding registers, DINTs 1.. input registers; the ASCII
// transmit block at INTs 50.. (request INT 2, status INT 3) and the receive
// block at bytes 100.. (two per word), each as long as its area leaves it:
// 23 INTs (42 data bytes) and 40 bytes (36 data bytes).
constexpr uint32_t kTxData = 42, kRxData = 36;
t5img::App Application() {
  t5img::App a;
  a.alloc[0] = a.init[0] = a.decl[0] = 100 + 4 + kRxData;
  a.alloc[1] = a.init[1] = a.decl[1] = 50 + 2 + kTxData / 2;
  a.alloc[2] = a.init[2] = a.decl[2] = 8;
  a.init8 = {{10, 1}, {12, 1}, {25, 1}, {41, 1}, {47, 1}, {102, 13}};
  a.init16 = {{10, 1111}, {11, 2222}, {12, 3333}};
  a.init32 = {{1, 0x00012345}, {2, 7}};
  return a;
}

// udp: the Modbus server on UDP instead of TCP.
std::vector<uint8_t> IoTable(bool udp = false) {
  netconfig::Records r;
  netconfig::Options(r, 0);
  r.rec({0x01000000u, 0x60000u, udp ? 1u : 0u, 502, VarLoc(kBool, 5), VarLoc(kInt, 10), VarLoc(kDint, 1), VarLoc(kBool, 10),
         VarLoc(kBool, 40), 8, 4, 24, 8});
  r.rec({0x00800000u, 0, kAsciiPort, VarLoc(kInt, 50), VarLoc(kInt, 2), VarLoc(kByte, 100), VarLoc(kInt, 3)});
  std::vector<uint8_t> block = netconfig::Block(r, 0xC0A8010Au);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
  io.u16(0xFFFF).u16(0xFFFF);
  return io.vec();
}

// A TCP connection to the controller on loopback; -1 when refused.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

class IecNetE2E : public IecPanelE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ASSERT_NO_FATAL_FAILURE(startWith(Application(), IoTable()));
  }
  // mbpoll once against the server: its output and exit status.
  int mbpoll(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {"mbpoll", "-m", "tcp", "-0", "-1", "-o", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, out);
  }
  // The values mbpoll printed, by reference number.
  static std::map<int, long> values(const std::string& out) {
    std::map<int, long> v;
    std::regex line(R"(\[(\d+)\]:\s+(-?\d+))");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
      v[std::stoi((*it)[1])] = std::stol((*it)[2]);
    return v;
  }
  std::map<int, long> readBack(const std::vector<std::string>& args) {
    std::string out;
    std::vector<std::string> a = args;
    a.push_back("127.0.0.1");
    EXPECT_TRUE(PanelProcess::waitFor([&] { return mbpoll(a, &out) == 0; })) << out;
    return values(out);
  }
};

TEST_F(IecNetE2E, ModbusClientsReachTheIecMap) {
  // Holding registers are INTs 10..; input registers two per DINT, low half first.
  EXPECT_EQ(readBack({"-t", "4", "-r", "0", "-c", "3"}), (std::map<int, long>{{0, 1111}, {1, 2222}, {2, 3333}}));
  EXPECT_EQ(readBack({"-t", "3", "-r", "0", "-c", "2"}), (std::map<int, long>{{0, 0x2345}, {1, 0x0001}}));
  // Coils and discrete inputs are one BOOL each, packed in the answer: 16 and 8 at once.
  std::map<int, long> coils = readBack({"-t", "0", "-r", "0", "-c", "16"});
  ASSERT_EQ(coils.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(coils[i], (i == 0 || i == 2 || i == 15) ? 1 : 0) << "coil " << i;
  std::map<int, long> inputs = readBack({"-t", "1", "-r", "0", "-c", "8"});
  ASSERT_EQ(inputs.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(inputs[i], (i == 1 || i == 7) ? 1 : 0) << "input " << i;

  // Writes reach the variables: one register, eight coils at once, three coils.
  std::string out;
  ASSERT_EQ(mbpoll({"-t", "4", "-r", "1", "127.0.0.1", "4242"}, &out), 0) << out;
  EXPECT_EQ(read(kInt, 11, 16), 4242);
  ASSERT_EQ(mbpoll({"-t", "0", "-r", "16", "127.0.0.1", "1", "1", "0", "0", "0", "0", "0", "1"}, &out), 0) << out;
  ASSERT_EQ(mbpoll({"-t", "0", "-r", "3", "127.0.0.1", "1", "0", "1"}, &out), 0) << out;
  std::vector<int64_t> bools;
  for (uint32_t i = 10; i < 34; ++i) bools.push_back(read(kByte, i, 8));
  EXPECT_EQ(bools, (std::vector<int64_t>{1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
                                         1, 1, 0, 0, 0, 0, 0, 1}));

  // The windows bound every request; nothing outside is read or written.
  EXPECT_NE(mbpoll({"-t", "4", "-r", "6", "-c", "3", "127.0.0.1"}, &out), 0);
  EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;
  EXPECT_NE(mbpoll({"-t", "0", "-r", "24", "127.0.0.1", "1"}, &out), 0);
  EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;
  EXPECT_EQ(read(kByte, 34, 8), 0);

  // The inhibit BOOL refuses every write; reads go on.
  ASSERT_EQ(client_->writeRegister(VarLoc(kBool, 5), 1, {1}), pclient::ACK);
  EXPECT_NE(mbpoll({"-t", "4", "-r", "2", "127.0.0.1", "9"}, &out), 0);
  EXPECT_NE(out.find("Illegal function"), std::string::npos) << out;
  EXPECT_EQ(read(kInt, 12, 16), 3333);
  EXPECT_EQ(readBack({"-t", "4", "-r", "2"}), (std::map<int, long>{{2, 3333}}));
}

// One Modbus request over UDP from a socket of the test; the answer, empty when none came.
std::vector<uint8_t> UdpRequest(int fd, const std::vector<uint8_t>& q) {
  uint8_t b[300];
  while (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
  }
  if (::send(fd, q.data(), q.size(), 0) != static_cast<ssize_t>(q.size())) return {};
  ssize_t n = ::recv(fd, b, sizeof b, 0);
  return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{};
}

class IecUdpE2E : public IecPanelE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ASSERT_NO_FATAL_FAILURE(startWith(Application(), IoTable(true)));
  }
};

TEST_F(IecUdpE2E, ClientsReachTheIecMap) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(502);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Holding registers 1 and 2 are INTs 11 and 12 (the server binds once the application runs).
  std::vector<uint8_t> got;
  const std::vector<uint8_t> holding = {0, 1, 0, 0, 0, 6, 1, 3, 0, 1, 0, 2};
  EXPECT_TRUE(PanelProcess::waitFor([&] { return !(got = UdpRequest(fd, holding)).empty(); }));
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 0, 0, 0, 7, 1, 3, 4, 0x08, 0xAE, 0x0D, 0x05}));
  // Nine coils from 8: BOOLs 18..26 packed, and a write of three coils from 30.
  EXPECT_EQ(UdpRequest(fd, {0, 2, 0, 0, 0, 6, 1, 1, 0, 8, 0, 9}), (std::vector<uint8_t>{0, 2, 0, 0, 0, 5, 1, 1, 2, 0x80, 0x00}));
  EXPECT_EQ(UdpRequest(fd, {0, 3, 0, 0, 0, 8, 1, 15, 0, 20, 0, 3, 1, 0x05}),
            (std::vector<uint8_t>{0, 3, 0, 0, 0, 6, 1, 15, 0, 20, 0, 3}));
  EXPECT_EQ(read(kByte, 30, 8), 1);
  EXPECT_EQ(read(kByte, 31, 8), 0);
  EXPECT_EQ(read(kByte, 32, 8), 1);
  // Past the input window (4 registers): exception 2.
  EXPECT_EQ(UdpRequest(fd, {0, 4, 0, 0, 0, 6, 1, 4, 0, 3, 0, 2}), (std::vector<uint8_t>{0, 4, 0, 0, 0, 3, 1, 0x84, 2}));
  ::close(fd);
}

// The ASCII server places the next message once a second has passed even
// when the program has not taken the last one: the controller's clock runs
// only while the server starts, so a slow look at the block never meets it.
class IecAsciiE2E : public IecPanelE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    PanelProcess::Options o;
    o.manualClock = true;
    ASSERT_NO_FATAL_FAILURE(startWith(Application(), IoTable(), o));
  }
};

TEST_F(IecAsciiE2E, AsciiBlocksInIecVariablesCarryText) {
  int fd = -1;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    if (fd >= 0) ::close(fd);
    fd = Connect(kAsciiPort);
    return fd >= 0;
  })) << "nothing listens on the ASCII port";
  clock_->halt();
  timeval tv = {static_cast<time_t>(kHungSeconds), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The next message the program gets: the count and the bytes; then
  // status bit 0x8000 cleared (taken).
  auto take = [&]() -> std::string {
    if (!PanelProcess::waitFor([&] { return (read(kInt, 3, 16) & 0x8000) != 0; })) return "<none>";
    int64_t n = read(kByte, 100, 16);
    std::string got = std::to_string(n) + ":";
    for (int64_t k = 0; k < n && k < 64; ++k) got += static_cast<char>(read(kByte, 104 + static_cast<uint32_t>(k), 8));
    got += (read(kInt, 3, 16) & 0x0001) ? " cut" : "";
    EXPECT_EQ(client_->writeRegister(VarLoc(kInt, 3), 16, {0, 0}), pclient::ACK);
    return got;
  };

  // Received text goes two bytes a word into the byte variables, up to the
  // terminator 13; a message longer than the block comes in block-long
  // pieces.
  ASSERT_EQ(::send(fd, "ABC\r", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(take(), "3:ABC");
  EXPECT_EQ(read(kByte, 107, 8), 0) << "the terminator is not stored";
  const std::string longer = "0123456789abcdefghijklmnopqrstuvwxyzABCD\r";
  ASSERT_EQ(::send(fd, longer.data(), longer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(longer.size()));
  EXPECT_EQ(take(), std::to_string(kRxData) + ":" + longer.substr(0, kRxData) + " cut");
  EXPECT_EQ(take(), "4:ABCD");
  EXPECT_EQ(read(kByte, 100 + 4 + kRxData, 8), INT64_MIN) << "nothing past the block";

  // The program's transmit block: count in INT 50, text from INT 52, sent
  // on request; a count past the block sends what the block holds.
  const std::vector<uint8_t> block = {5, 0, 0, 0, 'H', 'e', 'l', 'l', 'o', 0};
  ASSERT_EQ(client_->writeRegister(VarLoc(kInt, 50), 80, block), pclient::ACK);
  ASSERT_EQ(client_->writeRegister(VarLoc(kInt, 2), 16, {1, 0}), pclient::ACK);
  auto receive = [&](size_t n) {
    std::string got;
    char b[128];
    while (got.size() < n) {
      ssize_t k = ::recv(fd, b, sizeof b, 0);
      if (k <= 0) break;
      got.append(b, static_cast<size_t>(k));
    }
    return got;
  };
  EXPECT_EQ(receive(5), "Hello");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(kInt, 2, 16) == 0; })) << "the request is cleared";
  EXPECT_EQ(read(kInt, 3, 16) & 0x0002, 0);
  ASSERT_EQ(client_->writeRegister(VarLoc(kInt, 50), 16, {200, 0}), pclient::ACK);
  ASSERT_EQ(client_->writeRegister(VarLoc(kInt, 2), 16, {1, 0}), pclient::ACK);
  std::string sent = receive(kTxData);
  EXPECT_EQ(sent.size(), kTxData);
  EXPECT_EQ(sent.substr(0, 5), "Hello");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (read(kInt, 3, 16) & 0x0002) != 0; })) << "the count was cut";
  ::close(fd);
}

}  // namespace
