// Option communication board: bring-up by identity, the programming-port
// set-up value, the cellular module's power-up on its lines, the status block
// in registers, and the Ethernet module's set-up dialogue.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cell_fixture.h"
#include "core/run/main_loop.h"
#include "devices/fpga.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "devices/io_api.h"
#include "sim/fpga_sim.h"
#include "sim/io_sim.h"
#include "support/gfx.h"
#include "support/netns.h"
#include "sysscreens/menu_pages.h"

namespace {

constexpr uint32_t kStatusBlock = 3000, kSignalWord = 3100;

class Ocb : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    SimFpga_Reset();
    SimIo_Reset();
    ASSERT_EQ(Fpga_Init(), 1);
  }
  void TearDown() override {
    Fpga_Close();
    SimIo_Reset();
    CellTest::TearDown();
  }
  // A board in slot 1 of the bus model, identified as at start-up.
  void plug(uint16_t id) {
    ::mkdir(root_.host("/sim/io").c_str(), 0755);
    char t[32];
    std::snprintf(t, sizeof t, "id = 0x%04X\n", id);
    root_.writeText("/sim/io/slot1", t);
    SimIo_Load();
    uint16_t ids[3];
    get_io_info(ids);
    IoInit(ids, 3);
    board(ids[1]);
  }
  unsigned long lines() const {
    SimIo_Service(true);
    std::string t = root_.readText("/sim/io/slot1.out");
    size_t at = t.find("lines = ");
    return at == std::string::npos ? 0x1FF : std::strtoul(t.c_str() + at + 8, nullptr, 0);
  }
  void cycle(uint64_t counts = 2500) {
    OCB_Update();
    pass(counts);
  }
};

TEST_F(Ocb, SetupValuesByBoard) {
  struct Case {
    uint16_t board;
    uint16_t value;
    uint16_t kept;     // the set-up value after start-up
    uint8_t nibble;    // of the programming port's open settings
    int programmingPort;
  } cases[] = {
      {0x700F, 5, 0, 0x00, 0}, {0x700F, 2, 2, 0x20, 2}, {0x700F, 10, 10, 0x00, 3},
      {0x3F0F, 3, 0, 0x00, 0}, {0x00FF, 11, 0, 0x00, 0}, {0x00FF, 1, 1, 0x10, 2},
  };
  for (const Case& c : cases) {
    OCB_ResetState();
    line_ = std::make_unique<SimLine>(2, nullptr);
    board(c.board);
    SysReg(163) = c.value;
    OCB_Open();
    EXPECT_EQ(SysReg(163), c.kept) << std::hex << c.board << " " << c.value;
    EXPECT_EQ(dorix_mode[5] & 0xF0, c.nibble) << std::hex << c.board << " " << c.value;
    EXPECT_EQ(ProgrammingPort, c.programmingPort) << std::hex << c.board << " " << c.value;
  }
}

TEST_F(Ocb, ModemBoardPreparesTheModemForCalls) {
  plug(0x700F);
  line_ = std::make_unique<SimLine>(2, nullptr);
  SysReg(163) = 2;
  const uint32_t t0 = FPGA_GetFrt();
  OCB_Open();
  EXPECT_GE(FPGA_GetFrt() - t0, 25000u);  // the 2.5 s wait after the reset
  EXPECT_EQ(ProgPortChoices, PORTLIST_MODEM_BOARD);
  EXPECT_EQ(pSystemEnum[15], system_enum15A);  // the menu offers the board's ports
  OCB_Init();
  EXPECT_EQ(line_->sent, "ATE0Q1&C1&D2&K0S0=1\r");
  EXPECT_TRUE(line_->dtr);
  EXPECT_EQ(OcbBoardState, OCB_COLLECT);
  line_->feed("OK\r\n");
  advanceCounts(25000);
  OCB_Update();
  EXPECT_EQ(OcbBoardState, OCB_SERVICE);
  EXPECT_TRUE(line_->rx.empty());
}

