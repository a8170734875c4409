// Fixture of the serial-communication tests: a line port in the port table
// whose receive queue can carry frame ends, a cleared register file and the
// serial modules reset through their own routines.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "comm/modapi.h"
#include "comm/talk.h"
#include "core/regs/plc_reg.h"
#include "support/devroot.h"
#include "support/tables.h"

// A serial port whose far end is the test: rx holds bytes and frame ends
// (FRAME_END), tx collects what the controller sent.
class LinePort {
 public:
  static constexpr int FRAME_END = -1;
  explicit LinePort(int port);
  ~LinePort();
  LinePort(const LinePort&) = delete;
  LinePort& operator=(const LinePort&) = delete;

  // Queues a frame followed by the silence that ends it.
  void frame(const std::vector<uint8_t>& bytes, bool end = true);
  std::vector<uint8_t> take();  // what was sent since the last take

  std::deque<int> rx;
  std::vector<uint8_t> tx;
  uint8_t settings[6];
  int txRoom = 1 << 20;   // bytes CheckTx still accepts
  uint8_t lineStatus = 0; // what StatusRx reports

 private:
  int port_;
};

using tables::Rtu;  // RTU frame with its CRC appended

class CommTest : public PanelTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};
