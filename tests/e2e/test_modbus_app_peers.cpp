// The Modbus instruction of a downloaded ladder program on logical port 1
// (/dev/ttySP3) of the real `panel` process, driven from the line's other
// end: as a slave by mbpoll and by raw requests at the edges of each area,
// as a master against a libmodbus slave and a raw peer that answers wrongly,
// late or never.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../comm/libmodbus_slave.h"
#include "serial_panel.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/line_arrival.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t ACK = pclient::ACK;

// The text's bytes, then those of `then`.
Bytes text(const std::string& t, const Bytes& then = {}) {
  Bytes out(t.begin(), t.end());
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

constexpr uint32_t HR0 = 1472;     // holding register 0
constexpr uint32_t GEN = 1984;     // general registers: holding 512 and 3000, master destination type 8
constexpr uint32_t CONTROL = 2200; // the instruction's control word
constexpr uint32_t COMMAND = 2300; // slave: raw-send data; master: command block
constexpr uint32_t STATUS = 2210;  // the instruction's status word

// The slave program: port 1 opened with `mode` (baud index, parity, data bits,
// stop bits, handshake and protocol bytes as three words), station 17.
std::string slaveProgram(const std::string& mode = "5 3 0x3300", int station = 17) {
  return "LD R0.0; OP 132; TOK 1 " + mode + "; OUT R11.0\n" + "LD R0.1; OP 137; TOK 1; TOK " +
         std::to_string(station) + "; TOK 0; REF R2200 R2300 R2210; OUT R11.1; END";
}
// The master program: time-out in 100-ms units, trigger bit 0 of R2200.
std::string masterProgram(int timeout, const std::string& mode = "5 3 0x3300") {
  return "LD R0.0; OP 132; TOK 1 " + mode + "; OUT R11.0\n" + "LD R0.1; OP 137; TOK 1; TOK 0; TOK " +
         std::to_string(timeout) + "; REF R2200 R2300 R2210; OUT R11.1; END";
}

class ModbusAppPeersE2E : public SerialPanelE2E {
 protected:
  void TearDown() override {
    if (device_ >= 0) ::close(device_);
  }
  // Downloads a ladder program and starts it with both rungs enabled; waits
  // until the open and the Modbus instruction are true.
  void run(const std::string& program) {
    ASSERT_NO_FATAL_FAILURE(downloadLadder(program));
    write(0, 3);
    write(CONTROL, 0);  // kept through a download: a master would start, a slave send raw
    ASSERT_EQ(host_->setMode(2), ACK);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 3) == 3; }, 30)) << read(11);
  }
  void startSlave(bool manualClock = false) {
    ASSERT_NO_FATAL_FAILURE(start(manualClock));
    ASSERT_NO_FATAL_FAILURE(openLine());
    ASSERT_NO_FATAL_FAILURE(run(slaveProgram()));
  }
  Bytes lineBytes(size_t n, int timeoutMs = kHungMs) {
    Bytes got;
    for (int b; got.size() < n && (b = line_->receive(timeoutMs)) >= 0;) got.push_back(static_cast<uint8_t>(b));
    return got;
  }
  // One request and the answer of the expected size.
  Bytes ask(const Bytes& body, size_t answerBody) {
    EXPECT_TRUE(line_->send(tables::Rtu(body)));
    return lineBytes(answerBody + 2);
  }
  // The slave's diagnostic counter (function 8, sub-function `sub`).
  uint16_t counter(uint16_t sub) {
    Bytes a = ask({17, 8, 0, static_cast<uint8_t>(sub), 0, 0}, 6);
    EXPECT_EQ(a.size(), 8u);
    return a.size() == 8 ? static_cast<uint16_t>(a[4] << 8 | a[5]) : 0xFFFF;
  }
  // Sends bytes and waits until the controller has taken them off its end of
  // the line (once they have arrived there).
  void sendTaken(const Bytes& bytes) {
    if (device_ < 0) device_ = ::open(root_.host("/dev/ttySP3").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(device_, 0);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return LineEndEmpty(device_); }));
    bool sent = false;
    const bool arrived = SendArrives(device_, [&] { return line_->send(bytes); }, &sent);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(arrived) << "the bytes never reached the controller's end of the line";
    ASSERT_TRUE(PanelProcess::waitFor([&] { return LineEndEmpty(device_); }));
  }
  // Moves the standing clock, then wakes the loop (it sleeps until a
  // descriptor stirs while the clock stands): two round trips of the
  // programming port see what the time's passing did on the line. A round
  // trip first lets the pass that took the last bytes stamp their time
  // before the clock moves.
  void settle(uint64_t ns) {
    read(11);
    panel_->advanceClock(ns);
    read(11);
    read(11);
  }
  // Sends bytes and waits until they have reached the controller's end of
  // the line (whether or not it reads them).
  void sendArrived(const Bytes& bytes) {
    if (device_ < 0) device_ = ::open(root_.host("/dev/ttySP3").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(device_, 0);
    bool sent = false;
    const bool arrived = SendArrives(device_, [&] { return line_->send(bytes); }, &sent);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(arrived) << "the bytes never reached the controller's end of the line";
  }

  // Master: writes the command block and sets the trigger.
  void command(std::vector<uint16_t> block) {
    for (size_t k = 0; k < block.size(); ++k) write(COMMAND + static_cast<uint32_t>(k), block[k]);
    write(CONTROL, 1);
  }
  // Master: the status word once the cycle has ended (non-zero).
  uint16_t outcome() {
    uint16_t s = 0;
    EXPECT_TRUE(PanelProcess::waitFor([&] { return (s = read(STATUS)) != 0; })) << "the cycle never ended";
    return s;
  }
  // Master: trigger off, and the cycle back at idle (status cleared).
  void release() {
    write(CONTROL, 0);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return read(STATUS) == 0; })) << read(STATUS);
  }

  int device_ = -1;
};

