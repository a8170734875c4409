// Variable map: lookups, descriptions and symbol paths on a built database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "iec/corvane_bind.h"
#include "iec/t5_map.h"
#include "iec/t5_tic.h"
#include "iec_fixture.h"

namespace {

// Checks how a database's variable map finds variables and reaches their data. Each test describes
// an application in a t5img::App, and start() turns that into the database pDB and the code image
// pCode, which the map calls take together. A symbol, index or tag leads to a map item, the item
// leads to its data, and paths such as "Arr[2]" or "Pt.Grid[2,1]" lead straight to an address and
// a type. Later tests rebuild the map inside the same database, after which lookups must pass the
// image it was rebuilt from.
class MapTest : public IecTest {
 protected:
  void SetUp() override {
    IecTest::SetUp();
    t5img::App a;
    a.alloc[t5img::A16] = a.init[t5img::A16] = a.decl[t5img::A16] = 8;
    // Pairs of index and value. "Arr" starts at INT 3 and has three elements, so it covers 10, 11
    // and 12, and "Tank.Level" shares its first word.
    a.init16 = {{1, 111}, {2, 222}, {3, 10}, {4, 11}, {5, 12}};
    a.alloc[t5img::ASTRING] = a.init[t5img::ASTRING] = a.decl[t5img::ASTRING] = 4;
    a.strMax = {4, 4, 4};
    // The order counts: Descriptions asks for items by their position here, 0 being "Motor1" and 5
    // the long symbol. The two spellings of "Motor1" differ only in case, to make a duplicate. The
    // 7 closing the first row is the tag looked up later.
    a.map = {
        {"Motor1", T5C_INT, 1, 1, 0, 7},
        {"MOTOR1", T5C_INT, 2},
        {"Tank.Level", T5C_UINT, 3},
        {"Arr", T5C_INT, 3, 3},
        {"Names", T5C_STRING, 1, 3, 4},
        {long256_, T5C_INT, 6},
    };
    start(a);
  }
  // 256 characters, the longest path segment still read. The closing 'Z' is the one character lost
  // when a description cuts the symbol to 255.
  const std::string long256_ = std::string(255, 'L') + "Z";
};

TEST_F(MapTest, SymbolsAreCaseInsensitiveAndTheLaterWins) {
  T5MapItem* it = T5Map_GetBySymbol(pDB, pCode, "motor1");
  ASSERT_NE(it, nullptr);
  // Both spellings match "motor1"; INT 2 comes from the second row, INT 1 would mean that the
  // earlier one won.
  EXPECT_EQ(T5Map_GetIndex(pCode, it), 2);
  EXPECT_EQ(UTIL_GetWord(T5Map_GetData(pDB, it)), 222);
  EXPECT_EQ(T5VMMap_SymbolHash("ab"), T5VMMap_SymbolHash("AB"));
  // Each step multiplies by 33 and adds the upper-case character, starting from zero: 65, then 65
  // x 33 + 66 = 2211.
  EXPECT_EQ(T5VMMap_SymbolHash("AB"), 33 * 'A' + 'B');
  // By index: UINT counts as INT; by tag.
  EXPECT_EQ(T5Map_GetByIndex(pDB, pCode, T5C_INT, 3), T5Map_GetBySymbol(pDB, pCode, "Arr"));
  EXPECT_STREQ(T5Map_GetSymbol(pCode, T5Map_GetByNumTag(pDB, pCode, 7)), "Motor1");
  EXPECT_EQ(T5Map_GetByNumTag(pDB, pCode, 8), nullptr);
  EXPECT_EQ(T5Map_GetVSIBit(pDB, pCode, T5C_INT, 1, 40), 0) << "no status information";
}

TEST_F(MapTest, Paths) {
  uint16_t type = 0;
  uint8_t* p = T5VmSyb_ParseSingle(pDB, pCode, "Tank.Level", &type);
  ASSERT_NE(p, nullptr) << "a dotted symbol is found though Tank is no item";
  EXPECT_EQ(UTIL_GetWord(p), 10);
  EXPECT_EQ(type, T5C_UINT);
  // Indices count from 0, so element 2 is INT 3 + 2 = 5, which was set to 12.
  p = T5VmSyb_ParseSingle(pDB, pCode, "Arr[2]", &type);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(UTIL_GetWord(p), 12);
  const char* typeName = nullptr;
  // Element 1 of an array starting at string 1 is string 2.
  uint8_t* s = T5VmSyb_Parse(pDB, pCode, "Names[1]", &type, &typeName);
  EXPECT_EQ(s, T5Db_String(pDB, 2)) << "STRING arrays give the element's string";
  EXPECT_STREQ(typeName, "STRING");
  // In order: index past the end, text after the bracket, an array without an index, an empty
  // index, a missing bracket, an index on a single variable, a member of an elementary one, an
  // unknown name, and the first half of a dotted symbol.
  for (const char* bad : {"Arr[3]", "Arr[2]x", "Arr", "Arr[]", "Arr[1", "Motor1[0]", "Tank.Level.x",
                          "Nothing", "Tank"})
    EXPECT_EQ(T5VmSyb_ParseSingle(pDB, pCode, bad, &type), nullptr) << bad;
  // Segments: 256 characters are read, one more is refused.
  EXPECT_NE(T5VmSyb_ParseSingle(pDB, pCode, long256_.c_str(), &type), nullptr);
  std::string longer = long256_ + "Q";
  EXPECT_EQ(T5VmSyb_ParseSingle(pDB, pCode, longer.c_str(), &type), nullptr);
  std::string dotted = "Tank." + std::string(300, 'x');
  EXPECT_EQ(T5VmSyb_ParseSingle(pDB, pCode, dotted.c_str(), &type), nullptr);
}

TEST_F(MapTest, Descriptions) {
  uint8_t out[T5MAP_MAXSEGMENT + 16];
  // A description takes 12 bytes besides the symbol's characters, so "Motor1" gives 18.
  EXPECT_EQ(T5Map_GetDescLength(pDB, pCode, 0), 12u + 6);
  EXPECT_EQ(T5Map_GetDesc(pDB, pCode, 0, out), 12u + 6);
  // Byte 10 is the symbol's length, its text starts at byte 11 and a zero ends it: 11 + 6 + 1 =
  // 18.
  const uint8_t motor[] = {0, 11, 0, 1, 0, 0, 0, 1, 0, 3, 6, 'M', 'o', 't', 'o', 'r', '1', 0};
  EXPECT_EQ(std::memcmp(out, motor, sizeof motor), 0);
  // The length has a single byte, so 255 is the most it can state.
  EXPECT_EQ(T5Map_GetDesc(pDB, pCode, 5, out), 12u + 255) << "symbols beyond 255 are cut";
  EXPECT_EQ(out[10], 255);
  // Position 6 is one past the last item. It still gets the 12 bytes, with a symbol length of 0.
  EXPECT_EQ(T5Map_GetDesc(pDB, pCode, 6, out), 12u);
  // The OR is zero only if both bytes are, so one check covers the two.
  EXPECT_EQ(out[0] | out[10], 0);
  // pos carries the walk's place from GetFirst to each GetNext; the walk ends at a null item.
  uint32_t pos = 0, n = 0;
  for (T5MapItem* it = T5Map_GetFirst(pDB, &pos); it; it = T5Map_GetNext(pDB, &pos)) ++n;
  EXPECT_EQ(n, 6u);
  EXPECT_TRUE(T5Map_CheckPointer(pDB, T5Map_GetBySymbol(pDB, pCode, "Arr")));
  // An address inside the database is not enough; it has to be that of a map item.
  EXPECT_FALSE(T5Map_CheckPointer(pDB, pDB + 1));
}

}  // namespace