TEST_F(Ocb, CellularPowerUpStatusBlockAndSignal) {
  plug(0x6E0F);
  attach(ModemSim::CELLULAR);
  smstable::Table t;
  t.gsme.statusReg = RegAddr(kStatusBlock);
  t.gsme.signalReg = RegAddr(kSignalWord);
  table(t);
  SysReg(163) = 0;
  OCB_Open();
  // The power-up: supply off, on after 10 s, the ON/OFF pulses, ready after 44 s.
  const uint32_t t0 = FPGA_GetFrt();
  std::vector<unsigned long> seen;
  ASSERT_TRUE(until([&] {
    OCB_Update();
    if (seen.empty() || seen.back() != lines()) seen.push_back(lines());
    return TelitPowerON != 0;
  }, 1000, 1000));
  const uint32_t took = FPGA_GetFrt() - t0;
  EXPECT_GE(took, 440000u);
  EXPECT_LT(took, 445000u);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(seen[0] & 0x02);   // step 0: supply cut (its line is active low)
  EXPECT_FALSE(seen[1] & 0x02);  // step 1: supply on, the ON/OFF line pulsed after
  EXPECT_NE(seen[1] & 0x04, seen[2] & 0x04);
  // The engine initialises; the block and the signal reach the registers.
  ASSERT_TRUE(until([&] {
    OCB_Update();
    return (at_status.pollFlags & AT_POLL_ONETIME) && at_status.signal;
  }, 4000, 2500));
  OCB_Update();
  EXPECT_EQ(plc_reg[kStatusBlock] & 0xFF, AT_ENG_INIT);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plc_reg + kStatusBlock + 3), 15), "356789012345678");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plc_reg + kStatusBlock + 19), 2), "\"I");
  EXPECT_EQ(plc_reg[kStatusBlock + 27], at_status.resets);
  EXPECT_EQ(plc_reg[kStatusBlock + 28], 1);
  EXPECT_EQ(plc_reg[kSignalWord], 19);
  // Socket 5's words end at word 59.
  Globalsocket_st[5] = GlobalSocket{0x04, 6, 0x00010002, 0x00030004};
  OCB_Update();
  EXPECT_EQ(plc_reg[kStatusBlock + 55], 0x0604);
  EXPECT_EQ(plc_reg[kStatusBlock + 56], 2);
  EXPECT_EQ(plc_reg[kStatusBlock + 57], 1);
  EXPECT_EQ(plc_reg[kStatusBlock + 58], 4);
  EXPECT_EQ(plc_reg[kStatusBlock + 59], 3);
  EXPECT_EQ(plc_reg[kStatusBlock + 60], 0);
  // After a reset the module goes through the power-up again.
  ModemReset();
  const uint32_t t1 = FPGA_GetFrt();
  ASSERT_TRUE(until([&] {
    OCB_Update();
    return TelitPowerON != 0;
  }, 1000, 1000));
  EXPECT_GE(FPGA_GetFrt() - t1, 440000u);
}

// The programming link over modem socket 1 comes up while the module answers
// the command the engine sent last: the link's first received block is read
// whole, and no answer of the module is lost (its command channel is not
// flushed under a running command, which would then time out).
TEST_F(Ocb, LinkComingUpKeepsTheBlockBeingReceived) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  plug(0x6E0F);
  attach(ModemSim::CELLULAR);
  smstable::Table t;
  t.gsme.apn = "apn";
  t.gsme.port = "2101";
  table(t);
  SysReg(163) = 7;
  OCB_Open();
  ASSERT_TRUE(until([&] {
    OCB_Update();
    return socket_info_st[1].state == SOCK_LISTENING;
  }, 8000, 2500));
  const size_t mark = debugLog().size();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(2101);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = "a request of the tool";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // The module hands over the block; the board's cycle sees the link up only
  // now, while the receive waits for its answer.
  ASSERT_TRUE(until([] { return at_status.state == AT_ST_RECEIVE && at_status.phase == 1; }, 2000, 2500));
  OCB_Update();
  OCB_Update();
  EXPECT_EQ(OcbBoardState, OCB_SERVICE);
  const bool held = until([&] {
    OCB_Update();
    return socket_info_st[1].unread != 0;
  }, 2000, 2500);
  ::close(fd);
  ASSERT_TRUE(held) << debugLog().substr(mark);
  std::string got;
  while (ModemCheckRecv(1) == 1) got += static_cast<char>(ModemDataRecv(1));
  EXPECT_EQ(got, request);
  EXPECT_EQ(OcbBoardState, OCB_SERVICE);
  EXPECT_EQ(debugLog().find("Cirtc Er", mark), std::string::npos) << debugLog().substr(mark);
}