// mbpoll as the master on the line: reads of every table and writes of
// single and multiple values reach the registers the slave map names.
TEST_F(ModbusAppPeersE2E, SlaveServesMbpoll) {
  ASSERT_NO_FATAL_FAILURE(startSlave());
  write(HR0, 0x1234);
  write(HR0 + 1, 0x5678);
  write(960 + 7, 4321);     // input register 7
  write(448, 0x0005);       // discrete inputs 0 and 2
  auto mbpoll = [&](const std::vector<std::string>& args, const std::vector<std::string>& values = {}) {
    std::vector<std::string> argv = {"timeout", "30", "mbpoll", "-m", "rtu", "-a", "17", "-b", "9600", "-P",
                                     "none", "-0", "-1", "-o", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(root_.host("/sim/ttySP3"));
    argv.insert(argv.end(), values.begin(), values.end());
    std::string out;
    int rc = RunCommand(argv, &out);
    std::vector<long> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      size_t c = l.find("]:");
      if (l.rfind("[", 0) == 0 && c != std::string::npos) v.push_back(std::stol(l.substr(c + 2)));
    }
    EXPECT_EQ(rc, 0) << out;
    return v;
  };
  line_.reset();  // mbpoll is the line's other end now
  EXPECT_EQ(mbpoll({"-t", "4", "-r", "0", "-c", "2"}), (std::vector<long>{0x1234, 0x5678}));
  EXPECT_EQ(mbpoll({"-t", "3", "-r", "7", "-c", "1"}), (std::vector<long>{4321}));
  EXPECT_EQ(mbpoll({"-t", "1", "-r", "0", "-c", "3"}), (std::vector<long>{1, 0, 1}));
  mbpoll({"-t", "4", "-r", "3000"}, {"777"});            // function 6 to holding 3000
  EXPECT_EQ(read(GEN), 777);
  EXPECT_EQ(mbpoll({"-t", "4", "-r", "512", "-c", "1"}), (std::vector<long>{777}));  // the same word
  mbpoll({"-t", "4", "-r", "6030"}, {"11", "12"});       // function 16 to the end of words 96..127
  EXPECT_EQ(read(126), 11);
  EXPECT_EQ(read(127), 12);
  mbpoll({"-t", "0", "-r", "9254"}, {"1", "1"});         // function 15 to the last two coils of word 16..31
  EXPECT_EQ(read(31), 0xC000);
  mbpoll({"-t", "0", "-r", "9255"}, {"0"});              // function 5
  EXPECT_EQ(read(31), 0x4000);
  EXPECT_EQ(mbpoll({"-t", "0", "-r", "9254", "-c", "2"}), (std::vector<long>{1, 0}));
}

