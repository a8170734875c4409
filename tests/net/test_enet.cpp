// Configuration parser, DPR register access, the link on TCP 18501 and the
// Modbus server, driven through the supervisor's passes.
#include "net_fixture.h"
#include "platform/plat_wait.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <modbus/modbus.h>
#include <sys/stat.h>
#include <netinet/in.h>

#include <atomic>
#include <array>
#include <functional>
#include <thread>

#include "core/base/bytes.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "ladder/ladder.h"
#include "net/nx_slots.h"
#include "net/ping.h"
#include "support/netconfig.h"
#include "support/thread_state.h"
#include "webhmi/dravo.h"

namespace {

using netconfig::Records;
using netconfig::Options;

// Blocks for interfaces 0 and 1 in the I/O configuration, EtnConfp at block 0.
void Install(const Bytes& recs0, uint32_t ip0, const Bytes* recs1 = nullptr, uint32_t ip1 = 0, bool size0For1 = false) {
  Bytes body;
  auto block = [&](const Bytes& recs, uint32_t ip) {
    uint16_t size = static_cast<uint16_t>(12 + recs.size());
    body.u16(0x5A5A).u16(size).u32(static_cast<uint32_t>(12 + recs.size())).u32(ip).u32(0xFFFFFF00u).raw(recs.vec());
  };
  block(recs0, ip0);
  if (recs1) block(*recs1, ip1);
  else if (size0For1) body.u16(0x5A5A).u16(0);
  body.u16(0xFFFF).u16(0xFFFF);
  std::memcpy(io_config_bl + NV_HDR, body.data(), body.size());
  NvHdr_Set(io_config_bl, crc16(body.data(), body.size()), static_cast<uint32_t>(body.size()));
  EtnConfp = io_config_bl + NV_HDR + 4;
}

class ConfigTest : public NetTest {};

TEST_F(ConfigTest, OptionsWordZeroEnablesEveryFeature) {
  Records r;
  Options(r, 0, 0xC0A80101u, SR_ADDR(100), SR_ADDR(101));
  Install(r.b, 0xC0A8010Au);
  ASSERT_EQ(DprParseConfig(0), 0);
  const DprConfiguration& c = Dpr_Configuration[0];
  EXPECT_EQ(c.protocolEnables, PE_SRTP | PE_MODBUS | PE_EGD | PE_PING | PE_EIP | PE_FTP | PE_HTTP | PE_STATIC);
  EXPECT_TRUE(c.addressOptions & AO_ASCII);
  EXPECT_EQ(c.modbusPort, 502);
  EXPECT_EQ(c.ipAddress, 0xC0A8010Au);
  EXPECT_EQ(c.gateway, 0xC0A80101u);
  EXPECT_EQ(c.versionReg, SR_ADDR(100));
  EXPECT_EQ(c.statusReg, SR_ADDR(101));

  // Each bit turns its own feature off.
  struct { uint32_t bit; uint8_t gone; } cases[] = {{0x2, PE_SRTP}, {0x8, PE_MODBUS}, {0x10, PE_EGD},
                                                   {0x20, PE_PING}, {0x40, PE_EIP},  {0x80, PE_FTP},
                                                   {0x100, PE_HTTP}, {0x200, PE_STATIC}};
  for (auto k : cases) {
    Records q;
    Options(q, k.bit);
    Install(q.b, 1);
    ASSERT_EQ(DprParseConfig(0), 0);
    EXPECT_FALSE(Dpr_Configuration[0].protocolEnables & k.gone) << std::hex << k.bit;
  }
}

TEST_F(ConfigTest, MissingBlockKeepsTheRecordAndTakesTheBackup) {
  // A parsed interface 1 earlier leaves its record and its backup.
  Records r0, r1;
  Options(r0, 0);
  Options(r1, 0x8);
  Install(r0.b, 0x0A000001u, &r1.b, 0x0A000002u);
  Dpr_Config();
  EXPECT_EQ(Dpr_Configuration[1].ipAddress, 0x0A000002u);
  uint8_t before = Dpr_Configuration[1].protocolEnables;

  Install(r0.b, 0x0A000001u, nullptr, 0, true);  // size 0 for interface 1
  Dpr_Configuration[1].ipAddress = 0;
  Dpr_Config();
  const DprConfiguration& c = Dpr_Configuration[1];
  EXPECT_EQ(c.ipAddress, 0x0A000002u);  // from the backup
  EXPECT_TRUE(c.addressOptions & AO_NO_CONFIG);
  EXPECT_EQ(c.protocolEnables, before);
}

TEST_F(ConfigTest, ThirdFtpUserIsSkippedAndTheNextRecordRead) {
  Records r;
  std::string longName(60, 'n');
  r.users({{"alice", "pw1", "/home"}, {longName, "pw2", std::string(255, 'h')}, {"carol", "pw3", ""}});
  r.rec({0x100000u, 0, 0x1111, 0x2222});
  Install(r.b, 1);
  ASSERT_EQ(DprParseConfig(0), 0);
  const DprConfiguration& c = Dpr_Configuration[0];
  EXPECT_STREQ(c.ftpUsers[0].userName, "alice");
  EXPECT_STREQ(c.ftpUsers[0].password, "pw1");
  EXPECT_EQ(std::string(c.ftpUsers[1].userName), std::string(40, 'n'));  // cut to 40
  EXPECT_EQ(std::strlen(c.ftpUsers[1].homeText), 255u);
  EXPECT_EQ(c.srtpWord1, 0x1111u);
  EXPECT_EQ(c.srtpWord2, 0x2222u);
}

TEST_F(ConfigTest, TenEmptyNtpNamesTruncateNtpConfAndEndTheWalk) {
  ::mkdir(root_.host("/etc").c_str(), 0755);
  root_.writeText("/etc/ntp.conf", "server old\n");
  ASSERT_EQ(root_.readText("/etc/ntp.conf"), "server old\n");
  Records r;
  r.b.u32(0x00200000u).u32(0);
  r.b.fill(240 * 4, 0);
  r.b.u32(0).u32(0);
  r.rec({0x100000u, 0, 0x1111, 0x2222});  // never reached
  Install(r.b, 1);
  ASSERT_EQ(DprParseConfig(0), 0);
  EXPECT_EQ(root_.readText("/etc/ntp.conf"), "");
  EXPECT_EQ(Dpr_Configuration[0].srtpWord1, 0u);

  Records named;
  named.b.u32(0x00200000u).u32(0);
  std::string a = "pool.example";
  named.b.str(a).fill(96 - a.size(), 0).fill(96 * 9, 0).u32(0).u32(0);
  Install(named.b, 1);
  ASSERT_EQ(DprParseConfig(0), 0);
  EXPECT_STREQ(Dpr_Configuration[0].ntpServers[0], "pool.example");
  EXPECT_EQ(root_.readText("/etc/ntp.conf"), "server pool.example\n");
}

TEST_F(ConfigTest, LyingLengthsStopAtTheBlock) {
  // A user record whose strings run past the table, and a config length
  // far beyond it: nothing is read outside the I/O configuration.
  Bytes b;
  b.u32(0x08000000u).u8(200);
  Install(b, 1);
  io_config_bl[NV_HDR + 4] = 0xFF;
  io_config_bl[NV_HDR + 5] = 0xFF;
  EXPECT_EQ(DprParseConfig(0), 0);
}

// ---- Register access ----------------------------------------------------------------

TEST_F(ConfigTest, RegisterRequestsAreHeldToTheirAreas) {
  RegTokLen_16b = 0;
  Dpr_Init();
  struct { uint32_t a, n; int ok; } cases[] = {
      {10240, 12287, 1}, {10240, 12288, 0}, {1279, 2, 0}, {1279, 1, 1}, {1023, 0, 0}, {0, 1, 0},
      {0x10008000u, 16384, 1}, {0x10008000u, 16385, 0}, {0x1001C000u + 16383, 1, 1},
      {32768, 832752 - 32768, 1}, {32768, 832752 - 32767, 0}, {0xFFFFFFF0u, 0x100, 0}};
  for (auto k : cases) {
    uint32_t req[2] = {k.a, k.n};
    EXPECT_EQ(EtnValidateReq(req) == 0, k.ok == 1) << k.a << "+" << k.n;
  }
  // 16-bit token bases: the window tests no longer swallow every high address.
  RegTokLen_16b = 1;
  T_token = 0x3000;
  M_token = 0x3800;
  uint32_t high[2] = {0x20000000u, 16};
  EXPECT_NE(EtnValidateReq(high), 0);
  RegTokLen_16b = 1;
}

TEST_F(ConfigTest, BitBlocksPackFromBitZeroInMode1) {
  Dpr_Init();
  plc_reg[0] = 0xAAAA;  // bit address 1024..
  plc_reg[1] = 0xFFFF;
  uint8_t buf[2] = {0, 0};
  ASSERT_EQ(Dpr_Data_Block(1027, 16, buf, 0, 1), 0);
  // Register bits 1027.. = 1,0,1,0,1,0,1,0,1,0,1,0,1 then ones.
  EXPECT_EQ(buf[0], 0x55);
  EXPECT_EQ(buf[1], 0xF5);
  // Past the register file: refused, nothing touched.
  uint8_t big[8] = {};
  EXPECT_EQ(Dpr_Data_Block(1024 + PLC_REG_BYTES * 8 - 8, 64, big, 0, 1), 1);
}

TEST_F(ConfigTest, DatagramChannelGivesTheSingleByteFirst) {
  Dpr_Init();
  uint8_t* d = Dpr_Dgram();
  d[dgram::RX_DATA] = 7;
  d[dgram::RX_DATA + 1] = 8;
  d[dgram::RX_LENGTH] = 2;
  d[dgram::RX_TOGGLE] = 1;
  d[dgram::BYTE_VALUE] = 160;
  d[dgram::BYTE_TOGGLE] = 1;
  EXPECT_EQ(Etn_CheckRx(), 1);
  EXPECT_EQ(Etn_GetRx(), 160);
  EXPECT_EQ(Etn_GetRx(), 7);
  EXPECT_EQ(Etn_GetRx(), 8);
  EXPECT_EQ(Etn_CheckRx(), 0);
  uint8_t tx = d[dgram::TX_TOGGLE], end = d[dgram::END_TOGGLE];
  Etn_PutTx(0x70);
  EXPECT_EQ(d[dgram::TX_TOGGLE], tx);
  EXPECT_NE(d[dgram::END_TOGGLE], end);
}

// ---- The supervisor with its services --------------------------------------------------

// Runs passes on this thread while fn runs on another. The manual clock
// moves stepNs (which fn may change meanwhile) after a pass only while fn's
// thread sleeps waiting for an answer: a client the machine is slow to run
// never meets a time-out the controller would not give it.
void WhilePassing(NetTest* t, const std::function<void()>& fn, std::function<void()> passFn,
                  const std::atomic<uint64_t>& stepNs) {
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  std::thread th([&] {
    tid = ::gettid();
    fn();
    done = true;
  });
  while (!done) {
    passFn();
    if (tid != 0 && ThreadSleeps(tid)) PLAT_ClockAdvanceNs(stepNs.load());
    std::this_thread::yield();
  }
  th.join();
  (void)t;
}

// Register-area words for the version and status words.
constexpr uint32_t kVersionReg = 0x8000 + 16 * 100, kStatusReg = 0x8000 + 16 * 101;
constexpr uint32_t kRegArea = (0x8000 - 1024) / 16;

class EnetTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    Records r;
    Options(r, 0, 0, kVersionReg, kStatusReg);
    Install(r.b, 0xC0A8010Au);
    SysReg(5) = 2;  // run
    pass(3);
  }
  void run(const std::function<void()>& fn) {
    stepNs_ = 10000;
    WhilePassing(
        this, fn,
        [this] {
          EnetMain(0);
          noteBlock();
          Cmd_Check();
        },
        stepNs_);
  }
  std::atomic<uint64_t> stepNs_{10000};
  // Long-data parts as the command server finds them in the datagram area.
  void noteBlock() {
    uint8_t* d = Dpr_Dgram();
    if (d[dgram::RX_TOGGLE] == d[dgram::RX_ACK] || d[dgram::RX_DATA] != 0xFF) return;
    uint16_t n = UTIL_GetWord(d + dgram::RX_LENGTH);
    uint8_t sum = 0;
    for (uint16_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + d[dgram::RX_DATA + i]);
    parts_.push_back(d[dgram::RX_DATA + 1]);
    sumsOk_ = sumsOk_ && static_cast<uint8_t>(sum + (crc_header[3] & 0x7F)) == 0 && n == parts_.back() + 3;
  }
  std::vector<int> parts_;
  bool sumsOk_ = true;
};

