// VM request server against a built database: connect, read objects,
// execute, subscribe and poll.
#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "iec/comm/t5_vmsrv.h"
#include "iec/iec_fixture.h"
#include "iec/t5_log.h"
#include "iec/t5_tic.h"
#include "iec/t5_vm.h"
#include "ieclib/ea/t5_ea.h"
#include "support/t5_link.h"

namespace {

using t5link::Be16;
using t5link::Be32;
using t5link::Bytes;
using t5link::Cat;
using t5link::Text;

// The status starts at 0xEE, which is neither of the two values the tests compare with (0
// accepted, 255 refused), so an answer that was never filled in cannot pass for either.
struct Ans {
  uint8_t tag = 0, status = 0xEE;
  Bytes data;
};

class VmServerTest : public IecTest {
 protected:
  // Three strings of at most 10 characters, string 1 preset to "hello", and a map of three
  // symbols. Several tests below depend on these exact numbers.
  static t5img::App demo() {
    t5img::App a;
    a.strMax = {10, 10, 10};
    a.initStr = {{1, "hello"}};
    a.map = {{"Alpha", 11, 1}, {"Beta", 11, 2}, {"Gamma", 2, 3}};
    return a;
  }
  // Builds a request as tag, code, big-endian 16-bit data length and data, then takes the answer
  // apart: tag, status, length, data. The returned size must be exactly the announced length plus
  // the 4 header bytes. pCode and pDB are read on each call, so a test can start or stop the
  // application between requests.
  Ans serve(uint8_t code, const Bytes& data, uint8_t tag = 0x5A) {
    Bytes req = Cat({{tag, code}, Be16(static_cast<uint16_t>(data.size())), data});
    uint8_t out[1100];
    uint16_t n = T5VM_Serve(pCode, pDB, req.data(), static_cast<uint16_t>(req.size()), out);
    Ans a;
    EXPECT_GE(n, 4);
    a.tag = out[0];
    a.status = out[1];
    uint16_t len = static_cast<uint16_t>(out[2] << 8 | out[3]);
    EXPECT_EQ(n, len + 4);
    a.data.assign(out + 4, out + 4 + len);
    return a;
  }
  // Read-objects request of {kind, index} pairs.
  Ans read(const std::vector<std::pair<uint8_t, uint16_t>>& objects) {
    // The count travels in one byte, so a list must stay below 256 objects; the longest one here
    // has 205.
    Bytes d = {static_cast<uint8_t>(objects.size())};
    for (auto& [k, i] : objects) d = Cat({d, {k}, Be16(i)});
    return serve(T5VMREQ_READ, d);
  }
  uint8_t* table(int t) { return T5Db_Table(pDB, t); }
};

TEST_F(VmServerTest, ConnectGivesTheEventPortAndChecksThePassword) {
  // No application is started yet, so there is no password to match and an empty connect succeeds.
  Ans a = serve(T5VMREQ_CONNECT, {});
  EXPECT_EQ(a.tag, 0x5A);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, (Bytes{0x23, 0x28, 0, 0, 0, 0}));  // 9000
  t5img::App app = demo();
  app.password = 0x01020304;
  start(app);
  EXPECT_EQ(serve(T5VMREQ_CONNECT, Be32(0x01020305)).status, 255);
  EXPECT_EQ(serve(T5VMREQ_CONNECT, {}).status, 255);
  EXPECT_EQ(serve(T5VMREQ_CONNECT, Be32(0x01020304)).status, 0);
}

