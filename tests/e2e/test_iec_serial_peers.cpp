// The IEC application's serial Modbus blocks in the real `panel`
// process, on logical port 1 (/dev/ttySP3), against a slave of the test's
// own: a master stopped and started again, two master or two slave blocks
// on one port, and a master beside a slave.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/tables.h"

namespace {

class IecSerialPeersE2E : public IecPanelE2E {
 protected:
  // OPENCOMM opens port 1 for Modbus RTU (9,600 baud, 8N1), DONE BOOL 2.
  // Master A (MODBUSDOREQUEST, INT data): EN BOOL 6, TRIG BOOL 3, REQ INT
  // 10..15 (station 9, read 2 registers at 0), DATA INT 20..23, STATUS INT 2.
  // Master B: EN BOOL 4, TRIG BOOL 5, REQ INT 30..35 (station 10, read 1
  // register at 0x10), DATA INT 40..43, STATUS INT 3. Time-out INT 1 (3 s).
  void start(bool withB) {
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 48;
    app.cycleTime = 10000;
    app.init8 = {{1, 1}, {6, 1}};
    app.init32 = {{1, 1}, {2, 9600}, {3, 0}, {4, 8}, {5, 1}, {6, 0}, {7, 3}, {8, 0}};
    app.init16 = {{1, 30}, {10, 9}, {11, 3}, {12, 0}, {13, 2}, {14, 0}, {15, 0},
                  {30, 10}, {31, 3}, {32, 0x10}, {33, 1}, {34, 0}, {35, 0}};
    app.customFunctions = {"OPENCOMM"};
    app.classes = {{1, "MODBUSDOREQUEST"}};
    std::vector<uint16_t> code = {286, 1, 9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 2,  // OPENCOMM(BOOL 1, DINT 1..8) -> BOOL 2
                                  287, 1, 10, 11, 6, 1, 1, 3, 10, 6, 20, 4, 2};  // master A
    app.instances = {{1}};
    if (withB) {
      const std::vector<uint16_t> b = {287, 2, 10, 11, 4, 1, 1, 5, 30, 6, 40, 4, 3};  // master B
      code.insert(code.end(), b.begin(), b.end());
      app.instances = {{1}, {1}};
    }
    code.push_back(68);
    app.programs = {{code}};
    PanelProcess::Options options;
    options.manualClock = true;
    ASSERT_NO_FATAL_FAILURE(startWith(app, kNoIo, options));
    std::string error;
    line_ = pclient::Open(root_.host("/sim/ttySP3"), &error);
    ASSERT_TRUE(line_) << error;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 2, 8) == 1; }, 30)) << "port open";
  }
  void setBool(uint16_t index, bool on) {
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(0, index), 8, {static_cast<uint8_t>(on)}), pclient::ACK);
  }
  int64_t status(uint16_t index) { return read(1, index, 16) & 0xFFFF; }
  // The next n bytes on the line (fewer when the line stays silent).
  std::vector<uint8_t> frame(size_t n, int ms = 30000) {
    std::vector<uint8_t> got;
    for (int b; got.size() < n && (b = line_->receive(ms)) >= 0;) got.push_back(static_cast<uint8_t>(b));
    return got;
  }
  // Master A runs one cycle against the test's slave: TRIG off (STATUS back
  // to 0), then on; the slave answers its request with two registers.
  void cycleA(uint16_t v0, uint16_t v1) {
    ASSERT_NO_FATAL_FAILURE(setBool(3, false));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return status(2) == 0; }, 30)) << std::hex << status(2);
    ASSERT_NO_FATAL_FAILURE(setBool(3, true));
    ASSERT_EQ(frame(8), tables::Rtu({9, 3, 0, 0, 0, 2}));
    ASSERT_TRUE(line_->send(tables::Rtu({9, 3, 4, static_cast<uint8_t>(v0 >> 8), static_cast<uint8_t>(v0),
                                 static_cast<uint8_t>(v1 >> 8), static_cast<uint8_t>(v1)})));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return status(2) == 1; }, 30)) << std::hex << status(2);
    EXPECT_EQ(read(1, 20, 16) & 0xFFFF, v0);
    EXPECT_EQ(read(1, 21, 16) & 0xFFFF, v1);
  }

  std::unique_ptr<pclient::Transport> line_;
};

