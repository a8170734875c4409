// Resource files: the header check, the directory and single resources in a
// heap, and every property token type, bounded by its resource.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "iec/t5_rc.h"
#include "support/t5_resource.h"
#include "tic_fixture.h"

namespace {

using namespace tic;
using A = t5img::App;
using t5rc::Body;
using t5rc::Cat;
using t5rc::Le;
using t5rc::Text;
using t5rc::Token;

// Keeps one resource heap per test, made inside buffer_ by the first call of heap(). A test that
// only checks files makes none, and TearDown then hands a null heap_ to T5Rc_Release.
class ResourceFileTest : public TicTest {
 protected:
  void TearDown() override {
    T5Rc_Release(heap_);
    TicTest::TearDown();
  }
  T5Heap* heap() {
    if (!heap_) heap_ = T5Rc_Init_Buffer(buffer_, sizeof buffer_, 0);
    return heap_;
  }
  // Loads resource n of kind 1 into `out`; false when it does not load.
  bool load(uint32_t n, Body* out) {
    // A load goes from index to handle, then locks the handle for its address and size. The bytes
    // are copied out while the lock is held, because p points at the heap's own storage. Unlocking
    // and freeing at once keeps repeated loads from piling up in the 4096 bytes of buffer_.
    uint32_t h = T5Rc_LoadRCByIndex(heap(), 1, n);
    if (!h) return false;
    uint32_t size = 0;
    uint8_t* p = T5Rc_LockRC(heap(), h, &size);
    out->assign(p, p + size);
    T5Rc_UnlockRC(heap(), h);
    T5Rc_FreeRC(heap(), h);
    return true;
  }
  uint8_t buffer_[4096];
  T5Heap* heap_ = nullptr;
};

TEST_F(ResourceFileTest, TheCheckWantsAWholeFileOfItsKind) {
  Body good = t5rc::File(2, {{1, 2, 3}, Text("hello")});
  root_.writeFile("/t5.rst", good);
  EXPECT_EQ(T5Rc_CheckRCFile(2), 1);
  EXPECT_EQ(T5Rc_CheckRCFile(1), 0) << "no such file";
  // Each edit gets a fresh copy of the good file, so one thing differs per check and the edits do
  // not add up. The result replaces /t5.rst, the file read for kind 2.
  auto changed = [&](auto&& edit) {
    Body b = good;
    edit(b);
    root_.writeFile("/t5.rst", b);
    return T5Rc_CheckRCFile(2);
  };
  EXPECT_EQ(changed([](Body& b) { b[2] = 3; }), 0) << "header says kind 3";
  EXPECT_EQ(changed([](Body& b) { b.push_back(0); }), 0) << "one byte longer";
  EXPECT_EQ(changed([](Body& b) { b[0] = 1; }), 0) << "format";
  // The length and the header stay as they were, so only a checksum over the content can notice
  // this flipped bit.
  EXPECT_EQ(changed([](Body& b) { b.back() ^= 1; }), 0) << "data changed";
  EXPECT_EQ(changed([](Body& b) { b.resize(10); }), 0) << "header cut";
  // 40 resources of 70 bytes are 2800 bytes of data, which is 43 full pieces of 64 and a rest of
  // 48, so both whole and partial pieces are summed.
  root_.writeFile("/t5.rbm", t5rc::File(3, std::vector<Body>(40, Body(70, 0x33))));
  EXPECT_EQ(T5Rc_CheckRCFile(3), 1) << "CRC over many 64-byte pieces";
}

TEST_F(ResourceFileTest, DirectoryAndResourcesLoadIntoTheHeap) {
  // Sizes 6 ("first" with its terminator), 300 and 0: a short, a long and an empty resource.
  std::vector<Body> rs = {Text("first"), Body(300, 0x5A), {}};
  root_.writeFile("/t5.rsc", t5rc::File(1, rs));
  uint32_t count = 0;
  uint32_t dir = T5Rc_LoadRCDirectory(heap(), 1, &count);
  ASSERT_NE(dir, 0u);
  EXPECT_EQ(count, 3u);
  uint32_t size = 0;
  uint8_t* d = T5Rc_LockRC(heap(), dir, &size);
  // A directory entry takes 12 bytes, with the size at +0 and the offset at +8. The second entry
  // therefore has its size at 12 and its offset at 20. Offsets count from the start of the data,
  // so the 6 bytes of the first resource give 6.
  EXPECT_EQ(UTIL_GetDword(d + 12), 300u);
  EXPECT_EQ(UTIL_GetDword(d + 20), 6u) << "offset of the second resource";
  T5Rc_UnlockRC(heap(), dir);
  for (uint32_t n = 1; n <= 3; ++n) {
    Body got;
    // Resource numbers start at 1. The third resource is empty and must still load, so a handle of
    // 0 means failure and not a size of 0.
    ASSERT_TRUE(load(n, &got)) << n;
    EXPECT_EQ(got, rs[n - 1]) << n;
  }
  Body none;
  EXPECT_FALSE(load(0, &none));
  EXPECT_FALSE(load(4, &none));
  // The directory was unlocked above but not freed, so the heap is emptied here before the loads
  // from the damaged file.
  T5Rc_FreeAllRC(heap());
  T5Rc_Compact(heap());

  // An entry whose resource leaves the file ends the load.
  Body bad = t5rc::File(1, rs);
  // 16 bytes of header, 12 of the first entry, then +8 for the offset field. From offset 100 the
  // 300 bytes would end at 400, but the file has only 306 bytes of data.
  UTIL_PutDword(bad.data() + 16 + 12 + 8, 100);  // second entry's offset
  root_.writeFile("/t5.rsc", bad);
  EXPECT_EQ(T5Rc_LoadRCDirectory(heap(), 1, &count), 0u);
  // count still held 3 from the first load, so a failed load has to write the 0 itself.
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(load(2, &none));
  Body first;
  // One bad entry spoils the directory load and its own resource, while resource 1, whose entry is
  // intact, still loads.
  EXPECT_TRUE(load(1, &first));
  root_.writeFile("/t5.rsc", t5rc::File(1, {}));
  EXPECT_EQ(T5Rc_LoadRCDirectory(heap(), 1, &count), 0u) << "no resource";
}

// Every value type, walked and read; variables resolved against the running
// database only inside their tables; a token past its resource ends the walk.
TEST_F(ResourceFileTest, TokensOfEveryType) {
  // The variable tokens below need a running database: a 16-byte segment and a DINT table that
  // reaches at least index 4.
  A a = app({{RET}});
  a.ctSegSize = 16;
  a.init32 = {{3, 333}};
  start(a);
  const float real = 2.5f;
  const double lreal = -1.25;
  // Token takes the property number, the value type and the payload. Types run from 0 to 18 in
  // order, so after the first token property n carries type n - 1.
  Body res = Cat({
      Token(255, 5, {42}),
      Token(1, 0, {}),
      Token(2, 1, Le(0xFE, 1)),
      Token(3, 2, Le(0xFFFE, 2)),
      Token(4, 3, Le(0xFFFFFFFD, 4)),
      Token(5, 4, Le(0x8000000000000001ull, 8)),
      Token(6, 5, {200}),
      Token(7, 6, Le(60000, 2)),
      Token(8, 7, Le(4000000000u, 4)),
      Token(9, 8, Le(0xFFFFFFFFFFFFFFFFull, 8)),
      Token(10, 9, Le(std::bit_cast<uint32_t>(real), 4)),
      Token(11, 10, Le(std::bit_cast<uint64_t>(lreal), 8)),
      Token(12, 11, Cat({Le(0xFFFF, 2), Le(7, 2)})),
      Token(13, 12, Text("label")),
      Token(14, 13, Le(65535, 2)),
      Token(15, 14, Cat({{T5C_DINT}, Le(3, 2)})),
      Token(16, 15, Cat({{T5C_INT}, Le(4, 4)})),
      Token(17, 16, Cat({{T5C_DINT}, Le(3, 2), Le(2, 2)})),
      Token(18, 17, Cat({{T5C_DINT}, Le(2, 2), Le(8, 4)})),
      Token(19, 18, {}),
  });
  const uint8_t* t = res.data();
  const uint8_t* end = res.data() + res.size();
  uint8_t type = 0;
  std::vector<uint8_t> props;
  // The property is stored before the type is tested, so the end token's 19 is in the list too. At
  // the end T5Rcs_NextToken returns the same pointer, so a walk has to stop on the type, or it
  // would loop for ever.
  for (const uint8_t* p = t;; p = T5Rcs_NextToken(p, end)) {
    props.push_back(T5Rcs_GetProp(p, end, &type));
    if (type >= T5RCS_END) {
      EXPECT_EQ(T5Rcs_NextToken(p, end), p);
      break;
    }
  }
  EXPECT_EQ(props, (std::vector<uint8_t>{255, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  std::vector<const uint8_t*> tok;
  // tok[0] is the token of property 255, so from there on tok[n] is the token of property n.
  for (const uint8_t* p = t; tok.size() < 20; p = T5Rcs_NextToken(p, end)) tok.push_back(p);
  EXPECT_EQ(T5Rcs_GetObjType(tok[0], end), 42);
  // This token has the same value type as tok[0]. The getter goes by property 255, not by the
  // type.
  EXPECT_EQ(T5Rcs_GetObjType(tok[6], end), 0) << "not an object type";
  EXPECT_EQ(T5RCS_GetSignedProp(tok[2], end), -2);
  EXPECT_EQ(T5RCS_GetSignedProp(tok[3], end), -2);
  EXPECT_EQ(T5RCS_GetSignedProp(tok[4], end), -3);
  EXPECT_EQ(T5RCS_GetLintProp(tok[5], end), static_cast<int64_t>(0x8000000000000001ull));
  EXPECT_EQ(T5RCS_GetUnsignedProp(tok[6], end), 200u);
  EXPECT_EQ(T5RCS_GetUnsignedProp(tok[7], end), 60000u);
  EXPECT_EQ(T5RCS_GetUnsignedProp(tok[8], end), 4000000000u);
  EXPECT_EQ(T5RCS_GetLintProp(tok[9], end), -1);
  // The REAL getter returns the raw 32 bits, while the LREAL getter below returns a double.
  EXPECT_EQ(T5RCS_GetRealProp(tok[10], end), std::bit_cast<uint32_t>(real));
  EXPECT_EQ(T5RCS_GetLrealProp(tok[11], end), lreal);
  int16_t x = 0, y = 0;
  T5RCS_GetPairProp(tok[12], end, &x, &y);
  EXPECT_EQ(x, -1);
  EXPECT_EQ(y, 7);
  EXPECT_STREQ(T5RCS_GetStringProp(tok[13], end), "label");
  EXPECT_EQ(T5RCS_GetUnsignedProp(tok[14], end), 65535u);
  // Wrong getter for the type: nothing.
  EXPECT_EQ(T5RCS_GetSignedProp(tok[6], end), 0);
  EXPECT_EQ(T5RCS_GetStringProp(tok[2], end), nullptr);
  T5RCS_GetPairProp(tok[2], end, &x, &y);
  // x was -1 from the pair read above, so the 0 shows that a wrong type overwrites the output.
  EXPECT_EQ(x, 0);

  // DINT index 3 lies 3 x 4 = 12 bytes into its table.
  EXPECT_EQ(T5RCS_GetVarProp(tok[15], end, pDB, &type), T5Db_Table(pDB, T5TB_DATA32) + 12);
  EXPECT_EQ(type, T5C_DINT);
  EXPECT_EQ(T5RCS_GetVarProp(tok[16], end, pDB, &type), T5Db_Table(pDB, T5TB_CTSEG) + 4);
  uint16_t n = 0;
  // The payload holds the count before the index: 3 elements from index 2, which is byte 8.
  EXPECT_EQ(T5RCS_GetArrayProp(tok[17], end, pDB, &type, &n), T5Db_Table(pDB, T5TB_DATA32) + 8);
  EXPECT_EQ(n, 3);
  // Two DINTs from offset 8 end at 16, exactly the end of the segment, and are still accepted.
  EXPECT_EQ(T5RCS_GetArrayProp(tok[18], end, pDB, &type, &n), T5Db_Table(pDB, T5TB_CTSEG) + 8);
  EXPECT_EQ(n, 2);

  // Outside their tables: null.
  const struct {
    const char* what;
    Body token;
  } outside[] = {
      {"DINT index past the table", Token(1, 14, Cat({{T5C_DINT}, Le(8, 2)}))},
      {"segment offset past the segment", Token(1, 15, Cat({{T5C_DINT}, Le(13, 4)}))},
      {"array running past the table", Token(1, 16, Cat({{T5C_DINT}, Le(3, 2), Le(6, 2)}))},
      {"segment array past the segment", Token(1, 17, Cat({{T5C_DINT}, Le(3, 2), Le(8, 4)}))},
      {"unknown variable type", Token(1, 14, Cat({{99}, Le(1, 2)}))},
  };
  // The limits are just crossed: a DINT at offset 13 ends at 17 of 16, and three DINTs from offset
  // 8 end at 20. Both getters get each token, so one also meets a token of the other's kind and
  // must return null as well.
  for (const auto& o : outside) {
    const uint8_t* e = o.token.data() + o.token.size();
    EXPECT_EQ(T5RCS_GetVarProp(o.token.data(), e, pDB, &type), nullptr) << o.what;
    EXPECT_EQ(T5RCS_GetArrayProp(o.token.data(), e, pDB, &type, &n), nullptr) << o.what;
  }

  // A token running past the end of its resource ends the walk.
  for (const Body& cut : {Token(1, 3, Le(5, 2)), Token(1, 12, {'a', 'b'}), Body{1}}) {
    // The three cuts are a 32-bit value with two bytes, a string without its terminator, and a
    // single byte that is too short for a token's head.
    const uint8_t* e = cut.data() + cut.size();
    EXPECT_EQ(T5Rcs_NextToken(cut.data(), e), cut.data());
    EXPECT_EQ(T5RCS_GetSignedProp(cut.data(), e), 0);
    EXPECT_EQ(T5RCS_GetStringProp(cut.data(), e), nullptr);
    T5Rcs_GetProp(cut.data(), e, &type);
    // A cut token reports an end type, so the loop used above stops on it with the same test.
    EXPECT_GE(type, T5RCS_END);
  }
}

}  // namespace
