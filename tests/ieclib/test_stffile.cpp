// File and application-array functions: real files under the device root,
// checked by a python3 reader and writer; resource rows released with the
// application.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "iec/t5_rsc.h"
#include "ieclib/stdlib/t5_vars.h"
#include "lib_fixture.h"
#include "platform/platform.h"
#include "support/run_cmd.h"

namespace {

using namespace lib;

// Function numbers.
enum : uint16_t {
  FR_READ = 16, FR_WRITE = 17, F_FLUSH = 18, F_SEEK = 19, ARCREATE = 60, ARREAD = 61, ARWRITE = 62,
  F_ROPEN = 70, F_WOPEN = 71, FA_READ = 72, FM_READ = 73, FA_WRITE = 74, FM_WRITE = 75, F_CLOSE = 76,
  F_EOF = 77, FB_READ = 172, FB_WRITE = 173, F_AOPEN = 174, F_EXIST = 178, F_GETSIZE = 179, F_COPY = 180,
  F_DELETE = 181, F_RENAME = 182, F_ISREADY = 197, F_SAVERETAIN = 216, F_LOADRETAIN = 217,
};

// Operands passed to a block are variable numbers, not values, so each test first stores its
// inputs with setD or setStr. By convention DINT 1 and BOOL 1 take results and DINT 20 holds the
// identifier of the file opened last.
class FileTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    startLib();
  }
  std::string host(const std::string& rel) { return root_.path() + "/" + rel; }
  std::string python(const std::string& script) {
    std::string out;
    EXPECT_EQ(RunCommand({"python3", "-c", script}, &out), 0) << out;
    return out;
  }
  // A file that cannot be opened also yields an empty string, so comparing with "" does not prove
  // that the file exists.
  static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // DINT result of function fn on the given operands; BOOL results in v8(1).
  int32_t dint(uint16_t fn, std::vector<uint16_t> ops) {
    // The result operand goes first, so callers list the inputs only. DINT 1 must not be one of
    // them, as the result overwrites it.
    ops.insert(ops.begin(), 1);
    EXPECT_EQ(call(fn, ops), 1u);
    return d(1);
  }
  bool boolean(uint16_t fn, std::vector<uint16_t> ops) {
    ops.insert(ops.begin(), 1);
    // 0xAA is neither FALSE nor TRUE, so a block that returns without writing its result is
    // caught. With a locked result this helper would therefore fail; such tests use call()
    // directly.
    v8(1) = 0xAA;
    EXPECT_EQ(call(fn, ops), 1u);
    EXPECT_NE(v8(1), 0xAA) << "result not written";
    return v8(1) != 0;
  }
  // Opens `path` with function fn; the identifier is kept in DINT 20.
  int32_t open(uint16_t fn, const std::string& path) {
    // Every open overwrites S3, so a test that needs its own text there must set it after opening.
    setStr(S3, path);
    // A failed open stores 0, replacing the identifier of an earlier file, which can then no
    // longer be closed through DINT 20.
    setD(20, dint(fn, {S3}));
    return d(20);
  }
  uint32_t freeRows() {
    uint32_t n = 0;
    uint8_t* r = T5Db_Table(pDB, T5TB_RSC);
    for (uint32_t i = 0; i < T5Db_Alloc(pDB, T5TB_RSC); ++i, r += T5RSC_SIZE)
      if (UTIL_GetWord(r + T5RSC_ID) == 0) ++n;
    return n;
  }
  // Every free row taken by a memory row of no host object.
  void fillRows() {
    // The loop relies on the non-zero id written to each row: it takes the row out of the free
    // ones, so the next search moves on and finally finds none.
    while (uint8_t* r = T5VMRsc_GetFreeItem(pDB)) {
      UTIL_PutWord(r + T5RSC_ID, 1);
      UTIL_PutWord(r + T5RSC_KIND, T5RSC_MEMORY);
    }
  }
};

