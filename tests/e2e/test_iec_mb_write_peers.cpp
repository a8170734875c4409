// The IEC runtime's Modbus client writing to a libmodbus server from the
// real `panel` process: on-change requests of functions 16, 6, 15 and 5
// carry REAL, DINT, LREAL and scaled values across register pairs in both
// word orders, masked registers and bits; a request goes out again only when
// one of its values changed. Many connections at once, each to a server of
// its own, go on without each other when some of their servers go away.
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <vector>

#include "support/devroot.h"
#include "support/libmodbus_server.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/t5_mbconfig.h"
#include "support/tool_host.h"
#include "iec_download.h"

namespace {

constexpr uint16_t kPort = 15540;

uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }

class IecMbWritePeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    server_ = std::make_unique<LibModbusServer>(kPort, 64, 64);
    ASSERT_TRUE(server_->ok());
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    t5mbcfg::Config cfg;
    cfg.cnx = {{.id = 1, .port = kPort, .flags = 0x0001, .text = "127.0.0.1"}};
    cfg.reqs = {{.id = 1, .cnx = 1, .mode = 3, .fc = 16, .addr = 10, .count = 9, .dataLen = 18},
                {.id = 2, .cnx = 1, .mode = 3, .fc = 6, .addr = 20, .count = 1, .dataLen = 2},
                {.id = 3, .cnx = 1, .mode = 3, .fc = 15, .addr = 30, .count = 10, .dataLen = 2},
                {.id = 4, .cnx = 1, .mode = 3, .fc = 5, .addr = 40, .count = 1, .dataLen = 1}};
    cfg.binds = {
        {.req = 1, .offset = 0, .width = 0x8002, .type = 3, .index = 1, .role = 1},  // REAL 1, low word first
        {.req = 1, .offset = 2, .width = 2, .type = 2, .index = 2, .role = 1},       // DINT 2, high word first
        {.req = 1, .offset = 4, .width = 2, .type = 13, .index = 1, .role = 1},      // LREAL 1 as REAL
        {.req = 1, .offset = 6, .width = 0x8002, .type = 3, .index = 3, .role = 1, .kind = 5, .gain = 10.0f,
         .offsetF = 1.0f},                                                           // REAL 3 x 10 + 1
        {.req = 1, .offset = 8, .mask = 0x0F00, .type = 11, .index = 4, .role = 1},  // INT 4 under 0x0F00
        {.req = 2, .offset = 0, .type = 11, .index = 3, .role = 1},                  // INT 3
        {.req = 3, .offset = 0, .type = 1, .index = 1, .role = 1},                   // BOOL 1 -> coil 30
        {.req = 3, .offset = 9, .type = 1, .index = 2, .role = 1},                   // BOOL 2 -> coil 39
        {.req = 4, .offset = 0, .type = 1, .index = 3, .role = 1},                   // BOOL 3 -> coil 40
    };
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
    app.init8 = {{1, 1}, {2, 1}, {3, 1}};
    app.init16 = {{1, 1}, {3, 0xBEEF}, {4, 0x1234}};
    app.init32 = {{1, F(1.5f)}, {2, 0x12345678}, {3, F(4.0f)}};
    app.init64 = {{1, std::bit_cast<uint64_t>(-2.25)}};
    app.programs = {{{355, 6, 6, 1, 68}}};  // INT 6 counts the cycles
    app.mbConfig = t5mbcfg::Entry(cfg);
    std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, ladder));
  }

  int64_t var(uint32_t area, uint32_t index, int bits) { return ReadIecBytes(*client_, area, index, bits); }
  void set(uint32_t area, uint32_t index, int bits, uint32_t v) {
    std::vector<uint8_t> b;
    for (int i = 0; i < bits / 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(area, index), static_cast<uint8_t>(bits), b), pclient::ACK);
  }
  void cycles(int n) {
    int64_t from = var(1, 6, 16);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return ((var(1, 6, 16) - from) & 0xFFFF) >= n; }));
  }
  std::vector<uint16_t> regs(int from, int n) {
    std::vector<uint16_t> v;
    for (int i = 0; i < n; ++i) v.push_back(server_->reg(from + i));
    return v;
  }
  std::vector<uint8_t> coils(int from, int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) v.push_back(server_->coil(from + i));
    return v;
  }

  DevRoot root_;
  std::unique_ptr<LibModbusServer> server_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