TEST_F(VmServerTest, RuntimeInformationItems) {
  EXPECT_EQ(read({}).data, Bytes{0});
  const struct {
    uint16_t item;
    Bytes value;
  } fixed[] = {
      {2, Be32(0xDF7FFFFF)}, {3, Be32(0x1BE29FFF)}, {4, Be32(0x00090101)},
      {7, Text("T5 Multithreaded VM under LINUX (no RT extension)")}, {8, Text("Panel controller")},
      {11, Be32(0)}, {9, {}}, {5, Text("TXBMANAGER")}, {6, Text("TXBAPPEND")},
  };
  // Each item comes back as its kind and index, a length byte and the value. An item without a
  // value, such as 9, still carries its length byte of 0.
  for (const auto& f : fixed) {
    Ans a = read({{0, f.item}});
    EXPECT_EQ(a.data, Cat({{1, 0}, Be16(f.item), {static_cast<uint8_t>(f.value.size())}, f.value})) << f.item;
  }
  // 49 characters and the terminating zero: for these text items the length byte counts the
  // terminator.
  EXPECT_EQ(fixed[3].value.size(), 50u);
  start(demo());
  EXPECT_EQ(read({{0, 11}}).data, Cat({{1, 0, 0, 11, 4}, Be32(T5VM_GetTotalDBSize(pDB))}));
  uint32_t flags2 = UTIL_GetDword(table(T5TB_STATUS) + T5ST_FLAGS2);
  // Item 1 is the stored flags dword with the top bit set in addition.
  EXPECT_EQ(read({{0, 1}}).data, Cat({{1, 0, 0, 1, 4}, Be32(flags2 | 0x80000000u)}));
  // Here the length byte of "Demo" is 4 and leaves out the terminator that follows it, unlike the
  // text items of kind 0; ".XTI" has neither length nor terminator.
  EXPECT_EQ(read({{3, 0}, {1, 0}}).data, Cat({{2, 3, 0, 0}, Text(".XTI", false), {1, 0, 0, 4}, Text("Demo")}));
}

TEST_F(VmServerTest, VariablesAreReadBigEndianWithTheirLock) {
  start(demo());
  table(T5TB_DATA8)[2] = 0x7E;
  UTIL_PutWord(table(T5TB_DATA16) + 2 * 3, 0xBEEF);
  UTIL_PutDword(table(T5TB_DATA32) + 4 * 1, 0x11223344);
  // The two halves are written separately: the dword at offset 0 is the low half, the one at
  // offset 4 the high half. The answer therefore starts with 0x99AABBCC.
  UTIL_PutDword(table(T5TB_DATA64) + 8 * 1, 0x55667788);
  UTIL_PutDword(table(T5TB_DATA64) + 8 * 1 + 4, 0x99AABBCC);
  UTIL_PutDword(table(T5TB_TIME) + 4 * 2, 90000);
  // Only the 16-bit variable 3 is locked, so of the six objects only {10, 3} may show 1 in the
  // byte after its index.
  T5VMTic_LockVar(pDB, 3, 0x02);
  Ans a = read({{9, 2}, {10, 3}, {11, 1}, {12, 1}, {13, 2}, {14, 1}});
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.data, Cat({{6}, {9, 0, 2, 0, 0x7E}, {10, 0, 3, 1, 0xBE, 0xEF}, {11, 0, 1, 0, 0x11, 0x22, 0x33, 0x44},
                         {12, 0, 1, 0, 0x99, 0xAA, 0xBB, 0xCC, 0x55, 0x66, 0x77, 0x88},
                         {13, 0, 2, 0}, Be32(90000), {14, 0, 1, 0, 5}, Text("hello")}));
}