// A master whose cycle ended while its TRIG was still TRUE is stopped (EN
// FALSE, or the controller's stop) and started again: its next TRIG sends
// the request again. (The engine kept the old cycle's trigger as seen, so a
// new start never sent.)
TEST_F(IecSerialPeersE2E, MasterStoppedAfterACycleRunsAgainWhenStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_NO_FATAL_FAILURE(cycleA(0x1111, 0x2222));
  // Stopped with TRIG held, then TRIG off while stopped.
  ASSERT_NO_FATAL_FAILURE(setBool(6, false));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(2) == 0; }, 30)) << std::hex << status(2);
  ASSERT_NO_FATAL_FAILURE(setBool(3, false));
  ASSERT_NO_FATAL_FAILURE(setBool(6, true));
  ASSERT_NO_FATAL_FAILURE(cycleA(0x3333, 0x4444));

  // The controller stopped and run again with TRIG held: the application
  // starts afresh and its master sends on its first trigger.
  ASSERT_EQ(client_->setMode(0), pclient::ACK);
  ASSERT_EQ(client_->setMode(2), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return client_->getMode() == 2 && read(0, 2, 8) == 1; }, 30));
  ASSERT_NO_FATAL_FAILURE(cycleA(0x5555, 0x6666));
}

// Two master blocks on one port, both enabled: the one that started first
// holds the port's engine, and the other's operands neither cancel nor
// replace its request, its trigger or its data. Once the first is stopped
// the other runs its own request into its own data.
TEST_F(IecSerialPeersE2E, SecondMasterOnAPortLeavesTheRunningOneAlone) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NO_FATAL_FAILURE(setBool(4, true));  // B enabled, TRIG off
  ASSERT_NO_FATAL_FAILURE(cycleA(0x1111, 0x2222));
  ASSERT_NO_FATAL_FAILURE(setBool(5, true));  // B's TRIG while A holds the port
  ASSERT_NO_FATAL_FAILURE(cycleA(0x3333, 0x4444));
  EXPECT_EQ(read(1, 40, 16), 0);
  EXPECT_EQ(status(3), 0);

  // A stopped: B starts and its trigger, held TRUE, sends B's request.
  ASSERT_NO_FATAL_FAILURE(setBool(6, false));
  ASSERT_EQ(frame(8), tables::Rtu({10, 3, 0, 0x10, 0, 1}));
  ASSERT_TRUE(line_->send(tables::Rtu({10, 3, 2, 0x55, 0x66})));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(3) == 1; }, 30)) << std::hex << status(3);
  EXPECT_EQ(read(1, 40, 16) & 0xFFFF, 0x5566);
  EXPECT_EQ(read(1, 20, 16) & 0xFFFF, 0x3333);
  EXPECT_EQ(read(1, 21, 16) & 0xFFFF, 0x4444);
  EXPECT_EQ(status(2), 0);
}

