// Fixture of the CAN tests: a member of the simulated bus written here (the
// far end), CANopen table builders and one scan's passes on the manual clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/devroot.h"

struct WireFrame {
  uint32_t id = 0;  // with the wire flags
  uint8_t len = 0;
  uint8_t data[8] = {};
  uint32_t cob() const { return id & 0x1FFFFFFFu; }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data, data + len); }
};

// A member of <root>/sim/<bus> (can0: port 0, can1: port 1) that sends to
// every other member.
class BusPeer {
 public:
  explicit BusPeer(const char* bus = "can0");
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;
  void send(uint32_t id, std::vector<uint8_t> data, bool remote = false);
  void sendRaw(const uint8_t wire[16]);
  std::vector<WireFrame> take();  // frames received since the last take

 private:
  int fd_ = -1;
  std::string dir_;
  std::string path_;
};

// CANopen table body: the 116-byte header, lists appended behind it.
class CoTable {
 public:
  CoTable();
  CoTable& u8(uint32_t off, uint8_t v);
  CoTable& u16(uint32_t off, uint16_t v);
  CoTable& u32(uint32_t off, uint32_t v);
  // Appends bytes and returns their offset.
  uint32_t append(const std::vector<uint8_t>& bytes);
  void install() const;  // into the retained table with its header
  std::vector<uint8_t> body;
};

class CanTest : public PanelTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the network as the controller does (system registers 29 and 30).
  void netStart(uint8_t node = 3, uint8_t rate = 0);
  // One scan's CAN work: driver, receive pass, transmit pass, driver.
  void scan();
  void advanceMs(uint32_t ms) { advanceCounts(10ull * ms); }
  // Sends an SDO request to the node and returns its answer (8 bytes) or
  // an empty vector when it does not answer.
  std::vector<uint8_t> sdo(std::vector<uint8_t> req);
  std::vector<WireFrame> exchange();  // scan, then what the peer received
  BusPeer* peer = nullptr;
  uint8_t node = 3;
};

std::vector<uint8_t> SdoReq(uint8_t cs, uint16_t index, uint8_t sub, uint32_t value = 0);