// Raw requests at the edges of each area, the limits of each quantity and
// each further function: the exact answer, an exception, or silence (shown by
// the next request's answer coming first, and by a probe at the end).
TEST_F(ModbusAppPeersE2E, SlaveAnswersAtTheEdgesOfEachArea) {
  ASSERT_NO_FATAL_FAILURE(startSlave(true));
  write(HR0, 0x1234);
  write(HR0 + 511, 0xBEEF);      // holding 511
  write(GEN, 0x5A5A);            // holding 512 and 3000
  write(GEN + 2487, 0x2999);     // holding 2999
  write(127, 0x6031);            // holding 6031
  write(GEN + 49998, 0x5998);    // holding 59998
  write(960 + 511, 0x0511);      // input 511
  write(95, 0x3031);             // input 3031
  write(703, 0x8000);            // coil 2047
  write(31, 0x8000);             // coil 9255
  write(575, 0x8000);            // discrete input 2047
  write(63, 0x8000);             // discrete input 5255
  const Bytes silent = {};
  struct Case {
    Bytes request, answer;
    size_t headerOnly = 0;  // compare only this many leading bytes (values not known)
    size_t answerSize = 0;  // of an answer compared by its header
  };
  auto x = [](uint8_t fn, uint8_t code) { return Bytes{17, static_cast<uint8_t>(fn | 0x80), code}; };
  std::vector<Case> cases = {
      {{17, 3, 0, 0, 0, 1}, {17, 3, 2, 0x12, 0x34}},
      {{17, 3, 0, 0, 0, 0}, x(3, 3)},
      {{17, 3, 0, 0, 0, 125}, {17, 3, 250, 0x12, 0x34}, 5, 253},
      {{17, 3, 0, 0, 0, 126}, x(3, 3)},
      {{17, 3, 0x01, 0xFF, 0, 1}, {17, 3, 2, 0xBE, 0xEF}},
      {{17, 3, 0x01, 0xFF, 0, 2}, x(3, 3)},
      {{17, 3, 0x02, 0x00, 0, 1}, {17, 3, 2, 0x5A, 0x5A}},
      {{17, 3, 0x0B, 0xB7, 0, 1}, {17, 3, 2, 0x29, 0x99}},
      {{17, 3, 0x0B, 0xB7, 0, 2}, x(3, 3)},
      {{17, 3, 0x0B, 0xB8, 0, 1}, {17, 3, 2, 0x5A, 0x5A}},
      {{17, 3, 0x17, 0x8F, 0, 1}, {17, 3, 2, 0x60, 0x31}},
      {{17, 3, 0x17, 0x8F, 0, 2}, x(3, 3)},
      {{17, 3, 0xEA, 0x5E, 0, 1}, {17, 3, 2, 0x59, 0x98}},
      {{17, 3, 0xEA, 0x5F, 0, 1}, x(3, 3)},
      {{17, 4, 0x01, 0xFF, 0, 1}, {17, 4, 2, 0x05, 0x11}},
      {{17, 4, 0x02, 0x00, 0, 1}, x(4, 3)},
      {{17, 4, 0x0B, 0xD7, 0, 1}, {17, 4, 2, 0x30, 0x31}},
      {{17, 4, 0x0B, 0xD8, 0, 1}, x(4, 3)},
      {{17, 4, 0x10, 0x5F, 0, 1}, {17, 4, 2}, 3, 5},
      {{17, 4, 0x10, 0x60, 0, 1}, x(4, 3)},
      {{17, 4, 0, 0, 0, 126}, x(4, 3)},
      {{17, 1, 0x07, 0xFF, 0, 1}, {17, 1, 1, 1}},
      {{17, 1, 0x07, 0xFF, 0, 2}, x(1, 3)},
      {{17, 1, 0, 0, 0x07, 0xD0}, {17, 1, 250}, 3, 253},
      {{17, 1, 0, 0, 0x07, 0xD1}, x(1, 3)},
      {{17, 1, 0, 0, 0, 0}, x(1, 3)},
      {{17, 1, 0x24, 0x27, 0, 1}, {17, 1, 1, 1}},
      {{17, 1, 0x24, 0x28, 0, 1}, x(1, 3)},
      {{17, 2, 0x07, 0xFF, 0, 1}, {17, 2, 1, 1}},
      {{17, 2, 0x08, 0x00, 0, 1}, x(2, 3)},
      {{17, 2, 0x14, 0x87, 0, 1}, {17, 2, 1, 1}},
      {{17, 2, 0x14, 0x88, 0, 1}, x(2, 3)},
      {{17, 5, 0x24, 0x28, 0xFF, 0}, x(5, 3)},
      {{17, 6, 0x17, 0x90, 0, 1}, x(6, 3)},
      {{17, 7}, {17, 7, 0}},
      {{17, 8, 0, 0, 0xAB, 0xCD}, {17, 8, 0, 0, 0xAB, 0xCD}},
      {{17, 8, 0, 2, 0x12, 0x34}, {17, 8, 0, 2, 0, 0}},
      {{17, 8, 0, 3, 0, 0}, x(8, 2)},
      {{17, 8, 0, 0, 0, 0, 0}, x(8, 3)},
      {{17, 16, 0, 0, 0, 1, 3, 0x12, 0x34, 0}, x(16, 3)},  // byte count disagrees with the quantity
      {{17, 16, 0, 0, 0, 0, 0}, x(16, 3)},
      {{17, 15, 0, 0, 0, 9, 1, 0xFF}, x(15, 3)},
      {{17, 22, 0, 0, 0x00, 0xF0, 0x00, 0x05}, {17, 22, 0, 0, 0x00, 0xF0, 0x00, 0x05}},
      {{17, 3, 0, 0, 0, 1}, {17, 3, 2, 0x00, 0x35}},
      {{17, 23, 0, 0, 0, 2, 0, 1, 0, 1, 2, 0xCA, 0xFE}, {17, 23, 4, 0x00, 0x35, 0xCA, 0xFE}},
      {{17, 23, 0, 0, 0, 0, 0, 1, 0, 1, 2, 0xCA, 0xFE}, x(23, 3)},
      {{17, 65}, silent},              // no identification byte: no answer
      {{17, 17}, x(17, 1)},
      {{17, 43, 14, 1, 0}, x(43, 1)},
      {{18, 3, 0, 0, 0, 1}, silent},   // another station
      {{0, 3, 0, 0, 0, 1}, silent},    // a broadcast read does nothing
      {{0, 6, 0, 2, 0xAB, 0xBA}, silent},
      {{0, 16, 0, 3, 0, 2, 4, 1, 2, 3, 4}, silent},
      {{0, 5, 0x24, 0x26, 0xFF, 0}, silent},
      {{17, 8, 0, 4, 0, 0}, silent},       // listen only
      {{17, 3, 0, 0, 0, 1}, silent},
      {{17, 6, 0, 5, 0, 5}, silent},       // not done either
      {{17, 8, 0, 1, 0, 0}, silent},       // back, without an answer
      {{17, 8, 0, 11, 0, 0}, {17, 8, 0, 11, 0, 1}},  // the restart cleared the counters
  };
  // Frames at the most the line takes: 2,000 coils and 125 registers written.
  Bytes coils = {17, 15, 0, 0, 0x07, 0xD0, 250};
  for (int k = 0; k < 250; ++k) coils.push_back(static_cast<uint8_t>(k == 249 ? 0x80 : 0));
  cases.push_back({coils, {17, 15, 0, 0, 0x07, 0xD0}});
  Bytes words = {17, 16, 0, 200, 0, 125, 250};
  for (int k = 0; k < 125; ++k) words.insert(words.end(), {0x10, static_cast<uint8_t>(k)});
  cases.push_back({words, {17, 16, 0, 200, 0, 125}});
  // One register more is longer than a frame may be: dropped unanswered.
  Bytes tooMany = {17, 16, 0, 200, 0, 126, 252};
  for (int k = 0; k < 126; ++k) tooMany.insert(tooMany.end(), {0xEE, 0xEE});
  cases.push_back({tooMany, silent});
  const Bytes probe = {17, 8, 0, 0, 0x55, 0xAA};

  // The clock stands; each request ends when the test moves it past the
  // silence, so no two requests run together whatever the machine's load.
  clock_.reset();
  auto exchange = [&](const Bytes& request) {
    ASSERT_NO_FATAL_FAILURE(sendTaken(tables::Rtu(request)));
    settle(100000000);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(Bytes(c.request.begin(), c.request.begin() + std::min<size_t>(8, c.request.size()))));
    ASSERT_NO_FATAL_FAILURE(exchange(c.request));
    if (c.answer.empty()) {
      continue;  // the next request's answer comes first
    } else if (c.headerOnly) {
      Bytes a = lineBytes(c.answerSize + 2);
      ASSERT_EQ(a.size(), c.answerSize + 2);
      EXPECT_EQ(Bytes(a.begin(), a.begin() + c.headerOnly), c.answer);
      EXPECT_EQ(tables::Rtu(Bytes(a.begin(), a.end() - 2)), a) << "check bytes";
    } else {
      EXPECT_EQ(lineBytes(c.answer.size() + 2), tables::Rtu(c.answer));
    }
  }
  ASSERT_NO_FATAL_FAILURE(exchange(probe));
  EXPECT_EQ(lineBytes(8), tables::Rtu(probe));
  // What the writes did; the oversized frame wrote nothing.
  EXPECT_EQ(read(HR0), 0x0035);
  EXPECT_EQ(read(HR0 + 1), 0xCAFE);
  EXPECT_EQ(read(HR0 + 2), 0xABBA);  // broadcast function 6
  EXPECT_EQ(read(HR0 + 3), 0x0102);  // broadcast function 16
  EXPECT_EQ(read(HR0 + 4), 0x0304);
  EXPECT_EQ(read(HR0 + 5), 0);
  EXPECT_EQ(read(HR0 + 200), 0x1000);
  EXPECT_EQ(read(HR0 + 324), 0x107C);
  EXPECT_EQ(read(HR0 + 325), 0);
  EXPECT_EQ(read(31), 0xC000);       // broadcast function 5 to coil 9254
  EXPECT_EQ(read(576 + 124), 0x8000);  // coil 1999 of the 2,000
}

