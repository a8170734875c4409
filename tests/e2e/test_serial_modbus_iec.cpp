// The IEC application's serial Modbus blocks in the real `panel` process, on
// logical port 1 (/dev/ttySP3). The master block against a slave of the
// test's own that misbehaves: every answer that is not the answer ends the
// cycle with its own status and leaves the data as they were, and an answer
// that comes after the time-out never reaches the next request. The
// extended slave block against a master that sends what no slave answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/tables.h"

namespace {

class SerialModbusIecE2E : public IecPanelE2E {
 protected:
  // OPENCOMM opens port 1 for Modbus RTU (9,600 baud, 8N1); MODBUSDOREQUEST
  // (INT data) runs on it while the port is open: time-out INT 1 (100 ms
  // units), TRIG BOOL 3, REQ INT 10..15, DATA INT 20..23, STATUS INT 2.
  // With SINT data: DATA SINT 20..23, and SINT 24..27 hold 0x5A.
  void startMaster(uint16_t timeout, uint16_t dataType = 11, uint16_t count = 2, uint16_t function = 3,
                   uint16_t offset = 0) {
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 32;
    app.cycleTime = 10000;
    app.init8 = {{1, 1}, {24, 0x5A}, {25, 0x5A}, {26, 0x5A}, {27, 0x5A}};
    app.init32 = {{1, 1}, {2, 9600}, {3, 0}, {4, 8}, {5, 1}, {6, 0}, {7, 3}, {8, 0}};
    app.init16 = {{1, timeout}, {10, 9}, {11, function}, {12, 0}, {13, count}, {14, 0}, {15, offset}};
    app.customFunctions = {"OPENCOMM"};
    app.classes = {{1, "MODBUSDOREQUEST"}};
    app.instances = {{1}};
    app.programs = {{{286, 1, 9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 2,        // OPENCOMM(BOOL 1, DINT 1..8) -> BOOL 2
                      287, 1, 10, dataType, 2, 1, 1, 3, 10, 6, 20, 4, 2,  // MODBUSDOREQUEST
                      68}}};
    PanelProcess::Options options;
    options.manualClock = true;
    ASSERT_NO_FATAL_FAILURE(startWith(app, kNoIo, options));
    ASSERT_NO_FATAL_FAILURE(openLine());
  }
  // The far end of port 1, once the application has opened the port.
  void openLine() {
    std::string error;
    line_ = pclient::Open(root_.host("/sim/ttySP3"), &error);
    ASSERT_TRUE(line_) << error;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 2, 8) == 1; }, 30)) << "port open";
  }
  // Up to n bytes from the line, each within waitMs.
  std::vector<uint8_t> receive(size_t n, int waitMs) {
    std::vector<uint8_t> got;
    for (int b; got.size() < n && (b = line_->receive(waitMs)) >= 0;) got.push_back(static_cast<uint8_t>(b));
    return got;
  }
  void trig(bool on) {
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(0, 3), 8, {static_cast<uint8_t>(on)}), pclient::ACK);
  }
  int64_t status() { return read(1, 2, 16) & 0xFFFF; }
  // A new cycle: TRIG off (STATUS back to 0), then on; the request the
  // slave receives.
  std::vector<uint8_t> request() {
    trig(false);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == 0; }, 30)) << status();
    trig(true);
    return receive(8, 30000);
  }

  std::unique_ptr<pclient::Transport> line_;
};

