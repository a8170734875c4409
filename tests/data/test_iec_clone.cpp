// Clone data with an IEC application loaded: its retained variables travel
// in EIECclone.dat beside the register file and come back with it.
#include <cstring>

#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "data/reg_data.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "media_fixture.h"
#include "platform/platform.h"
#include "support/t5_image.h"

namespace {

class IecCloneData : public MediaTest {
 protected:
  void TearDown() override {
    t5img::StopApp();
    Corvane_SetRuntime(0);
    MediaTest::TearDown();
  }
  static t5img::App app() {
    t5img::App a;
    a.hasRetain = true;
    a.retain.count[t5img::A32] = 2;
    a.retain.first[t5img::A32] = 1;
    a.retain.crc = 0x5151;
    a.init32 = {{1, 10}, {2, 20}};
    return a;
  }
  uint8_t* dint(uint32_t i) { return T5Db_Table(pDB, T5TB_DATA32) + 4 * i; }
};

TEST_F(IecCloneData, RetainedValuesTravelBesideTheRegisters) {
  ASSERT_EQ(t5img::StartApp(t5img::Image(app())), 0);
  Corvane_SetRuntime(1);
  UTIL_PutDword(dint(1), 111);
  UTIL_PutDword(dint(2), 222);
  ASSERT_EQ(MakeDat("A:\\clone.dat"), 0);
  std::vector<uint8_t> iec = root_.readFile("/mnt/USB0/EIECclone.dat");
  ASSERT_EQ(iec.size(), 12u);
  EXPECT_EQ(UTIL_GetDword(iec.data()), 0x5151u);
  EXPECT_EQ(UTIL_GetDword(iec.data() + 8), 222u);

  UTIL_PutDword(dint(1), 1);
  ASSERT_EQ(LoadDat("A:\\clone.dat"), 0);
  EXPECT_EQ(UTIL_GetDword(dint(1)), 111u);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.ret"), iec);

  // Without an IEC application no such file is written.
  t5img::StopApp();
  Corvane_SetRuntime(0);
  std::remove(root_.host("/mnt/USB0/EIECclone.dat").c_str());
  ASSERT_EQ(MakeDat("A:\\clone.dat"), 0);
  EXPECT_FALSE(root_.exists("/mnt/USB0/EIECclone.dat"));
}

// Retained values that cannot be written make the clone fail whole: the old
// EIECclone.dat and clone.dat stay, and nothing is left beside them.
TEST_F(IecCloneData, RetainedValuesThatCannotBeWrittenKeepTheOldClone) {
  ASSERT_EQ(t5img::StartApp(t5img::Image(app())), 0);
  Corvane_SetRuntime(1);
  UTIL_PutDword(dint(1), 111);
  ASSERT_EQ(MakeDat("A:\\clone.dat"), 0);
  const std::vector<uint8_t> iec = root_.readFile("/mnt/USB0/EIECclone.dat");
  const std::vector<uint8_t> regs = root_.readFile("/mnt/USB0/CLONE.DAT");
  for (int kind : {PLAT_FAULT_WRITE, PLAT_FAULT_SYNC, PLAT_FAULT_RENAME}) {
    SCOPED_TRACE(kind);
    UTIL_PutDword(dint(1), 500u + static_cast<uint32_t>(kind));
    plc_reg[3000] = static_cast<uint16_t>(kind);
    PLAT_FaultSet(kind, 1);
    EXPECT_EQ(MakeDat("A:\\clone.dat"), CF_WRITE_FAILED);
    PLAT_FaultClear();
    EXPECT_EQ(root_.readFile("/mnt/USB0/EIECclone.dat"), iec);
    EXPECT_EQ(root_.readFile("/mnt/USB0/CLONE.DAT"), regs);
    EXPECT_FALSE(root_.exists("/mnt/USB0/EIECclone.dat.tmp"));
    EXPECT_FALSE(root_.exists("/mnt/USB0/CLONE.DAT~"));
  }
}

}  // namespace
