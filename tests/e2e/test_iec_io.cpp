// Local and Ethernet I/O of the real `panel` bound to the variables of a
// running IEC application: register links of a plugged module that name IEC
// variables, the fieldbus-slave module's images in BOOL and INT variables,
// and the Ethernet I/O scanner exchanging a head's bits with
// BOOL variables, against a Modbus TCP head served by the test.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "iec_download.h"
#include "support/netconfig.h"

namespace {

using t5img::VarLoc;

constexpr uint32_t kBool = 6, kInt = 1, kDint = 2;

// A slot's record: module ID and configuration data.
using Slot = std::pair<uint16_t, std::vector<uint8_t>>;
const Slot kEmpty = {0x00FF, {}};

// The I/O configuration: records {ID, length, data padded to 4 bytes} of
// slots 0 and 1, the Ethernet block in slot 2, then further records, and the
// end mark.
std::vector<uint8_t> IoTable(const Slot& slot0, const Slot& slot1, const std::vector<uint8_t>& ethernet,
                             const std::vector<Slot>& more = {}) {
  Bytes b;
  auto rec = [&](uint16_t id, const std::vector<uint8_t>& data) {
    b.u16(id).u16(static_cast<uint16_t>(data.size())).raw(data);
    while (b.vec().size() % 4) b.u8(0);
  };
  rec(slot0.first, slot0.second);
  rec(slot1.first, slot1.second);
  rec(64000, ethernet);
  for (const auto& [id, data] : more) rec(id, data);
  b.u16(0xFFFF).u16(0xFFFF);
  return b.vec();
}

// An Ethernet block with the Modbus server off (the head below takes port 502).
std::vector<uint8_t> EthernetBlock() {
  netconfig::Records r;
  netconfig::Options(r, 0x8);
  return netconfig::Block(r, 0xC0A8010Au);
}

class IecIoE2E : public IecPanelE2E {
 protected:
  void plug(const std::string& text, int slot = 0) {
    ::mkdir(root_.host("/sim/io").c_str(), 0755);
    root_.writeText(slot ? "/sim/io/slot1" : "/sim/io/slot0", text);
  }
};

TEST_F(IecIoE2E, ModuleLinksReachTheApplicationsVariables) {
  plug("id = 0xDF0E\ncnt1 = 123456\n");
  t5img::App app;
  for (int k = 0; k < 3; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 40;
  std::vector<uint8_t> r(176, 0);
  r[9] = 0x01;  // counter 1
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(100, VarLoc(kDint, 4));   // readings: DINT 4 the first, DINT 5 the second
  put32(140, VarLoc(kDint, 20));  // row-21 diagnostics block: DINTs 20..
  ASSERT_NO_FATAL_FAILURE(startWith(app, IoTable({0xDF0E, r}, kEmpty, EthernetBlock())));

  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(kDint, 4, 32) == 123456; })) << read(kDint, 4, 32);
  // The controller's identity words are elements 1 and 2 of the block.
  EXPECT_EQ(read(kDint, 21, 32), 0x2101);
  EXPECT_EQ(read(kDint, 22, 32), 0x0003);
  // A counter reading that changes on the module follows.
  plug("id = 0xDF0E\ncnt1 = 70000\n");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(kDint, 4, 32) == 70000; })) << read(kDint, 4, 32);
}

TEST_F(IecIoE2E, FieldbusSlaveImagesAreIecVariables) {
  // The simulated module keeps what the outputs write where the inputs read:
  // its discrete and analogue images come back one scan later.
  plug("id = 0x9F0F\n", 1);
  t5img::App app;
  for (int k = 0; k < 3; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 64;
  app.init8 = {{40, 1}, {42, 1}, {47, 1}};
  app.init16 = {{8, 0x1234}};
  std::vector<uint8_t> r;
  for (uint32_t w : {5u, VarLoc(kBool, 10), 8u, VarLoc(kBool, 40), 8u, VarLoc(kInt, 4), 1u, VarLoc(kInt, 8), 1u,
                     VarLoc(kInt, 2), VarLoc(kInt, 3)})
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(w >> (8 * i)));
  ASSERT_NO_FATAL_FAILURE(startWith(app, IoTable(kEmpty, {0x9F0F, r}, EthernetBlock())));

  // The analogue words: INT 8 out, INT 4 in.
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(kInt, 4, 16) == 0x1234; })) << read(kInt, 4, 16);
  // One BOOL a bit each way: outputs 1, 3 and 8 come back as inputs 1, 3 and 8.
  const std::vector<int64_t> want = {1, 0, 1, 0, 0, 0, 0, 1, 0};
  std::vector<int64_t> got;
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    got.clear();
    for (uint32_t i = 0; i < 9; ++i) got.push_back(read(0, 10 + i, 8));
    return got == want;
  })) << ::testing::PrintToString(got);
}