TEST_F(EnetTest, StatusAndVersionRegisters) {
  pass(2);
  EXPECT_EQ(plc_reg[kRegArea + 100], 493);
  uint16_t st = plc_reg[kRegArea + 101];
  EXPECT_TRUE(st & 0x100);   // link
  EXPECT_TRUE(st & 0x1000);  // 100 Mbit/s
  EXPECT_TRUE(st & 0x2000);  // full duplex
  EXPECT_EQ(st & 0xFF, 0);
  EXPECT_EQ(Dpr_Word(DPR_VERSION), 493);
  EXPECT_EQ(root_.readText("/sim/net/eth0").find("address 192.168.1.10"), 0u);
}

TEST_F(EnetTest, ModbusReadsAndWritesWithLibmodbus) {
  plc_reg[REGW_ANALOG_OUT] = 0x1234;
  plc_reg[REGW_ANALOG_OUT + 1] = 0x5678;
  uint16_t regs[4] = {}, first[3] = {};
  int rc = -1, wr = -1, big = 0, coils = -1;
  uint8_t bits[16] = {};
  run([&] {
    modbus_t* m = modbus_new_tcp("127.0.0.1", 502);
    ASSERT_EQ(modbus_connect(m), 0);
    modbus_set_response_timeout(m, 5, 0);
    rc = modbus_read_registers(m, 0, 2, regs);
    if (rc < 0) std::fprintf(stderr, "modbus: %s\n", modbus_strerror(errno));
    uint16_t v;
    for (int k = 0; k < 3; ++k) {
      const int at[3] = {512, 3000, 10000};
      modbus_read_registers(m, at[k], 1, &v);
      first[k] = v;
    }
    const uint16_t w[2] = {0xBEEF, 0x0102};
    wr = modbus_write_registers(m, 10000, 2, w);
    // A read across two areas: exception 2.
    big = modbus_read_input_bits(m, 3999, 2, bits) == -1 && errno == EMBXILADD;
    coils = modbus_read_input_bits(m, 4000, 2, bits);
    modbus_close(m);
    modbus_free(m);
  });
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(regs[0], 0x1234);
  EXPECT_EQ(regs[1], 0x5678);
  EXPECT_EQ(wr, 2);
  EXPECT_EQ(plc_reg[(0x8000 - 1024) / 16], 0xBEEF);
  EXPECT_EQ(plc_reg[(0x8000 - 1024) / 16 + 1], 0x0102);
  EXPECT_EQ(first[0], first[1]);
  EXPECT_EQ(first[1], first[2]);
  EXPECT_TRUE(big);
  EXPECT_EQ(coils, 2);
}

