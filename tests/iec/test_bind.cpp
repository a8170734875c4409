// Binding of IEC variables to the register file: rows, per-scan
// synchronisation, system registers and the packers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "iec/corvane_bind.h"
#include "iec_fixture.h"

namespace {

using t5img::VarLoc;

constexpr uint32_t kSR5 = 3072 + 4 * 16, kSR4 = 3072 + 3 * 16;

class BindTest : public IecTest {
 protected:
  // Loads the ladder program carrying the application the way the controller does.
  void load(const t5img::App& app, const std::map<uint32_t, uint32_t>& byRegister) {
    std::map<uint32_t, uint32_t> slots;
    for (auto& [reg, loc] : byRegister) slots[t5img::SlotOf(reg)] = loc;
    t5img::Body body = t5img::AppBlock(t5img::Image(app), t5img::Bindings(slots));
    std::memcpy(ladder, body.data(), body.size());
    NvHdr_Set(ladder_bl, crc16(body.data(), static_cast<uint32_t>(body.size())),
              static_cast<uint32_t>(body.size()));
    ASSERT_EQ(CorvaneStart(), 1);
    ASSERT_NE(pDB, nullptr);
  }
  static t5img::App app() {
    t5img::App a;
    for (int k = 0; k < 6; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 8;
    a.strMax = {4};
    return a;
  }
  uint8_t* v8(uint32_t i) { return T5Db_Table(pDB, T5TB_DATA8) + i; }
  uint16_t v16(uint32_t i) { return UTIL_GetWord(T5Db_Table(pDB, T5TB_DATA16) + 2 * i); }
  void set16(uint32_t i, uint16_t v) { UTIL_PutWord(T5Db_Table(pDB, T5TB_DATA16) + 2 * i, v); }
  static uint16_t& word(uint32_t c) { return plc_reg[(c - 1024) / 16]; }
  static bool bit(uint32_t c) { return (PlcRegBytes()[(c - 1024) / 8] >> (c & 7)) & 1; }
  static void setBit(uint32_t c, bool on) {
    uint8_t& b = PlcRegBytes()[(c - 1024) / 8];
    b = on ? (b | (1u << (c & 7))) : (b & ~(1u << (c & 7)));
  }
  void scanSync() {
    CorvaneUpdateWordSRRegs();
    CorvaneUpdateBitSysRegs();
    CorvaneUpdateBitInputRegs();
    CorvaneUpdateWordInputRegs();
    CorvaneUpdateBitOutputRegs();
    CorvaneUpdateWordOutputRegs();
  }
};

TEST_F(BindTest, RowsPerSlotInSlotOrder) {
  load(app(), {
                  {1025, VarLoc(0, 1)},            // bit input
                  {1024, VarLoc(0, 2)},            // bit input, earlier slot
                  {1300, VarLoc(0, 3)},            // bit output
                  {1800, VarLoc(0, 4)},            // writable system bit
                  {2048, VarLoc(1, 1)},            // word input
                  {2560, VarLoc(1, 2)},            // word output
                  {kSR5, VarLoc(1, 3)},            // system register
                  {0x10030010, VarLoc(1, 4)},      // extended window
                  {8200, VarLoc(0, 5)},            // discrete input
                  {10300, VarLoc(0, 6)},           // discrete output
                  {0x4010, VarLoc(1, 5)},          // analogue input
                  {0x6020, VarLoc(1, 6)},          // analogue output
                  {1030, VarLoc(7, 0)},            // no storage: no row
                  {1031, VarLoc(4, 3)},            // empty STRING entry: no row
                  {1032, VarLoc(0, 8)},            // beyond the area: no row
                  {2064, VarLoc(1, 99)},           // beyond the area: no row
              });
  EXPECT_EQ(BoolInputEntries, 3u);
  EXPECT_EQ(VmDbBitInput_ptr[0].addr, 1024u);
  EXPECT_EQ(VmDbBitInput_ptr[1].addr, 1025u);
  EXPECT_EQ(VmDbBitInput_ptr[2].addr, 8200u);
  EXPECT_EQ(VmDbBitInput_ptr[1].on, 0x02);
  EXPECT_EQ(BoolOutputEntries, 2u);
  EXPECT_EQ(BoolSysEntries, 1u);
  EXPECT_EQ(VmDbBitSys_ptr[0].bitno, CORVANE_SYSBIT_WRITABLE | (1800 & 7));
  EXPECT_EQ(WordInputEntries, 2u);
  EXPECT_EQ(VmDbWordInput_ptr[1].addr, 0x4010u);
  EXPECT_EQ(WordOutputEntries, 2u);
  ASSERT_EQ(WordSREntries, 2u);
  EXPECT_EQ(VmDbWordSR_ptr[0].flags, CORVANE_SR_WRITABLE);
  EXPECT_EQ(VmDbWordSR_ptr[0].max, 4);
  EXPECT_EQ(VmDbWordSR_ptr[1].flags, 0) << "the extended window is read-only";
  EXPECT_EQ(VmDbWordSR_ptr[1].reg, PlcReg_Ptr(0x10030010, 16));
  for (uint32_t i = 0; i < BoolInputEntries; ++i) EXPECT_EQ(VmDbBitInput_ptr[i].last, 0);
  EXPECT_EQ(VmDbWordInput_ptr[0].lastw, 0);
  EXPECT_EQ(corvane_variables_enumerateded, 1);
}

// Word rows: the register wins when both changed; bit rows: the variable wins.
TEST_F(BindTest, InputConflicts) {
  load(app(), {{2048, VarLoc(1, 1)}, {1024, VarLoc(0, 1)}});
  scanSync();
  word(2048) = 5;
  scanSync();
  EXPECT_EQ(v16(1), 5);
  set16(1, 7);
  scanSync();
  EXPECT_EQ(word(2048), 7);
  word(2048) = 8;
  set16(1, 9);
  scanSync();
  EXPECT_EQ(word(2048), 8);
  EXPECT_EQ(v16(1), 8);

  setBit(1024, true);
  scanSync();
  EXPECT_EQ(*v8(1), 1);
  setBit(1024, false);
  *v8(1) = 0;
  scanSync();
  EXPECT_FALSE(bit(1024));
  setBit(1024, true);
  scanSync();
  *v8(1) = 0;  // both changed: the IEC value stays
  setBit(1024, false);
  setBit(1024, true);
  scanSync();
  EXPECT_EQ(*v8(1), 0);
  EXPECT_FALSE(bit(1024));
}

// The first synchronisation after a start goes the row's way whatever the
// old register held: an output takes the variable's initial value, an
// input variable takes the register.
TEST_F(BindTest, FirstSynchronisationGoesTheRowsWay) {
  const struct { uint32_t reg; bool bitRow; uint16_t old, initial, want; } cases[] = {
      {2560, false, 5000, 7, 7}, {0x6000, false, 5000, 7, 7},  // word outputs
      {2048, false, 3, 7, 3},    {0x4000, false, 3, 7, 3},     // word inputs
      {1280, true, 1, 0, 0},     {10240, true, 1, 0, 0},       // bit outputs
      {1024, true, 0, 1, 0},     {8192, true, 0, 1, 0},        // bit inputs
  };
  for (const auto& c : cases) {
    t5img::App a = app();
    if (c.bitRow) a.init8 = {{1, static_cast<uint8_t>(c.initial)}};
    else a.init16 = {{1, c.initial}};
    if (c.bitRow) setBit(c.reg, c.old != 0);
    else word(c.reg) = c.old;
    load(a, {{c.reg, VarLoc(c.bitRow ? 0 : 1, 1)}});
    scanSync();
    if (c.bitRow) {
      EXPECT_EQ(bit(c.reg), c.want != 0) << c.reg;
      EXPECT_EQ(*v8(1), c.want) << c.reg;
    } else {
      EXPECT_EQ(word(c.reg), c.want) << c.reg;
      EXPECT_EQ(v16(1), c.want) << c.reg;
    }
    CorvaneStop();
  }
}

// An 8-bit variable on a word row moves only its byte.
TEST_F(BindTest, ByteVariableOnAWordRow) {
  t5img::App a = app();
  a.init8 = {{2, 0x77}};
  load(a, {{2560, VarLoc(0, 1)}, {2048, VarLoc(0, 3)}});
  *v8(1) = 0x34;
  scanSync();
  EXPECT_EQ(word(2560), 0x0034);
  EXPECT_EQ(*v8(2), 0x77);
  word(2048) = 0x1299;
  scanSync();
  EXPECT_EQ(*v8(3), 0x99);
  EXPECT_EQ(*v8(2), 0x77);
  EXPECT_EQ(*v8(4), 0);
  scanSync();
  EXPECT_EQ(word(2048), 0x1299) << "the register's high byte is left alone";
}

// First scan: registers into variables. Later: writes within the limits go
// through the controller's write (register 5 changes the mode), others are
// undone; read-only registers never change from the IEC side.
TEST_F(BindTest, SystemRegisters) {
  SysReg(5) = 1;
  SysReg(4) = 0x40;
  load(app(), {{kSR5, VarLoc(1, 1)}, {kSR4, VarLoc(1, 2)}, {1800, VarLoc(0, 1)}});
  set16(1, 3);
  set16(2, 9);
  *v8(1) = 1;
  scanSync();
  EXPECT_EQ(v16(1), 1) << "first synchronisation copies the register";
  EXPECT_EQ(v16(2), 0x40);
  EXPECT_EQ(*v8(1), 0);
  *v8(1) = 1;
  scanSync();
  EXPECT_TRUE(bit(1800)) << "writable system bit";

  for (uint16_t bad : {uint16_t{7}, uint16_t{0xFFFF}}) {
    set16(1, bad);
    scanSync();
    EXPECT_EQ(SysReg(5), 1) << bad;
    EXPECT_EQ(v16(1), 1) << bad;
  }
  set16(2, 0x41);
  scanSync();
  EXPECT_EQ(SysReg(4), 0x40);
  EXPECT_EQ(v16(2), 0x40);

  set16(1, 0);  // idle mode through SetPlcMode: the runtime is suspended
  CorvaneUpdateWordSRRegs();
  EXPECT_EQ(SysReg(5), 0);
  EXPECT_EQ(iVmAlive, T5VM_SUSPENDED);
  EXPECT_EQ(v16(1), 0);
}

// Rows never outlive their database: a stop empties them, a start rebuilds
// them from the values as they stand, and its first synchronisation writes
// the output from the variable.
TEST_F(BindTest, NoRowWithoutDatabase) {
  load(app(), {{2560, VarLoc(1, 1)}, {kSR5, VarLoc(1, 2)}});
  set16(1, 42);
  scanSync();
  EXPECT_EQ(word(2560), 42);
  CorvaneStop();
  EXPECT_EQ(pDB, nullptr);
  EXPECT_EQ(WordOutputEntries + WordSREntries, 0u);
  word(2560) = 1;
  scanSync();
  EXPECT_EQ(word(2560), 1);
  uint32_t loc = VarLoc(1, 1);
  EXPECT_EQ(CorvaneCalculateVmDbAddress(&loc, 0, 0, nullptr), nullptr);
  ASSERT_EQ(CorvaneStart(), 1);
  ASSERT_EQ(WordOutputEntries, 1u);
  EXPECT_EQ(VmDbWordOutput_ptr[0].lastw, 1);
  EXPECT_EQ(VmDbWordOutput_ptr[0].var, T5Db_Table(pDB, T5TB_DATA16) + 2);
  scanSync();
  EXPECT_EQ(word(2560), 0);
  EXPECT_EQ(v16(1), 0);
}

TEST_F(BindTest, AddressesStayInTheirArea) {
  load(app(), {});
  const struct { uint32_t loc; bool found; uint32_t room; } cases[] = {
      {VarLoc(1, 7), true, 2},  {VarLoc(1, 8), false, 0}, {VarLoc(3, 7), true, 8},
      {VarLoc(0, 0xFFFFF), false, 0}, {VarLoc(4, 1), true, 4}, {VarLoc(4, 2), false, 0},
      {VarLoc(5, 8), false, 0},
  };
  for (const auto& c : cases) {
    uint8_t* p = CorvaneCalculateVmDbAddress(&c.loc, 0, 0, nullptr);
    EXPECT_EQ(p != nullptr, c.found) << std::hex << c.loc;
    EXPECT_EQ(CorvaneVmDbRoom(c.loc), c.room) << std::hex << c.loc;
    // The register file's port, which the drivers and protocols use, answers the same.
    EXPECT_EQ(PlcReg_IecAddress(c.loc, nullptr), p) << std::hex << c.loc;
    EXPECT_EQ(PlcReg_IecRoom(c.loc), c.room) << std::hex << c.loc;
  }
  uint8_t fallback;
  uint32_t none = VarLoc(7, 0);
  EXPECT_EQ(CorvaneCalculateVmDbAddress(&none, 0, 0, &fallback), &fallback);
}

// The payload plug-ins keep the two flags' addresses and read them on every scan.
TEST_F(BindTest, FlagAddressesFollowTheRuntime) {
  const uint8_t* runtime = PlcReg_IecRuntimeFlag();
  const uint8_t* bound = PlcReg_IecBoundFlag();
  load(app(), {});
  Corvane_SetRuntime(1);
  ASSERT_EQ(EnumCorvaneVars(), 1);
  EXPECT_EQ(*runtime, 1);
  EXPECT_EQ(*bound, 1);
  ClearCorvaneFlags(0);
  EXPECT_EQ(*bound, 0);
  Corvane_SetRuntime(0);
  EXPECT_EQ(*runtime, 0);
  // Without a runtime installed they are a byte that reads 0, never null.
  PlcReg_SetIecPort(PlcRegIecPort{});
  ASSERT_NE(PlcReg_IecRuntimeFlag(), nullptr);
  ASSERT_NE(PlcReg_IecBoundFlag(), nullptr);
  EXPECT_EQ(*PlcReg_IecRuntimeFlag(), 0);
  EXPECT_EQ(*PlcReg_IecBoundFlag(), 0);
  EXPECT_EQ(PlcReg_IecAddress(VarLoc(1, 1), nullptr), nullptr);
  Corvane_InstallRegPort();
}

TEST(CorvanePackers, ByteToBit) {
  uint8_t out[3] = {0xAA, 0xAA, 0xAA};
  const uint8_t in[9] = {1, 0, 1, 1, 0, 0, 0, 1, 1};
  Corvane_Byte_To_Bit(in, out, 0);
  EXPECT_EQ(out[0], 0xAA);
  Corvane_Byte_To_Bit(in, out, 9);
  EXPECT_EQ(out[0], 0x8D);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out[2], 0xAA);
  uint8_t back[9];
  Corvane_Bit_To_Byte(out, back, 9);
  EXPECT_EQ(std::memcmp(back, in, 9), 0);
}

}  // namespace
