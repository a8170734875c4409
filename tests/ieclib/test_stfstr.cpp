// String standard functions (1-based positions, string tables, array copies)
// and the buffer serialisation functions.
#include <gtest/gtest.h>

#include "lib_fixture.h"

namespace {

using namespace lib;

// Exercises string, string table, array copy and serialisation functions by number, comparing both
// the results and the bytes around them. The result comes first in each operand list, and an array
// is passed as a start index plus an element count. Buffers are prefilled with a marker and
// strings with old text, so an untouched target can be told from a cleared one. The serialisers
// return the position after the data, or 0 when they refuse, so a result can serve as the next
// start position.
class StrFnTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    startLib([](t5img::App& a) {
      // Each table starts at its own first id: table 1 covers 100 to 102, with no text for 101,
      // and table 2 covers ids 1 and 2.
      a.strTables = t5img::StringTables({{100, {"first", std::nullopt, "third"}}, {1, {"one", "two"}}});
    });
  }
  std::vector<uint8_t> bytes(uint32_t from, uint32_t n) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(v8(from + i));
    return out;
  }
  void setBytes(uint32_t from, std::vector<uint8_t> b) {
    for (size_t i = 0; i < b.size(); ++i) set8(from + i, b[i]);
  }
};

TEST_F(StrFnTest, PositionsAreOneBased) {
  setStr(S1, "ABCDEF");
  struct Case {
    const char* what;
    uint16_t fn;
    std::vector<int32_t> dints;  // into DINT 2, 3
    std::vector<uint16_t> ops;
    const char* expect;
  };
  // Length comes before position: MID with 2 and 3 takes two characters from the third, "CD", and
  // position 0 acts like 1. REPLACE 3 from 2 drops "BCD" and puts "xy" in its place. The case
  // writing into S1 itself checks that the source is not overwritten before it has been read.
  const Case cases[] = {
      {"MID(ABCDEF, 2, 3)", 46, {2, 3}, {S2, S1, 2, 3}, "CD"},
      {"MID from position 0", 46, {2, 0}, {S2, S1, 2, 3}, "AB"},
      {"LEFT 3", 45, {3}, {S2, S1, 2}, "ABC"},
      {"RIGHT 2", 49, {2}, {S2, S1, 2}, "EF"},
      {"DELETE 2 from 2", 42, {2, 2}, {S2, S1, 2, 3}, "ADEF"},
      {"INSERT at 2", 44, {2}, {S2, S1, S3, 2}, "AxyBCDEF"},
      {"REPLACE 3 from 2", 48, {3, 2}, {S2, S1, S3, 2, 3}, "AxyEF"},
      {"REPLACE into s1 itself", 48, {1, 1}, {S1, S1, S3, 2, 3}, "xyBCDEF"},
      {"CHAR 65", 41, {65}, {S2, 2}, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restored for each case, since the REPLACE into S1 changes the source.
    setStr(S1, "ABCDEF");
    setStr(S3, "xy");
    for (size_t i = 0; i < c.dints.size(); ++i) setD(2 + i, c.dints[i]);
    EXPECT_EQ(call(c.fn, c.ops), 1u);
    EXPECT_EQ(str(c.ops[0]), c.expect);
  }
  setStr(S1, "ABCABC");
  setStr(S2, "CA");
  call(43, {1, S1, S2});
  EXPECT_EQ(d(1), 3);  // FIND
  setStr(S2, "");
  call(43, {1, S1, S2});
  EXPECT_EQ(d(1), 0);
  setStr(S1, "AB");
  // Positions outside the text give 0. For INT32_MIN, converting to a 0-based offset by
  // subtracting 1 would overflow.
  const struct {
    int32_t pos, code;
  } ascii[] = {{2, 66}, {3, 0}, {0, 0}, {INT32_MIN, 0}};
  for (auto c : ascii) {
    setD(2, c.pos);
    call(40, {1, S1, 2});
    EXPECT_EQ(d(1), c.code) << c.pos;
  }
  call(47, {1, S1});  // MLEN
  EXPECT_EQ(d(1), 2);
  call(205, {1, S1});  // F_LEN
  EXPECT_EQ(v16(1), 2);
}

TEST_F(StrFnTest, HexTextCrcAndNumbers) {
  setD(2, -1);
  call(90, {S1, 2});
  EXPECT_EQ(str(S1), "FFFFFFFF");
  // Eight digits do not fit four characters; the target is emptied, not cut to "FFFF".
  setStr(MAX4, "keep");
  call(90, {MAX4, 2});
  EXPECT_EQ(str(MAX4), "");
  setD(2, 26);
  call(90, {S1, 2});
  EXPECT_EQ(str(S1), "1A");
  // Reading stops at the first character that is not a hex digit, so "1g2" yields 1.
  setStr(S1, "1g2");
  call(89, {1, S1});
  EXPECT_EQ(d(1), 1);
  setStr(S1, "123456789");
  call(93, {1, S1});
  EXPECT_EQ(v16(1), 19255);  // 16-bit area
  // Width 6 with 2 decimals: "-0.25" has five characters, so one space goes in front.
  setR(2, -0.25f);
  setD(3, 6);
  setD(4, 2);
  call(196, {S1, T5C_REAL, 2, 3, 4});
  EXPECT_EQ(str(S1), " -0.25");
}

TEST_F(StrFnTest, StringTablesOfTheCode) {
  // The stale text makes an empty result meaningful: it shows that a missing id clears the target.
  auto load = [&](int32_t id) {
    setD(2, id);
    setStr(S1, "stale");
    call(176, {S1, 2});
    return str(S1);
  };
  // Table 1 is active from the start.
  EXPECT_EQ(load(100), "first");
  EXPECT_EQ(load(101), "");  // no text for this id
  EXPECT_EQ(load(102), "third");
  EXPECT_EQ(load(99), "");
  EXPECT_EQ(load(103), "");
  setD(2, 3);
  call(175, {1, 2});  // a missing table: FALSE, table 1 stays
  EXPECT_EQ(v8(1), 0);
  EXPECT_EQ(load(100), "first");
  // load leaves its id in DINT 2, so the table number has to be written again before every switch.
  setD(2, 2);
  call(175, {1, 2});
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(load(2), "two");
  EXPECT_EQ(load(100), "");
  setD(2, 2);
  call(176, {MAX3, 2});
  EXPECT_EQ(str(MAX3), "two");
  setD(2, 1);
  lock(1, 0x01);
  call(175, {1, 2});  // locked: the table does not change
  // Id 1 exists in table 2 alone, so "one" proves that table 2 is still active.
  EXPECT_EQ(load(1), "one");
}

TEST_F(StrFnTest, ArraysAndStrings) {
  // ARRAYTOSTRING32 count 10 into maximum 10: 2 elements, length 8.
  for (int i = 0; i < 3; ++i) setD(10 + i, 0x64636261 + 0x04040404 * i);
  setD(2, 10);
  call(140, {1, 10, 3, MAX10, 2});
  EXPECT_EQ(d(1), 2);
  EXPECT_EQ(str(MAX10), "abcdefgh");
  // The text starts at byte 2 of the record, so this is the terminator right after the eight
  // characters.
  EXPECT_EQ(rec(MAX10)[2 + 8], 0);
  setBytes(10, {'h', 'i', '!', 0, 'x'});
  setD(2, 4);
  call(138, {1, 10, 5, S1, 2});
  EXPECT_EQ(d(1), 4);
  // The explicit length 4 is needed because the NUL is copied as a character and a plain literal
  // would stop at it.
  EXPECT_EQ(str(S1), std::string("hi!\0", 4));
  for (int i = 0; i < 3; ++i) set16(10 + i, static_cast<uint16_t>(0x4241 + 0x0202 * i));
  setD(2, 3);
  call(142, {1, 10, 3, MAX4, 2});  // room for 2 INTs
  EXPECT_EQ(d(1), 2);
  EXPECT_EQ(str(MAX4), "ABCD");

  setStr(S1, "ABCDEFG");
  call(137, {1, S1, 20, 4});
  EXPECT_EQ(d(1), 4);
  // The fifth byte stays 0: the array bounds the copy, so 'E' is not written.
  EXPECT_EQ(bytes(20, 5), (std::vector<uint8_t>{'A', 'B', 'C', 'D', 0}));
  // Only whole elements are copied: seven characters make three INTs, and below, one DINT.
  call(141, {1, S1, 20, 8});
  EXPECT_EQ(d(1), 3);
  EXPECT_EQ(v16(20), 0x4241);
  call(139, {1, S1, 20, 8});
  EXPECT_EQ(d(1), 1);
  EXPECT_EQ(v32(20), 0x44434241u);
  // An array past its area: nothing copied, 0.
  call(137, {1, S1, 30, 4});
  EXPECT_EQ(d(1), 0);
  EXPECT_EQ(v8(30), 0);
  setD(2, 4);
  setStr(S2, "kept");
  call(138, {1, 30, 9, S2, 2});
  EXPECT_EQ(d(1), 0);
  EXPECT_EQ(str(S2), "kept");
}

TEST_F(StrFnTest, SerialisingValues) {
  // The value operand is an index in the area of type t, so it names DINT 2, LREAL 2 or a string
  // depending on the type code.
  auto out = [&](uint16_t t, uint16_t value, int32_t pos, bool swap, uint16_t n = 8) {
    setBytes(10, std::vector<uint8_t>(8, 0xEE));
    setD(3, pos);
    set8(4, swap);
    call(104, {1, t, 10, n, value, 3, 4});
    return d(1);
  };
  setD(2, 258);
  EXPECT_EQ(out(T5C_DINT, 2, 0, false), 4);
  EXPECT_EQ(bytes(10, 4), (std::vector<uint8_t>{2, 1, 0, 0}));
  EXPECT_EQ(out(T5C_DINT, 2, 0, true), 4);
  EXPECT_EQ(bytes(10, 4), (std::vector<uint8_t>{0, 0, 1, 2}));
  // 4 + 4 ends exactly at the buffer length 8 and is accepted; one position further needs 9 bytes
  // and writes nothing.
  EXPECT_EQ(out(T5C_DINT, 2, 4, true), 8);
  EXPECT_EQ(out(T5C_DINT, 2, 5, true), 0);
  EXPECT_EQ(bytes(10, 8), std::vector<uint8_t>(8, 0xEE));
  EXPECT_EQ(out(T5C_DINT, 2, -2, false), 0);  // 0xFFFFFFFE + 4 does not fit
  EXPECT_EQ(out(T5C_DINT, 2, 0, false, 2), 0);
  EXPECT_EQ(out(T5C_STRING, S1, 0, false), 0);
  setLR(2, 1.0);
  EXPECT_EQ(out(T5C_LREAL, 2, 0, true), 8);
  // 1.0 is 0x3FF0000000000000, so with swapping the bytes 3F F0 come first.
  EXPECT_EQ(bytes(10, 2), (std::vector<uint8_t>{0x3F, 0xF0}));

  auto in = [&](int32_t pos, uint16_t n) {
    setBytes(10, {1, 2, 3, 4, 5, 6, 7, 8});
    setD(2, 0);
    setD(3, pos);
    set8(4, 0);
    call(105, {1, T5C_DINT, 10, n, 2, 3, 4});
    return d(1);
  };
  EXPECT_EQ(in(7, 8), 0);
  EXPECT_EQ(d(2), 0);
  EXPECT_EQ(in(4, 8), 8);
  EXPECT_EQ(v32(2), 0x08070605u);
  // Four bytes never fit a buffer of two. Computing the room as 2 - 4 in unsigned arithmetic would
  // wrap to a huge value and accept them.
  for (int32_t p : {0, 1, 2}) EXPECT_EQ(in(p, 2), 0) << p;
}

TEST_F(StrFnTest, SerialisingStrings) {
  // A fixed length above 0 selects a padded or cut field, otherwise the flags choose a NUL or a
  // length byte. Indices 2 and 3 occur twice in the call, as DINTs and then as BOOLs.
  auto put = [&](const std::string& s, int32_t pos, int32_t fixed, bool nul, bool prefix) {
    setBytes(10, std::vector<uint8_t>(10, 0xEE));
    setStr(S1, s);
    setD(2, pos);
    setD(3, fixed);
    set8(2, nul);
    set8(3, prefix);
    call(160, {1, 10, 10, S1, 2, 3, 2, 3});
    return d(1);
  };
  using B = std::vector<uint8_t>;
  // The field covers positions 1 to 8, with three zeros after "hello", and the markers on both
  // sides survive.
  EXPECT_EQ(put("hello", 1, 8, false, false), 9);
  EXPECT_EQ(bytes(10, 10), (B{0xEE, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0xEE}));
  EXPECT_EQ(put("hello", 0, 3, false, false), 3);
  EXPECT_EQ(bytes(10, 4), (B{'h', 'e', 'l', 0xEE}));
  EXPECT_EQ(put("abc", 2, 0, true, true), 6);  // both flags: NUL-terminated
  EXPECT_EQ(bytes(12, 5), (B{'a', 'b', 'c', 0, 0xEE}));
  EXPECT_EQ(put("abc", 0, 0, false, true), 4);
  EXPECT_EQ(bytes(10, 4), (B{3, 'a', 'b', 'c'}));
  EXPECT_EQ(put("abc", 7, 0, true, false), 0);  // 7 + 3 + 1 > 10
  // With no fixed length and neither flag there is no format to write, so the result is 0.
  EXPECT_EQ(put("abc", 0, 0, false, false), 0);
  EXPECT_EQ(put("abc", 8, 3, false, false), 0);

  auto get = [&](B buffer, int32_t pos, int32_t fixed, bool nul, bool prefix, uint16_t target = S1) {
    setBytes(10, buffer);
    setStr(target, "old");
    setD(2, pos);
    setD(3, fixed);
    set8(2, nul);
    set8(3, prefix);
    call(159, {1, 10, static_cast<uint16_t>(buffer.size()), target, 2, 3, 2, 3});
    return d(1);
  };
  EXPECT_EQ(get({'A', 'B', 0, 'C'}, 0, 0, true, false), 3);
  EXPECT_EQ(str(S1), "AB");
  // The position advances as if a NUL had been read: 1 + 2 characters + 1 = 4, one past the
  // three-byte buffer.
  EXPECT_EQ(get({'A', 'B', 'C'}, 1, 0, true, false), 4);  // no NUL: n + 1
  EXPECT_EQ(str(S1), "BC");
  EXPECT_EQ(get({'x', 'y', 0, 'z'}, 0, 4, false, false), 4);  // the field is consumed whole
  EXPECT_EQ(str(S1), "xy");
  EXPECT_EQ(get({2, 'o', 'k', '!'}, 0, 0, false, true), 3);
  EXPECT_EQ(str(S1), "ok");
  EXPECT_EQ(get({9, 'o', 'k'}, 0, 0, false, true), 0);  // the length byte reaches past the buffer
  EXPECT_EQ(str(S1), "old");
  // The whole text and its NUL are consumed although three characters are stored, so a following
  // read starts at the right place.
  EXPECT_EQ(get({'a', 'b', 'c', 'd', 'e', 0}, 0, 0, true, false, MAX3), 6);  // cut at the target
  EXPECT_EQ(str(MAX3), "abc");
  lock(S1, 0x20);  // the target ignores its own lock
  EXPECT_EQ(get({'q', 0}, 0, 0, true, false), 2);
  EXPECT_EQ(str(S1), "q");
}

}  // namespace