namespace {

// Type definitions: DINT, INT, GRID (INT, dimensions 2 and 3), POINT {X DINT, Y INT, Grid GRID}.
t5img::Body PointTypes() {
  // The number after each line is the byte offset where that definition starts, and definitions
  // refer to each other by it. Changing a name's length moves all that follow: "DINT" takes 4 + 3
  // = 7 bytes, so INT starts at 7. The offsets 7, 13, 33 and 44 used below must then be changed
  // too.
  Bytes b;
  b.str("DINT").u8(0).u8(1).u8(T5C_DINT);                           // 0
  b.str("INT").u8(0).u8(1).u8(T5C_INT);                             // 7
  // Element type at 7 (INT), element size 2, then the dimensions 2 and 3, stored in the reverse of
  // the order in which a path gives its indices.
  b.str("GRID").u8(0).u8(3).u16(7).u32(2).u32(2).u32(3);            // 13
  // Three members, the first one defined at offset 44.
  b.str("POINT").u8(0).u8(5).u16(3).u16(44);                        // 33
  b.str("X").u8(0).u8(6).u16(0).u32(0);                             // 44
  b.str("Y").u8(0).u8(6).u16(7).u32(4);                             // 53
  // The last number is the member's place within POINT: X at 0, Y at 4, Grid at 8.
  b.str("Grid").u8(0).u8(6).u16(13).u32(8);                         // 62
  return b.vec();
}

// Starts no application by itself: each test fills in its own definitions and must call start()
// before it uses pDB or pCode.
class ComplexMapTest : public IecTest {};

TEST_F(ComplexMapTest, MemberAndIndexPaths) {
  t5img::App a;
  a.ctSegSize = 64;
  a.ctDefs = PointTypes();
  // Offsets into the complex-type segment. The first four bytes are 0x000186A0 = 100000, low byte
  // first, for Pt.X at 16; the 77 at 34 is for Pt.Grid[2,1].
  a.ctInit = {{16, {0xA0, 0x86, 0x01, 0x00}}, {34, {77, 0}}};
  t5img::MapVar pt{"Pt", T5C_COMPLEX, 0};
  pt.complex = true;
  // ctData is where the variable's data begins in the segment, ctType the offset of its
  // definition, here POINT at 33.
  pt.ctData = 16;
  pt.ctType = 33;
  a.map = {pt};
  start(a);
  uint8_t* seg = T5Db_Table(pDB, T5TB_CTSEG);
  uint16_t type = 0;
  EXPECT_EQ(T5VmSyb_ParseSingle(pDB, pCode, "Pt.X", &type), seg + 16);
  EXPECT_EQ(UTIL_GetDword(seg + 16), 100000u);
  EXPECT_EQ(type, T5C_DINT);
  // Member names ignore case as symbols do. Y lies at 16 + 4 = 20.
  EXPECT_EQ(T5VmSyb_ParseSingle(pDB, pCode, "pt.y", &type), seg + 20);
  EXPECT_EQ(type, T5C_INT);
  // Indices take the stored dimensions from the last one: [i, j] with i < 3,
  // j < 2, element i x 2 + j.
  uint8_t* g = T5VmSyb_ParseSingle(pDB, pCode, "Pt.Grid[2,1]", &type);
  // Element 2 x 2 + 1 = 5 of two bytes each is 10 bytes into Grid, so 16 + 8 + 10 = 34.
  EXPECT_EQ(g, seg + 34);
  EXPECT_EQ(UTIL_GetWord(g), 77);
  // Each index is held to its own dimension: [0,2] is refused although element 2 exists in the
  // flat array. Too few or too many indices, unknown members, members of an elementary one and
  // whole structures or arrays are refused too.
  for (const char* bad : {"Pt.Grid[3,0]", "Pt.Grid[0,2]", "Pt.Grid[1]", "Pt.Grid[1,2,0]", "Pt.Z",
                          "Pt.Xx", "Pt.X.Y", "Pt", "Pt.Grid"})
    EXPECT_EQ(T5VmSyb_ParseSingle(pDB, pCode, bad, &type), nullptr) << bad;
  const char* name = nullptr;
  // T5VmSyb_Parse accepts the whole array that T5VmSyb_ParseSingle has just refused, and names its
  // type. The address is 16 + 8 = 24.
  EXPECT_EQ(T5VmSyb_Parse(pDB, pCode, "Pt.Grid", &type, &name), seg + 24);
  EXPECT_EQ(type, T5C_COMPLEX);
  EXPECT_STREQ(name, "GRID");
}

}  // namespace