// A request that reaches the slave in pieces: a gap shorter than the line's
// silence keeps one frame, which is answered; a longer gap ends each piece
// as a frame of its own, both dropped as bus communication errors.
TEST_F(ModbusAppPeersE2E, SlaveJoinsPiecesOnlyAcrossGapsShorterThanTheSilence) {
  ASSERT_NO_FATAL_FAILURE(startSlave(true));
  write(HR0, 0x2468);
  clock_.reset();
  auto piece = [&](const Bytes& bytes, uint64_t gapNs) {
    ASSERT_NO_FATAL_FAILURE(sendTaken(bytes));
    settle(gapNs);
  };
  const Bytes request = tables::Rtu({17, 3, 0, 0, 0, 1});
  const Bytes head(request.begin(), request.begin() + 3), rest(request.begin() + 3, request.end());
  ASSERT_NO_FATAL_FAILURE(piece(tables::Rtu({17, 8, 0, 10, 0, 0}), 100000000));
  EXPECT_EQ(lineBytes(8), tables::Rtu({17, 8, 0, 10, 0, 0}));  // counters cleared

  ASSERT_NO_FATAL_FAILURE(piece(head, 1000000));  // 1 ms: below 3.5 characters at 9,600 baud
  ASSERT_NO_FATAL_FAILURE(piece(rest, 100000000));
  EXPECT_EQ(lineBytes(7), tables::Rtu({17, 3, 2, 0x24, 0x68}));

  ASSERT_NO_FATAL_FAILURE(piece(head, 100000000));
  ASSERT_NO_FATAL_FAILURE(piece(rest, 100000000));
  ASSERT_NO_FATAL_FAILURE(piece(tables::Rtu({17, 8, 0, 12, 0, 0}), 100000000));
  EXPECT_EQ(lineBytes(8), tables::Rtu({17, 8, 0, 12, 0, 2})) << "two frame errors";
  ASSERT_NO_FATAL_FAILURE(piece(tables::Rtu({17, 8, 0, 11, 0, 0}), 100000000));
  EXPECT_EQ(lineBytes(8), tables::Rtu({17, 8, 0, 11, 0, 3})) << "bus messages: the whole request and two counters";
}

// Each download re-opens the port with its own rate and framing: the line
// takes the settings of the table, and the slave answers in RTU or ASCII.
TEST_F(ModbusAppPeersE2E, SlaveFollowsTheFramingOfEachDownload) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  int device = ::open(root_.host("/dev/ttySP3").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(device, 0);
  struct Framing {
    std::string mode;  // baud index, parity and data bits; stop bits and handshake; protocol
    speed_t speed;
    tcflag_t cflags;  // parity, size and stop bits the mode asks for
    bool ascii;
  };
  const std::vector<Framing> framings = {
      {"0x0005 0x0003 0x3300", B9600, CS8, false},           // 9,600 8N1 RTU
      {"0x0209 0x0103 0x3300", B115200, CS8 | PARENB | CSTOPB, false},  // 115,200 8E2
      {"0x0100 0x0002 0x3400", B300, CS7 | PARENB | PARODD, true},       // 300 7O1 ASCII
      {"0x0007 0x0003 0x3400", B38400, CS8, true},           // 38,400 8N1 ASCII
  };
  for (const Framing& f : framings) {
    SCOPED_TRACE(f.mode);
    ASSERT_NO_FATAL_FAILURE(run(slaveProgram(f.mode)));
    write(HR0, 0x0F0F);
    // A pseudo-terminal keeps the rate and the stop bits (it never keeps a
    // character size or parity).
    termios t{};
    ASSERT_EQ(::tcgetattr(device, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), f.speed);
    EXPECT_EQ(t.c_cflag & CSTOPB, f.cflags & CSTOPB);
    line_->discardInput();
    if (f.ascii) {
      ASSERT_TRUE(line_->send(std::vector<uint8_t>{':', '1', '1', '0', '3', '0', '0', '0', '0', '0', '0', '0', '1',
                                                   'E', 'B', '\r', '\n'}));
      const std::string want = ":1103020F0FCC\r\n";
      EXPECT_EQ(lineBytes(want.size()), Bytes(want.begin(), want.end()));
    } else {
      ASSERT_TRUE(line_->send(tables::Rtu({17, 3, 0, 0, 0, 1})));
      EXPECT_EQ(lineBytes(7), tables::Rtu({17, 3, 2, 0x0F, 0x0F}));
    }
  }
  ::close(device);
}

// The master against a libmodbus slave: reads and writes of each kind, an
// exception answer, and commands refused before anything is sent.
TEST_F(ModbusAppPeersE2E, MasterWorksALibmodbusSlave) {
  ASSERT_NO_FATAL_FAILURE(start());
  LibmodbusSlave slave(root_.host("/sim/ttySP3"), 5);
  ASSERT_NO_FATAL_FAILURE(run(masterProgram(20)));
  command({5, 3, 10, 4, 8, 0});
  EXPECT_EQ(outcome(), 0x0001);
  EXPECT_EQ(read(GEN), 0x100A);
  EXPECT_EQ(read(GEN + 3), 0x100D);
  release();

  write(GEN + 10, 0x4242);
  write(GEN + 11, 0x4343);
  write(GEN + 12, 0x4444);
  command({5, 6, 20, 1, 8, 10});
  EXPECT_EQ(outcome(), 0x0001);
  EXPECT_EQ(slave.reg(20), 0x4242);
  release();
  command({5, 16, 97, 3, 8, 10});  // the last three registers the slave has
  EXPECT_EQ(outcome(), 0x0001);
  EXPECT_EQ(slave.reg(97), 0x4242);
  EXPECT_EQ(slave.reg(99), 0x4444);
  release();

  write(GEN, 0xAAAA);
  command({5, 3, 99, 2, 8, 0});  // past the slave's registers
  EXPECT_EQ(outcome(), 0x2002);
  EXPECT_EQ(read(GEN), 0xAAAA);
  release();

  // Refused commands: nothing goes out.
  const int before = slave.requests.load();
  struct Refused {
    std::vector<uint16_t> block;
    uint16_t status;
  };
  const std::vector<Refused> refused = {
      {{5, 3, 0, 126, 8, 0}, 0x000A},      // one register more than a request carries
      {{5, 1, 0, 2001, 70, 0}, 0x000A},    // one bit more
      {{248, 3, 0, 1, 8, 0}, 0x0006},      // station above 247
      {{5, 17, 0, 1, 8, 0}, 0x0012},       // unsupported function
      {{5, 3, 0, 1, 2, 0}, 0x0022},        // system registers are no destination
      {{5, 3, 0, 2, 8, 50239}, 0x0022},    // past the general registers
      {{5, 3, 0, 1, 9, 0}, 0x0022},        // no such type
      {{5, 7, 0, 7, 66, 0}, 0x000A},       // function 7 takes 8 bits
      {{5, 8, 0, 2, 8, 0}, 0x000A},        // function 8 takes one word
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(::testing::PrintToString(r.block));
    command(r.block);
    EXPECT_EQ(outcome(), r.status);
    release();
  }
  command({5, 3, 0, 1, 8, 50239});  // the last general register
  EXPECT_EQ(outcome(), 0x0001);
  EXPECT_EQ(read(GEN + 50239), 0x1000);
  release();
  EXPECT_EQ(slave.requests.load(), before + 1);
}