TEST_F(IecMbWritePeersE2E, ValuesGoOutInTheirWordOrderAndOnlyWhenTheyChange) {
  const std::vector<uint16_t> first = {0x0000, 0x3FC0,   // 1.5, low word first
                                       0x1234, 0x5678,   // DINT, high word first
                                       0xC010, 0x0000,   // -2.25 narrowed to REAL
                                       0x0000, 0x4224,   // 4 x 10 + 1 = 41.0, low word first
                                       0x0200};          // 0x1234 under 0x0F00
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return regs(10, 9) == first && server_->reg(20) == 0xBEEF && server_->coil(40) == 1 &&
           coils(30, 10) == (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  })) << panel_->output();

  // Nothing changed: nothing goes out again, whatever the server now holds.
  server_->setReg(12, 0xAAAA);
  server_->setReg(20, 0xAAAA);
  server_->setCoil(35, 1);
  server_->setCoil(40, 0);
  const int answered = server_->answered();
  ASSERT_NO_FATAL_FAILURE(cycles(30));
  EXPECT_EQ(server_->answered(), answered);
  EXPECT_EQ(server_->reg(12), 0xAAAA);
  EXPECT_EQ(server_->reg(20), 0xAAAA);
  EXPECT_EQ(server_->coil(35), 1);
  EXPECT_EQ(server_->coil(40), 0);

  // One value of the pair request changes: the whole request goes out once.
  ASSERT_NO_FATAL_FAILURE(set(2, 2, 32, 0x0A0B0C0D));
  std::vector<uint16_t> second = first;
  second[2] = 0x0A0B;
  second[3] = 0x0C0D;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return regs(10, 9) == second; })) << std::hex << server_->reg(12);
  ASSERT_NO_FATAL_FAILURE(set(2, 1, 32, F(-0.5f)));
  second[0] = 0x0000;
  second[1] = 0xBF00;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return regs(10, 9) == second; })) << std::hex << server_->reg(11);
  ASSERT_NO_FATAL_FAILURE(set(1, 4, 16, 0x00FF));  // no bit under the mask: they clear
  ASSERT_NO_FATAL_FAILURE(set(2, 3, 32, F(-3.0f)));  // -3 x 10 + 1 = -29.0
  second[6] = 0x0000;
  second[7] = 0xC1E8;
  second[8] = 0x0000;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return regs(10, 9) == second; }))
      << std::hex << server_->reg(17) << " " << server_->reg(18);
  EXPECT_EQ(server_->reg(20), 0xAAAA) << "the unchanged single-register request went out";

  // The other functions, each by its own change.
  ASSERT_NO_FATAL_FAILURE(set(1, 3, 16, 7));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return server_->reg(20) == 7; })) << server_->reg(20);
  ASSERT_NO_FATAL_FAILURE(set(0, 2, 8, 0));
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    return coils(30, 10) == std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  })) << "coil 35 is written from the request's data, coil 39 cleared";
  EXPECT_EQ(server_->coil(40), 0);
  ASSERT_NO_FATAL_FAILURE(set(0, 3, 8, 0));
  ASSERT_NO_FATAL_FAILURE(cycles(3));
  ASSERT_NO_FATAL_FAILURE(set(0, 3, 8, 1));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return server_->coil(40) == 1; }));
}

// Eight connections, each polling a libmodbus server of its own every pass
// into a DINT: all follow their servers; when half of the servers go away
// those connections show 0x82 and the others still follow theirs; servers
// that come back are polled again (the connections re-open at once).
TEST(IecMbManyConnectionsE2E, EachConnectionFollowsItsOwnServer) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  constexpr int kN = 8;
  constexpr uint16_t kBase = 15550;
  std::unique_ptr<LibModbusServer> servers[kN];
  auto serve = [&](int k, uint16_t tag) {
    servers[k] = std::make_unique<LibModbusServer>(static_cast<uint16_t>(kBase + k), 0, 8);
    servers[k]->setReg(0, static_cast<uint16_t>(k));
    servers[k]->setReg(1, tag);
    return servers[k]->ok();
  };
  for (int k = 0; k < kN; ++k) ASSERT_TRUE(serve(k, 0x100));
  t5mbcfg::Config cfg;
  for (uint16_t k = 0; k < kN; ++k) {
    const uint16_t id = static_cast<uint16_t>(k + 1);
    cfg.cnx.push_back({.id = id, .port = static_cast<uint16_t>(kBase + k), .flags = 0x0001, .text = "127.0.0.1"});
    cfg.reqs.push_back({.id = id, .cnx = id, .mode = 1, .period = 0, .fc = 3, .addr = 0, .count = 2, .timeout = 500,
                        .dataLen = 4});
    cfg.binds.push_back({.req = id, .offset = 0, .width = 2, .type = 2, .index = id});          // DINT k + 1
    cfg.binds.push_back({.req = id, .type = 11, .index = static_cast<uint16_t>(id), .role = 2});  // INT k + 1
  }
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 12;
  app.mbConfig = t5mbcfg::Entry(cfg);
  DevRoot root;
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectPort(root.host("/sim/ttySP0"), &link, &client), "");
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
  auto read = [&](uint32_t area, uint32_t index, int bits) { return ReadIecBytes(*client, area, index, bits); };
  // Every connection shows what its own server holds.
  auto follow = [&](int k, uint16_t tag) {
    return PanelProcess::waitFor([&] { return read(2, k + 1, 32) == (int64_t{k} << 16 | tag) && read(1, k + 1, 16) == 0; });
  };
  for (int k = 0; k < kN; ++k) EXPECT_TRUE(follow(k, 0x100)) << k << ": " << std::hex << read(2, k + 1, 32);

  for (int k = 0; k < kN; k += 2) servers[k].reset();
  for (int k = 0; k < kN; k += 2)
    EXPECT_TRUE(PanelProcess::waitFor([&] { return read(1, k + 1, 16) == 0x82; })) << k << ": " << read(1, k + 1, 16);
  for (int k = 1; k < kN; k += 2) {
    servers[k]->setReg(1, 0x200);
    EXPECT_TRUE(follow(k, 0x200)) << k << ": " << std::hex << read(2, k + 1, 32);
  }
  for (int k = 0; k < kN; k += 2) ASSERT_TRUE(serve(k, 0x300));
  for (int k = 0; k < kN; ++k)
    EXPECT_TRUE(follow(k, k % 2 ? 0x200 : 0x300)) << k << ": " << std::hex << read(2, k + 1, 32);
}

}  // namespace