namespace {

// A map rebuilt for a new image keeps its place when item size and allocation
// match, and refuses otherwise.
TEST_F(MapTest, HotRestartOfTheMap) {
  t5img::App same;
  same.alloc[t5img::A16] = same.init[t5img::A16] = same.decl[t5img::A16] = 8;
  // Six items, as many as the running map has, so the new map fits into the old one's place.
  same.map = {{"Fresh", T5C_INT, 4}, {"B", T5C_INT, 1}, {"C", T5C_INT, 1}, {"D", T5C_INT, 1},
              {"E", T5C_INT, 1}, {"F", T5C_INT, 1}};
  t5img::Body code = t5img::Image(same);
  T5CodeImage c = view(code);
  // 0 means that the restart is possible, 1 that it is refused.
  EXPECT_EQ(T5VMMap_CanHotRestart(pDB, c), 0);
  ASSERT_EQ(T5VMMap_HotRestart(pDB, c), 0);
  // The new image sets no initial values, so the 11 is what INT 4 already held: the map was
  // replaced and the data kept.
  EXPECT_EQ(UTIL_GetWord(T5Map_GetData(pDB, T5Map_GetBySymbol(pDB, c, "fresh"))), 11);
  EXPECT_EQ(T5Map_GetBySymbol(pDB, c, "Motor1"), nullptr);
  t5img::App bigger = same;
  // A seventh item makes the map larger than the place it has.
  bigger.map.push_back({"G", T5C_INT, 1});
  t5img::Body code2 = t5img::Image(bigger);
  EXPECT_EQ(T5VMMap_CanHotRestart(pDB, view(code2)), 1);
  EXPECT_EQ(T5VMMap_HotRestart(pDB, view(code2)), 1);
}

}  // namespace

