// AS-i mapping: images, variables, profiles and the hot-start check.
#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "iec/iec_fixture.h"
#include "iec/t5_vm.h"
#include "iec/target/t5_asi.h"

namespace {

struct AsiVar {
  uint16_t master;
  uint8_t slave, kind, mask;
  uint16_t type, index;
};

// Configuration: options, masters (profile bytes filled with their
// number), variables.
std::function<t5img::Body(uint32_t)> AsiConfig(uint16_t masters, const std::vector<AsiVar>& vars) {
  return [masters, vars](uint32_t) {
    t5img::Body b(8 + 192 * masters, 0);
    UTIL_PutWord(&b[0], 1);
    UTIL_PutWord(&b[2], masters);
    UTIL_PutWord(&b[4], static_cast<uint16_t>(vars.size()));
    for (uint16_t m = 0; m < masters; ++m)
      for (int i = 0; i < 128; ++i) b[8 + 192 * m + i] = static_cast<uint8_t>(m + 1);
    for (const AsiVar& v : vars) {
      t5img::Body d(16, 0);
      UTIL_PutWord(&d[0], v.master);
      d[2] = v.slave;
      d[3] = v.kind;
      d[4] = v.mask;
      UTIL_PutWord(&d[6], v.type);
      UTIL_PutWord(&d[8], v.index);
      b.insert(b.end(), d.begin(), d.end());
    }
    return b;
  };
}

class AsiTest : public IecTest {
 protected:
  uint8_t* table() { return T5Db_Table(pDB, T5TB_ASI); }
  uint8_t* v8(uint32_t i) { return T5Db_Table(pDB, T5TB_DATA8) + i; }
};

TEST_F(AsiTest, OutputsGoIntoTheImagesAndInputsComeBack) {
  t5img::App app;
  app.asi = AsiConfig(2, {
                             {1, 3, 2, 0x02, T5C_BOOL, 1},    // output bit 2 of slave 3 (high nibble)
                             {1, 4, 6, 0x01, T5C_BOOL, 2},    // inverted output bit 1 of slave 4
                             {2, 5, 2, 0x0F, T5C_USINT, 3},   // whole nibble of slave 5
                             {1, 3, 1, 0x04, T5C_BOOL, 4},    // input bit of slave 3
                             {1, 6, 5, 0x01, T5C_BOOL, 5},    // inverted input
                             {2, 7, 1, 0xF0, T5C_USINT, 6},   // whole input nibble
                             {1, 0, 3, 10, T5C_BOOL, 7},      // status flag 10
                             {1, 64, 1, 0x01, T5C_BOOL, 1},   // past the bus: unlinked
                         });
  start(app);
  EXPECT_EQ(T5VMAsi_VarAddress(table(), 7), 0u);
  EXPECT_NE(T5VMAsi_VarAddress(table(), 6), 0u);
  *v8(1) = 1;
  *v8(2) = 0;
  *v8(3) = 0x1A;
  uint8_t* in1 = T5VMAsi_MasterImage(table(), 1, 0);
  uint8_t* in2 = T5VMAsi_MasterImage(table(), 2, 0);
  in1[1] = 0x40;  // slave 3: bit 0x04 of the high nibble
  in1[3] = 0x00;  // slave 6: bit clear, read inverted
  in2[3] = 0xC0;  // slave 7: high nibble 0xC
  T5VMAsi_MasterStatus(table(), 1)[1] = 0x02;  // flag 10
  T5VM_FullIOExchange(pDB);
  EXPECT_EQ(T5VMAsi_MasterImage(table(), 1, 1)[1], 0x20);
  EXPECT_EQ(T5VMAsi_MasterImage(table(), 1, 1)[2], 0x01);
  EXPECT_EQ(T5VMAsi_MasterImage(table(), 2, 1)[2] & 0xF0, 0xA0);
  EXPECT_EQ(*v8(4), 1);
  EXPECT_EQ(*v8(5), 1);
  EXPECT_EQ(*v8(6), 0x0C);
  EXPECT_EQ(*v8(7), 1);
  uint8_t profiles[256];
  T5VMAsi_GetMasterProfiles(table(), 2, profiles);
  EXPECT_EQ(profiles[0], 2);
  for (uint16_t m : {0, 3}) {
    T5VMAsi_GetMasterProfiles(table(), m, profiles);
    EXPECT_EQ(std::vector<uint8_t>(profiles, profiles + 256), std::vector<uint8_t>(256, 0xFF)) << m;
  }
}

// Closing the layer (the application stops) turns every output off: the
// images go out cleared, whatever the output variables still hold, and the
// flag lists are emptied.
TEST_F(AsiTest, CloseLeavesEveryOutputOff) {
  t5img::App app;
  app.asi = AsiConfig(1, {
                             {1, 3, 2, 0x02, T5C_BOOL, 1},   // output bit
                             {1, 4, 6, 0x01, T5C_BOOL, 2},   // inverted output: on while the variable is 0
                             {1, 9, 2, 0xF0, T5C_USINT, 3},  // whole nibble
                         });
  start(app);
  *v8(1) = 1;
  *v8(2) = 0;
  *v8(3) = 0x0B;
  T5VM_FullIOExchange(pDB);
  uint8_t* out = T5VMAsi_MasterImage(table(), 1, 1);
  ASSERT_EQ(out[1], 0x20);
  ASSERT_EQ(out[2], 0x01);
  ASSERT_EQ(out[4], 0xB0);
  T5VMAsi_MasterList(table(), 1, 4)[0] = 0xFF;
  T5VMAsi_Close(table(), pDB);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(T5VMAsi_MasterList(table(), 1, 4)[0], 0);
  EXPECT_EQ(*v8(1), 1);  // the variables keep their values
}

TEST_F(AsiTest, HotStartRefusesAnotherMasterCount) {
  t5img::App one;
  one.asi = AsiConfig(1, {{1, 1, 2, 0x01, T5C_BOOL, 1}});
  start(one);
  t5img::App two;
  two.asi = AsiConfig(2, {{1, 1, 2, 0x01, T5C_BOOL, 1}});
  t5img::Body code = t5img::Image(two);
  T5CodeImage c{code.data(), static_cast<uint32_t>(code.size())};
  EXPECT_EQ(T5VMAsi_CanHotStart(c, table(), T5Db_TableSize(pDB, T5TB_ASI)), 39);
  t5img::Body same = t5img::Image(one);
  EXPECT_EQ(T5VMAsi_CanHotStart(T5CodeImage{same.data(), static_cast<uint32_t>(same.size())}, table(),
                                T5Db_TableSize(pDB, T5TB_ASI)),
            0);
}

}  // namespace