// The master against a raw peer that answers wrongly: exceptions, the wrong
// function, byte count or length; the registers never take a wrong answer.
TEST_F(ModbusAppPeersE2E, MasterTakesOnlyAWholeRightAnswer) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run(masterProgram(0)));  // no time-out: each cycle waits for its answer
  const Bytes request = tables::Rtu({5, 3, 0, 0x10, 0, 2});
  const Bytes good = tables::Rtu({5, 3, 4, 0x11, 0x22, 0x33, 0x44});
  struct Case {
    Bytes answer;
    uint16_t status;
  };
  const std::vector<Case> cases = {
      {tables::Rtu({5, 0x83, 2}), 0x2002},
      {tables::Rtu({5, 0x83, 4}), 0x8002},
      {tables::Rtu({5, 0x83, 0}), 0x0802},
      {tables::Rtu({5, 0x83, 9}), 0x0802},
      {tables::Rtu({5, 4, 4, 0x11, 0x22, 0x33, 0x44}), 0x0802},
      {tables::Rtu({5, 3, 2, 0x11, 0x22}), 0x0802},
      {tables::Rtu({5, 3, 6, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), 0x0802},
      {tables::Rtu({5, 3, 4, 0x11, 0x22}), 0x0802},           // announces 4, carries 2
      {Bytes(good.begin(), good.end() - 2), 0x0402},         // cut short: no check bytes
      {Bytes(good.begin(), good.begin() + 3), 0x0402},
      {good, 0x0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answer));
    write(GEN, 0xAAAA);
    write(GEN + 1, 0xAAAA);
    line_->discardInput();
    command({5, 3, 0x10, 2, 8, 0});
    EXPECT_EQ(lineBytes(request.size()), request);
    ASSERT_TRUE(line_->send(c.answer));
    EXPECT_EQ(outcome(), c.status);
    if (c.status == 1) {
      EXPECT_EQ(read(GEN), 0x1122);
      EXPECT_EQ(read(GEN + 1), 0x3344);
    } else {
      EXPECT_EQ(read(GEN), 0xAAAA);
      EXPECT_EQ(read(GEN + 1), 0xAAAA);
    }
    release();
  }
  // The command block changed while its request is out: the answer is
  // checked against, and written to, what the request asked for.
  write(GEN, 0xAAAA);
  write(GEN + 10, 0xAAAA);
  line_->discardInput();
  command({5, 3, 0x10, 2, 8, 0});
  EXPECT_EQ(lineBytes(request.size()), request);
  write(COMMAND + 3, 1);
  write(COMMAND + 5, 10);
  ASSERT_TRUE(line_->send(good));
  EXPECT_EQ(outcome(), 0x0001);
  EXPECT_EQ(read(GEN), 0x1122);
  EXPECT_EQ(read(GEN + 1), 0x3344);
  EXPECT_EQ(read(GEN + 10), 0xAAAA);
  release();
}

// The master's time-out: a slave that never answers, an answer from another
// station, and a late answer that must not pass for the next cycle's.
TEST_F(ModbusAppPeersE2E, MasterTimesOutAndLeavesALateAnswerBehind) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run(masterProgram(3)));
  const Bytes request = tables::Rtu({5, 3, 0, 0x10, 0, 2});
  write(GEN, 0xAAAA);
  command({5, 3, 0x10, 2, 8, 0});
  EXPECT_EQ(lineBytes(request.size()), request);
  EXPECT_EQ(outcome(), 0x0102);
  release();

  command({5, 3, 0x10, 2, 8, 0});
  EXPECT_EQ(lineBytes(request.size()), request);
  ASSERT_TRUE(line_->send(tables::Rtu({6, 3, 4, 0x11, 0x22, 0x33, 0x44})));
  EXPECT_EQ(outcome(), 0x0102);
  EXPECT_EQ(read(GEN), 0xAAAA);
  release();

  command({5, 3, 0x10, 2, 8, 0});
  EXPECT_EQ(lineBytes(request.size()), request);
  EXPECT_EQ(outcome(), 0x0102);
  ASSERT_NO_FATAL_FAILURE(sendArrived(tables::Rtu({5, 3, 4, 0x11, 0x22, 0x33, 0x44})));
  EXPECT_EQ(read(STATUS), 0x0102);
  EXPECT_EQ(read(GEN), 0xAAAA);
  release();
  command({5, 3, 0x10, 2, 8, 0});
  EXPECT_EQ(lineBytes(request.size()), request);
  ASSERT_TRUE(line_->send(tables::Rtu({5, 3, 4, 0x55, 0x66, 0x77, 0x88})));
  EXPECT_EQ(outcome(), 0x0001);
  EXPECT_EQ(read(GEN), 0x5566);
  EXPECT_EQ(read(GEN + 1), 0x7788);
  release();
}