namespace {

// Variables of every elementary type, an external INT pair, an item with a
// profile and properties.
class MapValueTest : public IecTest {
 protected:
  void SetUp() override {
    IecTest::SetUp();
    t5img::App a;
    a.init16 = {{1, 0}, {5, 55}, {6, 66}};
    a.strMax = {4, 4, 4};
    // Externals 0 and 1 are bound to INT 5 and external 2 to INT 6. "Ext" starts at external 1 and
    // has two elements, which leaves external 0 as a neighbour that must not change.
    a.xv = {{T5C_INT, 5}, {T5C_INT, 5}, {T5C_INT, 6}};
    t5img::MapVar props{"Pr", T5C_INT, 3};
    props.profile = "PumpProfile";
    props.props = {1, 2, 3, 4};
    a.map = {{"B", T5C_BOOL, 1},   {"U8", T5C_USINT, 2}, {"I", T5C_INT, 1},   {"U16", T5C_UINT, 2},
             {"D", T5C_DINT, 1},   {"R", T5C_REAL, 2},   {"UD", T5C_UDINT, 3}, {"T", T5C_TIME, 1},
             {"L", T5C_LINT, 1},   {"LR", T5C_LREAL, 2}, {"S", T5C_STRING, 1, 1, 4},
             {"Ext", T5C_INT | T5C_EXTERN, 1, 2}, props, {"Last", T5C_INT, 4}};
    start(a);
  }
  T5MapItem* item(const char* symbol) { return T5Map_GetBySymbol(pDB, pCode, symbol); }
};

TEST_F(MapValueTest, ValuesAreConvertedToAndFromEachType) {
  // Each value is stored as 64 bits and read back in three ways. 40000 in an INT becomes 40000 -
  // 65536 = -25536, and its DWORD keeps the sign as 0xFFFF9C40. -1 in the UDINT reads as -1
  // through the long but as 4294967295 through the LREAL. The LINT holds 2^40 + 7, of which the
  // 32-bit reads see just the low half, 7.
  struct Case {
    const char* symbol;
    int64_t set;        // through SetLIntValue
    int32_t asLong;
    uint32_t asDWord;
    double asLReal;
  } cases[] = {
      {"B", 5, 1, 1, 1},                            // non-zero is TRUE
      {"U8", -1, 255, 255, 255},                    // 8-bit types read unsigned
      {"I", 40000, -25536, 0xFFFF9C40u, -25536},    // INT signed
      {"U16", 40000, 40000, 40000, 40000},          // UINT unsigned
      {"UD", -1, -1, 0xFFFFFFFFu, 4294967295.0},
      {"T", 90000, 90000, 90000, 90000},
      {"L", int64_t{1} << 40 | 7, 7, 7, 1099511627783.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    T5MapItem* it = item(c.symbol);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(T5Map_SetLIntValue(pDB, pCode, it, c.set), 0);
    EXPECT_EQ(T5Map_GetLongValue(pDB, pCode, it), c.asLong);
    EXPECT_EQ(T5Map_GetDWordValue(pDB, pCode, it), c.asDWord);
    EXPECT_DOUBLE_EQ(T5Map_GetLRealValue(pDB, pCode, it), c.asLReal);
  }
  // Floating variables: integers stored exactly, reads into integers truncated.
  EXPECT_EQ(T5Map_SetRealValue(pDB, pCode, item("R"), -2.75f), 0);
  // Truncated towards zero; rounding down would give -3.
  EXPECT_EQ(T5Map_GetLongValue(pDB, pCode, item("R")), -2);
  EXPECT_FLOAT_EQ(T5Map_GetRealValue(pDB, pCode, item("R")), -2.75f);
  EXPECT_EQ(T5Map_SetLongValue(pDB, pCode, item("LR"), 123), 0);
  EXPECT_DOUBLE_EQ(T5Map_GetLRealValue(pDB, pCode, item("LR")), 123.0);
  // 1e12 fits into 64 bits, so nothing is held back there. Its low 32 bits, 0xD4A51000, read as
  // the signed value -727379968.
  EXPECT_EQ(T5Map_SetLRealValue(pDB, pCode, item("D"), 1e12), 0) << "held at the ends, then cut to 32 bits";
  EXPECT_EQ(T5Map_GetLIntValue(pDB, pCode, item("D")), static_cast<int32_t>(static_cast<int64_t>(1e12)));
  // The DWORD is taken as unsigned; through a signed 32-bit value, -1 would come back.
  EXPECT_EQ(T5Map_SetDWordValue(pDB, pCode, item("LR"), 0xFFFFFFFFu), 0);
  EXPECT_EQ(T5Map_GetLIntValue(pDB, pCode, item("LR")), 4294967295LL);
  // STRING: forced and cut at its maximum; no numeric value.
  uint32_t n = 0;
  // A length of 0 takes the text up to its terminator; the 2 further down takes just that many
  // characters.
  EXPECT_EQ(T5Map_SetStringValue(pDB, pCode, item("S"), "hello", 0), 0);
  EXPECT_EQ(std::string(T5Map_GetStringValue(pDB, pCode, item("S"), &n)), "hell");
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(T5Map_SetStringValue(pDB, pCode, item("S"), "xyz", 2), 0);
  const char* text = T5Map_GetStringValue(pDB, pCode, item("S"), &n);
  EXPECT_EQ(std::string(text, n), "xy");
  // A setter reports the wrong type by returning 1, while the numeric getter can only answer 0,
  // which looks like a stored zero.
  EXPECT_EQ(T5Map_SetLongValue(pDB, pCode, item("S"), 1), 1);
  EXPECT_EQ(T5Map_GetLongValue(pDB, pCode, item("S")), 0);
  EXPECT_EQ(T5Map_GetStringValue(pDB, pCode, item("I"), &n), nullptr);
  EXPECT_EQ(T5Map_SetStringValue(pDB, pCode, item("I"), "1", 0), 1);
  EXPECT_EQ(T5Map_SetLongValue(pDB, pCode, nullptr, 1), 1);
}

TEST_F(MapValueTest, LockedVariablesKeepTheirValue) {
  T5MapItem* i = item("I");
  ASSERT_EQ(T5Map_SetLongValue(pDB, pCode, i, 12), 0);
  // One lock byte serves index 1 of every class, with a bit for each class: 0x02 holds INT 1, 0x20
  // STRING 1 and 0x80 external 1.
  T5VMTic_LockVar(pDB, 1, 0x04);  // another class's bit: INT stays free
  EXPECT_EQ(T5Map_IsLocked(pDB, pCode, i), 0);
  T5VMTic_LockVar(pDB, 1, 0x02);
  EXPECT_EQ(T5Map_IsLocked(pDB, pCode, i), 1);
  // The refused write returns 1, and the 12 written before the lock stays.
  EXPECT_EQ(T5Map_SetLongValue(pDB, pCode, i, 13), 1);
  EXPECT_EQ(T5Map_GetLongValue(pDB, pCode, i), 12);
  T5VMTic_LockVar(pDB, 1, 0x20);
  EXPECT_EQ(T5Map_SetStringValue(pDB, pCode, item("S"), "new", 0), 1);
  // An external variable (external 1) by bit 7 of its lock byte alone.
  EXPECT_EQ(T5Map_IsLocked(pDB, pCode, item("Ext")), 0);
  // The lock goes by the external's own number, 1, and not by the INT 5 it is bound to.
  T5VMTic_LockVar(pDB, 1, 0x80);
  EXPECT_EQ(T5Map_IsLocked(pDB, pCode, item("Ext")), 1);
  EXPECT_EQ(T5Map_IsLocked(pDB, pCode, nullptr), 0);
}

TEST_F(MapValueTest, AnExternalVariableTakesItsAddressForEveryElement) {
  T5MapItem* ext = item("Ext");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(T5Map_GetLongValue(pDB, pCode, ext), 55) << "bound by the code to INT 5";
  // INT n lies 2 x n bytes into its table. The target is an offset from the start of the database,
  // not a pointer.
  const uint32_t target = T5Db_TableOffset(pDB, T5TB_DATA16) + 2 * 2;  // INT 2
  ASSERT_EQ(T5Map_SetXVAddress(pDB, pCode, ext, target), 0);
  // Each external has a 4-byte entry counted from 0, so 4 bytes in is external 1.
  const uint8_t* xv = T5Db_Table(pDB, T5TB_XV) + 4;  // external 1 onwards
  EXPECT_EQ(UTIL_GetDword(xv), target);
  EXPECT_EQ(UTIL_GetDword(xv + 4), target + 2) << "the second element one INT further";
  EXPECT_EQ(UTIL_GetDword(xv - 4), T5Db_TableOffset(pDB, T5TB_DATA16) + 2 * 5) << "external 0 is not the item's";
  EXPECT_EQ(T5Map_GetData(pDB, ext), pDB + target);
  // "U16" is index 2 of the same 16-bit table, hence the very word "Ext" now points to.
  ASSERT_EQ(T5Map_SetLongValue(pDB, pCode, item("U16"), 4321), 0);
  EXPECT_EQ(T5Map_GetLongValue(pDB, pCode, ext), 4321);
  // Refused: not external, before the tables, past the database's end.
  EXPECT_EQ(T5Map_SetXVAddress(pDB, pCode, item("I"), target), 1);
  EXPECT_EQ(T5Map_SetXVAddress(pDB, pCode, ext, 4), 1);
  // The first element would just fit into the last two bytes, but the second would end two bytes
  // past the end. The range check has to cover the whole array.
  EXPECT_EQ(T5Map_SetXVAddress(pDB, pCode, ext, T5VM_GetTotalDBSize(pDB) - 2), 1);
  // None of the refused calls changed the address set before.
  EXPECT_EQ(UTIL_GetDword(xv), target);
}

TEST_F(MapValueTest, ProfileAndProperties) {
  T5MapItem* pr = item("Pr");
  char profile[17];
  EXPECT_EQ(T5Map_GetProfileName(pCode, pr, profile), 11u);
  EXPECT_STREQ(profile, "PumpProfile");
  ASSERT_EQ(T5Map_GetPropsSize(pCode, pr), 4u);
  // An offset into the code image, with 0 standing for no properties, so it is checked before it
  // is used.
  const uint32_t at = T5Map_GetProps(pCode, pr);
  ASSERT_NE(at, 0u);
  EXPECT_EQ(std::vector<uint8_t>(pCode.p + at, pCode.p + at + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(T5Map_GetProps(pCode, item("I")), 0u);
  EXPECT_EQ(T5Map_GetProfileName(pCode, item("I"), profile), 0u);
  // Without a profile the buffer is still written, so the name left from the call above does not
  // remain.
  EXPECT_STREQ(profile, "");
  EXPECT_EQ(T5Map_GetTypeInfo(pCode, item("I")), 0u) << "no complex-type information";
}

TEST_F(MapTest, ArraysOfOneElementaryTypeAndNamesAsSymbols) {
  uint32_t count = 0;
  uint16_t type = 0;
  T5MapItem* arr = T5Map_GetBySymbol(pDB, pCode, "Arr");
  EXPECT_EQ(T5Map_IsArrayOfSingleVar(pDB, pCode, arr, &count, &type), T5Map_GetData(pDB, arr));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(type, T5C_INT);
  // A single variable is no array: the result is null and the count of 3 from the call before is
  // set back to 0.
  EXPECT_EQ(T5Map_IsArrayOfSingleVar(pDB, pCode, T5Map_GetBySymbol(pDB, pCode, "Motor1"), &count, &type), nullptr);
  EXPECT_EQ(count, 0u);
  // A variable is known by its whole name only.
  EXPECT_EQ(CorvaneEnumerateVarialbes(pDB, pCode, "tank.level"), T5Map_GetBySymbol(pDB, pCode, "Tank.Level"));
  EXPECT_EQ(CorvaneEnumerateVarialbes(pDB, pCode, "Arr[1]"), nullptr);
  EXPECT_EQ(CorvaneEnumerateVarialbes(nullptr, pCode, "Arr"), nullptr);
}

}  // namespace

namespace {

// Complex items: POINT as in PointTypes, and arrays of one elementary type
// named as the compiler names them.
t5img::Body ArrayTypes() {
  // PointTypes comes first so that its offsets stay valid; the new definitions go on from 74.
  Bytes b;
  b.raw(PointTypes());
  b.str("REAL").u8(0).u8(1).u8(T5C_REAL);                       // 74
  // The name gives the dimensions as [3,2], the stored fields as 2 and then 3.
  b.str("REAL[3,2]").u8(0).u8(3).u16(74).u32(4).u32(2).u32(3);  // 81
  // The element type stored is the INT at 7, yet the test expects UINT: the answer follows the
  // "WORD" in the name.
  b.str("WORD[5]").u8(0).u8(2).u16(7).u32(2).u32(5);            // 106
  // The same fields as "WORD[5]", but the name holds no number to read, so it is not taken as an
  // array of one type.
  b.str("INT[x]").u8(0).u8(2).u16(7).u32(2).u32(5);             // 125
  return b.vec();
}

TEST_F(ComplexMapTest, MembersAreEnumeratedAsPathsThatParseBack) {
  t5img::App a;
  a.ctSegSize = 128;
  a.ctDefs = ArrayTypes();
  t5img::MapVar pt{"Pt", T5C_COMPLEX, 0};
  pt.complex = true;
  pt.ctData = 16;
  pt.ctType = 33;
  t5img::MapVar grid{"Rg", T5C_COMPLEX, 0};
  grid.complex = true;
  grid.ctData = 64;
  grid.ctType = 81;
  // Copies of grid with the same data at 64; only the symbol and the type differ, so differing
  // answers come from the type alone.
  t5img::MapVar words = grid, bad = grid;
  words.symbol = "Wd";
  words.ctType = 106;
  bad.symbol = "Bad";
  bad.ctType = 125;
  a.map = {pt, grid, words, bad};
  start(a);
  struct Seen {
    std::vector<std::string> paths;
    std::vector<uint16_t> types;
  } seen;
  // Captures nothing, so it can be passed as a plain function; the results travel through arg.
  // Each path is copied into a string of its own, since the paths are built in the caller's one
  // buffer.
  auto collect = [](const char* path, uint16_t type, void* arg) {
    static_cast<Seen*>(arg)->paths.push_back(path);
    static_cast<Seen*>(arg)->types.push_back(type);
  };
  char text[64];
  T5MapItem* p = T5Map_GetBySymbol(pDB, pCode, "Pt");
  // Here 1 means success and 0 failure, the reverse of the setters.
  ASSERT_EQ(T5VmSyb_EnumCTMembers(pDB, pCode, p, text, sizeof text, collect, &seen), 1);
  // The last index runs fastest, which follows the order in memory: element i x 2 + j.
  const std::vector<std::string> want = {"Pt.X",          "Pt.Y",          "Pt.Grid[0,0]", "Pt.Grid[0,1]",
                                         "Pt.Grid[1,0]",  "Pt.Grid[1,1]",  "Pt.Grid[2,0]", "Pt.Grid[2,1]"};
  EXPECT_EQ(seen.paths, want);
  // Each path finds its own member, of the type it was given with.
  uint8_t* seg = T5Db_Table(pDB, T5TB_CTSEG);
  std::vector<uint8_t*> places;
  for (size_t i = 0; i < seen.paths.size(); ++i) {
    uint16_t type = 0;
    uint8_t* at = T5VmSyb_ParseSingle(pDB, pCode, seen.paths[i].c_str(), &type);
    EXPECT_EQ(type, seen.types[i]) << seen.paths[i];
    places.push_back(at);
  }
  EXPECT_EQ(places.front(), seg + 16);
  EXPECT_EQ(places.back(), seg + 34);
  // A text too small for the longest path.
  Seen partial;
  // "Pt.X" fits into 12 bytes, but "Pt.Grid[0,0]" has 12 characters and needs a 13th for its
  // terminator.
  EXPECT_EQ(T5VmSyb_EnumCTMembers(pDB, pCode, p, text, 12, collect, &partial), 0);
  EXPECT_EQ(T5VmSyb_EnumCTMembers(pDB, pCode, T5Map_GetBySymbol(pDB, pCode, "Rg"), text, sizeof text,
                                  [](const char*, uint16_t, void*) {}, nullptr),
            1);

  // Arrays of one type by their type's name: the count is the product of the dimensions.
  uint32_t count = 0;
  uint16_t type = 0;
  // The count is 3 x 2 = 6.
  EXPECT_EQ(T5Map_IsArrayOfSingleVar(pDB, pCode, T5Map_GetBySymbol(pDB, pCode, "Rg"), &count, &type), seg + 64);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(type, T5C_REAL);
  EXPECT_NE(T5Map_IsArrayOfSingleVar(pDB, pCode, T5Map_GetBySymbol(pDB, pCode, "Wd"), &count, &type), nullptr);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(type, T5C_UINT) << "WORD as UINT";
  EXPECT_EQ(T5Map_IsArrayOfSingleVar(pDB, pCode, T5Map_GetBySymbol(pDB, pCode, "Bad"), &count, &type), nullptr);
  EXPECT_EQ(T5Map_IsArrayOfSingleVar(pDB, pCode, p, &count, &type), nullptr) << "a structure";
}

}  // namespace

namespace {

// A large map answers symbol lookups as its chains do: any case, the later of
// two equal names, nothing for a name it lacks; rebuilt in place for another
// image, it answers for that image's names only.
TEST_F(IecTest, LargeMapLookupsFollowTheChainsAndTheirRebuild) {
  // Builds 401 items whose names differ between two images only by the prefix. The equal item
  // count and allocation are what let the second image take the first one's place.
  auto image = [](const std::string& prefix) {
    t5img::App a;
    a.alloc[t5img::A16] = a.init[t5img::A16] = a.decl[t5img::A16] = 402;
    for (uint16_t i = 1; i <= 400; ++i) a.map.push_back({prefix + std::to_string(i), T5C_INT, i});
    a.map.push_back({prefix + "7", T5C_INT, 401});  // same name as item 7, later
    return a;
  };
  start(image("Var"));
  for (uint16_t i = 1; i <= 400; ++i) {
    T5MapItem* it = T5Map_GetBySymbol(pDB, pCode, ("vAR" + std::to_string(i)).c_str());
    ASSERT_NE(it, nullptr) << i;
    // Name "7" occurs twice, and the later item, INT 401, has to win.
    EXPECT_EQ(T5Map_GetIndex(pCode, it), i == 7 ? 401 : i) << i;
  }
  // Near misses: numbers just outside the range, the bare prefix, a name of the other image and a
  // known name with one more character.
  for (const char* absent : {"Var0", "Var401", "Var", "", "Other1", "Var1x"})
    EXPECT_EQ(T5Map_GetBySymbol(pDB, pCode, absent), nullptr) << absent;

  t5img::Body other = t5img::Image(image("Other"));
  T5CodeImage c = view(other);
  ASSERT_EQ(T5VMMap_HotRestart(pDB, c), 0);
  EXPECT_EQ(T5Map_GetBySymbol(pDB, c, "Var5"), nullptr);
  T5MapItem* it = T5Map_GetBySymbol(pDB, c, "other5");
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(T5Map_GetIndex(c, it), 5);
  EXPECT_EQ(T5Map_GetIndex(c, T5Map_GetBySymbol(pDB, c, "OTHER7")), 401);
}

}  // namespace

namespace {

// A new application at the addresses of the one before (the same database
// and code blocks, as a re-download of the same size takes them again), with
// one variable renamed so that every symbol chain keeps its head: lookups
// answer the new names, not the index built for the old ones.
TEST_F(IecTest, LargeMapLookupsFollowAMapRebuiltAtTheSameAddresses) {
  t5img::App a;
  a.alloc[t5img::A16] = a.init[t5img::A16] = a.decl[t5img::A16] = 80;
  for (uint16_t i = 0; i < 70; ++i) {
    char name[8];
    // Two digits give all names the same length, so one can later be overwritten in the image
    // without moving anything.
    std::snprintf(name, sizeof name, "V%02u", i);
    a.map.push_back({name, T5C_INT, static_cast<uint16_t>(i + 1)});
  }
  // The chain a symbol belongs to: its hash modulo the 17 chains.
  auto chain = [](const std::string& s) { return static_cast<uint32_t>(T5VMMap_SymbolHash(s.c_str()) % 17); };
  // The head of a chain is its last item. If a later item shares the chain, the item at this
  // position is not the head.
  auto hasLater = [&](uint32_t bucket, size_t after) {
    for (size_t k = after + 1; k < a.map.size(); ++k)
      if (chain(a.map[k].symbol) == bucket) return true;
    return false;
  };
  // Item 5 is no head of its chain, and its new name falls in a chain whose
  // head comes later: no head moves.
  ASSERT_TRUE(hasLater(chain(a.map[5].symbol), 5));
  std::string renamed;
  // Tries W00 to W99 for a name whose chain has an item after position 5.
  for (int n = 0; n < 100 && renamed.empty(); ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "W%02d", n);
    if (hasLater(chain(name), 5)) renamed = name;
  }
  ASSERT_FALSE(renamed.empty());
  start(a);
  // Without this lookup before the rename there would be no old index to answer wrongly, and the
  // test would prove nothing.
  ASSERT_NE(T5Map_GetBySymbol(pDB, pCode, "V05"), nullptr);  // the index is built

  uint8_t* code = const_cast<uint8_t*>(pCode.p);
  // Four bytes, so that the terminator is matched as well; the copy below replaces the same four.
  uint8_t* at = std::search(code, code + pCode.size, "V05", "V05" + 4);
  ASSERT_NE(at, code + pCode.size);
  std::memcpy(at, renamed.c_str(), 4);
  uint32_t heads[17];
  // The 17 heads start 128 bytes into the table. They are copied because the rebuild writes to the
  // same place.
  std::memcpy(heads, T5Db_Table(pDB, T5TB_MAPHASH) + 4 * 32, sizeof heads);
  ASSERT_EQ(T5VMMap_Build(pDB, pCode), 0);
  // Guards the test's own premise: with a moved head, the change could be noticed from the heads
  // alone.
  ASSERT_EQ(std::memcmp(heads, T5Db_Table(pDB, T5TB_MAPHASH) + 4 * 32, sizeof heads), 0) << "no head moved";

  T5MapItem* it = T5Map_GetBySymbol(pDB, pCode, renamed.c_str());
  ASSERT_NE(it, nullptr) << renamed;
  // Position 5 holds INT 6, since the indices start at 1.
  EXPECT_EQ(T5Map_GetIndex(pCode, it), 6);
  EXPECT_EQ(T5Map_GetBySymbol(pDB, pCode, "V05"), nullptr);
  EXPECT_EQ(T5Map_GetIndex(pCode, T5Map_GetBySymbol(pDB, pCode, "V69")), 70);
}

}  // namespace