TEST_F(FileTest, WrittenFileReadByPythonAndPythonFileReadBack) {
  ASSERT_NE(open(F_WOPEN, "out.bin"), 0);
  setD(2, 0x01020304);
  EXPECT_TRUE(boolean(FA_WRITE, {20, 2}));
  setStr(S2, "hello");
  EXPECT_TRUE(boolean(FM_WRITE, {20, S2}));
  setD(3, -2);
  EXPECT_TRUE(boolean(FB_WRITE, {T5C_DINT, 20, 3}));
  setStr(S2, "ab");
  EXPECT_TRUE(boolean(FB_WRITE, {T5C_STRING, 20, S2}));  // characters only
  EXPECT_TRUE(boolean(F_CLOSE, {20}));
  EXPECT_FALSE(boolean(F_CLOSE, {20}));
  // DINTs are stored low byte first, so 0x01020304 gives 04030201 and -2 gives feffffff. FM_WRITE
  // adds the line feed 0a after "hello", while FB_WRITE of a STRING adds neither length nor
  // terminator.
  EXPECT_EQ(python("import sys; sys.stdout.write(open('" + host("out.bin") + "','rb').read().hex())"),
            "04030201" "68656c6c6f0a" "feffffff" "6162");

  python("open('" + host("in.txt") + "','wb').write(b'line one\\nabcdefghijklmnop\\r\\nx\\x00y\\n\\x05\\x00\\x00')");
  ASSERT_NE(open(F_ROPEN, "in.txt"), 0);
  EXPECT_TRUE(boolean(F_ISREADY, {20}));
  // The second line has 17 characters before its line feed, 16 letters and a carriage return.
  // MAX10 takes ten of them and the next read continues with the other seven. The line feed is
  // dropped, the carriage return kept, and the zero byte between x and y skipped.
  const std::vector<std::string> lines = {"line one", "abcdefghij", "klmnop\r", "xy"};
  for (const std::string& want : lines) {
    ASSERT_EQ(call(FM_READ, {MAX10, 20}), 1u);
    EXPECT_EQ(str(MAX10), want);
  }
  EXPECT_EQ(dint(FA_READ, {20}), 0);  // three bytes left: fewer than four
  EXPECT_TRUE(boolean(F_EOF, {20}));
  setD(4, 5);
  setD(5, 5);
  EXPECT_TRUE(boolean(F_SEEK, {20, 4, 5}));  // offset 5, origin 5: from the start
  // Offset 5 skips "line " in the first line, leaving "one" up to the line feed.
  ASSERT_EQ(call(FM_READ, {MAX10, 20}), 1u);
  EXPECT_EQ(str(MAX10), "one");
  // A locked result: the line is consumed, the STRING kept.
  lock(MAX10, t5lib::kLockString);
  ASSERT_EQ(call(FM_READ, {MAX10, 20}), 1u);
  EXPECT_EQ(str(MAX10), "one");
  // The locked read used up "abcdefghij", the ten characters MAX10 could have held, so this one
  // starts at "klmnop".
  ASSERT_EQ(call(FM_READ, {MAX7, 20}), 1u);
  EXPECT_EQ(str(MAX7), "klmnop\r");
}

TEST_F(FileTest, IdentifiersThatAreNoOpenFileTouchNothing) {
  EXPECT_EQ(open(F_ROPEN, "missing.txt"), 0);
  std::ofstream(host("a.txt")) << "abc\n";
  const int32_t closed = open(F_ROPEN, "a.txt");
  ASSERT_NE(closed, 0);
  EXPECT_TRUE(boolean(F_CLOSE, {20}));
  // DINT 21 is an arbitrary number, DINT 22 an identifier that was good until its close, and DINT
  // 23 is not set by this test.
  setD(21, 12345);
  setD(22, closed);
  setStr(MAX10, "kept");
  for (uint16_t id : {uint16_t{21}, uint16_t{22}, uint16_t{23}}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(boolean(F_CLOSE, {id}));
    EXPECT_FALSE(boolean(F_EOF, {id}));
    EXPECT_FALSE(boolean(F_FLUSH, {id}));
    EXPECT_FALSE(boolean(F_SEEK, {id, 2, 2}));
    EXPECT_FALSE(boolean(F_ISREADY, {id}));
    EXPECT_FALSE(boolean(FA_WRITE, {id, 2}));
    EXPECT_FALSE(boolean(FM_WRITE, {id, S1}));
    EXPECT_FALSE(boolean(FB_WRITE, {T5C_DINT, id, 2}));
    EXPECT_FALSE(boolean(FB_READ, {T5C_DINT, id, 2}));
    // The 7 makes sure that the 0 read back was written by the call and is not a leftover.
    setD(1, 7);
    EXPECT_EQ(dint(FA_READ, {id}), 0);
    ASSERT_EQ(call(FM_READ, {MAX10, id}), 1u);
    EXPECT_EQ(str(MAX10), "kept");
  }
}

