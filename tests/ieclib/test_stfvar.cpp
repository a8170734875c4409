// Recipes compiled into the application, the variable map by name and by
// variable, status information, application CAN messages, AS-i parameters
// and the Modbus device identification texts.
#include <gtest/gtest.h>

#include "iec/t5_map.h"
#include "iec/target/t5_rtclk.h"
#include "iec/target/t5_vmcan.h"
#include "ieclib/mb/t5_mbident.h"
#include "ieclib/stdlib/t5_vars.h"
#include "lib_fixture.h"

namespace {

using namespace lib;
using t5img::Body;

// Starts small applications whose images carry recipes, a variable map or CAN definitions, and
// calls library functions on them by the numbers listed here. The byte helpers build recipe
// values, Recipes() turns them into a generator for the image, and startLib runs the configuring
// function before the test touches variables. The VarTest helpers put the result operand in front
// of the others and check that it was written. Cases with a locked result use call() directly,
// because there the result must stay untouched.
enum : uint16_t {
  VSISTAMPGMT = 13, ASIREADPP = 127, ASIWRITEPP = 128, ASISENDPAR = 129, ASIREADPI = 130, ASISTOREPI = 131,
  GETVARBYNAME = 143, GETVARBYADDR = 144, GETVARSYMBOL = 145, GETVARPROFILE = 146, GETVARTYPENAME = 147,
  RCPAPPLY = 158, VSIGETBIT = 187, VSISETBIT = 188, VSIGETDATE = 189, VSISETDATE = 190, VSIGETTIME = 191,
  VSISETTIME = 192, VSISTAMP = 193, CANSND = 199, MBSLAVEIDENT = 218, VSICOPY = 220,
};

// Recipe variable record: type (0x80 external), index, segment offset and
// the values of all columns.
struct RcpVar {
  uint16_t type, index;
  uint32_t seg;
  // One value per column, back to back in column order. Nothing here checks that the number of
  // values matches the column count of the recipe.
  Body values;
};
struct Recipe {
  uint16_t columns;
  std::vector<RcpVar> vars;
};

// Low byte first, the order in which the image is read; put32 builds on it, so 0x12345678 becomes
// 78 56 34 12.
void put16(Body& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Body& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
// Overwrites four bytes that must already exist, since the index operator neither grows the vector
// nor checks the range. It fills in offsets once the position they point to is known.
void set32(Body& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
Body dints(std::initializer_list<int32_t> v) {
  Body b;
  for (int32_t x : v) put32(b, static_cast<uint32_t>(x));
  return b;
}
// Stores the bit pattern and not a converted number: 1.5f goes in as 0x3FC00000.
Body reals(std::initializer_list<float> v) {
  Body b;
  for (float x : v) put32(b, std::bit_cast<uint32_t>(x));
  return b;
}
// Each text is a length byte followed by its characters without a NUL, so "ab" takes three bytes.
// A text must not exceed 255 characters, or its length byte would wrap.
Body texts(std::initializer_list<std::string> v) {
  Body b;
  for (const std::string& s : v) {
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  return b;
}

// Returns a generator that is called with the offset at which the block will lie in the image.
// Every stored offset is that base plus the position within the block. The recipes are captured by
// copy, so the generator stays valid after the caller's list is gone.
std::function<Body(uint32_t)> Recipes(const std::vector<Recipe>& recipes) {
  return [recipes](uint32_t at) {
    Body b;
    put16(b, 0);
    put16(b, static_cast<uint16_t>(recipes.size()));
    const size_t table = b.size();
    // Room for the recipe offsets is reserved now and filled in below. With one recipe the table
    // lies at 4 and the recipe itself at 8.
    b.resize(b.size() + 4 * recipes.size());
    for (size_t r = 0; r < recipes.size(); ++r) {
      set32(b, table + 4 * r, at + static_cast<uint32_t>(b.size()));
      put16(b, static_cast<uint16_t>(recipes[r].vars.size()));
      put16(b, recipes[r].columns);
      const size_t offs = b.size();
      b.resize(b.size() + 4 * recipes[r].vars.size());
      for (size_t k = 0; k < recipes[r].vars.size(); ++k) {
        const RcpVar& v = recipes[r].vars[k];
        // Must run before the record is appended, while the size of the block is still the
        // record's start. For a single recipe of eight variables the first record lies at 8 + 4 +
        // 32 = 44.
        set32(b, offs + 4 * k, at + static_cast<uint32_t>(b.size()));
        put16(b, v.type);
        put16(b, v.index);
        put32(b, v.seg);
        b.insert(b.end(), v.values.begin(), v.values.end());
      }
    }
    return b;
  };
}

class VarTest : public LibTest {
 protected:
  // Puts index 1 in front as the result operand, so callers must not keep an input in DINT 1.
  int32_t dint(uint16_t fn, std::vector<uint16_t> ops) {
    ops.insert(ops.begin(), 1);
    EXPECT_EQ(call(fn, ops), 1u);
    return d(1);
  }
  bool boolean(uint16_t fn, std::vector<uint16_t> ops) {
    ops.insert(ops.begin(), 1);
    // Neither TRUE nor FALSE, so a function that leaves the result alone is noticed instead of
    // being read as FALSE.
    v8(1) = 0xAA;
    EXPECT_EQ(call(fn, ops), 1u);
    EXPECT_NE(v8(1), 0xAA) << "result not written";
    return v8(1) == 1;
  }
  // Fills the result with "stale" beforehand, so an empty text returned here was really written.
  // The item goes through DINT 30 because the function takes a variable index, not a value.
  std::string text(uint16_t fn, int32_t item) {
    setD(30, item);
    setStr(S3, "stale");
    EXPECT_EQ(call(fn, {S3, 30}), 1u);
    return str(S3);
  }
};

// Recipe 0 of two columns: DINT 2, REAL 3, STRING MAX4, BOOL 5, LINT 1,
// external DINT 0 (DINT 6), DINT at offset 4 of the complex-type segment.
void recipeApp(t5img::App& a) {
  // External index 0 resolves to DINT 6, which is where the test looks for 60 and 61.
  a.xv = {{T5C_DINT, 6}};
  a.ctSegSize = 16;
  // A LINT column takes two 32-bit halves, low half first: -1, -1 is column 0 and 7, 0 is column
  // 1. The record of type T5C_COMPLEX does not keep the recipe from being applied with TRUE.
  a.recipes = Recipes({{2,
                        {{T5C_DINT, 2, 0, dints({10, 20})},
                         {T5C_REAL, 3, 0, reals({1.5f, 2.5f})},
                         {T5C_STRING, MAX4, 0, texts({"ab", "longtext"})},
                         {T5C_BOOL, 5, 0, {0, 1}},
                         {T5C_LINT, 1, 0, dints({-1, -1, 7, 0})},
                         {T5C_DINT | T5C_EXTERN, 0, 0, dints({60, 61})},
                         {T5C_DINT, 0, 4, dints({40, 41})},
                         {T5C_COMPLEX, 1, 0, dints({1, 2})}}}});
}

TEST_F(VarTest, RecipeColumnsApplied) {
  startLib(recipeApp);
  uint8_t* seg = T5Db_Table(pDB, T5TB_CTSEG);
  ASSERT_NE(seg, nullptr);
  // Applies column c of recipe 0, setting both operands anew each time.
  auto column = [&](int32_t c) {
    setD(10, 0);
    setD(11, c);
    return boolean(RCPAPPLY, {10, 11});
  };
  EXPECT_TRUE(column(1));
  EXPECT_EQ(d(2), 20);
  EXPECT_EQ(r(3), 2.5f);
  EXPECT_EQ(str(MAX4), "long");  // cut at the maximum length
  EXPECT_EQ(v8(5), 1);
  EXPECT_EQ(v64(1), 7u);
  EXPECT_EQ(d(6), 61);
  EXPECT_EQ(UTIL_GetDword(seg + 4), 41u);
  // Column 2 of two, negative numbers, recipe 1 of one: FALSE, nothing changes.
  EXPECT_FALSE(column(2));
  EXPECT_FALSE(column(-1));
  setD(10, 1);
  setD(11, 0);
  EXPECT_FALSE(boolean(RCPAPPLY, {10, 11}));
  // Still the value of column 1, so the three refused calls wrote nothing.
  EXPECT_EQ(d(2), 20);
  // A forced REAL is skipped; the others are written.
  lock(3, t5lib::kLock32);
  EXPECT_TRUE(column(0));
  EXPECT_EQ(r(3), 2.5f);
  EXPECT_EQ(d(2), 10);
  EXPECT_EQ(str(MAX4), "ab");
  EXPECT_EQ(d(6), 60);
  EXPECT_EQ(UTIL_GetDword(seg + 4), 40u);
  // A locked result: nothing happens.
  lock(1, t5lib::kLock8);
  v8(1) = 9;
  setD(10, 0);
  setD(11, 1);
  // The boolean helper would report the untouched result as an error, so the function is called
  // directly.
  ASSERT_EQ(call(RCPAPPLY, {1, 10, 11}), 1u);
  EXPECT_EQ(v8(1), 9);
  EXPECT_EQ(d(2), 10);
}

TEST_F(VarTest, NoRecipeTable) {
  startLib();
  setD(10, 0);
  setD(11, 0);
  EXPECT_FALSE(boolean(RCPAPPLY, {10, 11}));
}

TEST_F(VarTest, RecipeRecordsOutsideTheImageAreSkipped) {
  startLib([](t5img::App& a) {
    a.recipes = [](uint32_t at) {
      Body b;
      put16(b, 0);
      put16(b, 1);
      // Offset of the recipe: four bytes of header and this one offset lie before it.
      put32(b, at + 8);
      put16(b, 2);  // two variables
      put16(b, 2);  // two columns
      put32(b, 0xFFFFFF00u);  // a record far outside the image
      // The valid record starts after the recipe's two counts and two offsets: 8 + 4 + 8 = 20.
      put32(b, at + 20);
      put16(b, T5C_DINT);
      put16(b, 2);
      put32(b, 0);
      put32(b, 5);
      return b;
    };
  });
  setD(10, 0);
  setD(11, 0);
  // The bad offset does not end the work: the second record is still applied and the result is
  // TRUE.
  EXPECT_TRUE(boolean(RCPAPPLY, {10, 11}));
  EXPECT_EQ(d(2), 5);
}

void mapApp(t5img::App& a) {
  a.mapVsi = true;
  a.ctSegSize = 16;
  const char type[] = "MyStruct\0\x05\0\0\0\0";
  // Copied by array size because the text holds NULs inside; the closing NUL of the literal counts
  // too, which makes 15 bytes.
  a.ctDefs.assign(type, type + sizeof type);
  t5img::MapVar motor{"Motor1", T5C_DINT, 2};
  motor.profile = "PumpProfile";
  // Status information needs this flag on the variable as well as mapVsi on the application.
  // Motor1 and Other have it, while Speed lacks it and serves as the refused case.
  motor.extraFlags = T5MAPF_VSI;
  t5img::MapVar other{"Other", T5C_DINT, 7};
  other.extraFlags = T5MAPF_VSI;
  t5img::MapVar rec{"Rec", T5C_COMPLEX, 0};
  rec.complex = true;
  a.map = {motor, {"Speed", T5C_REAL, 3}, {"", T5C_DINT, 4}, other, rec, {"Label", T5C_STRING, 1, 1, 255}};
}

TEST_F(VarTest, VariableMapByNameAndByVariable) {
  startLib(mapApp);
  // Names are found regardless of case.
  setStr(S1, "mOTOR1");
  const int32_t motor = dint(GETVARBYNAME, {S1});
  ASSERT_GT(motor, 0);
  EXPECT_TRUE(T5Map_CheckPointer(pDB, pDB + motor));  // a database offset
  EXPECT_EQ(dint(GETVARBYADDR, {T5C_DINT, 2}), motor);
  // The signedness of the type makes no difference here: UDINT 2 finds the entry declared as DINT
  // 2.
  EXPECT_EQ(dint(GETVARBYADDR, {T5C_UDINT, 2}), motor);
  EXPECT_EQ(dint(GETVARBYADDR, {T5C_DINT, 9}), 0);
  setStr(S1, "nothing");
  EXPECT_EQ(dint(GETVARBYNAME, {S1}), 0);
  setStr(S1, "");
  EXPECT_EQ(dint(GETVARBYNAME, {S1}), 0);
  setStr(S1, "speed");
  const int32_t speed = dint(GETVARBYNAME, {S1});
  // An entry without a name can only be reached by its variable, since an empty name finds
  // nothing.
  const int32_t unnamed = dint(GETVARBYADDR, {T5C_DINT, 4});
  setStr(S1, "REC");
  const int32_t rec = dint(GETVARBYNAME, {S1});
  setStr(S1, "label");
  const int32_t label = dint(GETVARBYNAME, {S1});

  EXPECT_EQ(text(GETVARSYMBOL, motor), "Motor1");
  EXPECT_EQ(text(GETVARPROFILE, motor), "PumpProfile");
  EXPECT_EQ(text(GETVARTYPENAME, motor), "DINT");
  EXPECT_EQ(text(GETVARTYPENAME, speed), "REAL");
  EXPECT_EQ(text(GETVARTYPENAME, rec), "MyStruct");
  EXPECT_EQ(text(GETVARTYPENAME, label), "STRING");
  EXPECT_EQ(text(GETVARPROFILE, speed), "");
  EXPECT_EQ(text(GETVARSYMBOL, unnamed), "");
  // A handle must be the exact start of a map entry. Zero, one byte past an entry, a negative
  // number and offsets elsewhere all give an empty text.
  for (int32_t bad : {0, motor + 1, -4, 0x7FFFFFFF, 8}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(text(GETVARSYMBOL, bad), "");
    EXPECT_EQ(text(GETVARTYPENAME, bad), "");
  }
  // Cut at the result's maximum length, written whatever its lock bit.
  lock(MAX4, t5lib::kLockString);
  setD(30, motor);
  ASSERT_EQ(call(GETVARSYMBOL, {MAX4, 30}), 1u);
  EXPECT_EQ(str(MAX4), "Moto");
}

TEST_F(VarTest, StatusInformation) {
  startLib(mapApp);
  struct Bit {
    int32_t bit;
    bool set, ok;
  };
  // Bits 0 to 63 are valid; 64 and -1 are refused. The last row clears bit 63 again, so just 0 and
  // 40 remain set for the reads below.
  for (Bit b : {Bit{40, true, true}, Bit{0, true, true}, Bit{63, true, true}, Bit{64, true, false},
                Bit{-1, true, false}, Bit{63, false, true}}) {
    SCOPED_TRACE(b.bit);
    setD(10, b.bit);
    v8(11) = b.set;
    EXPECT_EQ(boolean(VSISETBIT, {T5C_DINT, 2, 10, 11}), b.ok);
  }
  for (int32_t bit : {0, 40}) {
    setD(10, bit);
    EXPECT_TRUE(boolean(VSIGETBIT, {T5C_DINT, 2, 10}));
  }
  for (int32_t bit : {1, 39, 63, 64}) {
    setD(10, bit);
    EXPECT_FALSE(boolean(VSIGETBIT, {T5C_DINT, 2, 10}));
  }
  EXPECT_EQ(T5Map_GetVSIBit(pDB, pCode, T5C_DINT, 2, 40), 1);

  setD(10, 0x07EA0C0C);
  EXPECT_TRUE(boolean(VSISETDATE, {T5C_DINT, 2, 10}));
  setD(10, 3600000);
  EXPECT_TRUE(boolean(VSISETTIME, {T5C_DINT, 2, 10}));
  EXPECT_EQ(dint(VSIGETDATE, {T5C_DINT, 2}), 0x07EA0C0C);
  EXPECT_EQ(dint(VSIGETTIME, {T5C_DINT, 2}), 3600000);

  // A variable without status information: FALSE and 0.
  setD(10, 1);
  v8(11) = 1;
  EXPECT_FALSE(boolean(VSISETBIT, {T5C_REAL, 3, 10, 11}));
  EXPECT_FALSE(boolean(VSISTAMP, {T5C_REAL, 3}));
  EXPECT_EQ(dint(VSIGETDATE, {T5C_REAL, 3}), 0);

  // Copy bits only, then stamps only.
  v8(12) = 1;
  v8(13) = 0;
  // Operands are the destination DINT 7, the source index 2, then the switches for bits and for
  // stamps. The date still reads 0 afterwards, which shows that the stamps were left out.
  EXPECT_TRUE(boolean(VSICOPY, {T5C_DINT, 7, 2, 12, 13}));
  EXPECT_EQ(T5Map_GetVSIBit(pDB, pCode, T5C_DINT, 7, 40), 1);
  EXPECT_EQ(dint(VSIGETDATE, {T5C_DINT, 7}), 0);
  v8(12) = 0;
  v8(13) = 1;
  EXPECT_TRUE(boolean(VSICOPY, {T5C_DINT, 7, 2, 12, 13}));
  EXPECT_EQ(dint(VSIGETTIME, {T5C_DINT, 7}), 3600000);
  // DINT 4 is in the map but carries no status information, so it cannot be a destination.
  EXPECT_FALSE(boolean(VSICOPY, {T5C_DINT, 4, 2, 12, 13}));

  EXPECT_TRUE(boolean(VSISTAMP, {T5C_DINT, 7}));
  EXPECT_EQ(static_cast<uint32_t>(dint(VSIGETDATE, {T5C_DINT, 7})), T5RtClk_GetCurDateStamp());
  EXPECT_TRUE(boolean(VSISTAMPGMT, {T5C_DINT, 7}));
  T5DateStamp utc;
  // The mode 0 asks for UTC; outputs that are not needed are passed as null.
  T5RtClk_GetCurDateTimeStamp(0, &utc, nullptr, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(dint(VSIGETDATE, {T5C_DINT, 7})), utc);
  // A locked result: nothing happens.
  lock(1, t5lib::kLock8);
  v8(1) = 5;
  setD(10, 1);
  v8(11) = 1;
  ASSERT_EQ(call(VSISETBIT, {1, T5C_DINT, 2, 10, 11}), 1u);
  EXPECT_EQ(v8(1), 5);
  EXPECT_EQ(T5Map_GetVSIBit(pDB, pCode, T5C_DINT, 2, 1), 0);
}

TEST_F(VarTest, ApplicationCanMessages) {
  startLib([](t5img::App& a) {
    t5img::CanDef def;
    // With a single slot, the second valid message finds no room.
    def.appSlots = 1;
    a.canDef = t5img::CanDefinition(def);
  });
  // Data: USINT[16] at 8-bit index 10.
  for (int i = 0; i < 16; ++i) v8(static_cast<uint32_t>(10 + i)) = static_cast<uint8_t>(0xA0 + i);
  setStr(S1, "can0");
  setD(2, 0x123);
  v8(3) = 1;
  struct Case {
    int32_t length;
    uint16_t n;
    bool ok;
  };
  // Length 9 exceeds the eight data bytes of a classic CAN frame, 5 exceeds an array of four, and
  // -1 is negative. These come first to show that a refused message takes no slot, or the valid
  // one after them would fail.
  for (Case c : {Case{9, 16, false}, Case{5, 4, false}, Case{-1, 16, false}, Case{3, 16, true}, Case{1, 16, false}}) {
    SCOPED_TRACE(c.length);
    setD(4, c.length);
    EXPECT_EQ(boolean(CANSND, {S1, 2, 4, 10, c.n, 3}), c.ok);  // the last: no free slot
  }
  // Returns the message number plus one, with 0 for none, hence the subtraction below.
  const uint32_t m = T5VMCan_PeekNextSndMsg(pDB, 0);
  ASSERT_NE(m, 0u);
  const uint8_t* rec = T5VMCan_Msg(pDB, m - 1);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(UTIL_GetDword(rec + T5CANM_ID), 0x123u);
  EXPECT_EQ(rec[T5CANM_LENGTH], 3);
  // Data byte 2 comes from 8-bit index 12, which holds 0xA0 + 2.
  EXPECT_EQ(rec[T5CANM_DATA + 2], 0xA2);
  EXPECT_TRUE(UTIL_GetWord(rec + T5CANM_FLAGS) & T5CANMSG_OPTION);
  setStr(S1, "nope");
  setD(4, 1);
  EXPECT_FALSE(boolean(CANSND, {S1, 2, 4, 10, 16, 3}));
}

TEST_F(VarTest, AsiWithoutConfigurationAndDeviceIdentification) {
  startLib();
  setD(2, 1);
  setD(3, 5);
  setD(4, 0x1FF);
  // Without a configuration the reading functions return 0 and the writing ones FALSE.
  EXPECT_EQ(dint(ASIREADPP, {2, 3}), 0);
  EXPECT_EQ(dint(ASIREADPI, {2, 3}), 0);
  EXPECT_FALSE(boolean(ASIWRITEPP, {2, 3, 4}));
  EXPECT_FALSE(boolean(ASISENDPAR, {2, 3, 4}));
  EXPECT_FALSE(boolean(ASISTOREPI, {2}));

  const std::string vendor(60, 'v');
  setStr(S1, vendor);
  setStr(S2, "Panel");
  setStr(S3, "2.1");
  // The private values are words at 16-bit indexes 1 to 10. They do not collide with the result at
  // 8-bit index 1.
  for (int i = 0; i < 10; ++i) set16(static_cast<uint32_t>(i + 1), static_cast<uint16_t>(0x100 + i));
  EXPECT_TRUE(boolean(MBSLAVEIDENT, {S1, S2, S3, 1, 10}));
  // The stored text is cut at 51 characters; the other 9 are dropped.
  EXPECT_EQ(std::string(T5MBSrv_DevIdentText(0)), vendor.substr(0, 51));
  EXPECT_EQ(std::string(T5MBSrv_DevIdentText(1)), "Panel");
  EXPECT_EQ(std::string(T5MBSrv_DevIdentText(2)), "2.1");
  EXPECT_EQ(T5MBSrv_DevIdentPrivate(0), 0x100);
  EXPECT_EQ(T5MBSrv_DevIdentPrivate(7), 0x107);
  // A locked result changes nothing.
  lock(1, t5lib::kLock8);
  setStr(S2, "Other");
  ASSERT_EQ(call(MBSLAVEIDENT, {1, S1, S2, S3, 1, 10}), 1u);
  EXPECT_EQ(std::string(T5MBSrv_DevIdentText(1)), "Panel");
}

}  // namespace