TEST_F(SerialModbusIecE2E, MasterEndsEachCycleWithTheStatusOfWhatTheSlaveDid) {
  ASSERT_NO_FATAL_FAILURE(startMaster(30));  // 3 s
  const std::vector<uint8_t> q = tables::Rtu({9, 3, 0, 0, 0, 2});
  ASSERT_EQ(request(), q);
  ASSERT_TRUE(line_->send(tables::Rtu({9, 3, 4, 0x11, 0x11, 0x22, 0x22})));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == 1; }, 30)) << std::hex << status();
  EXPECT_EQ(read(1, 20, 16), 0x1111);
  EXPECT_EQ(read(1, 21, 16), 0x2222);

  std::vector<uint8_t> badCrc = tables::Rtu({9, 3, 4, 0x33, 0x33, 0x44, 0x44});
  badCrc.back() ^= 0x01;
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    int64_t status;
  } cases[] = {
      {"bad CRC", badCrc, 0x0402},
      {"half a frame, then silence", {9, 3, 4, 0x33, 0x33}, 0x0402},
      {"three bytes", {9, 3, 4}, 0x0402},
      {"exception 2", tables::Rtu({9, 0x83, 2}), 0x2002},
      {"byte count of one register", tables::Rtu({9, 3, 2, 0x33, 0x33}), 0x0802},
      {"another slave's answer, then silence", tables::Rtu({10, 3, 4, 0x33, 0x33, 0x44, 0x44}), 0x0102},
      {"no answer", {}, 0x0102},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(request(), q) << c.what;
    if (!c.answer.empty()) {
      ASSERT_TRUE(line_->send(c.answer)) << c.what;
    }
    EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == c.status; }, 30)) << c.what << ": " << std::hex
                                                                                 << status();
    EXPECT_EQ(read(1, 20, 16), 0x1111) << c.what;
    EXPECT_EQ(read(1, 21, 16), 0x2222) << c.what;
  }

  // The answer to a request that timed out comes while the cycle shows its
  // time-out; the next request takes only its own answer.
  ASSERT_TRUE(line_->send(tables::Rtu({9, 3, 4, 0x55, 0x55, 0x55, 0x55})));
  ASSERT_EQ(request(), q);
  ASSERT_TRUE(line_->send(tables::Rtu({9, 3, 4, 0x66, 0x66, 0x77, 0x77})));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == 1; }, 30)) << std::hex << status();
  EXPECT_EQ(read(1, 20, 16), 0x6666);
  EXPECT_EQ(read(1, 21, 16), 0x7777);
}

// Register functions on a SINT array (the block's bit data) read and write
// two bytes per register: a request asks only for the registers the array's
// bytes hold, so the answer never lands in the variables after it.
TEST_F(SerialModbusIecE2E, MasterRequestOnAByteArrayStaysInsideIt) {
  ASSERT_NO_FATAL_FAILURE(startMaster(30, 10, 4));
  const std::vector<uint8_t> q = request();
  ASSERT_EQ(q.size(), 8u);
  EXPECT_EQ(q, tables::Rtu({9, 3, 0, 0, 0, 2}));
  // The answer holds the registers asked for.
  std::vector<uint8_t> answer = {9, 3, static_cast<uint8_t>(2 * q[5])};
  for (int k = 0; k < 2 * q[5]; ++k) answer.push_back(static_cast<uint8_t>(0x11 * (k + 1)));
  ASSERT_TRUE(line_->send(tables::Rtu(answer)));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == 1; }, 30)) << std::hex << status();
  EXPECT_EQ(read(0, 20, 8) & 0xFF, 0x22);
  EXPECT_EQ(read(0, 23, 8) & 0xFF, 0x33);
  for (uint32_t k = 24; k < 28; ++k) EXPECT_EQ(read(0, k, 8) & 0xFF, 0x5A) << k;
}

// A single register write from that array sends the two bytes at twice the
// offset: an offset whose bytes lie past the array is refused (local area
// not allowed) and sends nothing, not the variables after it.
TEST_F(SerialModbusIecE2E, MasterSingleWritePastAByteArrayIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startMaster(30, 10, 1, 6, 2));
  trig(false);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == 0; }, 30)) << status();
  trig(true);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == 0x22; }, 30)) << std::hex << status();
  EXPECT_LT(line_->receive(300), 0) << "nothing sent";
}

// MODBUSMAPEXTENDEDSLAVE (INT arrays) as station 5, its extension forwarding
// stations 7 and 8 to each other: a frame with a bad CRC is not answered, a
// frame for station 7 goes out for station 8, a read past the holding
// registers gets exception 2, and a whole request is answered.
t5img::App ExtendedSlaveApp() {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 40;
  app.cycleTime = 10000;
  app.init8 = {{1, 1}};
  app.init32 = {{1, 1}, {2, 9600}, {3, 0}, {4, 8}, {5, 1}, {6, 0}, {7, 3}, {8, 0}};
  // SLAVE INT 3, EXTCOUNT INT 4, EXTRA INT 30..32 (table length, then the table), HOLDING INT 10..13.
  app.init16 = {{3, 5}, {4, 1}, {30, 1}, {31, 0x0708}, {10, 0x1111}, {11, 0x2222}, {12, 0x3333}, {13, 0x4444}};
  app.customFunctions = {"OPENCOMM"};
  app.classes = {{1, "MODBUSMAPEXTENDEDSLAVE"}};
  app.instances = {{1}};
  app.programs = {{{286, 1, 9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 2,                            // OPENCOMM -> BOOL 2
                    287, 1, 17, 11, 2, 1, 3, 1, 4, 30, 3, 10, 8, 20, 8, 10, 4, 20, 2, 2,  // the slave
                    68}}};
  return app;
}