TEST_F(FileTest, RangesOfArraysStayInsideTheirArray) {
  ASSERT_NE(open(F_WOPEN, "r.bin"), 0);
  for (int i = 0; i < 10; ++i) setD(static_cast<uint32_t>(10 + i), 100 + i);  // DINT[10] at 10
  struct Case {
    int32_t position, count, result;
  };
  // Operands: t, file, array, n, position (DINT 2), count (DINT 3).
  for (Case c : {Case{3, 8, 0}, Case{10, 0, 0}, Case{0x10002, 0x10001, 1}, Case{2, 8, 8}}) {
    SCOPED_TRACE(c.position);
    // Position plus count may reach the array length of 10 but not pass it: 3 + 8 = 11 is refused,
    // 2 + 8 = 10 fits. Only the low 16 bits count, so 0x10002 and 0x10001 mean position 2 and
    // count 1.
    setD(2, c.position);
    setD(3, c.count);
    EXPECT_EQ(dint(FR_WRITE, {T5C_DINT, 20, 10, 10, 2, 3}), c.result);
  }
  EXPECT_FALSE(boolean(FB_READ, {T5C_STRING, 20, S1}));
  setD(2, 0);
  setD(3, 2);
  // Positions 0 and 1 fit an array of two, so it is the STRING type that is refused. The size of
  // 36 bytes below confirms that nothing was written.
  EXPECT_EQ(dint(FR_WRITE, {T5C_STRING, 20, 1, 2, 2, 3}), 0);
  EXPECT_TRUE(boolean(F_CLOSE, {20}));
  const std::string bytes = slurp(host("r.bin"));
  ASSERT_EQ(bytes.size(), 36u);  // elements 2 (one) then 2..9
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 102);
  EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 102);
  EXPECT_EQ(static_cast<uint8_t>(bytes[32]), 109);

  ASSERT_NE(open(F_ROPEN, "r.bin"), 0);
  for (int i = 0; i < 10; ++i) setD(static_cast<uint32_t>(10 + i), 0);
  setD(2, 3);
  setD(3, 8);
  // A refused range leaves the file position alone too: the next read still starts at the first
  // element.
  EXPECT_EQ(dint(FR_READ, {T5C_DINT, 20, 10, 10, 2, 3}), 0);
  EXPECT_EQ(d(13), 0);
  setD(2, 1);
  // The file holds 102, 102, 103 and so on up to 109. Eight elements placed from position 1 fill
  // DINT 11 to 18 with 102 to 108 and leave 109 for the next read.
  EXPECT_EQ(dint(FR_READ, {T5C_DINT, 20, 10, 10, 2, 3}), 8);
  EXPECT_EQ(d(11), 102);
  EXPECT_EQ(d(18), 108);
  setD(2, 0);
  EXPECT_EQ(dint(FR_READ, {T5C_DINT, 20, 10, 10, 2, 3}), 1);  // one element left in the file
  // FB_READ of a locked variable reads nothing and answers TRUE.
  lock(4, t5lib::kLock32);
  // setD writes in spite of the lock, so 55 is the value the locked read must keep.
  setD(4, 55);
  EXPECT_TRUE(boolean(F_SEEK, {20, 30, 30}));
  EXPECT_TRUE(boolean(FB_READ, {T5C_DINT, 20, 4}));
  EXPECT_EQ(d(4), 55);
  EXPECT_TRUE(boolean(FB_READ, {T5C_DINT, 20, 5}));
  EXPECT_EQ(d(5), 102);
}

