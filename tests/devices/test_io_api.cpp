// Local I/O API: slot probing, identification, configuration records, the
// calibration request and the option board's lines, on the module bus model.
#include "devices/io_fixture.h"

#include <cstring>

#include "core/run/plc_scan.h"

namespace {

class IoApiTest : public IoTest {};

TEST_F(IoApiTest, ProbingFindsEachKindOfModule) {
  struct Case {
    std::string slot0, slot1;
    uint16_t id0, id1;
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
