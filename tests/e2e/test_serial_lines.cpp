// The serial ports of the real `panel` process driven from their other ends:
// the programming port's rate change, and the serial instructions of a
// downloaded ladder program on logical port 1 (/dev/ttySP3).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "serial_panel.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/line_arrival.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;


class SerialLinesE2E : public SerialPanelE2E {
 protected:

  // Downloads a ladder program (16-bit tokens) with empty I/O slots and
  // starts it with the enables in R0.
  void run(const std::string& program, uint16_t enables) {
    ASSERT_NO_FATAL_FAILURE(downloadLadder(program));
    write(0, enables);
    ASSERT_EQ(host_->setMode(2), ACK);
  }
  // A Modbus RTU slave (station 17, holding registers from R1473) on logical
  // port 1, running, with the far end of its line open.
  void startRtuSlave(bool manualClock) {
    ASSERT_NO_FATAL_FAILURE(start(manualClock));
    ASSERT_NO_FATAL_FAILURE(openLine());
    ASSERT_NO_FATAL_FAILURE(run("LD R0.0; OP 132; TOK 1 5 3 0x3300; OUT R11.0\n"
                                "LD R0.1; OP 137; TOK 1; TOK 17; TOK 0; REF R2200 R2300 R2210; OUT R11.1; END",
                                0x0003));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 3) == 3; }, 30)) << read(11);
  }
  // Sends bytes on logical port 1 and waits until the controller has taken
  // them off its end of the line (once they have arrived there).
  void sendTaken(const uint8_t* bytes, size_t n) {
    if (device_ < 0) device_ = ::open(root_.host("/dev/ttySP3").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(device_, 0);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return lineEmpty(); }));
    bool sent = false;
    const bool arrived = SendArrives(device_, [&] { return line_->send(bytes, n); }, &sent);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(arrived) << "the bytes never reached the controller's end of the line";
    ASSERT_TRUE(PanelProcess::waitFor([&] { return lineEmpty(); }));
  }
  // Whether the controller's end of logical port 1 holds no byte.
  bool lineEmpty() { return LineEndEmpty(device_); }
  void TearDown() override {
    if (device_ >= 0) ::close(device_);
  }
  std::vector<uint8_t> lineBytes(size_t n) {
    std::vector<uint8_t> got;
    for (int b; got.size() < n && (b = line_->receive(30000)) >= 0;) got.push_back(static_cast<uint8_t>(b));
    return got;
  }
  // The next ASCII frame on the line, up to its LF (empty when none came).
  std::vector<uint8_t> lineFrame() {
    std::vector<uint8_t> got;
    for (int b; (b = line_->receive(30000)) >= 0;) {
      got.push_back(static_cast<uint8_t>(b));
      if (b == '\n') break;
    }
    return got;
  }

  int device_ = -1;
};

// Command 27 on the serial programming port: every answer arrives (at the
// old rate), and the next command is understood at the new rate. As a host on
// a real line must, the test sends it once the port runs at the new rate (the
// controller's end of the line shows it).
TEST_F(SerialLinesE2E, RateChangeIsAnsweredThenTheLinkTalksAtTheNewRate) {
  ASSERT_NO_FATAL_FAILURE(start());
  int device = ::open(root_.host("/dev/ttySP0").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(device, 0);
  auto speed = [&] {
    termios t{};
    return ::tcgetattr(device, &t) == 0 ? ::cfgetospeed(&t) : speed_t{0};
  };
  for (int k = 0; k < 10; ++k) {
    const uint8_t rate = k % 2 ? 7 : 6;  // 38,400 and 19,200 baud
    pclient::Answer a = host_->request(27, {rate});
    ASSERT_TRUE(a.is(ACK)) << "change " << k << ": " << a.kind << " " << int(a.byte);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return speed() == (rate == 7 ? B38400 : B19200); })) << "change " << k;
    pclient::Answer b = host_->request(26, {});
    ASSERT_EQ(b.kind, pclient::Answer::Packet) << "change " << k;
    EXPECT_EQ(b.data, std::vector<uint8_t>{rate}) << "change " << k;
  }
}