TEST_F(FileTest, NamedFilesAndShortCopies) {
  std::ofstream(host("src.txt")) << std::string(200, 'z');
  setStr(S1, "src.txt");
  setStr(S2, "/dst.txt");  // a device path: under the device root
  EXPECT_TRUE(boolean(F_EXIST, {S1}));
  EXPECT_EQ(dint(F_GETSIZE, {S1}), 200);
  EXPECT_TRUE(boolean(F_COPY, {S1, S2}));
  EXPECT_EQ(slurp(host("dst.txt")), std::string(200, 'z'));
  // A destination that takes no byte: the copy is reported failed.
  ASSERT_EQ(::symlink("/dev/full", host("full").c_str()), 0);
  setStr(S3, "full");
  EXPECT_FALSE(boolean(F_COPY, {S1, S3}));
  setStr(S3, "nodir/x.txt");
  EXPECT_FALSE(boolean(F_COPY, {S1, S3}));
  setStr(S3, "moved.txt");
  EXPECT_TRUE(boolean(F_RENAME, {S2, S3}));
  EXPECT_FALSE(boolean(F_EXIST, {S2}));
  // A locked result: nothing happens at all.
  lock(1, t5lib::kLock8);
  // boolean() would overwrite this marker and insist on a written result, so the call is made
  // directly. The lock has to go before boolean() can be used again.
  v8(1) = 7;
  ASSERT_EQ(call(F_DELETE, {1, S3}), 1u);
  EXPECT_EQ(v8(1), 7);
  EXPECT_TRUE(std::ifstream(host("moved.txt")).good());
  T5VMTic_UnlockVar(pDB, 1, t5lib::kLock8);
  EXPECT_TRUE(boolean(F_DELETE, {S3}));
  EXPECT_FALSE(boolean(F_DELETE, {S3}));
  EXPECT_EQ(dint(F_GETSIZE, {S3}), 0);
}