// A Modbus TCP I/O head on 127.0.0.5:502 in a thread of the test: answers
// input reads with its two input bytes and keeps the last coils written.
class Head {
 public:
  Head() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(502);
    a.sin_addr.s_addr = htonl(0x7F000005u);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~Head() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<uint8_t> coils() {
    std::lock_guard<std::mutex> l(m_);
    return coils_;
  }
  uint8_t inputs[2] = {0x5A, 0xA5};

 private:
  void run() {
    int conn = -1;
    while (!stop_) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {conn, POLLIN, 0}};
      if (::poll(p, conn >= 0 ? 2 : 1, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        if (conn >= 0) ::close(conn);
        conn = ::accept(fd_, nullptr, nullptr);
        continue;
      }
      uint8_t q[300];
      ssize_t n = ::recv(conn, q, sizeof q, 0);
      if (n <= 0) {
        ::close(conn);
        conn = -1;
        continue;
      }
      if (n < 12) continue;
      std::vector<uint8_t> a(q, q + 8);
      if (q[7] == 2) {
        a.push_back(2);
        a.push_back(inputs[0]);
        a.push_back(inputs[1]);
      } else {
        if (q[7] == 15 && n > 13) {
          std::lock_guard<std::mutex> l(m_);
          coils_.assign(q + 13, q + n);
        }
        a.insert(a.end(), q + 8, q + 12);
      }
      a[4] = 0;
      a[5] = static_cast<uint8_t>(a.size() - 6);
      ::send(conn, a.data(), a.size(), MSG_NOSIGNAL);
    }
    if (conn >= 0) ::close(conn);
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<uint8_t> coils_;
};

// The scanner record: one head at 127.0.0.5 with a 2-byte input module whose
// bits are BOOLs 10.., a 2-byte output module fed by BOOLs 40.., its status in INT 3.
std::vector<uint8_t> ScannerRecord() {
  std::vector<uint8_t> r(3088, 0);
  auto p16 = [&](size_t at, uint32_t v) {
    r[at] = static_cast<uint8_t>(v);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto p32 = [&](size_t at, uint32_t v) {
    p16(at, v);
    p16(at + 2, v >> 16);
  };
  p16(0, 0xAA55);
  p16(4, 1);
  p32(16, 0x7F000005u);
  p32(20, VarLoc(kInt, 3));
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::copy(mac, mac + 6, r.begin() + 24);
  p32(16 + 40, VarLoc(kBool, 10));
  p32(16 + 44, VarLoc(kBool, 40));
  p16(16 + 52, 2);
  p32(16 + 64, 0x01020304u);
  p16(16 + 68, 2);   // two input bytes
  p32(16 + 80, 0x0A0B0C0Du);
  p16(16 + 84, 6);   // two output bytes
  return r;
}

TEST_F(IecIoE2E, ScannerExchangesAHeadsBitsWithBoolVariables) {
  t5img::App app;
  for (int k = 0; k < 3; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 64;
  app.init8 = {{40, 1}, {43, 1}, {48, 1}, {55, 1}};  // outputs 1, 4, 9 and 16
  app.init16 = {{3, 0x7777}};
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "the head needs port 502 in a network namespace of the test's own";
  Head head;
  ASSERT_TRUE(head.ok());
  ASSERT_NO_FATAL_FAILURE(startWith(app, IoTable(kEmpty, kEmpty, EthernetBlock(), {{0xCF01, ScannerRecord()}})));

  EXPECT_TRUE(PanelProcess::waitFor([&] { return head.coils() == std::vector<uint8_t>{0x09, 0x81}; }))
      << "the output module's sixteen BOOLs, packed";
  // The head's input bits 0x5A 0xA5, one BOOL each.
  const std::vector<int64_t> want = {0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1};
  std::vector<int64_t> got;
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    got.clear();
    for (uint32_t i = 0; i < 16; ++i) got.push_back(read(0, 10 + i, 8));
    return got == want;
  }));
  EXPECT_EQ(read(0, 26, 8), 0) << "nothing past the module's sixteen bits";
  EXPECT_EQ(read(kInt, 3, 16), 0) << "status: connected and exchanging";
}

}  // namespace