// Send and receive instructions on one port, each beside a second, disabled
// instruction on the same port: a held send goes out once, a receive that
// spans two arrivals fills its data in order.
TEST_F(SerialLinesE2E, EachTransferInstructionKeepsItsOwnProgress) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  write(3000, 'A' | 'B' << 8);
  write(3001, 'C' | 'D' << 8);
  write(3002, 'E');
  write(3004, 'Z');
  // R0.0 opens port 1 for the program; R0.1 and R0.2 send "ABCDE" with their
  // own progress words, R0.3 sends "Z"; R0.4 and R0.5 receive 4 bytes.
  ASSERT_NO_FATAL_FAILURE(run("LD R0.0; OP 132; TOK 1 5 3 0x0200; OUT R11.0\n"
                              "LD R0.1; OP 133; TOK 1; TOK 5; REF R3000; REF R3010; OUT R11.1\n"
                              "LD R0.2; OP 133; TOK 1; TOK 5; REF R3000; REF R3011; OUT R11.2\n"
                              "LD R0.3; OP 133; TOK 1; TOK 1; REF R3004; REF R3012; OUT R11.3\n"
                              "LD R0.4; OP 134; TOK 1; TOK 4; REF R3020; REF R3013; OUT R11.4\n"
                              "LD R0.5; OP 134; TOK 1; TOK 4; REF R3030; REF R3014; OUT R11.5; END",
                              0x0001));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 1) == 1; }, 30)) << read(11);
  write(0, 0x0003);
  EXPECT_EQ(lineBytes(5), (std::vector<uint8_t>{'A', 'B', 'C', 'D', 'E'}));
  // The next byte on the line is the one of the send enabled after it.
  write(0, 0x000B);
  EXPECT_EQ(lineBytes(1), std::vector<uint8_t>{'Z'});
  EXPECT_EQ(read(3010), 5);
  EXPECT_EQ(read(3011), 0xFFFF);
  EXPECT_EQ(read(11) & 0x0E, 0x0A);

  write(0, 0x0011);
  ASSERT_TRUE(line_->send({'1', '2'}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(3013) == 2; }, 30)) << read(3013);
  ASSERT_TRUE(line_->send({'3', '4'}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 0x10) != 0; }, 30)) << read(3013);
  EXPECT_EQ(read(3020), '1' | '2' << 8);
  EXPECT_EQ(read(3021), '3' | '4' << 8);
  EXPECT_EQ(read(3013), 4);
  EXPECT_EQ(read(3014), 0xFFFF);
}

// A Modbus slave instruction whose extension names a write-inhibit bit with
// the count 3: while the bit is set a master's write is refused with
// exception 1; the rung after the instruction runs either way.
TEST_F(SerialLinesE2E, ModbusSlaveTakesItsWriteInhibitBitFromTheExtension) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  write(2050, 1);
  write(1472, 0);
  // Port 1 opened for Modbus RTU; station 17, the inhibit bit R2050.0.
  ASSERT_NO_FATAL_FAILURE(run("LD R0.0; OP 132; TOK 1 5 3 0x3300; OUT R11.0\n"
                              "LD R0.1; OP 137; TOK 1; TOK 17; TOK 0; REF R2200 R2300 R2210; "
                              "TOK 1023 3 0 0 0; REF R2050; OUT R11.1\n"
                              "LD R0.2; OUT R11.2; END",
                              0x0007));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 7) == 7; }, 30)) << read(11);
  const std::vector<uint8_t> writeRequest = tables::Rtu({17, 16, 0, 0, 0, 1, 2, 0x12, 0x34});
  ASSERT_TRUE(line_->send(writeRequest));
  EXPECT_EQ(lineBytes(5), tables::Rtu({17, 0x90, 1}));
  EXPECT_EQ(read(1472), 0);
  write(2050, 0);
  ASSERT_TRUE(line_->send(writeRequest));
  EXPECT_EQ(lineBytes(8), tables::Rtu({17, 16, 0, 0, 0, 1}));
  EXPECT_EQ(read(1472), 0x1234);
  EXPECT_EQ(read(11) & 7, 7);
}

// A Modbus RTU request that reaches the slave in two pieces while the clock
// stands is one frame: the controller takes both pieces off the line and
// answers only once the clock has moved past the silence.
TEST_F(SerialLinesE2E, ModbusRequestInPiecesIsOneFrameUntilTheSilence) {
  ASSERT_NO_FATAL_FAILURE(startRtuSlave(true));
  write(1472, 0x1234);
  clock_->halt();
  const std::vector<uint8_t> request = tables::Rtu({17, 3, 0, 0, 0, 1});
  ASSERT_NO_FATAL_FAILURE(sendTaken(request.data(), 3));
  ASSERT_NO_FATAL_FAILURE(sendTaken(request.data() + 3, request.size() - 3));
  EXPECT_EQ(line_->receive(0), -1) << "answered before the silence";
  clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
  EXPECT_EQ(lineBytes(7), tables::Rtu({17, 3, 2, 0x12, 0x34}));
}