// While the write-inhibit bit is set every function that changes a holding
// register or a coil is refused with exception 1 (the mask write and the
// read/write request too) and nothing changes; reads are answered.
TEST_F(ModbusAppPeersE2E, SlaveWriteInhibitRefusesEveryWrite) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run("LD R0.0; OP 132; TOK 1 5 3 0x3300; OUT R11.0\n"
                              "LD R0.1; OP 137; TOK 1; TOK 17; TOK 0; REF R2200 R2300 R2210; "
                              "TOK 1023 3 0 0 0; REF R2050; OUT R11.1; END"));
  write(2050, 1);
  write(HR0, 0x1234);
  const std::vector<Bytes> writes = {
      {17, 5, 0, 0, 0xFF, 0},
      {17, 6, 0, 0, 0xAB, 0xCD},
      {17, 15, 0, 0, 0, 8, 1, 0xFF},
      {17, 16, 0, 0, 0, 1, 2, 0xAB, 0xCD},
      {17, 22, 0, 0, 0, 0, 0xFF, 0xFF},
      {17, 23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0xAB, 0xCD},
  };
  for (const Bytes& w : writes) {
    SCOPED_TRACE(int{w[1]});
    EXPECT_EQ(ask(w, 3), tables::Rtu({17, static_cast<uint8_t>(w[1] | 0x80), 1}));
  }
  EXPECT_EQ(ask({17, 3, 0, 0, 0, 1}, 5), tables::Rtu({17, 3, 2, 0x12, 0x34}));
  EXPECT_EQ(read(HR0), 0x1234);
  EXPECT_EQ(read(576), 0);
  write(2050, 0);
  EXPECT_EQ(ask({17, 22, 0, 0, 0, 0, 0xFF, 0xFF}, 8), tables::Rtu({17, 22, 0, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(read(HR0), 0xFFFF);
}


// The master's request for each function, built from its local area (bits
// from their offset), and the answer written back only where it belongs.
TEST_F(ModbusAppPeersE2E, MasterBuildsEachFunctionAndWritesItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run(masterProgram(0)));
  write(448, 0x8001);
  write(577, 0x1200);
  write(GEN, 0xBEEF);
  write(GEN + 2, 0x1357);
  struct Case {
    std::vector<uint16_t> block;
    Bytes request, answer;
    std::vector<std::pair<uint32_t, uint16_t>> after;  // words and their values once done
  };
  const std::vector<Case> cases = {
      // 10 coils into bits 3..12 of word 448; bits past the count in the answer are not written.
      {{5, 1, 0x20, 10, 70, 3}, {5, 1, 0, 0x20, 0, 10}, {5, 1, 2, 0xFF, 0xFF}, {{448, 0x9FF9}}},
      {{5, 15, 0x30, 10, 70, 3}, {5, 15, 0, 0x30, 0, 10, 2, 0xFF, 0x03}, {5, 15, 0, 0x30, 0, 10}, {{448, 0x9FF9}}},
      {{5, 2, 0x21, 3, 70, 14}, {5, 2, 0, 0x21, 0, 3}, {5, 2, 1, 0x05}, {{448, 0x5FF9}, {449, 0x0001}}},
      {{5, 5, 0x40, 0, 70, 0}, {5, 5, 0, 0x40, 0xFF, 0}, {5, 5, 0, 0x40, 0xFF, 0}, {}},
      {{5, 6, 0x41, 0, 8, 0}, {5, 6, 0, 0x41, 0xBE, 0xEF}, {5, 6, 0, 0x41, 0xBE, 0xEF}, {}},
      {{5, 7, 0, 8, 72, 16}, {5, 7}, {5, 7, 0xA5}, {{577, 0x12A5}}},
      {{5, 8, 0, 1, 8, 2}, {5, 8, 0, 0, 0x13, 0x57}, {5, 8, 0, 0, 0x24, 0x68}, {{GEN + 2, 0x2468}}},
      {{5, 65, 0, 1, 8, 3}, {0, 65}, {9, 65, 9}, {{GEN + 3, 9}}},
      {{5, 4, 0, 2, 10, 1}, {5, 4, 0, 0, 0, 2}, {5, 4, 4, 0xFE, 0xDC, 0xBA, 0x98}, {{961, 0xFEDC}, {962, 0xBA98}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.block));
    line_->discardInput();
    command(c.block);
    const Bytes want = tables::Rtu(c.request);
    EXPECT_EQ(lineBytes(want.size()), want);
    ASSERT_TRUE(line_->send(tables::Rtu(c.answer)));
    EXPECT_EQ(outcome(), 0x0001);
    for (const auto& [word, value] : c.after) EXPECT_EQ(read(word), value) << word;
    release();
  }
  // The most one request carries: 125 registers each way, 2,000 coils.
  Bytes read125 = {5, 3, 250}, write125 = {5, 16, 0, 0, 0, 125, 250}, coils = {5, 15, 0, 0, 0x07, 0xD0, 250};
  for (int k = 0; k < 125; ++k) read125.insert(read125.end(), {0x70, static_cast<uint8_t>(k)});
  for (int k = 0; k < 125; ++k) write125.insert(write125.end(), {0x70, static_cast<uint8_t>(k)});
  for (int k = 0; k < 250; ++k) coils.push_back(0);
  coils[7 + 249] = 0x80;
  write(577, 0);
  write(576 + 124, 0x8000);  // coil 1999 of the source area
  const std::vector<Case> largest = {
      {{5, 3, 0, 125, 8, 1000}, {5, 3, 0, 0, 0, 125}, read125, {{GEN + 1000, 0x7000}, {GEN + 1124, 0x707C}}},
      {{5, 16, 0, 125, 8, 1000}, write125, {5, 16, 0, 0, 0, 125}, {}},
      {{5, 15, 0, 2000, 72, 0}, coils, {5, 15, 0, 0, 0x07, 0xD0}, {}},
  };
  for (const Case& c : largest) {
    SCOPED_TRACE(::testing::PrintToString(c.block));
    line_->discardInput();
    command(c.block);
    const Bytes want = tables::Rtu(c.request);
    EXPECT_EQ(lineBytes(want.size()), want);
    ASSERT_TRUE(line_->send(tables::Rtu(c.answer)));
    EXPECT_EQ(outcome(), 0x0001);
    for (const auto& [word, value] : c.after) EXPECT_EQ(read(word), value) << word;
    release();
  }
}


// A new download while the master's request is out: the port is opened
// again and the new slave answers from its first request; then a master
// again, in ASCII, whose first cycle takes its own answer only.
TEST_F(ModbusAppPeersE2E, RolesChangeWithADownloadWhileARequestIsOut) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run(masterProgram(0)));
  command({5, 3, 0x10, 2, 8, 0});
  EXPECT_EQ(lineBytes(8), tables::Rtu({5, 3, 0, 0x10, 0, 2}));

  ASSERT_NO_FATAL_FAILURE(run(slaveProgram("5 3 0x3300", 304)));  // two address bytes: 0x01 0x30
  write(HR0, 0x0A0B);
  line_->discardInput();
  EXPECT_EQ(ask({0x01, 0x30, 3, 0, 0, 0, 1}, 6), tables::Rtu({0x01, 0x30, 3, 2, 0x0A, 0x0B}));
  EXPECT_EQ(ask({0x01, 0x77, 3, 0, 0, 0, 1}, 6), tables::Rtu({0x01, 0x77, 3, 2, 0x0A, 0x0B}));  // the high byte matches
  EXPECT_EQ(ask({0x01, 0x30, 16, 0, 1, 0, 1, 2, 0xC0, 0xDE}, 7), tables::Rtu({0x01, 0x30, 16, 0, 1, 0, 1}));
  EXPECT_EQ(read(HR0 + 1), 0xC0DE);
  EXPECT_EQ(ask({0x01, 0x30, 3, 0, 0, 0, 0}, 4), tables::Rtu({0x01, 0x30, 0x83, 3}));

  ASSERT_NO_FATAL_FAILURE(run(masterProgram(0, "5 3 0x3400")));
  line_->discardInput();
  command({5, 3, 0x10, 2, 8, 0});
  const std::string request = ":050300100002E6\r\n";
  EXPECT_EQ(lineBytes(request.size()), Bytes(request.begin(), request.end()));
  const std::string badLrc = ":0503041122334400\r\n", answer = ":050304112233444A\r\n";
  ASSERT_TRUE(line_->send(Bytes(badLrc.begin(), badLrc.end())));
  EXPECT_EQ(outcome(), 0x0402);
  release();
  command({5, 3, 0x10, 2, 8, 0});
  EXPECT_EQ(lineBytes(request.size()), Bytes(request.begin(), request.end()));
  ASSERT_TRUE(line_->send(Bytes(answer.begin(), answer.end())));
  EXPECT_EQ(outcome(), 0x0001);
  EXPECT_EQ(read(GEN), 0x1122);
  EXPECT_EQ(read(GEN + 1), 0x3344);
  release();
}