// A write that fails is the failure of the block that made it: the I/O
// fault hook fails the first write after the call starts, the next call of the
// same block writes again, and the file holds that one copy only.
TEST_F(FileTest, FailedWriteIsTheBlocksOwnError) {
  setD(2, 0x01020304);
  setStr(S2, "ab");
  for (int i = 0; i < 10; ++i) setD(static_cast<uint32_t>(10 + i), 100 + i);
  struct Case {
    const char* block;
    // Runs the block once and tells whether it reported success. The operands are read at that
    // moment, so the same case works on whichever file DINT 20 names.
    std::function<bool()> ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"FA_WRITE", [this] { return boolean(FA_WRITE, {20, 2}); }, "\x04\x03\x02\x01"},
      {"FM_WRITE", [this] { return boolean(FM_WRITE, {20, S2}); }, "ab\n"},
      {"FB_WRITE", [this] { return boolean(FB_WRITE, {T5C_DINT, 20, 2}); }, "\x04\x03\x02\x01"},
      {"FR_WRITE",
       [this] {
         // DINT 3 and 4 carry the range because DINT 2 holds the value the other cases write.
         // Element 9 is 109, or 0x6d, and the expected string needs its explicit length to keep
         // the zero bytes.
         setD(3, 9);  // element 9, one element
         setD(4, 1);
         return dint(FR_WRITE, {T5C_DINT, 20, 10, 10, 3, 4}) == 1;
       },
       std::string("\x6d\0\0\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    ASSERT_NE(open(F_WOPEN, "out.bin"), 0);
    // Armed after the open, so the first write counted is the block's own.
    PLAT_FaultSet(PLAT_FAULT_WRITE, 1);
    EXPECT_FALSE(c.ok());
    EXPECT_TRUE(c.ok());
    // The close succeeds because the failed write was already reported; it is not reported a
    // second time here.
    EXPECT_TRUE(boolean(F_CLOSE, {20}));
    PLAT_FaultClear();
    // F_WOPEN empties the file for each case. Bytes of the failed call left in a buffer would show
    // up here as a second copy.
    EXPECT_EQ(slurp(host("out.bin")), c.bytes);
  }
  // A full disk: nothing goes, every block says so.
  ASSERT_NE(open(F_AOPEN, "log.txt"), 0);
  PLAT_FaultSet(PLAT_FAULT_DISK_FULL, 1);
  for (const Case& c : cases) EXPECT_FALSE(c.ok()) << c.block;
  std::ofstream(host("src.txt")) << std::string(100, 'z');
  setStr(S1, "src.txt");
  setStr(S3, "copy.txt");
  EXPECT_FALSE(boolean(F_COPY, {S1, S3}));
  PLAT_FaultClear();
  EXPECT_TRUE(boolean(F_CLOSE, {20}));
  // The close must not bring out anything the failed calls had tried to write.
  EXPECT_EQ(slurp(host("log.txt")), "");
}

// A copy whose write (also one part-way), sync or rename fails leaves the old
// destination whole and nothing beside it.
TEST_F(FileTest, ACopyThatFailsLeavesTheOldDestination) {
  std::ofstream(host("src.txt")) << std::string(200, 'n');
  setStr(S1, "src.txt");
  setStr(S2, "dst.txt");
  for (auto [kind, nth] : {std::pair{PLAT_FAULT_WRITE, 1}, std::pair{PLAT_FAULT_WRITE, 2},
                           std::pair{PLAT_FAULT_SYNC, 1}, std::pair{PLAT_FAULT_RENAME, 1}}) {
    SCOPED_TRACE(testing::Message() << "fault " << kind << " at " << nth);
    std::ofstream(host("dst.txt")) << "old destination";
    // A fault on write 2 can only make the copy fail if 200 bytes take at least two writes, so the
    // source must not become so short that one is enough.
    PLAT_FaultSet(kind, nth);
    EXPECT_FALSE(boolean(F_COPY, {S1, S2}));
    PLAT_FaultClear();
    EXPECT_EQ(slurp(host("dst.txt")), "old destination");
    EXPECT_FALSE(std::filesystem::exists(host("dst.txt.tmp")));
  }
  // The same copy now succeeds, so the failed attempts left nothing behind that blocks a later
  // one.
  EXPECT_TRUE(boolean(F_COPY, {S1, S2}));
  EXPECT_EQ(slurp(host("dst.txt")), std::string(200, 'n'));
}

TEST_F(FileTest, AppendAndReleaseWithTheApplication) {
  std::ofstream(host("log.txt")) << "a\n";
  ASSERT_NE(open(F_AOPEN, "log.txt"), 0);
  setStr(S2, "b");
  EXPECT_TRUE(boolean(FM_WRITE, {20, S2}));
  // Counted with log.txt already open, so the difference of one row belongs to new.txt alone.
  const uint32_t before = freeRows();
  // This replaces the identifier of log.txt in DINT 20, so only stopping the application can still
  // close that file.
  ASSERT_NE(open(F_AOPEN, "new.txt"), 0);  // created when missing
  EXPECT_EQ(freeRows(), before - 1);
  EXPECT_TRUE(boolean(FM_WRITE, {20, S2}));
  t5img::StopApp();  // closes (and so flushes) every open file
  EXPECT_EQ(slurp(host("log.txt")), "a\nb\n");
  EXPECT_EQ(slurp(host("new.txt")), "b\n");
}

TEST_F(FileTest, FullResourceTableOpensNothing) {
  std::ofstream(host("a.txt")) << "abc\n";
  fillRows();
  EXPECT_EQ(open(F_ROPEN, "a.txt"), 0);
  setD(2, 0);
  setD(3, 1);
  // Array 0 with one element is a valid request, answered with 1 when a row is free; here the full
  // table alone makes it 2.
  EXPECT_EQ(dint(ARCREATE, {2, 3}), 2);
}

TEST_F(FileTest, ApplicationArrays) {
  struct Step {
    uint16_t fn;
    // a is the array number and b the size for ARCREATE or the position for the other two. c is
    // the value, used by ARWRITE only.
    int32_t a, b, c, result;
  };
  // The steps build on each other, so their order matters. 1 is success, 2 a number that is taken,
  // out of range or not created, 3 a bad size or position, and 4 an array too large to allocate:
  // 0x40000000 DINTs need 2^32 bytes, which wraps to 0 in 32 bits. ARREAD answers 0 on failure,
  // just like a stored 0.
  const Step steps[] = {
      {ARCREATE, 5, 10, 0, 1},  {ARWRITE, 5, 9, 7, 1},    {ARREAD, 5, 9, 0, 7},
      {ARWRITE, 5, 10, 7, 3},   {ARWRITE, 5, -1, 7, 3},   {ARREAD, 5, 10, 0, 0},
      {ARREAD, 5, -1, 0, 0},    {ARCREATE, 5, 4, 0, 2},   {ARCREATE, 127, 1, 0, 2},
      {ARCREATE, -1, 1, 0, 2},  {ARCREATE, 6, 0, 0, 3},   {ARCREATE, 6, -5, 0, 3},
      {ARWRITE, 6, 0, 1, 2},    {ARREAD, 6, 0, 0, 0},     {ARCREATE, 0, 1, 0, 1},
      {ARWRITE, 0, 0, -9, 1},   {ARREAD, 0, 0, 0, -9},    {ARCREATE, 126, 0x40000000, 0, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.fn << "(" << s.a << ", " << s.b << ")");
    setD(2, s.a);
    setD(3, s.b);
    setD(4, s.c);
    EXPECT_EQ(dint(s.fn, s.fn == ARWRITE ? std::vector<uint16_t>{2, 3, 4} : std::vector<uint16_t>{2, 3}), s.result);
  }
}

TEST_F(FileTest, RetainedValuesSavedAndLoadedByName) {
  // The application started by SetUp has no retained variables, so it is replaced by one that has
  // them.
  t5img::StopApp();
  t5img::App a = libApp();
  a.hasRetain = true;
  a.retain.count[t5img::A32] = 2;
  // First 3 and count 2 make DINT 3 and 4 the retained ones.
  a.retain.first[t5img::A32] = 3;
  a.retain.crc = 0x1234;
  start(a);
  setD(3, 33);
  setD(4, 44);
  setStr(S1, "keep.ret");
  EXPECT_TRUE(boolean(F_SAVERETAIN, {S1}));
  // Cleared so that 33 and 44 can only come back from the file.
  setD(3, 0);
  setD(4, 0);
  EXPECT_TRUE(boolean(F_LOADRETAIN, {S1}));
  EXPECT_EQ(d(3), 33);
  EXPECT_EQ(d(4), 44);
  // A save that fails keeps the file it would have replaced whole.
  setStr(S1, "keep.ret");
  const std::string whole = slurp(host("keep.ret"));
  // 99 differs from the saved 33, so a failed save that still reached the file would show in its
  // bytes and in the load after the loop.
  setD(3, 99);
  for (int kind : {PLAT_FAULT_WRITE, PLAT_FAULT_SYNC, PLAT_FAULT_RENAME}) {
    SCOPED_TRACE(kind);
    PLAT_FaultSet(kind, 1);
    EXPECT_FALSE(boolean(F_SAVERETAIN, {S1}));
    PLAT_FaultClear();
    EXPECT_EQ(slurp(host("keep.ret")), whole);
  }
  EXPECT_TRUE(boolean(F_LOADRETAIN, {S1}));
  EXPECT_EQ(d(3), 33);
  setStr(S1, "missing.ret");
  EXPECT_FALSE(boolean(F_LOADRETAIN, {S1}));
}

}  // namespace
