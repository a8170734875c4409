// Local I/O API: slot probing, identification, configuration records, the
// calibration request and the option board's lines, on the module bus model.
#include "devices/io_fixture.h"

#include <cstring>

#include "core/run/plc_scan.h"

namespace {

// Runs the local I/O calls against modules plugged as text into slots 0 and 1. Identification
// fills ids_ and must come before the configuration, calibration and line calls, which depend on
// the modules found. Results are checked through return values, the filled record or reply buffer,
// and the state the model reports. Changing modules within a test needs both the model and the API
// state reset before identifying again.
class IoApiTest : public IoTest {};

TEST_F(IoApiTest, ProbingFindsEachKindOfModule) {
  struct Case {
    std::string slot0, slot1;
    uint16_t id0, id1;
    // The expected IoInit result. An empty slot reads 0x00FF and does not count as unknown, while
    // unknown modules in both slots give 3, so the value is not a plain count.
    int unknown;
  } cases[] = {
      {"", "", 0x00FF, 0x00FF, 0},
      {"id = 0xA60F", "", 0xA60F, 0x00FF, 0},       // found by its address
      {"id = 0x7F0E", "id = 0x8F0F", 0x7F0E, 0x8F0F, 0},  // ID expanders
      {"id = 0x500F", "id = 0x9F0F", 0x500F, 0x9F0F, 0},  // metering bridge, ID memory
      {"id = 0x520F", "id = 0x700F", 0x520F, 0x700F, 0},
      {"id = 0x550E", "id = 0x123F", 0x550E, 0x120F, 3},  // unknown modules
  };
  for (const Case& c : cases) {
    SimIo_Reset();
    IoApi_ResetState();
    plug(0, c.slot0);
    plug(1, c.slot1);
    ASSERT_EQ(get_io_info(ids_), 3);
    EXPECT_EQ(ids_[0], c.id0) << c.slot0;
    EXPECT_EQ(ids_[1], c.id1) << c.slot1;
    EXPECT_EQ(ids_[2], 64000);
    EXPECT_EQ(IoInit(ids_, 3), c.unknown) << c.slot0 << " / " << c.slot1;
  }
}

}  // namespace

namespace {

TEST_F(IoApiTest, ExpansionBoardEndsProbingAndWidensTheBaseModule) {
  plug(0, "id = 0xA60F");
  plug(1, "id = 0x1F0F");
  identify();
  EXPECT_EQ(ids_[1], 0x1F0F);
  EXPECT_EQ(expansion_present, 1);
  IoSlotCfg rec = {};
  std::vector<uint8_t> cfg(176, 0);
  rec.cfg = cfg.data();
  rec.cfgLen = 176;
  IoCfg(&rec, 0);
  // The name is taken by length, five spaces and six letters, so the check does not rely on a
  // terminating zero.
  EXPECT_EQ(std::string(rec.name, 11), "     BIO12B");
  EXPECT_EQ(rec.di, 32);
  EXPECT_EQ(rec.dq, 32);
  EXPECT_EQ(rec.ai, 12);
  EXPECT_EQ(rec.aq, 14);
  EXPECT_EQ(rec.present, 1);
}

TEST_F(IoApiTest, CalibrationRequestsAreBoundedAndRouted) {
  plug(0, "id = 0xA60F");
  plug(1, "id = 0x550F");  // not in the table
  identify();
  // The length byte counts what follows it, target included: {1, 0} is sent as 3, 0, 1, 0. The
  // reply overwrites the buffer in the same form, so the result is cut to buf[0] + 1 bytes.
  auto cal = [](std::vector<uint8_t> req) {
    // buf[0] = n, buf[1] = target, buf[2] = slot, request from buf[3].
    std::vector<uint8_t> buf(80, 0);
    buf[0] = static_cast<uint8_t>(req.size() + 1);
    std::copy(req.begin(), req.end(), buf.begin() + 2);
    IoCal(buf.data());
    return std::vector<uint8_t>(buf.begin(), buf.begin() + 1 + buf[0]);
  };
  EXPECT_EQ(cal({1, 0}), (std::vector<uint8_t>{1, 0x40})) << "unknown module";
  EXPECT_EQ(cal({3, 0}), (std::vector<uint8_t>{1, 0x40})) << "slot above 2";
  EXPECT_EQ(cal({0}), (std::vector<uint8_t>{1, 0x40})) << "no request byte";
  // The first byte is the slot, which leaves 65 request bytes. With the length and target bytes
  // they fill 68 of the 80 in the buffer.
  std::vector<uint8_t> longReq(66, 27);
  longReq[0] = 0;
  EXPECT_EQ(cal(longReq), (std::vector<uint8_t>{1, 0x40})) << "65 request bytes";
  EXPECT_EQ(cal({2, 9, 8, 7}), (std::vector<uint8_t>{3, 9, 8, 7})) << "slot 2 echoes";
  std::vector<uint8_t> id = cal({0, 0});
  ASSERT_EQ(id[0], 26);
  EXPECT_EQ(id[1], 0);                   // status
  // Words in the reply are low byte first: 309 is 0x135, stored as 0x35 and 0x01.
  EXPECT_EQ(id[5] | id[6] << 8, 309);    // protocol version
  EXPECT_EQ(id[7] | id[8] << 8, 0xA60F);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&id[9]), 6), "BIO12B");
  EXPECT_EQ(cal({0, 27}), (std::vector<uint8_t>{1, 0}));
}

TEST_F(IoApiTest, OptionBoardLines) {
  plug(1, "id = 0x700F\ndcd = 1\n");
  identify();
  ASSERT_EQ(ids_[1], 0x700F);
  uint8_t b = 0x5A;
  ASSERT_EQ(I2C_write_io(0x70, &b, I2C_KIND_100K_1), 0);
  EXPECT_EQ(IoPutDTR(2, 1), 0);
  ASSERT_EQ(I2C_read_io(0x70, &b, I2C_KIND_100K_1), 0);
  EXPECT_EQ(b, 0x52) << "bit 0x08 cleared, the others as read (DCD pulled low)";
  EXPECT_EQ(IoGetDCD(2), 1);
  EXPECT_EQ(IoCommReset(2, 1), 0);
  ASSERT_EQ(I2C_read_io(0x70, &b, I2C_KIND_100K_1), 0);
  EXPECT_EQ(b & 0x40, 0x40);

  // The first board's identification must be gone before the second is plugged, or the line calls
  // could still act on 0x700F.
  SimIo_Reset();
  IoApi_ResetState();
  plug(1, "id = 0x6E0F\n");
  identify();
  EXPECT_EQ(IoGetDCD(2), 0);
  EXPECT_EQ(IoCommPwr(2, 1), 0);
  EXPECT_EQ(IoCommShdn(2, 1), 0);
  SimIo_Service(true);
  // 0xFD is 0xFF with only bit 0x02 low, the state after both the power and the shutdown call.
  EXPECT_NE(root_.readText("/sim/io/slot1.out").find("lines = 0xFD"), std::string::npos)
      << root_.readText("/sim/io/slot1.out");
  EXPECT_EQ(IoCommReset(2, 1), 0) << "a board without a reset line is left alone";
}

}  // namespace