TEST_F(VmServerTest, WholeRequestIsRefused) {
  start(demo());
  // One bad object is enough: in the first list {10, 1} is readable by itself, yet nothing of it
  // is returned.
  const std::vector<std::vector<std::pair<uint8_t, uint16_t>>> refused = {
      {{10, 1}, {8, 0}},   // no such kind
      {{10, 8}},           // past the 16-bit table
      {{14, 9}},           // no such STRING
      {{15, 40}},          // no such program
      {{18, 0}},           // no SFC step
  };
  for (const auto& r : refused) {
    Ans a = read(r);
    EXPECT_EQ(a.status, 255);
    EXPECT_TRUE(a.data.empty());
  }
  // A refused request takes no event out of the system queue or the log,
  // and moves the block-name enumeration on by none.
  T5VMLog_PushSys(7);
  T5VMLog_Push(pDB, 12, 3, 0xABCDEF01);
  EXPECT_EQ(read({{0, 5}}).data, Cat({{1, 0, 0, 5, 11}, Text("TXBMANAGER")}));
  // The unknown kind 8 stands last, so the objects before it are valid and would have used up two
  // events and one block name if they took effect before the whole list was checked.
  EXPECT_EQ(read({{16, 0}, {16, 0}, {0, 6}, {8, 0}}).status, 255);
  // Both events are still there, 7 and then 12, and the third read finds nothing left and gives
  // eight zero bytes. Item 6 still yields the name that follows TXBMANAGER.
  EXPECT_EQ(read({{16, 0}, {16, 0}, {16, 0}, {0, 6}}).data,
            Cat({{4, 16, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 12, 0, 3},
                 Be32(0xABCDEF01),
                 {16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 10},
                 Text("TXBAPPEND")}));
  t5img::StopApp();
  EXPECT_EQ(read({{10, 1}}).status, 255);  // needs a database
  EXPECT_EQ(read({{0, 7}}).status, 0);
}

TEST_F(VmServerTest, AnswerFillsAtMost1022Bytes) {
  start(demo());
  // An 8-bit variable takes 5 bytes (kind, index, lock, value): 1 + 204 * 5 = 1021 fits in 1022,
  // while one more would need 1026.
  std::vector<std::pair<uint8_t, uint16_t>> objects(204, {9, 1});
  Ans a = read(objects);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data.size(), 1021u);
  objects.push_back({9, 1});
  EXPECT_EQ(read(objects).status, 255);
  // An item needing 280 bytes is refused once less is left.
  std::vector<std::pair<uint8_t, uint16_t>> tight(150, {9, 1});
  // 1 + 150 * 5 = 751 bytes are used and 271 are left. The value of item 2 is only 4 bytes long,
  // but the room is checked against 280.
  tight.push_back({0, 2});
  EXPECT_EQ(read(tight).status, 255);
}

TEST_F(VmServerTest, StatusLogAndMapDescriptions) {
  start(demo());
  uint8_t* st = table(T5TB_STATUS);
  // The step flag is OR-ed in so that the other status flags survive.
  UTIL_PutWord(st + T5ST_FLAGS, static_cast<uint16_t>(UTIL_GetWord(st + T5ST_FLAGS) | T5FLAG_STEP));
  UTIL_PutWord(st + T5ST_PRGPAUSED, 1);
  UTIL_PutWord(st + T5ST_POSPAUSED, 0x40);
  Ans s = read({{2, 0}});
  ASSERT_EQ(s.data.size(), 1u + 3 + 6);
  EXPECT_EQ(Bytes(s.data.end() - 4, s.data.end()), (Bytes{0, 1, 0, 0x40}));
  T5VMLog_Push(pDB, 12, 3, 0xABCDEF01);
  EXPECT_EQ(read({{16, 0}}).data, Cat({{1, 16, 0, 0, 0, 12, 0, 3}, Be32(0xABCDEF01)}));
  // Reading an event removes it, so the same request now gives zeros.
  EXPECT_EQ(read({{16, 0}}).data, (Bytes{1, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The last description asked for brings the following ones until the
  // first without a symbol (past the map).
  Ans d = read({{28, 0}});
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.data[0], 4);
  size_t at = 1;
  std::vector<std::string> names;
  for (int k = 0; k < 4; ++k) {
    ASSERT_LT(at + 3 + 12, d.data.size() + 1);
    EXPECT_EQ(d.data[at], 28);
    EXPECT_EQ(d.data[at + 2], k);
    // After the 3 bytes of kind and index come 10 fixed bytes, the name length, the name and a
    // terminator, which makes 3 + 12 + length per description.
    uint8_t len = d.data[at + 3 + 10];
    names.emplace_back(reinterpret_cast<const char*>(&d.data[at + 3 + 11]), len);
    at += 3 + 12 + len;
  }
  EXPECT_EQ(at, d.data.size());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "Gamma", ""}));
}

