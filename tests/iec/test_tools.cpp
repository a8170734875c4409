// Block parameter access, CRC-16 and I/O channel helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "iec/t5_tic.h"
#include "iec/t5_tools.h"
#include "tic_fixture.h"

namespace {

using namespace tic;

// With no bytes the loop over the data changes nothing, so the empty string gives the start value
// 0xFFFF. 0x4B37 is the usual check value of the Modbus CRC over the nine digits.
TEST(Crc16, ModbusCheckValues) {
  const struct {
    const char* data;
    uint16_t crc;
  } cases[] = {{"", 0xFFFF}, {"123456789", 0x4B37}};
  for (auto c : cases) {
    SCOPED_TRACE(c.data);
    // strlen leaves the terminating NUL out of the length; counting it in would give another CRC.
    EXPECT_EQ(T5Tools_Crc16(reinterpret_cast<const uint8_t*>(c.data), static_cast<uint16_t>(std::strlen(c.data))),
              c.crc);
  }
}

class ToolsTest : public TicTest {};

TEST_F(ToolsTest, AnyParamGivesAddressLockAndSize) {
  // The lock found on REAL 3 below comes from this program, as nothing else in the test sets one,
  // so cycle() has to run before the checks.
  t5img::App a = app({{273, 3, RET}});
  a.strMax = {80};
  start(a);
  cycle();
  // Starts as neither 0 nor 1, so the later check for 0 proves that the call wrote it.
  uint8_t locked = 9;
  uint16_t size = 0;
  EXPECT_EQ(T5Tools_GetAnyParam(pDB, T5C_STRING, 1, &locked, &size), T5Db_String(pDB, 1));
  // 80 characters, the maximum and length bytes in front and the NUL behind: 80 + 2 + 1 = 83.
  EXPECT_EQ(size, 83);
  EXPECT_EQ(locked, 0);
  // REAL lies in the 32-bit table that DINT uses too, so index 3 is at 3 * 4 = 12 bytes.
  EXPECT_EQ(T5Tools_GetAnyParam(pDB, T5C_REAL, 3, &locked, &size), T5Db_Table(pDB, T5TB_DATA32) + 12);
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(size, 4);
  // Same index, another class: not locked.
  EXPECT_NE(T5Tools_GetAnyParam(pDB, T5C_INT, 3, &locked, nullptr), nullptr);
  EXPECT_EQ(locked, 0);
  EXPECT_EQ(T5Tools_GetAnyParam(pDB, 7, 1, nullptr, nullptr), nullptr);           // no such type
  EXPECT_EQ(T5Tools_GetAnyParam(pDB, T5C_DINT, 900, nullptr, nullptr), nullptr);  // outside the table
  // Without a segment an array operand is the first element's index.
  EXPECT_EQ(T5Tools_GetD32Array(pDB, 2), T5Db_Table(pDB, T5TB_DATA32) + 8);
  // Unlike the D32 array lookup, this one has no fallback to a variable's address when there is no
  // segment.
  EXPECT_EQ(T5Tools_GetCTParam(pDB, 2), nullptr);
}

TEST_F(ToolsTest, WithASegmentArrayOperandsHoldTheirOffset) {
  t5img::App a = app({{RET}});
  a.ctSegSize = 64;
  // Pairs of index and value: 32-bit variable 2 holds offset 16, inside the 64-byte segment, and
  // variable 3 holds 200, beyond it.
  a.init32 = {{2, 16}, {3, 200}};
  start(a);
  uint8_t* seg = T5Db_Table(pDB, T5TB_CTSEG);
  EXPECT_EQ(T5Tools_GetD32Array(pDB, 2), seg + 16);
  EXPECT_EQ(T5Tools_GetD8Array(pDB, 2), seg + 16);
  EXPECT_EQ(T5Tools_GetCTParam(pDB, 2), seg + 16);
  uint8_t inSegment = 0;
  EXPECT_EQ(T5Tools_GetStringArray(pDB, 2, &inSegment), seg + 16);
  EXPECT_EQ(inSegment, 1);
  EXPECT_EQ(T5Tools_GetD32Array(pDB, 3), nullptr);  // offset past the segment
}

TEST_F(ToolsTest, ChannelHelpersConvertByTheVariablesType) {
  // DINT 2 is REAL, DINT 3 an integer; LINT 1 is LREAL; string 1 of 5.
  t5img::App a = app({{RET}});
  a.varTypes = {0, 0x08, 0x04, 0};
  a.strMax = {5};
  start(a);
  uint8_t g32[4], g64[4], gs[4], g8[4];
  // A group is two words, the first variable's index and the number of channels, not a list of
  // indexes. g8 below shows it best: 4 and 2 mean variables 4 and 5.
  UTIL_PutWord(g32, 2), UTIL_PutWord(g32 + 2, 2);  // channels: DINT 2, DINT 3
  UTIL_PutWord(g64, 1), UTIL_PutWord(g64 + 2, 1);
  UTIL_PutWord(gs, 1), UTIL_PutWord(gs + 2, 1);
  UTIL_PutWord(g8, 4), UTIL_PutWord(g8 + 2, 2);
  uint8_t* d32 = T5Db_Table(pDB, T5TB_DATA32);

  T5IOX_WriteChanDint(g32, pDB, pCode, 0, 7);
  EXPECT_EQ(UTIL_GetDword(d32 + 8), fbits(7.0f));
  // Channel 1 is the integer DINT 3, so the fraction is cut towards zero: -2.9 becomes -2, not -3.
  T5IOX_WriteChanReal(g32, pDB, pCode, 1, -2.9f);
  EXPECT_EQ(static_cast<int32_t>(UTIL_GetDword(d32 + 12)), -2);
  UTIL_PutDword(d32 + 12, static_cast<uint32_t>(-3));
  EXPECT_EQ(T5IOX_ReadChanReal(g32, pDB, pCode, 1), -3.0f);
  EXPECT_EQ(T5IOX_ReadChanDint(g32, pDB, pCode, 0), 7);
  T5IOX_WriteChanLint(g64, pDB, pCode, 0, 5);
  EXPECT_EQ(T5IOX_ReadChanLReal(g64, pDB, pCode, 0), 5.0);
  EXPECT_EQ(v64(1), dbits(5.0));

  T5IOX_WriteChanCString(gs, pDB, 0, "abcdefgh");
  char text[256];
  T5IOX_ReadChanCString(gs, pDB, 0, text);
  EXPECT_STREQ(text, "abcde");
  const uint8_t counted[] = {2, 'x', 'y'};
  T5IOX_WriteChanBinString(gs, pDB, 0, counted);
  const uint8_t* back = T5IOX_ReadChanBinString(gs, pDB, 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::memcmp(back, counted, 3), 0);

  // Past the channel count: reads 0 or "", writes nothing; locked: no write.
  T5IOX_WriteChanBool(g8, pDB, 2, 1);
  // Channel 2 would be variable 4 + 2 = 6, so that is where a write past the count would show.
  EXPECT_EQ(v8(6), 0);
  EXPECT_EQ(T5IOX_ReadChanDint(g32, pDB, pCode, 2), 0);
  T5IOX_ReadChanCString(gs, pDB, 1, text);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(T5IOX_ReadChanBinString(gs, pDB, 1), nullptr);
  // Variable 5 is channel 1 of g8. Channel 0, variable 4, stays unlocked and is written last to
  // show that the lock alone stopped the other write.
  T5VMTic_LockVar(pDB, 5, 0x01);
  T5IOX_WriteChanBool(g8, pDB, 1, 1);
  EXPECT_EQ(v8(5), 0);
  T5IOX_WriteChanBool(g8, pDB, 0, 1);
  EXPECT_EQ(T5IOX_ReadChanBool(g8, pDB, 0), 1);
}

}  // namespace