TEST_F(SerialModbusIecE2E, ExtendedSlaveForwardsAndAnswersOnlyWholeFrames) {
  ASSERT_NO_FATAL_FAILURE(startWith(ExtendedSlaveApp()));
  ASSERT_NO_FATAL_FAILURE(openLine());
  // A master repeats a request until something comes back; the first tries
  // may still meet the frame before them on the line.
  auto ask = [&](const std::vector<uint8_t>& q, size_t n) {
    std::vector<uint8_t> got;
    for (int attempt = 0; attempt < 15 && got.empty(); ++attempt) {
      EXPECT_TRUE(line_->send(q));
      got = receive(n, 2000);
    }
    return got;
  };

  EXPECT_EQ(ask(tables::Rtu({5, 3, 0, 1, 0, 2}), 9), tables::Rtu({5, 3, 4, 0x22, 0x22, 0x33, 0x33}));
  std::vector<uint8_t> bad = tables::Rtu({5, 3, 0, 0, 0, 1});
  bad.back() ^= 0x20;
  ASSERT_TRUE(line_->send(bad));
  EXPECT_EQ(ask(tables::Rtu({5, 3, 0, 3, 0, 1}), 7), tables::Rtu({5, 3, 2, 0x44, 0x44})) << "nothing answers the bad CRC";
  EXPECT_EQ(ask(tables::Rtu({7, 3, 0, 3, 0, 1}), 8), tables::Rtu({8, 3, 0, 3, 0, 1}));
  EXPECT_EQ(ask(tables::Rtu({5, 3, 0, 3, 0, 2}), 5), tables::Rtu({5, 0x83, 2}));
  EXPECT_EQ(ask(tables::Rtu({5, 3, 0, 0, 0, 1}), 7), tables::Rtu({5, 3, 2, 0x11, 0x11}));
}

// The same slave: the mask write and the read/write request change its
// holding array as the other writes do, not the register file's holding
// registers; ranges past the array get exception 2 and write nothing.
TEST_F(SerialModbusIecE2E, ExtendedSlaveMaskAndReadWriteRequestsWorkOnItsArray) {
  ASSERT_NO_FATAL_FAILURE(startWith(ExtendedSlaveApp()));
  ASSERT_EQ(client_->writeRegister(1024 + 16 * 1472, 16, {0x77, 0x77}), pclient::ACK);  // holding register 0
  ASSERT_NO_FATAL_FAILURE(openLine());
  auto ask = [&](const std::vector<uint8_t>& q, size_t n) {
    EXPECT_TRUE(line_->send(tables::Rtu(q)));
    return receive(n + 2, 2000);
  };
  // The first request is repeated until the slave answers (as in the test above).
  std::vector<uint8_t> first;
  for (int attempt = 0; attempt < 15 && first.empty(); ++attempt) first = ask({5, 3, 0, 0, 0, 1}, 5);
  ASSERT_EQ(first, tables::Rtu({5, 3, 2, 0x11, 0x11}));

  EXPECT_EQ(ask({5, 22, 0, 0, 0x00, 0xF0, 0x00, 0x05}, 8), tables::Rtu({5, 22, 0, 0, 0x00, 0xF0, 0x00, 0x05}));
  EXPECT_EQ(read(1, 10, 16) & 0xFFFF, 0x0015);
  EXPECT_EQ(ask({5, 23, 0, 0, 0, 2, 0, 1, 0, 1, 2, 0xCA, 0xFE}, 7), tables::Rtu({5, 23, 4, 0x00, 0x15, 0xCA, 0xFE}));
  EXPECT_EQ(read(1, 11, 16) & 0xFFFF, 0xCAFE);
  EXPECT_EQ(ask({5, 22, 0, 4, 0, 0, 0xFF, 0xFF}, 3), tables::Rtu({5, 0x96, 2}));
  EXPECT_EQ(ask({5, 23, 0, 3, 0, 2, 0, 2, 0, 1, 2, 0xEE, 0xEE}, 3), tables::Rtu({5, 0x97, 2}));
  EXPECT_EQ(ask({5, 23, 0, 0, 0, 1, 0, 3, 0, 2, 4, 1, 2, 3, 4}, 3), tables::Rtu({5, 0x97, 2}));
  EXPECT_EQ(read(1, 12, 16) & 0xFFFF, 0x3333);
  EXPECT_EQ(read(1, 13, 16) & 0xFFFF, 0x4444);
  auto reg = client_->readRegister(1024 + 16 * 1472, 16);
  ASSERT_TRUE(reg && reg->size() == 2);
  EXPECT_EQ(*reg, (std::vector<uint8_t>{0x77, 0x77})) << "the register file's holding register 0";
}

}  // namespace