// The slave's status word: bit 0 while no request came for its time-out,
// bit 3 toggled by each request taken, and a raw send too long for a frame
// refused with bit 0x200.
TEST_F(ModbusAppPeersE2E, SlaveStatusShowsItsTimeOutActivityAndRawSend) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run("LD R0.0; OP 132; TOK 1 5 3 0x3300; OUT R11.0\n"
                              "LD R0.1; OP 137; TOK 1; TOK 17; TOK 2; REF R2200 R2300 R2210; OUT R11.1; END"));
  clock_.reset();
  settle(300000000);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (read(STATUS) & 0x0009) == 0x0001; })) << read(STATUS);
  ASSERT_NO_FATAL_FAILURE(sendTaken(tables::Rtu({17, 8, 0, 0, 0, 0})));
  settle(100000000);
  EXPECT_EQ(lineBytes(8), tables::Rtu({17, 8, 0, 0, 0, 0}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (read(STATUS) & 0x0009) == 0x0008; })) << read(STATUS);
  ASSERT_NO_FATAL_FAILURE(sendTaken(tables::Rtu({18, 8, 0, 0, 0, 0})));  // another station's: not taken
  settle(100000000);
  ASSERT_NO_FATAL_FAILURE(sendTaken(tables::Rtu({17, 8, 0, 0, 0, 1})));
  settle(100000000);
  EXPECT_EQ(lineBytes(8), tables::Rtu({17, 8, 0, 0, 0, 1}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (read(STATUS) & 0x0009) == 0x0000; })) << read(STATUS);
  settle(200000000);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (read(STATUS) & 0x0001) == 0x0001; })) << read(STATUS);

  write(CONTROL, 300);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (read(STATUS) & 0x0700) == 0x0200; })) << read(STATUS);
  write(CONTROL, 0);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (read(STATUS) & 0x0700) == 0; })) << read(STATUS);
  write(COMMAND, 0x2211);
  write(CONTROL, 2);
  EXPECT_EQ(lineBytes(4), tables::Rtu({0x11, 0x22})) << "only the raw frame asked for";
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (read(STATUS) & 0x0700) == 0x0100; })) << read(STATUS);
}


// The master's trigger is the bit the control operand names: the other bits
// of the control word start nothing, and clearing the trigger ends a cycle
// that waits for its answer.
TEST_F(ModbusAppPeersE2E, MasterStartsOnItsOwnTriggerBit) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run("LD R0.0; OP 132; TOK 1 5 3 0x3300; OUT R11.0\n"
                              "LD R0.1; OP 137; TOK 1; TOK 0; TOK 0; BIT R2200.5; REF R2300 R2210; OUT R11.1; END"));
  const std::vector<uint16_t> other = {7, 3, 0x10, 1, 8, 0};
  for (size_t k = 0; k < 6; ++k) write(COMMAND + static_cast<uint32_t>(k), other[k]);
  write(CONTROL, 0xFFDF);  // every bit but the trigger
  read(STATUS);
  read(STATUS);
  const std::vector<uint16_t> mine = {5, 3, 0x10, 1, 8, 0};
  for (size_t k = 0; k < 6; ++k) write(COMMAND + static_cast<uint32_t>(k), mine[k]);
  write(CONTROL, 0x0020);
  EXPECT_EQ(lineBytes(8), tables::Rtu({5, 3, 0, 0x10, 0, 1}));
  read(STATUS);
  EXPECT_EQ(read(STATUS), 0) << "waits, no time-out";
  write(CONTROL, 0x001F);  // trigger cleared: the cycle ends without a status
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(STATUS) == 0 && read(2300) == 5; }));
  ASSERT_NO_FATAL_FAILURE(sendArrived(tables::Rtu({5, 3, 2, 0x12, 0x34})));  // the answer no longer wanted
  write(CONTROL, 0x0020);
  EXPECT_EQ(lineBytes(8), tables::Rtu({5, 3, 0, 0x10, 0, 1}));
  ASSERT_TRUE(line_->send(tables::Rtu({5, 3, 2, 0x43, 0x21})));
  EXPECT_EQ(outcome(), 0x0001);
  EXPECT_EQ(read(GEN), 0x4321);
}


// An ASCII slave: a frame broken off by a new ':' and one with lower-case
// digits (which read as 0, so its LRC fails) are dropped as bus
// communication errors; a stray CR LF between frames is no frame at all.
TEST_F(ModbusAppPeersE2E, AsciiSlaveDropsBrokenFramesAndAnswersWholeOnes) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run(slaveProgram("5 3 0x3400")));
  write(HR0 + 10, 0x0A0B);
  auto answer = [&](const Bytes& request, const Bytes& body) {
    ASSERT_TRUE(line_->send(request));
    const Bytes want = ModbusAscii(body);
    EXPECT_EQ(lineBytes(want.size()), want);
  };
  ASSERT_NO_FATAL_FAILURE(answer(ModbusAscii({17, 8, 0, 10, 0, 0}), {17, 8, 0, 10, 0, 0}));  // counters cleared
  ASSERT_NO_FATAL_FAILURE(answer(text(":1103000A00", ModbusAscii({17, 3, 0, 10, 0, 1})), {17, 3, 2, 0x0A, 0x0B}));
  ASSERT_NO_FATAL_FAILURE(answer(text(":1103000a0001e1\r\n\r\n", ModbusAscii({17, 3, 0, 10, 0, 1})), {17, 3, 2, 0x0A, 0x0B}));
  ASSERT_NO_FATAL_FAILURE(answer(ModbusAscii({17, 8, 0, 12, 0, 0}), {17, 8, 0, 12, 0, 2}));
  ASSERT_NO_FATAL_FAILURE(answer(ModbusAscii({17, 8, 0, 11, 0, 0}), {17, 8, 0, 11, 0, 4}));
}


// The master's time-out counts whole 100-ms steps of the controller's clock
// from the moment its request has gone out.
TEST_F(ModbusAppPeersE2E, MasterTimeOutRunsOnTheClock) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run(masterProgram(5)));
  clock_.reset();
  command({5, 3, 0x10, 2, 8, 0});
  EXPECT_EQ(lineBytes(8), tables::Rtu({5, 3, 0, 0x10, 0, 2}));
  settle(0);
  settle(499000000);
  EXPECT_EQ(read(STATUS), 0);
  settle(1000000);
  EXPECT_EQ(read(STATUS), 0x0102);
}


