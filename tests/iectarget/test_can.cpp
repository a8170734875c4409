// CAN messages of an IEC application on the simulated bus, against a bus
// member written here, with the cycle's millisecond clock on the manual clock.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/base/bytes.h"
#include "iec/iec_fixture.h"
#include "iec/t5_vm.h"
#include "iec/target/t5_can.h"
#include "iec/target/t5_vmcan.h"
#include "platform/platform.h"

namespace {

using t5img::CanDef;
using t5img::CanMap;
using t5img::CanMsg;

constexpr uint64_t kMs = 1000000;

struct Wire {
  uint32_t id;
  uint8_t len;
  std::vector<uint8_t> data;
};

// A member of <root>/sim/<port>/.
class Peer {
 public:
  explicit Peer(const std::string& port) : dir_(PLAT_SimPath(port.c_str())) {
    ::mkdir(dir_.c_str(), 0777);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_ = dir_ + "/testpeer";
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Peer() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // len: the data length code, when it is not the count of data bytes.
  void send(uint32_t id, std::vector<uint8_t> data, int len = -1) {
    uint8_t wire[16] = {};
    std::memcpy(wire, &id, 4);
    wire[4] = static_cast<uint8_t>(len >= 0 ? len : static_cast<int>(data.size()));
    std::memcpy(wire + 8, data.data(), data.size());
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string p = dir_ + "/" + e->d_name;
      if (e->d_name[0] == '.' || p == path_) continue;
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
      ::sendto(fd_, wire, sizeof wire, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::closedir(d);
  }
  std::vector<Wire> take() {
    std::vector<Wire> out;
    uint8_t wire[16];
    while (::recv(fd_, wire, sizeof wire, 0) == 16) {
      Wire w;
      std::memcpy(&w.id, wire, 4);
      w.len = wire[4];
      w.data.assign(wire + 8, wire + 8 + 8);
      out.push_back(w);
    }
    return out;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

class CanAppTest : public IecTest {
 protected:
  static t5img::App app(const CanDef& def) {
    t5img::App a;
    a.programs = {{{68}}};  // returns at once: the application keeps running
    a.canDef = t5img::CanDefinition(def);
    return a;
  }
  // One cycle at the cycle clock (ms within the day), then the clock moves.
  void cycle() { T5Def_Cycle(pCode, pDB, _GetTickCount(), nullptr); }
  void advanceMs(uint64_t ms) { PLAT_ClockAdvanceNs(ms * kMs); }
  uint8_t* v8(uint32_t i) { return T5Db_Table(pDB, T5TB_DATA8) + i; }
  uint8_t* v16(uint32_t i) { return T5Db_Table(pDB, T5TB_DATA16) + 2 * i; }
  uint8_t* v32(uint32_t i) { return T5Db_Table(pDB, T5TB_DATA32) + 4 * i; }
};

CanMap Map(uint16_t msg, uint8_t kind, uint8_t pos, uint8_t len, uint8_t canType, uint8_t varType, uint16_t var) {
  CanMap m;
  m.msg = msg;
  m.kind = kind;
  m.pos = pos;
  m.length = len;
  m.canType = canType;
  m.varType = varType;
  m.varIndex = var;
  return m;
}

TEST_F(CanAppTest, ReceivedFramesReachTheMappedVariables) {
  CanDef def;
  def.ports[0].name = "CAN0";  // opens can0
  def.ports[0].options = 0x01;  // heartbeat filter
  def.rcv = {CanMsg{0x101}, CanMsg{0x102}, CanMsg{0x705}};
  CanMap swapped = Map(0, 1, 0, 2, T5C_UINT, T5C_INT, 1);
  swapped.swap = 1;
  CanMap scaled = Map(0, 1, 2, 2, T5C_INT, T5C_DINT, 1);
  scaled.gain = 0.5f;
  scaled.offset = 10.0f;
  CanMap bit = Map(0, 1, 4, 1, T5C_BOOL, T5C_BOOL, 1);
  bit.mask = 0x04;
  CanMap field = Map(0, 17, 5, 6, T5C_USINT, T5C_USINT, 2);  // 6 bits from bit 4, low bit first
  field.mask = 0x10;
  CanMap msbField = Map(0, 17, 6, 3, T5C_USINT, T5C_USINT, 3);  // 3 bits from 0x20 down
  msbField.mask = 0x40;
  msbField.swap = 1;
  CanMap past = Map(0, 1, 6, 4, T5C_UDINT, T5C_INT, 3);  // bytes 6 to 9: ignored
  CanMap v19 = Map(1, 33, 0, 3, T5C_UDINT, T5C_DINT, 2);
  CanMap heartbeat = Map(2, 1, 0, 1, T5C_USINT, T5C_USINT, 4);
  def.maps = {swapped, scaled, bit, field, msbField, past, v19, heartbeat};
  start(app(def));
  Peer peer("can0");
  UTIL_PutWord(v16(3), 777);
  peer.send(0x101, {0x12, 0x34, 100, 0, 0x04, 0xB0, 0x2A, 0});
  peer.send(0x102, {0xFF, 0x7F, 0xE0});
  peer.send(0x705, {0x85});
  cycle();
  EXPECT_EQ(UTIL_GetWord(v16(1)), 0x1234);
  EXPECT_EQ(UTIL_GetDword(v32(1)), 180u);  // (100 - 10) / 0.5
  EXPECT_EQ(*v8(1), 1);
  EXPECT_EQ(*v8(2), 43);  // bits 1,1,0,1 of byte 5 then 0,1 of byte 6
  EXPECT_EQ(*v8(3), 5);   // 0x20, 0x10, 0x08 of byte 6: 1, 0, 1
  EXPECT_EQ(UTIL_GetWord(v16(3)), 777);
  EXPECT_EQ(UTIL_GetDword(v32(2)), 0x77FFFu);  // 0x7FFF, then 0xE0's top bits as bits 16-18
  EXPECT_EQ(*v8(4), 0x05);  // heartbeat toggle bit cleared
}

TEST_F(CanAppTest, SendMessagesByModeOnTheCycleClock) {
  CanDef def;
  CanMsg cyclic{0x201};
  cyclic.flags = 1;
  cyclic.period = 100;
  cyclic.length = 2;
  CanMsg onChange{0x202};
  onChange.flags = 3;
  onChange.period = 100;  // minimum interval
  onChange.length = 1;
  CanMsg onRequest{0x203};
  onRequest.flags = 2;
  onRequest.length = 1;
  def.snd = {cyclic, onChange, onRequest};
  CanMap out = Map(0, 2, 0, 2, T5C_UINT, T5C_INT, 1);
  out.send = 1;
  out.swap = 1;
  CanMap changing = Map(1, 2, 0, 1, T5C_USINT, T5C_USINT, 1);
  changing.send = 1;
  CanMap request = Map(2, 0x85, 0, 1, T5C_BOOL, T5C_BOOL, 2);
  request.send = 1;
  def.maps = {out, changing, request};
  start(app(def));
  Peer peer("can0");
  UTIL_PutWord(v16(1), 0xABCD);
  cycle();
  auto first = peer.take();
  ASSERT_EQ(first.size(), 2u);  // cyclic and on-change go out at the first exchange
  EXPECT_EQ(first[0].id, 0x201u);
  EXPECT_EQ(first[0].len, 2);
  EXPECT_EQ(first[0].data[0], 0xAB);
  EXPECT_EQ(first[0].data[1], 0xCD);
  int cyclicCount = 0, changeCount = 0;
  for (int i = 0; i < 50; ++i) {  // 500 ms in cycles of 10 ms, the variable changing every cycle
    advanceMs(10);
    ++*v8(1);
    cycle();
    for (const Wire& w : peer.take()) {
      cyclicCount += w.id == 0x201;
      changeCount += w.id == 0x202;
    }
  }
  EXPECT_EQ(cyclicCount, 5);
  EXPECT_EQ(changeCount, 5);
  *v8(2) = 1;
  cycle();
  auto req = peer.take();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].id, 0x203u);
  EXPECT_EQ(*v8(2), 0);
  cycle();
  EXPECT_TRUE(peer.take().empty());
}

TEST_F(CanAppTest, CyclicPeriodRunsAcrossMidnight) {
  CanDef def;
  CanMsg cyclic{0x301};
  cyclic.flags = 1;
  cyclic.period = 100;
  def.snd = {cyclic};
  PLAT_ClockSetNs((86400000ull * 3 - 50) * kMs);  // 50 ms before midnight
  start(app(def));
  Peer peer("can0");
  cycle();
  EXPECT_EQ(peer.take().size(), 1u);
  advanceMs(99);
  cycle();
  EXPECT_TRUE(peer.take().empty());
  advanceMs(1);
  cycle();
  EXPECT_EQ(peer.take().size(), 1u);
}

TEST_F(CanAppTest, UnknownIdentifiersLandInApplicationSlots) {
  CanDef def;
  def.appSlots = 2;
  start(app(def));
  Peer peer("can0");
  peer.send(0x333, {1, 2, 3});
  cycle();
  // CANRCVMSG: port name STRING 1 (empty: the first port), array of 8 bytes
  // from 8-bit variable 0, size DINT 3; outputs BOOL 5, DINT 4, DINT 5.
  UTIL_PutDword(v32(3), 8);
  const uint16_t ops[] = {1, 0, 3, 5, 4, 5};
  T5stfb_CANRCVMSG(0, pDB, nullptr, nullptr, ops);
  EXPECT_EQ(*v8(5), 1);
  EXPECT_EQ(UTIL_GetDword(v32(4)), 0x333u);
  EXPECT_EQ(UTIL_GetDword(v32(5)), 3u);  // the frame's own length
  EXPECT_EQ(std::vector<uint8_t>(v8(0), v8(3)), (std::vector<uint8_t>{1, 2, 3}));
  T5stfb_CANRCVMSG(0, pDB, nullptr, nullptr, ops);
  EXPECT_EQ(*v8(5), 0);
  // A remote frame carries no data, whatever the sender left in its bytes.
  peer.send(0x334 | T5CAN_RTR, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, 4);
  cycle();
  T5stfb_CANRCVMSG(0, pDB, nullptr, nullptr, ops);
  EXPECT_EQ(*v8(5), 1);
  EXPECT_EQ(UTIL_GetDword(v32(4)), 0x334u | T5CAN_RTR);
  EXPECT_EQ(UTIL_GetDword(v32(5)), 4u);
  EXPECT_EQ(std::vector<uint8_t>(v8(0), v8(4)), (std::vector<uint8_t>{0, 0, 0, 0}));
  const uint8_t bytes[] = {9, 8};
  EXPECT_EQ(T5VMCan_SendAppMsg(pDB, "1", 0x444, 2, bytes, 0), 1);
  EXPECT_EQ(T5VMCan_SendAppMsg(pDB, "nope", 0x444, 2, bytes, 0), 0);
  EXPECT_EQ(T5VMCan_SendAppMsg(pDB, "", 0x444, 9, bytes, 0), 0);
  cycle();
  auto out = peer.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 0x444u);
  EXPECT_EQ(out[0].len, 2);
}

TEST_F(CanAppTest, PortNamesAndDefinitionIndices) {
  CanDef def;
  def.ports = {t5img::CanPort{"ETH0"}, t5img::CanPort{"Can1"}};
  start(app(def));
  EXPECT_EQ(static_cast<int32_t>(UTIL_GetDword(T5VMCan_Port(pDB, 0) + T5CANP_SOCKET)), -1);
  EXPECT_NE(static_cast<int32_t>(UTIL_GetDword(T5VMCan_Port(pDB, 1) + T5CANP_SOCKET)), -1);
  struct stat st;
  EXPECT_EQ(::stat(PLAT_SimPath("can1").c_str(), &st), 0);
  t5img::StopApp();
  // A definition refused half-way closes no descriptor it never opened
  // (its port records held 0, the process's standard input).
  int in = ::fcntl(0, F_GETFD) != -1 ? -1 : ::open("/dev/null", O_RDONLY);
  struct stat before;
  ASSERT_EQ(::fstat(0, &before), 0);
  CanDef bad;
  bad.rcv = {CanMsg{0x10}};
  bad.maps = {Map(1, 1, 0, 1, T5C_USINT, T5C_USINT, 1)};  // no receive message 1
  EXPECT_EQ(t5img::StartApp(t5img::Image(app(bad))), 1);
  CanDef badPort;
  CanMsg m{0x10};
  m.port = 3;
  badPort.rcv = {m};
  EXPECT_EQ(t5img::StartApp(t5img::Image(app(badPort))), 1);
  struct stat after;
  ASSERT_EQ(::fstat(0, &after), 0) << "descriptor 0 was closed";
  EXPECT_EQ(after.st_ino, before.st_ino);
  if (in == 0) ::close(in);
}

}  // namespace