TEST_F(VmServerTest, ExecuteAppendsAndRefusesOddOrOversizedCode) {
  start(demo());
  EXPECT_EQ(serve(T5VMREQ_EXECUTE, Cat({Be16(0x0102), Be16(0x0304)})).status, 0);
  EXPECT_EQ(serve(T5VMREQ_EXECUTE, Be16(0x0506)).status, 0);
  const uint8_t* ex = table(T5TB_EXEC);
  // The length is in bytes: 4 from the first request and 2 appended by the second. The word 68
  // checked below follows the code and is not counted.
  EXPECT_EQ(UTIL_GetWord(table(T5TB_STATUS) + T5ST_EXECLEN), 6);
  std::vector<uint16_t> words;
  for (int i = 0; i < 4; ++i) words.push_back(UTIL_GetWord(ex + 2 * i));
  EXPECT_EQ(words, (std::vector<uint16_t>{0x0102, 0x0304, 0x0506, 68}));
  EXPECT_EQ(serve(T5VMREQ_EXECUTE, {1, 2, 3}).status, 255);
  EXPECT_EQ(serve(T5VMREQ_EXECUTE, Bytes(1020, 0)).status, 255);
  // Neither refused request changed what was already waiting in the buffer.
  EXPECT_EQ(UTIL_GetWord(table(T5TB_STATUS) + T5ST_EXECLEN), 6);
}

TEST_F(VmServerTest, PollTable) {
  start(demo());
  // Every poll carries this dword of the application id; a value that differs is answered with the
  // single byte 0x46.
  uint32_t check = UTIL_GetDword(table(T5TB_STATUS) + T5ST_APPID + 12);
  auto poll = [&](uint8_t t, uint32_t off, uint16_t len, uint32_t chk) {
    return serve(T5VMREQ_POLL, Cat({{t}, Be32(off), Be16(len), Be32(chk)}));
  };
  // Table 255 addresses the whole database by byte offset, hence the comparison with pDB itself.
  Ans a = poll(255, 640, 16, check);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, Cat({{0, 255}, Be32(640), Be16(16), Bytes(pDB + 640, pDB + 656)}));
  EXPECT_EQ(poll(255, 640, 16, check + 1).data, Bytes{0x46});
  uint32_t size16 = T5Db_TableSize(pDB, T5TB_DATA16);
  // The last two bytes of the table are still readable: 8 header bytes and 2 of data. One byte
  // further on is refused below.
  EXPECT_EQ(poll(7, size16 - 2, 2, check).data.size(), 10u);
  const struct {
    uint8_t table;
    uint32_t offset;
    uint16_t length;
  } bad[] = {{40, 0, 1}, {253, 0, 1}, {7, 0, 1001}, {7, size16 - 1, 2}, {255, T5VM_GetTotalDBSize(pDB), 1},
             {254, 0, 200}};
  for (const auto& b : bad) EXPECT_EQ(poll(b.table, b.offset, b.length, check).data, Bytes{6}) << int(b.table);
  // Table 254 holds the string maxima given in demo().
  EXPECT_EQ(poll(254, 0, 4, check).data, Cat({{0, 254}, Be32(0), Be16(4), {10, 10, 10, 0}}));
  t5img::StopApp();
  EXPECT_EQ(poll(255, 0, 1, 0).data, Bytes{0x45});
}

