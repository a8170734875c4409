// Variable map: lookups, descriptions and symbol paths on a built database.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "graphics/util.h"
#include "iec/t5_map.h"
#include "iec_fixture.h"

namespace {

class MapTest : public IecTest {
 protected:
  void SetUp() override {
    IecTest::SetUp();
    t5img::App a;
    a.alloc[t5img::A16] = a.init[t5img::A16] = a.decl[t5img::A16] = 8;
    a.init16 = {{1, 111}, {2, 222}, {3, 10}, {4, 11}, {5, 12}};
    a.alloc[t5img::ASTRING] = a.init[t5img::ASTRING] = a.decl[t5img::ASTRING] = 4;
    a.strMax = {4, 4, 4};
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
  const std::string long256_ = std::string(255, 'L') + "Z";
};

TEST_F(MapTest, SymbolsAreCaseInsensitiveAndTheLaterWins) {
  T5MapItem* it = T5Map_GetBySymbol(pDB, pCode, "motor1");
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(T5Map_GetIndex(pCode, it), 2);
  EXPECT_EQ(UTIL_GetWord(T5Map_GetData(pDB, it)), 222);
  EXPECT_EQ(T5VMMap_SymbolHash("ab"), T5VMMap_SymbolHash("AB"));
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
  p = T5VmSyb_ParseSingle(pDB, pCode, "Arr[2]", &type);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(UTIL_GetWord(p), 12);
  const char* typeName = nullptr;
  uint8_t* s = T5VmSyb_Parse(pDB, pCode, "Names[1]", &type, &typeName);
  EXPECT_EQ(s, T5Db_String(pDB, 2)) << "STRING arrays give the element's string";
  EXPECT_STREQ(typeName, "STRING");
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
  EXPECT_EQ(T5Map_GetDescLength(pDB, pCode, 0), 12u + 6);
  EXPECT_EQ(T5Map_GetDesc(pDB, pCode, 0, out), 12u + 6);
  const uint8_t motor[] = {0, 11, 0, 1, 0, 0, 0, 1, 0, 3, 6, 'M', 'o', 't', 'o', 'r', '1', 0};
  EXPECT_EQ(std::memcmp(out, motor, sizeof motor), 0);
  EXPECT_EQ(T5Map_GetDesc(pDB, pCode, 5, out), 12u + 255) << "symbols beyond 255 are cut";
  EXPECT_EQ(out[10], 255);
  EXPECT_EQ(T5Map_GetDesc(pDB, pCode, 6, out), 12u);
  EXPECT_EQ(out[0] | out[10], 0);
  uint32_t pos = 0, n = 0;
  for (T5MapItem* it = T5Map_GetFirst(pDB, &pos); it; it = T5Map_GetNext(pDB, &pos)) ++n;
  EXPECT_EQ(n, 6u);
  EXPECT_TRUE(T5Map_CheckPointer(pDB, T5Map_GetBySymbol(pDB, pCode, "Arr")));
  EXPECT_FALSE(T5Map_CheckPointer(pDB, pDB + 1));
}

}  // namespace

namespace {

// Type definitions: DINT, INT, GRID (INT, dimensions 2 and 3), POINT {X DINT, Y INT, Grid GRID}.
t5img::Body PointTypes() {
  Bytes b;
  b.str("DINT").u8(0).u8(1).u8(T5C_DINT);                           // 0
  b.str("INT").u8(0).u8(1).u8(T5C_INT);                             // 7
  b.str("GRID").u8(0).u8(3).u16(7).u32(2).u32(2).u32(3);            // 13
  b.str("POINT").u8(0).u8(5).u16(3).u16(44);                        // 33
  b.str("X").u8(0).u8(6).u16(0).u32(0);                             // 44
  b.str("Y").u8(0).u8(6).u16(7).u32(4);                             // 53
  b.str("Grid").u8(0).u8(6).u16(13).u32(8);                         // 62
  return b.vec();
}

class ComplexMapTest : public IecTest {};

TEST_F(ComplexMapTest, MemberAndIndexPaths) {
  t5img::App a;
  a.ctSegSize = 64;
  a.ctDefs = PointTypes();
  a.ctInit = {{16, {0xA0, 0x86, 0x01, 0x00}}, {34, {77, 0}}};
  t5img::MapVar pt{"Pt", T5C_COMPLEX, 0};
  pt.complex = true;
  pt.ctData = 16;
  pt.ctType = 33;
  a.map = {pt};
  start(a);
  uint8_t* seg = T5Db_Table(pDB, T5TB_CTSEG);
  uint16_t type = 0;
  EXPECT_EQ(T5VmSyb_ParseSingle(pDB, pCode, "Pt.X", &type), seg + 16);
  EXPECT_EQ(UTIL_GetDword(seg + 16), 100000u);
  EXPECT_EQ(type, T5C_DINT);
  EXPECT_EQ(T5VmSyb_ParseSingle(pDB, pCode, "pt.y", &type), seg + 20);
  EXPECT_EQ(type, T5C_INT);
  // Indices take the stored dimensions from the last one: [i, j] with i < 3,
  // j < 2, element i x 2 + j.
  uint8_t* g = T5VmSyb_ParseSingle(pDB, pCode, "Pt.Grid[2,1]", &type);
  EXPECT_EQ(g, seg + 34);
  EXPECT_EQ(UTIL_GetWord(g), 77);
  for (const char* bad : {"Pt.Grid[3,0]", "Pt.Grid[0,2]", "Pt.Grid[1]", "Pt.Grid[1,2,0]", "Pt.Z",
                          "Pt.Xx", "Pt.X.Y", "Pt", "Pt.Grid"})
    EXPECT_EQ(T5VmSyb_ParseSingle(pDB, pCode, bad, &type), nullptr) << bad;
  const char* name = nullptr;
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
  same.map = {{"Fresh", T5C_INT, 4}, {"B", T5C_INT, 1}, {"C", T5C_INT, 1}, {"D", T5C_INT, 1},
              {"E", T5C_INT, 1}, {"F", T5C_INT, 1}};
  t5img::Body code = t5img::Image(same);
  T5CodeImage c = view(code);
  EXPECT_EQ(T5VMMap_CanHotRestart(pDB, c), 0);
  ASSERT_EQ(T5VMMap_HotRestart(pDB, c), 0);
  EXPECT_EQ(UTIL_GetWord(T5Map_GetData(pDB, T5Map_GetBySymbol(pDB, c, "fresh"))), 11);
  EXPECT_EQ(T5Map_GetBySymbol(pDB, c, "Motor1"), nullptr);
  t5img::App bigger = same;
  bigger.map.push_back({"G", T5C_INT, 1});
  t5img::Body code2 = t5img::Image(bigger);
  EXPECT_EQ(T5VMMap_CanHotRestart(pDB, view(code2)), 1);
  EXPECT_EQ(T5VMMap_HotRestart(pDB, view(code2)), 1);
}

}  // namespace