// Raw Modbus TCP exchange: request bytes in, answer bytes out.
std::vector<uint8_t> Exchange(int fd, const std::vector<uint8_t>& req) {
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  uint8_t buf[300];
  struct timeval tv = {5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

TEST_F(EnetTest, ModbusExceptionsForBadRequests) {
  struct Case {
    std::vector<uint8_t> req;
    std::vector<uint8_t> answer;
  } cases[] = {
      {{0, 1, 0, 0, 0, 2, 9, 7}, {0, 1, 0, 0, 0, 3, 9, 7, 0}},
      {{0, 2, 0, 0, 0, 6, 1, 8, 0, 0, 0, 1}, {0, 2, 0, 0, 0, 3, 1, 0x88, 1}},
      {{0, 3, 0, 0, 0, 2, 1, 17}, {0, 3, 0, 0, 0, 3, 1, 0x91, 1}},
      {{0, 4, 0, 0, 0, 6, 1, 3, 0, 0, 0, 0}, {0, 4, 0, 0, 0, 3, 1, 0x83, 3}},
      {{0, 5, 0, 0, 0, 6, 1, 3, 0xFF, 0xFF, 0, 1}, {0, 5, 0, 0, 0, 3, 1, 0x83, 2}},
      // 16 registers announced, 2 bytes sent within the MBAP length.
      {{0, 6, 0, 0, 0, 9, 1, 16, 0x27, 0x10, 0, 16, 32, 1, 2}, {0, 6, 0, 0, 0, 3, 1, 0x90, 3}},
      {{0, 7, 0, 0, 0, 6, 1, 1, 0, 0, 0xFF, 0xFF}, {0, 7, 0, 0, 0, 3, 1, 0x81, 3}},
      // More registers than an answer can carry.
      {{0, 8, 0, 0, 0, 6, 1, 3, 0, 0, 0, 129}, {0, 8, 0, 0, 0, 3, 1, 0x83, 3}},
      {{0, 9, 0, 0, 0, 6, 1, 2, 0, 0, 0x08, 0x09}, {0, 9, 0, 0, 0, 3, 1, 0x82, 3}},
  };
  std::vector<std::vector<uint8_t>> got;
  run([&] {
    int fd = Connect(502);
    for (auto& c : cases) got.push_back(Exchange(fd, c.req));
    ::close(fd);
  });
  for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(got[k], cases[k].answer) << k;
}

TEST_F(EnetTest, SeventeenthClientTakesTheSlotIdleTheLongestPastTheGraceAndStopListensAgain) {
  std::vector<int> fds;
  bool answered17 = false, firstClosed = false, secondServed = false, afterStop = false;
  const std::vector<uint8_t> fc7 = {0, 1, 0, 0, 0, 2, 1, 7};
  run([&] {
    for (int i = 0; i < 16; ++i) {
      fds.push_back(Connect(502));
      Exchange(fds[i], fc7);
    }
  });
  PLAT_ClockAdvanceNs(uint64_t{NX_SLOT_GRACE_MS} * 1000000u);
  run([&] {
    // Sixteen connected and idle past the grace: the seventeenth takes the
    // slot of the one idle the longest (the first to have asked), the
    // others keep theirs.
    fds.push_back(Connect(502));
    ::send(fds[16], fc7.data(), fc7.size(), MSG_NOSIGNAL);
    uint8_t b[16];
    struct timeval tv = {30, 0};
    ::setsockopt(fds[16], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    answered17 = ::recv(fds[16], b, sizeof b, 0) == 9;
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    firstClosed = ::recv(fds[0], b, sizeof b, 0) == 0;
    secondServed = Exchange(fds[1], fc7).size() == 9;
    for (size_t i = 0; i < fds.size(); ++i) ::close(fds[i]);
  });
  EXPECT_TRUE(answered17);
  EXPECT_TRUE(firstClosed);
  EXPECT_TRUE(secondServed);
  Modbus_Stop(0);
  pass();  // the next pass listens again, before the client connects
  run([&] {
    int fd = Connect(502);
    afterStop = Exchange(fd, fc7).size() == 9;
    ::close(fd);
  });
  EXPECT_TRUE(afterStop);
}

TEST_F(EnetTest, IdleModbusConnectionIsClosedAfterSixtySeconds) {
  int fd = Connect(502);
  pass(3);
  EXPECT_EQ(Modbus_Conn_Cnt(0), 1);
  PLAT_ClockAdvanceNs(61000000000ull);
  pass(2);
  EXPECT_EQ(Modbus_Conn_Cnt(0), 0);
  ::close(fd);
}

TEST_F(EnetTest, ProgrammingLinkOn18501) {
  std::vector<uint8_t> body(1000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 3 + 1);
  int mode = -1, badModeKind = -1, answerKind = -1, wrongKind = -1;
  uint32_t challengeId = 0;
  int longAck = -1, endAck = -1;
  std::vector<uint8_t> up;
  std::string upError;
  run([&] {
    std::string error;
    auto t1 = pclient::Open("dorix:127.0.0.1", &error);
    ASSERT_TRUE(t1) << error;
    auto* d1 = static_cast<pclient::DorixTransport*>(t1.get());
    pclient::Client c1(*t1, 0, 1);
    c1.setTimeout(60000);
    mode = c1.getMode();

    pclient::DorixTransport::Reply r;
    // Transfer mode above 2.
    d1->sendPacket(0, 3, pclient::Frame(26, {1}, 0));
    if (d1->readReply(&r, 3000)) badModeKind = r.kind;

    // Challenge: halves swapped XOR the mask; a right and a wrong answer.
    d1->sendPacket(32, 0, {});
    if (d1->readReply(&r, 3000)) challengeId = r.id;
    uint32_t x = challengeId ^ 0x05B1E7C4u;
    uint32_t challenge = (x << 16) | (x >> 16);
    d1->sendPacket(64, 0, {}, challenge + 1);
    if (d1->readReply(&r, 3000)) wrongKind = r.kind;
    d1->sendPacket(64, 0, {}, challenge);
    if (d1->readReply(&r, 3000)) answerKind = r.kind;

    // A long download: the request, one long packet, the end packet.
    c1.sendCommand(4, {6});
    pclient::Answer a = c1.readAnswer();
    if (a.is(pclient::ACK)) {
      d1->sendLong(body);
      a = c1.readAnswer();
      longAck = a.kind == pclient::Answer::Byte ? a.byte : -1;
      c1.sendData(nullptr, 0);
      a = c1.readAnswer();
      endAck = a.kind == pclient::Answer::Byte ? a.byte : -1;
    }
    // The upload starts after a pause of 250 ms of the controller's time:
    // 1 ms a pass, so it is not 25,000 passes (each yielding its time slice
    // on a busy core).
    stepNs_ = 1000000;
    auto u = c1.upload(6);
    if (u) up = *u;
    else upError = c1.lastError();
  });
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(badModeKind, DORIX_KIND_BAD_MODE);
  EXPECT_EQ(wrongKind, DORIX_KIND_REJECTED);
  EXPECT_EQ(answerKind, DORIX_KIND_DATA);
  EXPECT_EQ(longAck, pclient::ACK);
  EXPECT_EQ(endAck, pclient::ACK);
  EXPECT_EQ(up, body) << upError;
  // The long packet reached the command server as 15 parts of 64 and one of
  // 40, each a whole packet with its check byte.
  std::vector<int> cut(15, 64);
  cut.push_back(40);
  cut.push_back(0);  // the empty packet that ends the table
  EXPECT_EQ(parts_, cut);
  EXPECT_TRUE(sumsOk_);
}

TEST_F(EnetTest, SecondConnectionIsBusyWhileTheFirstOwnsTheChannel) {
  std::string error;
  auto t1 = pclient::Open("dorix:127.0.0.1", &error);
  auto t2 = pclient::Open("dorix:127.0.0.1", &error);
  ASSERT_TRUE(t1 && t2) << error;
  auto* d1 = static_cast<pclient::DorixTransport*>(t1.get());
  auto* d2 = static_cast<pclient::DorixTransport*>(t2.get());
  pass(4);
  ASSERT_EQ(Dorix_ConnCnt(0), 2);
  // The first connection's request is placed and not yet read.
  ASSERT_TRUE(d1->sendPacket(0, 0, pclient::Frame(26, {1}, 0)));
  EnetMain(0);
  ASSERT_TRUE(d2->sendPacket(0, 0, pclient::Frame(26, {1}, 0)));
  EnetMain(0);
  pclient::DorixTransport::Reply r;
  ASSERT_TRUE(d2->readReply(&r, 2000));
  EXPECT_EQ(r.kind, DORIX_KIND_BUSY);
  EXPECT_EQ(r.data, std::vector<uint8_t>{0x60});
  // The first transaction ends; then the second connection is served.
  pass(4);
  ASSERT_TRUE(d1->readReply(&r, 2000));
  EXPECT_EQ(r.kind, DORIX_KIND_DATA);
  std::vector<uint8_t> first = r.data;
  ASSERT_TRUE(d2->sendPacket(0, 0, pclient::Frame(26, {1}, 0)));
  pass(4);
  ASSERT_TRUE(d2->readReply(&r, 2000));
  EXPECT_EQ(r.kind, DORIX_KIND_DATA);
  EXPECT_EQ(r.data, first);  // the same answer as the first connection's
}

// A request the link places for the command server is answered by the next
// pass, which comes at once: the pass that placed it ends the main loop's
// next wait before it starts. An idle pass leaves the wait alone.
TEST_F(EnetTest, ThePassAfterAPlacedRequestComesWithoutAWait) {
  std::string error;
  auto t = pclient::Open("dorix:127.0.0.1", &error);
  ASSERT_TRUE(t) << error;
  auto* d = static_cast<pclient::DorixTransport*>(t.get());
  pass(4);
  PLAT_MainLoopWait(0);  // takes the deadlines given so far
  PLAT_LoopNestedPass();  // and what it found quiet is asked about again
  EnetMain(0);
  EXPECT_NE(PLAT_LoopPendingDeadlineUs(), 0u) << "an idle pass";
  ASSERT_TRUE(d->sendPacket(0, 0, pclient::Frame(26, {1}, 0)));
  for (int k = 0; k < 200 && Dorix_ConnCnt(0) == 1 && PLAT_LoopPendingDeadlineUs() != 0; ++k) EnetMain(0);
  EXPECT_EQ(PLAT_LoopPendingDeadlineUs(), 0u) << "the pass that placed the request";
  pass(2);
  pclient::DorixTransport::Reply r;
  ASSERT_TRUE(d->readReply(&r, 2000));
  EXPECT_EQ(r.kind, DORIX_KIND_DATA);
}

TEST_F(EnetTest, SilentLinkConnectionIsDroppedAfterThirtySeconds) {
  std::string error;
  auto t = pclient::Open("dorix:127.0.0.1", &error);
  ASSERT_TRUE(t) << error;
  pass(3);
  EXPECT_EQ(Dorix_ConnCnt(0), 1);
  PLAT_ClockAdvanceNs(29000000000ull);
  pass(1);
  EXPECT_EQ(Dorix_ConnCnt(0), 1);
  PLAT_ClockAdvanceNs(1000000000ull);
  pass(1);
  EXPECT_EQ(Dorix_ConnCnt(0), 0);
}

}  // namespace

namespace {

class UdpTest : public NetTest {
 protected:
  // Modbus switched off for TCP (options bit 3), a UDP server on 502.
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    Records r;
    Options(r, 0x8);
    r.rec({0x01000000u, 0x40000u, 1, 502, 0});
    Install(r.b, 0xC0A8010Au);
    SysReg(5) = 2;
    pass(3);
  }
  int client() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(502);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static std::vector<uint8_t> take(int fd) {
    uint8_t b[300];
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{};
  }
};

TEST_F(UdpTest, EachSenderGetsItsOwnAnswerWhileTcpIsOff) {
  plc_reg[REGW_ANALOG_OUT] = 0x0A0B;
  int a = client(), b = client();
  const std::vector<uint8_t> read = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  const std::vector<uint8_t> status = {0, 2, 0, 0, 0, 2, 1, 7};
  ::send(a, read.data(), read.size(), 0);
  pass();
  ::send(b, status.data(), status.size(), 0);
  pass(2);
  EXPECT_EQ(take(a), (std::vector<uint8_t>{0, 1, 0, 0, 0, 5, 1, 3, 2, 0x0A, 0x0B}));
  EXPECT_EQ(take(b), (std::vector<uint8_t>{0, 2, 0, 0, 0, 3, 1, 7, 0}));
  EXPECT_EQ(Modbus_Conn_Cnt(0), 1);
  ::close(a);
  ::close(b);

  // Leaving run mode closes the server: nothing answers any more.
  SysReg(5) = 0;
  pass(2);
  int c = client();
  ::send(c, status.data(), status.size(), 0);
  pass(2);
  EXPECT_TRUE(take(c).empty());
  ::close(c);
}

}  // namespace

namespace {

TEST_F(EnetTest, InhibitBitRefusesWritesAndAReadIsAnsweredInThePassThatTakesIt) {
  // The inhibit bit: register area word 200, bit 0.
  Records r;
  Options(r, 0);
  r.rec({0x01000000u, 0x40000u, 0, 502, 0x8000 + 16 * 200});
  Install(r.b, 0xC0A8010Au);
  Dpr_SetWord(DPR_CONFIG_TOKEN, static_cast<uint16_t>(~Dpr_Word(DPR_CONFIG_TOKEN_ACK)));  // apply it
  pass(3);
  plc_reg[kRegArea + 200] = 1;
  plc_reg[REGW_ANALOG_OUT] = 7;
  int fd = Connect(502);
  pass(2);
  const std::vector<uint8_t> write = {0, 1, 0, 0, 0, 6, 1, 6, 0, 0, 0x12, 0x34};
  ::send(fd, write.data(), write.size(), 0);
  pass();
  uint8_t b[64];
  EXPECT_EQ(::recv(fd, b, sizeof b, MSG_DONTWAIT), 9);
  EXPECT_EQ(b[7], 0x86);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(plc_reg[REGW_ANALOG_OUT], 7);

  // A read is answered in the pass that takes it, from the values as they
  // are then; a later change is not in it.
  plc_reg[REGW_ANALOG_OUT] = 0x0102;
  const std::vector<uint8_t> read = {0, 2, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  ::send(fd, read.data(), read.size(), 0);
  pass();
  plc_reg[REGW_ANALOG_OUT] = 0x0304;
  ASSERT_EQ(::recv(fd, b, sizeof b, MSG_DONTWAIT), 11);
  EXPECT_EQ(b[9], 0x01);
  EXPECT_EQ(b[10], 0x02);
  ::close(fd);
}

TEST_F(EnetTest, ChannelPassesToTheNextConnectionAndLongPacketsAreBounded) {
  int secondMode = -1, tooLong = -1;
  run([&] {
    std::string error;
    auto t1 = pclient::Open("dorix:127.0.0.1", &error);
    auto t2 = pclient::Open("dorix:127.0.0.1", &error);
    ASSERT_TRUE(t1 && t2) << error;
    pclient::Client c1(*t1, 0, 1), c2(*t2, 0, 1);
    c1.setTimeout(5000);
    c2.setTimeout(5000);
    ASSERT_EQ(c1.getMode(), 2);
    // Once the first transaction has ended the channel is free: a request
    // that still meets it busy (answer 0x60) is sent again, as the tool does.
    for (int k = 0; k < 50 && secondMode < 0; ++k) secondMode = c2.getMode();
    // A long packet longer than one packet of the pool is refused whole.
    auto* d2 = static_cast<pclient::DorixTransport*>(t2.get());
    c2.sendCommand(4, {6});
    if (c2.readAnswer().is(pclient::ACK)) {
      d2->sendLong(std::vector<uint8_t>(1600, 0x11));
      pclient::DorixTransport::Reply rep;
      if (d2->readReply(&rep, 5000)) tooLong = rep.kind;
    }
  });
  EXPECT_EQ(secondMode, 2);
  EXPECT_EQ(tooLong, DORIX_KIND_REJECTED);
}

TEST_F(ConfigTest, EgdItemsAndStatusEntriesStayWithinTheirRooms) {
  Dpr_Init();
  Records r;
  // Three exchanges of 120 items each, every item also a status-write entry.
  for (int x = 0; x < 3; ++x) {
    r.b.u32(0x80000000u).u32(1).u32(2).u32(3).u32(4);
    for (int k = 0; k < 120; ++k) r.b.u32(0x8000 + 16 * static_cast<uint32_t>(k)).u32(0x8000 | k);
    r.b.u32(0).u32(0);
  }
  r.rec({0x100000u, 0, 0x55, 0x66});
  Install(r.b, 1);
  ASSERT_EQ(DprParseConfig(0), 0);
  const DprConfiguration& c = Dpr_Configuration[0];
  EXPECT_EQ(c.egdExchanges[0].itemCount, 99u);
  EXPECT_EQ(c.egdExchanges[2].itemCount, 99u);
  EXPECT_EQ(c.egdExchanges[3].words[0], 0u);  // the list's end
  EXPECT_EQ(Dpr_Word(DPR_EGD_STATUS_COUNT), 256);
  EXPECT_EQ(c.srtpWord1, 0x55u);  // the walk went on past them
}

TEST_F(ConfigTest, PortBaseMovesLowPortsOnly) {
  ::setenv("PANEL_PORT_BASE", "40000", 1);
  PLAT_NetInit();
  EXPECT_EQ(PLAT_NetPort(502), 40502);
  EXPECT_EQ(PLAT_NetPort(80), 40080);
  EXPECT_EQ(PLAT_NetPort(18501), 18501);
  EXPECT_EQ(PLAT_NetDevicePort(40502), 502);
  ::unsetenv("PANEL_PORT_BASE");
  PLAT_NetInit();
  EXPECT_EQ(PLAT_NetPort(502), 502);
}

TEST_F(EnetTest, PortEightyHandOverWaitsBoundedForTheWebServer) {
  DravoThreadCreated = 1;  // a server thread that never ends
  DravoServerState = 4;
  DravoFtping = 0;
  auto clockNs = [] {
    struct timespec ts;
    PLAT_ClockGetMonotonic(&ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  };
  uint64_t before = clockNs();  // the manual clock: the wait moves it
  Dpr_SetWord(DPR_CONFIG_TOKEN, static_cast<uint16_t>(~Dpr_Word(DPR_CONFIG_TOKEN_ACK)));
  pass();
  EXPECT_EQ(DravoServerState, 0);  // asked to stop
  EXPECT_EQ(DravoHttp, 0);         // port 80 for the register pages
  uint64_t waited = clockNs() - before;
  EXPECT_GE(waited, 5000000000ull);
  EXPECT_LT(waited, 6000000000ull);
  DravoThreadCreated = 0;
  DravoServerState = 1;
}

}  // namespace

namespace {

TEST_F(EnetTest, PingServiceSendsOnlyForUsableTargetsAndTimeouts) {
  NxIpInstance& ip = Enet_IpInstance[0];
  if (ip.icmpDescriptor < 0) GTEST_SKIP() << "no raw ICMP socket";
  Ping_Init(&ip);
  uint32_t tx = ip.txCount;
  EXPECT_EQ(Ping_Scan(0x7F000001u, 99, 0), -1);
  EXPECT_EQ(Ping_Scan(0xC0A801FFu, 1000, 0), -1);  // the interface's own broadcast
  EXPECT_EQ(Ping_Scan(0xFFFFFFFFu, 1000, 0), -1);
  EXPECT_EQ(ip.txCount, tx);
  Ping_Scan(0x7F000001u, 100, 0);
  EXPECT_EQ(ip.txCount, tx + 1);
  int32_t result = -1;
  for (int i = 0; i < 200 && result < 0; ++i) {
    std::this_thread::yield();
    result = Ping_Scan(0x7F000001u, 100, 0);
  }
  EXPECT_GE(result, 0);
  // Another target shows -1 until its own answer.
  EXPECT_EQ(Ping_Scan(0x7F000002u, 100, 0), -1);
}

TEST_F(ConfigTest, AFullRegistryStillListens) {
  _nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", NX_PAYLOAD, EnetPacketPool, NX_POOL_AREA);
  static NxTcpSocket dummy;
  for (auto& e : ConnSock) e = &dummy;
  dummy.descriptor = -1;
  NxIpInstance ip{};
  std::snprintf(ip.name, sizeof ip.name, "eth0");
  NxTcpSocket s{};
  s.descriptor = -1;
  ASSERT_EQ(_nx_tcp_socket_create(&ip, &s, "full", 0, 0, 128, 1024, nullptr, nullptr), NX_SUCCESS);
  EXPECT_EQ(_nx_tcp_server_socket_listen(&ip, 18630, &s, 5, [](NxTcpSocket*, uint32_t) {}), NX_SUCCESS);
  EXPECT_EQ(s.state, NX_TCP_LISTEN_STATE);
  bool entered = false;
  for (NxTcpSocket* e : ConnSock) entered = entered || e == &s;
  EXPECT_FALSE(entered);
  for (auto& e : ConnSock) e = nullptr;
  _nx_tcp_socket_delete(&s);
}

}  // namespace