// A pass that comes late still counts all the time that went by: a time-out
// of 10 s is reached after 7 s and 3 s, not later.
TEST_F(ModbusAppPeersE2E, MasterTimeOutCountsALongStepOfTheClockWhole) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run(masterProgram(100)));
  clock_.reset();
  command({5, 3, 0x10, 2, 8, 0});
  EXPECT_EQ(lineBytes(8), tables::Rtu({5, 3, 0, 0x10, 0, 2}));
  settle(0);
  settle(7000000000);
  EXPECT_EQ(read(STATUS), 0);
  settle(2999000000);
  EXPECT_EQ(read(STATUS), 0);
  settle(1000000);
  EXPECT_EQ(read(STATUS), 0x0102);
}


// A write to station 0 is carried out by every slave and answered by none:
// the master's cycle is done once the request has left, even with no
// time-out. A broadcast read waits, as any request does, for an answer.
TEST_F(ModbusAppPeersE2E, MasterBroadcastWriteIsDoneOnceSent) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run(masterProgram(0)));
  write(GEN, 0x1357);
  write(GEN + 1, 0x2468);
  write(448, 0x0005);
  struct Case {
    std::vector<uint16_t> block;
    Bytes request;
  };
  const std::vector<Case> cases = {
      {{0, 6, 0x20, 1, 8, 0}, {0, 6, 0, 0x20, 0x13, 0x57}},
      {{0, 16, 0x30, 2, 8, 0}, {0, 16, 0, 0x30, 0, 2, 4, 0x13, 0x57, 0x24, 0x68}},
      {{0, 5, 0x40, 0, 70, 2}, {0, 5, 0, 0x40, 0xFF, 0}},
      {{0, 15, 0x50, 3, 70, 0}, {0, 15, 0, 0x50, 0, 3, 1, 0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.block));
    command(c.block);
    EXPECT_EQ(lineBytes(c.request.size() + 2), tables::Rtu(c.request));
    EXPECT_EQ(outcome(), 0x0001);
    release();
  }
  command({0, 3, 0x10, 1, 8, 0});
  EXPECT_EQ(lineBytes(8), tables::Rtu({0, 3, 0, 0x10, 0, 1}));
  read(STATUS);
  EXPECT_EQ(read(STATUS), 0) << "a read waits for its answer";
  ASSERT_TRUE(line_->send(tables::Rtu({9, 3, 2, 0xAB, 0xCD})));
  EXPECT_EQ(outcome(), 0x0001);
  EXPECT_EQ(read(GEN), 0xABCD);
  release();
}


// Two master instructions on one port, each with its own control, command
// and status words: the one that started the port's master role runs it
// alone; the other, disabled, leaves it be, and once enabled waits until the
// first one's rung goes off.
TEST_F(ModbusAppPeersE2E, TwoMasterInstructionsOnAPortTakeTurns) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  ASSERT_NO_FATAL_FAILURE(run("LD R0.0; OP 132; TOK 1 5 3 0x3300; OUT R11.0\n"
                              "LD R0.1; OP 137; TOK 1; TOK 0; TOK 0; REF R2200 R2300 R2210; OUT R11.1\n"
                              "LD R0.2; OP 137; TOK 1; TOK 0; TOK 0; REF R2201 R2310 R2211; OUT R11.2; END"));
  const std::vector<uint16_t> second = {6, 3, 0x20, 1, 8, 5};
  for (size_t k = 0; k < second.size(); ++k) write(2310 + static_cast<uint32_t>(k), second[k]);
  write(2201, 1);  // the second one's trigger, while its rung is off
  command({5, 3, 0x10, 1, 8, 0});
  EXPECT_EQ(lineBytes(8), tables::Rtu({5, 3, 0, 0x10, 0, 1}));
  ASSERT_TRUE(line_->send(tables::Rtu({5, 3, 2, 0x12, 0x34})));
  EXPECT_EQ(outcome(), 0x0001);
  EXPECT_EQ(read(GEN), 0x1234);
  EXPECT_LT(line_->receive(300), 0) << "one request for one trigger";

  write(0, 0x0007);  // both rungs on: the first keeps the role
  read(STATUS);
  EXPECT_EQ(read(STATUS), 0x0001);
  EXPECT_EQ(read(2211), 0);
  EXPECT_LT(line_->receive(300), 0);
  write(0, 0x0005);  // the first one off: the second starts on its own trigger
  EXPECT_EQ(lineBytes(8), tables::Rtu({6, 3, 0, 0x20, 0, 1}));
  ASSERT_TRUE(line_->send(tables::Rtu({6, 3, 2, 0x56, 0x78})));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(2211) == 1; })) << read(2211);
  EXPECT_EQ(read(GEN + 5), 0x5678);
  EXPECT_EQ(read(STATUS), 0) << "the first one stopped";
}


// pymodbus as the master: the read/write request, the mask write, a
// diagnostic counter and an exception answer, each checked by the peer's own
// framing. (This pymodbus names the station `unit` for some requests and
// `slave` for others.)
TEST_F(ModbusAppPeersE2E, SlaveServesPymodbus) {
  ASSERT_NO_FATAL_FAILURE(startSlave());
  write(HR0, 0x1234);
  line_.reset();  // pymodbus is the line's other end now
  const std::string script =
      "import sys\n"
      "from pymodbus.client import ModbusSerialClient\n"
      "c = ModbusSerialClient(method='rtu', port=sys.argv[1], baudrate=9600, timeout=5)\n"
      "assert c.connect()\n"
      "r = c.readwrite_registers(read_address=0, read_count=2, write_address=1, write_registers=[0xCAFE], unit=17)\n"
      "print('rw', *r.registers)\n"
      "m = c.mask_write_register(address=0, and_mask=0x00F0, or_mask=0x0005, unit=17)\n"
      "print('mask', m.isError())\n"
      "from pymodbus.diag_message import ReturnBusMessageCountRequest\n"
      "d = c.execute(ReturnBusMessageCountRequest(unit=17))\n"
      "print('bus', *d.message)\n"
      "e = c.read_holding_registers(6032, 1, slave=17)\n"
      "print('exception', e.exception_code)\n"
      "c.close()\n";
  std::string out;
  const int rc = RunCommand({"timeout", "60", "/usr/bin/python3", "-c", script, root_.host("/sim/ttySP3")}, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("rw 4660 51966\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mask False\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bus 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("exception 3\n"), std::string::npos) << out;
  EXPECT_EQ(read(HR0), 0x0035);
  EXPECT_EQ(read(HR0 + 1), 0xCAFE);
}

}  // namespace