// A Modbus ASCII slave (station 5) that forwards stations 7 and 8 to each
// other, given frames that arrive together: each forwarded frame goes out
// once with its new address, and a request for the slave itself is answered
// once, after the forward that came before it. A later frame taken in the
// same pass must not replace the one still waiting to be forwarded.
TEST_F(SerialLinesE2E, ModbusSlaveForwardsEachOfFramesThatArriveTogether) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openLine());
  // Port 1 opened for Modbus ASCII; station 5, a forwarding table of one
  // entry at R2400, status R2210.
  ASSERT_NO_FATAL_FAILURE(run("LD R0.0; OP 132; TOK 1 5 3 0x3400; OUT R11.0\n"
                              "LD R0.1; OP 137; TOK 1; TOK 5; TOK 0; REF R2200 R2300 R2210; "
                              "TOK 1023 2 1 0; REF R2400; OUT R11.1; END",
                              0x0003));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 3) == 3; }, 30)) << read(11);
  write(2400, 0x0708);
  write(1472, 0x1234);
  auto together = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // A frame to forward, then a request for the slave.
  ASSERT_TRUE(line_->send(together(ModbusAscii({7, 3, 0, 0, 0, 1}), ModbusAscii({5, 3, 0, 0, 0, 1}))));
  EXPECT_EQ(lineFrame(), ModbusAscii({8, 3, 0, 0, 0, 1}));
  EXPECT_EQ(lineFrame(), ModbusAscii({5, 3, 2, 0x12, 0x34}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(2210) & 0x0006) == 0x0002; }, 30)) << read(2210);

  // Two frames to forward, one each way.
  ASSERT_TRUE(line_->send(together(ModbusAscii({7, 6, 0, 1, 0, 2}), ModbusAscii({8, 6, 0, 1, 0, 3}))));
  EXPECT_EQ(lineFrame(), ModbusAscii({8, 6, 0, 1, 0, 2}));
  EXPECT_EQ(lineFrame(), ModbusAscii({7, 6, 0, 1, 0, 3}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(2210) & 0x0006) == 0x0004; }, 30)) << read(2210);
  EXPECT_EQ(read(11) & 3, 3);
}

// A Modbus RTU slave under a flood of bytes that never leaves the line
// silent: the controller keeps answering its programming port, drops the
// overrun, and once the line has been quiet answers a master as before.
TEST_F(SerialLinesE2E, ModbusSlaveAnswersAgainAfterAFlood) {
  ASSERT_NO_FATAL_FAILURE(startRtuSlave(false));
  write(1472, 0x4321);
  const std::vector<uint8_t> request = tables::Rtu({17, 3, 0, 0, 0, 1});
  std::vector<uint8_t> noise(512);
  uint32_t x = 12345;
  for (int round = 0; round < 64; ++round) {
    for (uint8_t& b : noise) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    // Requests hidden in the flood are not frames of their own.
    noise.insert(noise.begin() + 100, request.begin(), request.end());
    noise.resize(512);
    ASSERT_TRUE(line_->send(noise));
    if (round % 16 == 0) {
      EXPECT_EQ(read(11) & 3, 3) << "the programming port answers during the flood";
    }
  }
  // A master repeats its request until it is answered; the first ones may
  // still meet the end of the flood.
  std::vector<uint8_t> answer;
  for (int attempt = 0; attempt < 15 && answer != tables::Rtu({17, 3, 2, 0x43, 0x21}); ++attempt) {
    line_->discardInput();
    ASSERT_TRUE(line_->send(request));
    answer.clear();
    for (int b; answer.size() < 7 && (b = line_->receive(2000)) >= 0;) answer.push_back(static_cast<uint8_t>(b));
  }
  EXPECT_EQ(answer, tables::Rtu({17, 3, 2, 0x43, 0x21}));
  EXPECT_EQ(read(11) & 3, 3);
}

// A raw send that the program asks of a Modbus RTU slave while a master's
// request is half received: the raw frame goes out once the request has
// ended, and the request is answered whole.
TEST_F(SerialLinesE2E, ModbusSlaveRawSendWaitsForTheRequestBeingReceived) {
  ASSERT_NO_FATAL_FAILURE(startRtuSlave(true));
  write(1472, 0x1234);
  write(2300, 0xBBAA);
  clock_->halt();
  const std::vector<uint8_t> request = tables::Rtu({17, 3, 0, 0, 0, 1});
  ASSERT_NO_FATAL_FAILURE(sendTaken(request.data(), 3));
  write(2200, 2);  // two bytes of R2300
  ASSERT_NO_FATAL_FAILURE(sendTaken(request.data() + 3, request.size() - 3));
  clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
  EXPECT_EQ(lineBytes(7), tables::Rtu({17, 3, 2, 0x12, 0x34}));
  EXPECT_EQ(lineBytes(4), tables::Rtu({0xAA, 0xBB}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (read(2210) & 0x0700) == 0x0100; }, 30)) << read(2210);
}

}  // namespace