class EthernetBoard : public Ocb {
 protected:
  void setAddress(uint32_t ip, uint32_t mask, uint32_t gateway) {
    SysRegSetDword(157, ip);
    SysRegSetDword(159, mask);
    SysRegSetDword(161, gateway);
  }
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    for (const std::string& l : modemLog())
      if (l.find('=') != std::string::npos) out.push_back(l);
    return out;
  }
  bool has(const std::string& v) const {
    auto l = values();
    return std::find(l.begin(), l.end(), v) != l.end();
  }
};

TEST_F(EthernetBoard, StartUpDialogueAndPortChange) {
  plug(0x720F);
  attach(ModemSim::MENU);
  setAddress(0xC0A80132, 0xFFFFFF00, 0xC0A80101);
  SysReg(163) = 3;
  // The main screen carries the board's start-up notice.
  SetKernelBuild(root_, 25);
  ASSERT_EQ(GDI_Init(), 1);
  pDC = GDI_GetDisplayDC();
  static std::vector<std::string> shown;
  shown.clear();
  SystemMsgListener = [](const char* a, const char* b) { shown.push_back(std::string(a) + "|" + b); };
  OCB_Open();
  SystemMsgListener = nullptr;
  pDC = nullptr;
  EXPECT_NE(std::find(shown.begin(), shown.end(), "ENET (Comm Board)|Initializing"), shown.end());
  EXPECT_TRUE(SysBit(16));
  EXPECT_TRUE(has("IP Address=192.168.1.50"));
  EXPECT_TRUE(has("Gateway IP addr=192.168.1.1"));
  EXPECT_TRUE(has("Netmask=8"));
  EXPECT_TRUE(has("Port No=10001"));
  EXPECT_TRUE(has("DisConnTime=00|00"));
  EXPECT_TRUE(has("choice=9"));
  EXPECT_EQ(dorix_mode[5] & 0xF0, 0x30);
  EXPECT_EQ(ProgPortChoices, PORTLIST_ETHERNET_BOARD);
  EXPECT_EQ(pSystemEnum[15], system_enum15B);
  EXPECT_EQ(pSystemMenu[9], &system9A);

  // A program's Modbus/TCP: the channel settings again with port 502.
  freshLog();
  PortIP_ads[0] = 502 & 0xFF;
  PortIP_ads[1] = 502 >> 8;
  PortIP_ads[PORTIP_ADS_FLAGS] = PORTIP_WRITE_PORT;
  int r = 0;
  ASSERT_TRUE(until([&] {
    r = OCBReConfigENET();
    return r != 0;
  }, 20000, 100));
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(has("Port No=502"));
  EXPECT_FALSE(has("IP Address=192.168.1.50"));  // only the channel settings
  EXPECT_FALSE(PortIP_ads[PORTIP_ADS_FLAGS] & PORTIP_WRITE_PORT);
}

TEST_F(EthernetBoard, HostBitsOfTheNetmask) {
  plug(0x720F);
  attach(ModemSim::MENU);
  setAddress(0x0A000002, 0xFFFF0000, 0x0A000001);
  OCB_Open();
  EXPECT_TRUE(has("Netmask=16"));
}

TEST_F(EthernetBoard, ASilentModuleFailsTwiceAndStays) {
  plug(0x720F);
  line_ = std::make_unique<SimLine>(2, nullptr);
  OCB_Open();
  EXPECT_FALSE(SysBit(16));
  EXPECT_EQ(ProgPortChoices, PORTLIST_ETHERNET_BOARD);  // the menus change all the same
  // Reconfiguration: two failures, then every call fails at once.
  PortIP_ads[PORTIP_ADS_FLAGS] = PORTIP_PENDING;
  for (int i = 0; i < 3000; ++i) {
    OCB_Update();
    advanceCounts(1000);
  }
  EXPECT_EQ((PortIP_ads[PORTIP_ADS_FLAGS] >> 5) & 3, 2);
  EXPECT_TRUE(PortIP_ads[PORTIP_ADS_FLAGS] & PORTIP_PENDING);
  EXPECT_EQ(OCBReConfigENET(), 0);
  EXPECT_FALSE(SysBit(16));
}

}  // namespace
