/*
 * Tests the CAN stack from outside: a peer socket in the bus folder exchanges 16-byte datagrams
 * with the other sockets there, a byte builder produces the node's configuration table, and the
 * fixture runs the driver and node passes by hand. A test installs its table first, then calls
 * netStart, and after that sends frames and scans. The node's answers reach the peer only when a
 * driver pass runs.
 */
#include "can_fixture.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <dirent.h>
#include <unistd.h>

#include "comm/canopen.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "devices/can.h"
#include "platform/platform.h"

BusPeer::BusPeer(const char* bus) : dir_(PLAT_SimPath(bus)) {
  ::mkdir(dir_.c_str(), 0777);
  static int serial = 0;
  // Process number and serial give each peer its own name, so two peers in one test, or tests
  // running in parallel, do not share a socket file.
  path_ = dir_ + "/test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
  unlink(path_.c_str());
  EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
  int big = 1 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

BusPeer::~BusPeer() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

void BusPeer::sendRaw(const uint8_t wire[16]) {
  const std::string& dir = dir_;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(nullptr, d);
  std::string self = path_.substr(path_.rfind('/') + 1);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string to = dir + "/" + e->d_name;
    if (to.size() >= sizeof a.sun_path) continue;
    std::memcpy(a.sun_path, to.c_str(), to.size() + 1);
    // Does not wait for a member whose queue is full, which then misses this frame; long bursts
    // need driver passes in between.
    sendto(fd_, wire, 16, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  closedir(d);
}

void BusPeer::send(uint32_t id, std::vector<uint8_t> data, bool remote) {
  uint8_t w[16] = {};
  uint32_t word = id | (remote ? 0x40000000u : 0);
  std::memcpy(w, &word, 4);
  w[4] = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(w + 8, data.data(), data.size() > 8 ? 8 : data.size());
  sendRaw(w);
}

std::vector<WireFrame> BusPeer::take() {
  std::vector<WireFrame> out;
  uint8_t w[16];
  while (recv(fd_, w, sizeof w, MSG_DONTWAIT) == 16) {
    WireFrame f;
    std::memcpy(&f.id, w, 4);
    f.len = w[4];
    std::memcpy(f.data, w + 8, 8);
    out.push_back(f);
  }
  return out;
}

CoTable::CoTable() : body(116, 0) {
  u8(1, 3);
  u8(0x13, 0x80);
  u32(0x18, 0x80000000u);
  u8(0x21, 1);
}
CoTable& CoTable::u8(uint32_t off, uint8_t v) {
  body[off] = v;
  return *this;
}
// Low byte first: u32(0x18, 0x85) stores 85 00 00 00.
CoTable& CoTable::u16(uint32_t off, uint16_t v) { return u8(off, v & 0xFF).u8(off + 1, v >> 8); }
CoTable& CoTable::u32(uint32_t off, uint32_t v) { return u16(off, v & 0xFFFF).u16(off + 2, v >> 16); }
uint32_t CoTable::append(const std::vector<uint8_t>& bytes) {
  uint32_t off = static_cast<uint32_t>(body.size());
  body.insert(body.end(), bytes.begin(), bytes.end());
  return off;
}
void CoTable::install() const {
  std::memcpy(copendnet_tbl + NV_HDR, body.data(), body.size());
  NvHdr_Set(copendnet_tbl, crc16(body.data(), static_cast<uint32_t>(body.size())),
            static_cast<uint32_t>(body.size()));
}

void CanTest::SetUp() {
  PanelTest::SetUp();
  // Length 0 stands for no table, so a test starts on the defaults unless it installs one.
  NvHdr_Set(copendnet_tbl, 0, 0);
  peer = new BusPeer;
}

void CanTest::TearDown() {
  delete peer;
  PanelTest::TearDown();
}

void CanTest::netStart(uint8_t id, uint8_t rate) {
  SysReg(29) = id;
  SysReg(30) = rate;
  Plc_NetInit();
  // Read back because a table overrides the argument: netStart(7, 0) with node 5 in the table
  // leaves 5 here.
  node = static_cast<uint8_t>(SysReg(29));
}

void CanTest::scan() {
  Can_Isr();
  CANOpenRxMsg();
  CANOpenTxMsg();
  // Sends what the transmit pass has just queued; without it the answers would wait for the next
  // scan.
  Can_Isr();
}

std::vector<WireFrame> CanTest::exchange() {
  scan();
  return peer->take();
}

std::vector<uint8_t> CanTest::sdo(std::vector<uint8_t> req) {
  // Drops older frames, so that an earlier answer is not taken for this one.
  peer->take();
  peer->send(0x600u + node, req);
  for (const WireFrame& f : exchange())
    if (f.cob() == 0x580u + node) return f.bytes();
  return {};
}

std::vector<uint8_t> SdoReq(uint8_t cs, uint16_t index, uint8_t sub, uint32_t value) {
  return {cs, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), sub, static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}