TEST_F(VmServerTest, SubscribeWalksEntriesInsideTheData) {
  EXPECT_EQ(serve(T5VMREQ_SUBSCRIBE, {1, 10, 0, 1, 0, 1, 0}).status, 255);  // no database
  start(demo());
  // Band length 4: a 14-byte entry; the next starts after its downward band.
  Bytes e1 = Cat({{10}, Be16(1), Be16(2), {4}, Be32(5), Be32(6)});
  Bytes e2 = Cat({{11}, Be16(3), Be16(2), {0}});
  Ans a = serve(T5VMREQ_SUBSCRIBE, Cat({{3}, e1, e2}));
  EXPECT_EQ(a.status, 0);
  // Two entries were there (of three announced), both registered for
  // event client 2.
  EXPECT_EQ(a.data, Cat({{2}, {10, 0, 1, 0}, {11, 0, 3, 0}}));
  EXPECT_EQ(T5EA_GetCount(pDB), 2);
  // A segment offset without a complex-type segment: refused.
  Bytes l1 = Cat({{10}, Be16(0), Be32(0x20), Be16(1), {1}, {7}, {8}});
  Ans b = serve(T5VMREQ_SUBSCRIBEL, Cat({{1}, l1}));
  // The refusal repeats the entry's kind, index and 32-bit offset, then gives 1 where an accepted
  // entry has 0.
  EXPECT_EQ(b.data, Cat({{1}, Bytes(l1.begin(), l1.begin() + 7), {1}}));
  EXPECT_EQ(serve(T5VMREQ_UNSUBSCRIBE, Cat({{1, 10}, Be16(1), Be16(2)})).status, 0);
  EXPECT_EQ(T5EA_GetCount(pDB), 1);
}

TEST_F(VmServerTest, MalformedRequests) {
  start(demo());
  EXPECT_EQ(serve(9, {}).status, 255);
  // Passed to T5VM_Serve directly, because serve() always writes the true length. The answer is a
  // bare 4-byte header.
  Bytes req = {1, T5VMREQ_READ, 0, 10, 1, 9, 0};  // declares 10 data bytes, has 3
  uint8_t out[1100];
  EXPECT_EQ(T5VM_Serve(pCode, pDB, req.data(), static_cast<uint16_t>(req.size()), out), 4);
  EXPECT_EQ(out[1], 255);
}

// The workbench configures the Boolean sampling with a 480 instruction in
// the execution buffer and reads its settings (26) and samples (27).
TEST_F(VmServerTest, BooleanSamplingThroughTheWorkbench) {
  t5img::App a = demo();
  // BOOL 2 starts at 1 and BOOL 1 at 0, so each sample has only its second bit set: 2.
  a.init8 = {{2, 1}};
  start(a);
  // 480: id, flags 0x0003, period 0, no triggers or delays, a word, N = 2, BOOLs 1 and 2.
  Bytes code;
  for (uint16_t w : {480, 0, 3, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 68}) code = Cat({code, Be16(w)});
  ASSERT_EQ(serve(T5VMREQ_EXECUTE, code).status, 0);
  for (uint32_t t = 1000; t < 1004; ++t) T5Def_Cycle(pCode, pDB, t);
  Ans s = read({{26, 0}});
  ASSERT_EQ(s.status, 0);
  // The length of 30 excludes its own two bytes: 2 + 4 + 4 * 2 + 2 * 2 + 12.
  EXPECT_EQ(s.data, Cat({{1, 26}, Be16(0), Be16(30), Be16(0x0503), Be32(0), Be16(0), Be16(0), Be16(0), Be16(0),
                         Be16(1), Be16(2), Bytes(12, 0)}));
  Ans d = read({{27, 0}});
  ASSERT_EQ(d.status, 0);
  ASSERT_EQ(d.data.size(), 4u + 922u);
  const uint8_t* r = d.data.data() + 4;
  EXPECT_EQ(Bytes(r, r + 14), Cat({Be16(920), Be32(0), Be32(4), Be16(0x0503), Be16(4)}));
  // Samples begin at byte 22 of the record, one byte per cycle here. Four cycles ran, so four are
  // filled and the fifth is still 0.
  EXPECT_EQ(Bytes(r + 22, r + 27), (Bytes{2, 2, 2, 2, 0}));
}

}  // namespace