// Two slave blocks on one port (stations 5 and 6), both enabled: the one
// that started first is the port's slave and answers from its own holding
// registers, not from those of the block enabled later and called before it
// in each cycle.
TEST_F(IecSerialPeersE2E, SecondSlaveOnAPortLeavesTheRunningOnesMapAlone) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 48;
  app.cycleTime = 10000;
  app.init8 = {{1, 1}};
  app.init32 = {{1, 1}, {2, 9600}, {3, 0}, {4, 8}, {5, 1}, {6, 0}, {7, 3}, {8, 0}};
  // SLAVE INT 3 and 4; HOLDING INT 10..13 and 30..33.
  app.init16 = {{3, 5}, {4, 6}, {10, 0x1111}, {11, 0x2222}, {30, 0xAAAA}, {31, 0xBBBB}};
  app.customFunctions = {"OPENCOMM"};
  app.classes = {{1, "MODBUSMAPSLAVE"}};
  app.instances = {{1}, {1}};
  app.programs = {{{286, 1, 9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 2,                        // OPENCOMM -> BOOL 2
                    287, 2, 14, 11, 7, 1, 4, 7, 30, 8, 40, 8, 30, 4, 40, 2, 6,     // station 6: EN BOOL 7, STATUS INT 6
                    287, 1, 14, 11, 2, 1, 3, 7, 10, 8, 20, 8, 10, 4, 20, 2, 5,     // station 5: EN BOOL 2, STATUS INT 5
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  std::string error;
  line_ = pclient::Open(root_.host("/sim/ttySP3"), &error);
  ASSERT_TRUE(line_) << error;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 2, 8) == 1; }, 30)) << "port open";
  ASSERT_NO_FATAL_FAILURE(setBool(7, true));
  // A master repeats a request until something comes back.
  std::vector<uint8_t> got;
  for (int attempt = 0; attempt < 15 && got.empty(); ++attempt) {
    ASSERT_TRUE(line_->send(tables::Rtu({5, 3, 0, 0, 0, 2})));
    got = frame(9, 2000);
  }
  EXPECT_EQ(got, tables::Rtu({5, 3, 4, 0x11, 0x11, 0x22, 0x22}));
}

// A slave block and a master block on one port: the slave, started first,
// holds the port and answers while the master is enabled and triggered; once
// the slave is stopped the master starts and sends its request.
TEST_F(IecSerialPeersE2E, MasterWaitsForTheSlaveOnItsPort) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 48;
  app.cycleTime = 10000;
  app.init8 = {{1, 1}, {6, 1}, {7, 1}};
  app.init32 = {{1, 1}, {2, 9600}, {3, 0}, {4, 8}, {5, 1}, {6, 0}, {7, 3}, {8, 0}};
  // Master: time-out INT 1 (3 s), REQ INT 10..15; slave: SLAVE INT 3, HOLDING INT 30..33.
  app.init16 = {{1, 30}, {10, 9}, {11, 3}, {12, 0}, {13, 2}, {14, 0}, {15, 0}, {3, 5}, {30, 0x1234}};
  app.customFunctions = {"OPENCOMM"};
  app.classes = {{1, "MODBUSMAPSLAVE"}, {2, "MODBUSDOREQUEST"}};
  app.instances = {{1}, {2}};
  app.programs = {{{286, 1, 9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 2,                        // OPENCOMM -> BOOL 2
                    287, 1, 14, 11, 7, 1, 3, 7, 30, 8, 40, 8, 30, 4, 40, 2, 5,     // slave: EN BOOL 7, STATUS INT 5
                    287, 2, 10, 11, 6, 1, 1, 3, 10, 6, 20, 4, 2,                   // master: EN BOOL 6, TRIG BOOL 3
                    68}}};
  PanelProcess::Options options;
  options.manualClock = true;
  ASSERT_NO_FATAL_FAILURE(startWith(app, kNoIo, options));
  std::string error;
  line_ = pclient::Open(root_.host("/sim/ttySP3"), &error);
  ASSERT_TRUE(line_) << error;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 2, 8) == 1; }, 30)) << "port open";
  ASSERT_NO_FATAL_FAILURE(setBool(3, true));
  ASSERT_TRUE(line_->send(tables::Rtu({5, 3, 0, 0, 0, 1})));
  EXPECT_EQ(frame(7), tables::Rtu({5, 3, 2, 0x12, 0x34})) << "the slave answers; the master sends nothing";
  EXPECT_EQ(status(2), 0);

  ASSERT_NO_FATAL_FAILURE(setBool(7, false));
  ASSERT_EQ(frame(8), tables::Rtu({9, 3, 0, 0, 0, 2}));
  ASSERT_TRUE(line_->send(tables::Rtu({9, 3, 4, 0x11, 0x11, 0x22, 0x22})));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(2) == 1; }, 30)) << std::hex << status(2);
  EXPECT_EQ(read(1, 20, 16) & 0xFFFF, 0x1111);
}

}  // namespace
