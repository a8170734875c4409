// The serial Modbus engine and application layer against a scripted line:
// slave answers, framing errors, diagnostics and the master cycle.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm_fixture.h"
#include "core/regs/plc_reg.h"
#include "support/bytes.h"

namespace {

constexpr uint32_t CONTROL = 200, STATUS = 210, DATA = 100, INHIBIT = 220;

class ModbusEngine : public CommTest {
 protected:
  void SetUp() override {
    CommTest::SetUp();
    port = std::make_unique<LinePort>(0);
  }
  void TearDown() override {
    port.reset();
    CommTest::TearDown();
  }
  void start(uint16_t station, uint8_t protocol = 3, uint16_t timeout = 0) {
    port->settings[5] = protocol;
    ModbusRequest r = {};
    r.station = station;
    r.timeout = timeout;
    r.control = &plc_reg[CONTROL];
    r.data = PlcRegBytes() + 2 * DATA;
    r.status = &plc_reg[STATUS];
    r.inhibitAddr = 1024 + 16 * INHIBIT;
    ModbusInit(0, &r);
  }
  // One request to the slave and what it answered.
  std::vector<uint8_t> ask(const std::vector<uint8_t>& request) {
    port->frame(request);
    ModbusExecute(0);
    return port->take();
  }
  std::unique_ptr<LinePort> port;
};

TEST_F(ModbusEngine, SlaveReadsTheRegisterTablesItsMapNames) {
  start(17);
  struct Case {
    uint8_t function;
    uint16_t address;
    uint32_t word;
  } cases[] = {
      {3, 0, 1472}, {3, 511, 1983}, {3, 512, 1984}, {3, 3000, 1984}, {3, 3005, 1989}, {3, 6000, 96},
      {3, 10000, 1984}, {4, 0, 960}, {4, 3000, 64}, {4, 4000, 128},
  };
  for (const Case& c : cases) {
    plc_reg[c.word] = static_cast<uint16_t>(0xA500 + c.word % 256);
    std::vector<uint8_t> a = ask(Rtu({17, c.function, uint8_t(c.address >> 8), uint8_t(c.address), 0, 1}));
    EXPECT_EQ(a, Rtu({17, c.function, 2, 0xA5, uint8_t(c.word % 256)})) << int(c.function) << "/" << c.address;
    plc_reg[c.word] = 0;
  }
  // Past the end of a table: exception 3.
  EXPECT_EQ(ask(Rtu({17, 3, 0x01, 0xFF, 0, 2})), Rtu({17, 0x83, 3}));  // 511 + 2 > 512
  EXPECT_EQ(ask(Rtu({17, 3, 0, 0, 0, 126})), Rtu({17, 0x83, 3}));      // more than 125 words
}

TEST_F(ModbusEngine, SlaveWritesBitsWordsAndMasks) {
  start(17);
  // Function 6 at 512 lands in word 1984, which 3000 reads back.
  EXPECT_EQ(ask(Rtu({17, 6, 0x02, 0x00, 0x12, 0x34})), Rtu({17, 6, 0x02, 0x00, 0x12, 0x34}));
  EXPECT_EQ(plc_reg[1984], 0x1234);
  // Function 22: (0x1234 AND 0x00F0) OR (0x0005 AND NOT 0x00F0) = 0x0035.
  EXPECT_EQ(ask(Rtu({17, 22, 0x0B, 0xB8, 0x00, 0xF0, 0x00, 0x05})), Rtu({17, 22, 0x0B, 0xB8, 0x00, 0xF0, 0x00, 0x05}));
  EXPECT_EQ(plc_reg[1984], 0x0035);
  // Function 16 of two words, answered with address and count.
  EXPECT_EQ(ask(Rtu({17, 16, 0, 4, 0, 2, 4, 0xBE, 0xEF, 0x00, 0x07})), Rtu({17, 16, 0, 4, 0, 2}));
  EXPECT_EQ(plc_reg[1476], 0xBEEF);
  EXPECT_EQ(plc_reg[1477], 7);
  // Function 15 of 10 coils from coil 3 keeps the bits around them.
  plc_reg[576] = 0x8004;
  EXPECT_EQ(ask(Rtu({17, 15, 0, 3, 0, 10, 2, 0xFF, 0x01})), Rtu({17, 15, 0, 3, 0, 10}));
  EXPECT_EQ(plc_reg[576], 0x8004 | (0x1FF << 3));
  // Function 5 sets and clears one coil; function 1 reads them back.
  EXPECT_EQ(ask(Rtu({17, 5, 0, 0, 0xFF, 0})), Rtu({17, 5, 0, 0, 0xFF, 0}));
  EXPECT_EQ(ask(Rtu({17, 5, 0, 2, 0, 0})), Rtu({17, 5, 0, 2, 0, 0}));
  EXPECT_EQ(ask(Rtu({17, 1, 0, 0, 0, 9})), Rtu({17, 1, 2, 0xF9, 0x01}));
  // Function 23 writes first, then reads.
  EXPECT_EQ(ask(Rtu({17, 23, 0, 20, 0, 1, 0, 20, 0, 1, 2, 0x0A, 0x0B})), Rtu({17, 23, 2, 0x0A, 0x0B}));
}

// A write whose byte count disagrees with its quantity, or whose frame is
// shorter than its byte count, is refused with exception 3 and writes nothing.
TEST_F(ModbusEngine, SlaveRefusesWritesWhoseByteCountDisagrees) {
  start(17);
  const std::vector<uint8_t> cases[] = {
      {17, 16, 0, 0, 0, 2, 2, 0x11, 0x22},                 // count 2, 2 bytes
      {17, 16, 0, 0, 0, 2, 4, 0x11, 0x22},                 // 4 announced, 2 present
      {17, 16, 0, 0, 0, 126, 252},                         // more than 125 words
      {17, 15, 0, 0, 0, 10, 1, 0xFF},                      // 10 bits need 2 bytes
      {17, 15, 0, 0, 0, 8, 1},                             // the byte is missing
      {17, 23, 0, 0, 0, 1, 0, 0, 0, 2, 2, 0x11, 0x22},     // write count 2, 2 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(Rtu(c)), Rtu({17, uint8_t(c[1] | 0x80), 3})) << int(c[1]);
  }
  EXPECT_EQ(plc_reg[1472], 0);
  EXPECT_EQ(plc_reg[576], 0);
  // The limits this device's own master uses are taken: 125 words, 2,000 bits.
  std::vector<uint8_t> words = {17, 16, 0x0B, 0xB8, 0, 125, 250};
  words.resize(7 + 250, 0x01);
  EXPECT_EQ(ask(Rtu(words)), Rtu({17, 16, 0x0B, 0xB8, 0, 125}));
  EXPECT_EQ(plc_reg[1984 + 124], 0x0101);
  std::vector<uint8_t> bits = {17, 15, 0, 0, 0x07, 0xD0, 250};
  bits.resize(7 + 250, 0xFF);
  EXPECT_EQ(ask(Rtu(bits)), Rtu({17, 15, 0, 0, 0x07, 0xD0}));
  EXPECT_EQ(plc_reg[576 + 124], 0xFFFF);
}

TEST_F(ModbusEngine, BroadcastWritesSilentlyAndOtherStationsAreIgnored) {
  start(17);
  EXPECT_TRUE(ask(Rtu({0, 16, 0, 1, 0, 1, 2, 0x43, 0x21})).empty());
  EXPECT_EQ(plc_reg[1473], 0x4321);
  EXPECT_TRUE(ask(Rtu({0, 3, 0, 1, 0, 1})).empty());   // a broadcast read does nothing
  EXPECT_TRUE(ask(Rtu({18, 6, 0, 1, 0, 9})).empty());  // another station
  EXPECT_EQ(plc_reg[1473], 0x4321);
}

TEST_F(ModbusEngine, DiagnosticsListenOnlyAndRestart) {
  start(17);
  EXPECT_EQ(ask(Rtu({17, 8, 0, 0, 0xAB, 0xCD})), Rtu({17, 8, 0, 0, 0xAB, 0xCD}));  // echo
  EXPECT_TRUE(ask(Rtu({17, 8, 0, 4, 0, 0})).empty());                            // listen only
  EXPECT_TRUE(ask(Rtu({17, 3, 0, 0, 0, 1})).empty());
  EXPECT_TRUE(ask(Rtu({17, 8, 0, 1, 0, 0})).empty());  // restart: back, without an answer
  EXPECT_EQ(ask(Rtu({17, 3, 0, 0, 0, 1})), Rtu({17, 3, 2, 0, 0}));
  // Counters after the restart: this read and the next request itself.
  EXPECT_EQ(ask(Rtu({17, 8, 0, 11, 0, 0})), Rtu({17, 8, 0, 11, 0, 2}));
  EXPECT_EQ(ask(Rtu({17, 8, 0, 14, 0, 0})), Rtu({17, 8, 0, 14, 0, 2}));
  EXPECT_EQ(ask(Rtu({17, 8, 0, 9, 0, 0})), Rtu({17, 0x88, 2}));  // unknown sub-function
  EXPECT_EQ(ask(Rtu({17, 8, 0, 0, 0})), Rtu({17, 0x88, 3}));     // wrong length
  EXPECT_EQ(ask(Rtu({17, 0x2B, 0, 0})), Rtu({17, 0xAB, 1}));     // unsupported function
}

TEST_F(ModbusEngine, WriteInhibitRefusesEveryWriteFunction) {
  start(17);
  plc_reg[INHIBIT] = 1;
  const std::vector<uint8_t> writes[] = {
      {17, 5, 0, 0, 0xFF, 0}, {17, 6, 0, 0, 0, 1}, {17, 15, 0, 0, 0, 1, 1, 1}, {17, 16, 0, 0, 0, 1, 2, 0, 1}};
  for (const auto& w : writes) EXPECT_EQ(ask(Rtu(w)), Rtu({17, uint8_t(w[1] | 0x80), 1})) << int(w[1]);
  EXPECT_EQ(plc_reg[1472], 0);
  EXPECT_EQ(ask(Rtu({17, 3, 0, 0, 0, 1})), Rtu({17, 3, 2, 0, 0}));  // reads still work
}

TEST_F(ModbusEngine, RtuFramesAreDelimitedByCheckAndSilence) {
  start(17);
  plc_reg[1472] = 0x0102;
  // Garbage after a whole request before the silence: the request is taken.
  std::vector<uint8_t> r = Rtu({17, 3, 0, 0, 0, 1});
  r.insert(r.end(), {0x55, 0x66, 0x77});
  EXPECT_EQ(ask(r), Rtu({17, 3, 2, 1, 2}));
  // A bad CRC, a short frame and a 260-byte overrun are dropped and counted.
  std::vector<uint8_t> bad = Rtu({17, 3, 0, 0, 0, 1});
  bad.back() ^= 1;
  EXPECT_TRUE(ask(bad).empty());
  EXPECT_EQ(plc_reg[STATUS] & SSTAT_FRAME, SSTAT_FRAME);
  EXPECT_TRUE(ask({17, 3, 0}).empty());
  std::vector<uint8_t> overrun = {17, 16, 0, 0, 0, 127, 254};
  overrun.resize(258, 0);
  EXPECT_TRUE(ask(Rtu(overrun)).empty());  // 260 bytes with the CRC
  EXPECT_EQ(plc_reg[1472], 0x0102);
  EXPECT_EQ(ask(Rtu({17, 8, 0, 12, 0, 0})), Rtu({17, 8, 0, 12, 0, 3}));
  // After the overrun the next frame is whole again.
  EXPECT_EQ(ask(Rtu({17, 3, 0, 0, 0, 1})), Rtu({17, 3, 2, 1, 2}));
}

std::vector<uint8_t> Ascii(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST_F(ModbusEngine, AsciiFramesCarryAnLrc) {
  start(1, 4);
  plc_reg[1482] = 0x1234;  // holding register 10
  EXPECT_EQ(ask(Ascii(":0103000A0001F1\r\n")), Ascii(":0103021234B4\r\n"));
  // Lower-case digits read as 0, so the LRC no longer matches.
  EXPECT_TRUE(ask(Ascii(":0103000a0001F1\r\n")).empty());
  EXPECT_EQ(plc_reg[STATUS] & SSTAT_FRAME, SSTAT_FRAME);
  EXPECT_TRUE(ask(Ascii(":0103000A0001F2\r\n")).empty());
  // A ':' inside a frame starts a new one.
  EXPECT_EQ(ask(Ascii(":0103:0103000A0001F1\r\n")), Ascii(":0103021234B4\r\n"));
}

TEST_F(ModbusEngine, TwoByteAddressSlaveTakesEitherByte) {
  start(0x0305);  // high byte 3, low byte 5
  for (auto addr : {std::vector<uint8_t>{3, 9}, {7, 5}}) {
    std::vector<uint8_t> q = addr;
    q.insert(q.end(), {3, 0, 0, 0, 1});
    std::vector<uint8_t> a = addr;
    a.insert(a.end(), {3, 2, 0, 0});
    EXPECT_EQ(ask(Rtu(q)), Rtu(a));
  }
  EXPECT_TRUE(ask(Rtu({7, 9, 3, 0, 0, 0, 1})).empty());
}

TEST_F(ModbusEngine, ExpectedSizeTakesTheByteCountAfterTheFunction) {
  struct Case {
    int function;
    int16_t request, response;
  } cases[] = {{3, 7, -1}, {6, 7, 7}, {7, 3, 4}, {16, -5, 7}, {22, 9, 9}, {23, -9, -1}, {0x83, 4, 4}};
  for (const Case& c : cases) {
    int16_t rq, rs;
    ExpectedSize(c.function, &rq, &rs);
    EXPECT_EQ(rq, c.request) << c.function;
    EXPECT_EQ(rs, c.response) << c.function;
  }
  // A function-16 request with trailing bytes ends at 6 + byte count + 2.
  start(17);
  std::vector<uint8_t> r = Rtu({17, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2});
  r.push_back(0xEE);
  EXPECT_EQ(ask(r), Rtu({17, 16, 0, 0, 0, 2}));
}

// ---- Master --------------------------------------------------------------------

class ModbusMaster : public ModbusEngine {
 protected:
  void command(uint16_t station, uint16_t function, uint16_t address, uint16_t count, uint16_t type, uint16_t index) {
    const uint16_t c[6] = {station, function, address, count, type, index};
    for (int k = 0; k < 6; ++k) plc_reg[DATA + k] = c[k];
  }
  uint16_t status() const { return plc_reg[STATUS]; }
};

TEST_F(ModbusMaster, ReadCycleNeedsTheTriggerClearedAndSetAgain) {
  start(0, 3, 10);
  command(17, 3, 0x10, 2, 8, 10);
  ModbusExecute(0);
  EXPECT_TRUE(port->take().empty());  // no trigger, no request
  plc_reg[CONTROL] = 1;
  ModbusExecute(0);
  EXPECT_EQ(port->take(), Rtu({17, 3, 0, 0x10, 0, 2}));
  port->frame(Rtu({17, 3, 4, 0x12, 0x34, 0x56, 0x78}));
  ModbusExecute(0);
  ModbusExecute(0);
  EXPECT_EQ(status(), MSTAT_DONE);
  EXPECT_EQ(plc_reg[1994], 0x1234);
  EXPECT_EQ(plc_reg[1995], 0x5678);
  for (int k = 0; k < 3; ++k) ModbusExecute(0);
  EXPECT_TRUE(port->take().empty());  // trigger still set: no new cycle
  EXPECT_EQ(status(), MSTAT_DONE);
  plc_reg[CONTROL] = 0;
  ModbusExecute(0);
  EXPECT_EQ(status(), 0);
  plc_reg[CONTROL] = 1;
  ModbusExecute(0);
  EXPECT_EQ(port->take(), Rtu({17, 3, 0, 0x10, 0, 2}));
}

TEST_F(ModbusMaster, WritesSendTheLocalArea) {
  start(0, 3, 10);
  plc_reg[1994] = 0xCAFE;
  plc_reg[1995] = 0x0102;
  command(17, 16, 5, 2, 8, 10);
  plc_reg[CONTROL] = 1;
  ModbusExecute(0);
  EXPECT_EQ(port->take(), Rtu({17, 16, 0, 5, 0, 2, 4, 0xCA, 0xFE, 0x01, 0x02}));
  port->frame(Rtu({17, 16, 0, 5, 0, 2}));
  ModbusExecute(0);
  ModbusExecute(0);
  EXPECT_EQ(status(), MSTAT_DONE);
}

// Each failed cycle ends in state 4 with its status code and leaves the
// local area alone.
TEST_F(ModbusMaster, FailuresEndTheCycleWithTheirStatus) {
  struct Case {
    const char* what;
    uint16_t count;
    std::vector<uint8_t> answer;
    uint16_t status;
  } cases[] = {
      {"too many registers", 126, {}, 0x000A},
      {"exception 2", 2, Rtu({17, 0x83, 2}), 0x2002},
      {"wrong byte count", 2, Rtu({17, 3, 2, 0, 1}), 0x0802},
      {"bad CRC", 2, {17, 3, 4, 0, 1, 0, 2, 0, 0}, 0x0402},
  };
  for (const Case& c : cases) {
    plc_reg[CONTROL] = 0;
    start(0, 3, 10);
    plc_reg[1994] = 0x7777;
    command(17, 3, 0, c.count, 8, 10);
    plc_reg[CONTROL] = 1;
    ModbusExecute(0);
    port->take();
    if (!c.answer.empty()) port->frame(c.answer);
    ModbusExecute(0);
    ModbusExecute(0);
    EXPECT_EQ(status(), c.status) << c.what;
    EXPECT_EQ(plc_reg[1994], 0x7777) << c.what;
  }
  // Local area not allowed, station above 247, function not supported.
  const uint16_t refused[][3] = {{17, 2, 0x0022}, {248, 8, 0x0006}, {17, 9, 0x0012}};
  for (const auto& r : refused) {
    plc_reg[CONTROL] = 0;
    start(0, 3, 10);
    command(r[0], r[1] == 9 ? 9 : 3, 0, 1, r[1] == 9 ? 8 : r[1], 0);
    plc_reg[CONTROL] = 1;
    ModbusExecute(0);
    EXPECT_EQ(status(), r[2]);
    EXPECT_TRUE(port->take().empty());
  }
}

// A master takes one answer, for the request it has out; every other frame
// on its line is noise: before its first request, after a request that did
// not build (its command not sent), and after the answer was taken.
TEST_F(ModbusMaster, TakesAnAnswerOnlyForTheRequestItHasOut) {
  auto feed = [](const std::vector<uint8_t>& frame) {
    for (uint8_t b : frame) MOD_RxMachine(&pcb[0], b);
    MOD_RxMachine(&pcb[0], MOD_END_OF_FRAME);
  };
  const std::vector<uint8_t> bits = Rtu({17, 1, 1, 0xFF}), words = Rtu({17, 3, 4, 0x12, 0x34, 0x56, 0x78});
  start(0, 3, 10);
  feed(bits);
  feed(words);
  EXPECT_EQ(pcb[0].result, 0);
  // The first command does not build (bits into a word area).
  command(17, 1, 0, 8, 8, 10);
  plc_reg[CONTROL] = 1;
  ModbusExecute(0);
  EXPECT_EQ(status(), MOD_ERR_AREA | MSTAT_ERROR);
  feed(bits);
  EXPECT_EQ(pcb[0].result, 0);
  plc_reg[CONTROL] = 0;
  ModbusExecute(0);

  // A request that builds and is answered.
  command(17, 3, 0x10, 2, 8, 10);
  plc_reg[CONTROL] = 1;
  ModbusExecute(0);
  ModbusExecute(0);
  feed(words);
  EXPECT_EQ(pcb[0].result, MOD_RESULT_DONE);
  EXPECT_EQ(plc_reg[1994], 0x1234);
  // A second answer to it changes nothing.
  pcb[0].result = 0;
  feed(Rtu({17, 3, 4, 0xAA, 0xAA, 0xBB, 0xBB}));
  EXPECT_EQ(pcb[0].result, 0);
  EXPECT_EQ(plc_reg[1994], 0x1234);

  // The next command does not build (bits into a word area): its answer is
  // noise, and the last request's area stays as it was.
  plc_reg[CONTROL] = 0;
  ModbusExecute(0);
  command(17, 1, 0, 8, 8, 10);
  plc_reg[CONTROL] = 1;
  ModbusExecute(0);
  EXPECT_EQ(status(), MOD_ERR_AREA | MSTAT_ERROR);
  feed(bits);
  feed(words);
  EXPECT_EQ(pcb[0].result, 0);
  EXPECT_EQ(plc_reg[1994], 0x1234);
  EXPECT_EQ(plc_reg[1995], 0x5678);

  // The same for an IEC master whose command did not build.
  uint16_t elements[2] = {};
  T5ModCommand cmd = {248, 3, 0, 4, reinterpret_cast<uint8_t*>(elements), 0, 0};
  EXPECT_EQ(T5_MOD_ReqBuild(&pcb[0], &cmd), MOD_ERR_STATION);
  pcb[0].request.iec = 1;
  feed(Rtu({248, 3, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(pcb[0].result, 0);
  EXPECT_EQ(elements[0], 0);
}

TEST_F(ModbusMaster, SilentSlaveTimesOut) {
  start(0, 3, 5);  // 500 ms
  command(17, 3, 0, 1, 8, 0);
  plc_reg[CONTROL] = 1;
  ModbusExecute(0);
  ModbusExecute(0);
  advanceCounts(4900);
  ModbusExecute(0);
  EXPECT_EQ(status(), 0);
  advanceCounts(200);
  ModbusExecute(0);
  EXPECT_EQ(status(), MSTAT_TIMEOUT);
  // Without a time-out the master waits until the trigger is cleared.
  plc_reg[CONTROL] = 0;
  start(0, 3, 0);
  plc_reg[CONTROL] = 1;
  ModbusExecute(0);
  ModbusExecute(0);
  advanceCounts(1000000);
  ModbusExecute(0);
  EXPECT_EQ(status(), 0);
  plc_reg[CONTROL] = 0;
  ModbusExecute(0);
  EXPECT_EQ(status(), 0);
}

TEST_F(ModbusEngine, SlaveRawSendAndForwarding) {
  start(17);
  // Raw send of 3 bytes from the data area, with a CRC added.
  PlcRegBytes()[2 * DATA] = 0x41;
  PlcRegBytes()[2 * DATA + 1] = 0x42;
  PlcRegBytes()[2 * DATA + 2] = 0x43;
  plc_reg[CONTROL] = 3;
  ModbusExecute(0);
  EXPECT_EQ(port->take(), Rtu({0x41, 0x42, 0x43}));
  ModbusExecute(0);
  EXPECT_EQ(plc_reg[STATUS] & SSTAT_RAW_SENT, SSTAT_RAW_SENT);
  plc_reg[CONTROL] = 0;
  ModbusExecute(0);
  EXPECT_EQ(plc_reg[STATUS] & 0x0700, 0);
  plc_reg[CONTROL] = 300;
  ModbusExecute(0);
  EXPECT_TRUE(port->take().empty());
  EXPECT_EQ(plc_reg[STATUS] & SSTAT_RAW_LONG, SSTAT_RAW_LONG);
  plc_reg[CONTROL] = 0;
  ModbusExecute(0);

  // A frame for station 0x20 goes out again as 0x21 on the next call.
  plc_reg[230] = 0x2021;
  pcb[0].request.fwdTable = &plc_reg[230];
  pcb[0].request.fwdLength = 1;
  EXPECT_TRUE(ask(Rtu({0x20, 3, 0, 0, 0, 1})).empty());
  EXPECT_EQ(plc_reg[STATUS] & SSTAT_FWD_A, SSTAT_FWD_A);
  ModbusExecute(0);
  EXPECT_EQ(port->take(), Rtu({0x21, 3, 0, 0, 0, 1}));
}

}  // namespace

namespace {

// ---- Modbus/TCP framing on a byte stream ---------------------------------------------

std::vector<uint8_t> Tcp(uint16_t transaction, std::vector<uint8_t> pdu) {
  std::vector<uint8_t> f = {uint8_t(transaction >> 8), uint8_t(transaction), 0, 0, 0, uint8_t(pdu.size())};
  Append(f, pdu);
  return f;
}

// A slave takes each request's transaction number and answers with it; a
// header whose length disagrees is a frame error.
TEST_F(ModbusEngine, TcpFramedSlaveAnswersWithTheRequestsTransaction) {
  start(17);
  EXPECT_EQ(MOD_TCPInit(1, 0), 0);
  EXPECT_EQ(MOD_TCPInit(1, 0), 1);  // already on: unchanged
  plc_reg[1472] = 0x1234;
  EXPECT_EQ(ask(Tcp(0x0102, {17, 3, 0, 0, 0, 1})), Tcp(0x0102, {17, 3, 2, 0x12, 0x34}));
  EXPECT_EQ(ask(Tcp(7, {17, 6, 0, 1, 0xAB, 0xCD})), Tcp(7, {17, 6, 0, 1, 0xAB, 0xCD}));
  EXPECT_EQ(plc_reg[1473], 0xABCD);
  std::vector<uint8_t> bad = Tcp(8, {17, 3, 0, 0, 0, 1});
  bad[5] = 9;
  EXPECT_TRUE(ask(bad).empty());
  EXPECT_EQ(plc_reg[STATUS] & SSTAT_FRAME, SSTAT_FRAME);
  // Another port keeps its RTU framing.
  MOD_TCPInit(0, 0);
  EXPECT_EQ(ask(Rtu({17, 3, 0, 0, 0, 1})), Rtu({17, 3, 2, 0x12, 0x34}));
}

// A master sends with its transaction number, takes only the answer that
// carries it, and counts on.
TEST_F(ModbusMaster, TcpFramedMasterMatchesItsTransaction) {
  start(0, 3, 10);
  MOD_TCPInit(1, 0);
  command(17, 3, 0x10, 1, 8, 10);
  plc_reg[CONTROL] = 1;
  ModbusExecute(0);
  EXPECT_EQ(port->take(), Tcp(1, {17, 3, 0, 0x10, 0, 1}));
  port->frame(Tcp(5, {17, 3, 2, 0x11, 0x11}));  // another transaction: dropped
  ModbusExecute(0);
  ModbusExecute(0);
  EXPECT_EQ(status(), 0x0402);
  plc_reg[CONTROL] = 0;
  ModbusExecute(0);
  plc_reg[CONTROL] = 1;
  ModbusExecute(0);
  EXPECT_EQ(port->take(), Tcp(1, {17, 3, 0, 0x10, 0, 1}));
  port->frame(Tcp(1, {17, 3, 2, 0x22, 0x22}));
  ModbusExecute(0);
  ModbusExecute(0);
  EXPECT_EQ(status(), MSTAT_DONE);
  EXPECT_EQ(plc_reg[1994], 0x2222);
  EXPECT_EQ(ModbusTCP_St.transaction, 2);
}

}  // namespace
