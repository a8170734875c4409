// Memory manager: blocks, files, piecewise writes, the database saved to
// "t5.hot" and loaded back at another address.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/base/bytes.h"
#include "core/tables/nvram.h"
#include "iec/t5_heap.h"
#include "iec/t5_map.h"
#include "iec/t5_memory.h"
#include "iec_fixture.h"
#include "platform/platform.h"
#include "support/run_cmd.h"

namespace {

class MemoryTest : public IecTest {
 protected:
  void SetUp() override {
    IecTest::SetUp();
    PLAT_Mkdir("/mnt", 0755);
    PLAT_Mkdir("/mnt/cfg", 0755);
    T5MM_Open(&mm_, "");
  }
  void TearDown() override {
    T5MM_Close(&mm_);
    T5MM_FreeChange(&mm_);
    IecTest::TearDown();
  }
  T5MemoryManager mm_;
};

constexpr char kChildEnv[] = "PANEL_T5_SAVE_CHILD";

// 10,000 bytes go to the file as 4,096 + 4,096 + 1,808, as strace sees them,
// and load back identical.
TEST_F(MemoryTest, SavesInPiecesOfFourKilobytes) {
  ASSERT_EQ(T5MM_AllocRawVMDB(&mm_, 10000), 0);
  for (uint32_t i = 0; i < 10000; ++i) mm_.vmdb.buffer[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> saved(mm_.vmdb.buffer, mm_.vmdb.buffer + 10000);
  if (std::getenv(kChildEnv)) {
    ASSERT_EQ(T5MM_SaveVMDB(&mm_), 0);
    return;
  }
  ASSERT_EQ(T5MM_SaveVMDB(&mm_), 0);
  ASSERT_EQ(T5MM_FreeVMDB(&mm_), 0);
  ASSERT_EQ(T5MM_LoadVMDB(&mm_), 0);
  ASSERT_EQ(mm_.vmdb.size, 10000u);
  EXPECT_EQ(std::memcmp(mm_.vmdb.buffer, saved.data(), 10000), 0);
  EXPECT_FALSE(root_.exists("/t5.hot.tmp"));

  // The same save in a child process under strace.
  std::string trace = root_.host("/strace.txt");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string out;
  // The leak checker cannot run under a tracer.
  int rc = RunCommand({"env", std::string(kChildEnv) + "=1", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-e",
                       "trace=openat,write", "-o", trace, self,
                       "--gtest_filter=MemoryTest.SavesInPiecesOfFourKilobytes"},
                      &out);
  ASSERT_EQ(rc, 0) << out;
  std::ifstream in(trace);
  std::string line;
  std::string fd;
  std::vector<std::string> sizes;
  std::regex open(R"(openat\(.*t5\.hot\.tmp", .*\) = (\d+))");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, open)) fd = m[1];
    else if (!fd.empty() && line.find("write(" + fd + ",") != std::string::npos)
      sizes.push_back(line.substr(line.rfind("= ") + 2));
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"4096", "4096", "1808"}));
}

TEST_F(MemoryTest, LinksAndFrees) {
  ASSERT_EQ(T5MM_AllocRawVMDB(&mm_, 64), 0);
  EXPECT_EQ(T5MM_AllocRawVMDB(&mm_, 64), 1) << "only on an empty block";
  uint8_t* a = T5MM_LinkVMDB(&mm_);
  EXPECT_EQ(T5MM_LinkVMDB(&mm_), a);
  EXPECT_EQ(T5MM_FreeVMDB(&mm_), 1) << "a linked block is not freed";
  EXPECT_EQ(T5MM_UnlinkVMDB(&mm_), 0);
  EXPECT_EQ(T5MM_FreeVMDB(&mm_), 1);
  EXPECT_EQ(T5MM_UnlinkVMDB(&mm_), 0);
  EXPECT_EQ(mm_.vmdb.user, nullptr);
  EXPECT_EQ(T5MM_UnlinkVMDB(&mm_), 1);
  EXPECT_EQ(T5MM_FreeVMDB(&mm_), 0);
  EXPECT_EQ(T5MM_LinkVMDB(&mm_), nullptr) << "not loaded";
  EXPECT_EQ(T5MM_SaveChange(&mm_), 0) << "no change: nothing written";
  EXPECT_FALSE(root_.exists("/mnt/cfg/t5.cod"));
}

TEST_F(MemoryTest, DownloadRequests) {
  const uint8_t part[] = {1, 2, 3};
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_BEGIN, nullptr, 0), 0);
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_END, nullptr, 0), 1) << "empty file";
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_DATA, part, 3), 0);
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_DATA, part, 2), 0);
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_END, nullptr, 0), 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), (std::vector<uint8_t>{1, 2, 3, 1, 2}));
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, 5, part, 3), 1);
  ASSERT_EQ(T5MM_LoadCode(&mm_), 0);
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_BEGIN, nullptr, 0), 1)
      << "no download while the code block is held";
  EXPECT_EQ(T5MM_WriteChangeRequest(&mm_, T5LOAD_BEGIN, nullptr, 0), 0);
  EXPECT_EQ(T5MM_WriteChangeRequest(&mm_, T5LOAD_DATA, part, 1), 0);
  EXPECT_EQ(T5MM_LoadChange(&mm_), 1) << "a change is there only once its download ended";
  EXPECT_EQ(T5MM_WriteChangeRequest(&mm_, T5LOAD_END, nullptr, 0), 0);
  ASSERT_EQ(T5MM_LoadChange(&mm_), 0);
  ASSERT_EQ(T5MM_RegisterChange(&mm_), 0);
  EXPECT_EQ(mm_.code.size, 1u);
  EXPECT_EQ(mm_.change.flags, 0);
  EXPECT_EQ(T5MM_SaveChange(&mm_), 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), (std::vector<uint8_t>{1}));
}

// A code download replaces the stored code only when it ends: one cut off
// after its data leaves the stored code as it was, and the next download
// starts from nothing.
TEST_F(MemoryTest, ACodeDownloadReplacesTheStoredCodeOnlyWhenItEnds) {
  const uint8_t stored[] = {9, 8, 7}, part[] = {1, 2, 3};
  root_.writeFile("/mnt/cfg/t5.cod", {9, 8, 7});
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_BEGIN, nullptr, 0), 0);
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_DATA, part, 3), 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), (std::vector<uint8_t>(stored, stored + 3)));
  ASSERT_EQ(T5MM_LoadCode(&mm_), 0);
  EXPECT_EQ(mm_.code.size, 3u);
  EXPECT_EQ(mm_.code.buffer[0], 9);
  ASSERT_EQ(T5MM_FreeCode(&mm_), 0);
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_BEGIN, nullptr, 0), 0);
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_END, nullptr, 0), 1) << "nothing downloaded";
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_DATA, part, 2), 0);
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_END, nullptr, 0), 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5LOAD_END, nullptr, 0), 0) << "the stored code";
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), (std::vector<uint8_t>{1, 2}));
}

// A file larger than its block may be is neither loaded nor grown, and no
// block past the bound is allocated: a code image the ladder program cannot
// carry, a database the device cannot hold.
TEST_F(MemoryTest, FilesAndBlocksPastTheirBoundAreRefused) {
  const uint32_t codeMax = T5Memory_MaxSize(T5MEM_CODE);
  EXPECT_EQ(codeMax, NV_LADDER_SIZE - NV_HDR - 16);
  EXPECT_EQ(T5Memory_MaxSize(T5MEM_CHANGE), codeMax);
  EXPECT_EQ(T5Memory_MaxSize(T5MEM_VMDB), T5_DBMAXSIZE);
  // Sparse files of the sizes at and past the bounds.
  auto fileSize = [&](const char* file) -> uint64_t {
    struct stat st;
    return ::stat(root_.host(file).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  };
  auto sized = [&](const char* file, uint64_t size) {
    root_.writeFile(file, {1});
    ASSERT_EQ(::truncate(root_.host(file).c_str(), static_cast<off_t>(size)), 0);
  };
  sized("/t5.hot", uint64_t{T5_DBMAXSIZE} + 1);
  EXPECT_EQ(T5MM_LoadVMDB(&mm_), 1);
  EXPECT_EQ(mm_.vmdb.flags, 0);
  sized("/mnt/cfg/t5.cod", uint64_t{codeMax} + 1);
  EXPECT_EQ(T5MM_LoadCode(&mm_), 1);
  sized("/mnt/cfg/t5.upd", 0x7FFFFFF0);
  EXPECT_EQ(T5MM_LoadChange(&mm_), 1);
  EXPECT_EQ(mm_.code.flags | mm_.change.flags, 0);
  sized("/mnt/cfg/t5.cod", codeMax);
  EXPECT_EQ(T5MM_LoadCode(&mm_), 0) << "the largest code loads";
  EXPECT_EQ(T5MM_FreeCode(&mm_), 0);

  // A download that would pass the bound writes nothing of its piece.
  const uint8_t part[] = {7, 7, 7};
  sized("/mnt/cfg/t5.upd.part", codeMax - 2);
  EXPECT_EQ(T5MM_WriteChangeRequest(&mm_, T5LOAD_DATA, part, 3), 1);
  EXPECT_EQ(fileSize("/mnt/cfg/t5.upd.part"), codeMax - 2);
  EXPECT_EQ(T5MM_WriteChangeRequest(&mm_, T5LOAD_DATA, part, 2), 0);
  EXPECT_EQ(fileSize("/mnt/cfg/t5.upd.part"), codeMax);

  EXPECT_EQ(T5MM_AllocRawVMDB(&mm_, T5_DBMAXSIZE + 1), 1);
  EXPECT_EQ(mm_.vmdb.flags, 0);
}

// A save that cannot complete leaves the previous "t5.hot" whole.
TEST_F(MemoryTest, FailedSaveKeepsTheOldFile) {
  root_.writeFile("/t5.hot", {9, 9, 9});
  ASSERT_EQ(::mkdir(root_.host("/t5.hot.tmp").c_str(), 0755), 0);
  ASSERT_EQ(T5MM_AllocRawVMDB(&mm_, 100), 0);
  EXPECT_EQ(T5MM_SaveVMDB(&mm_), 1);
  EXPECT_EQ(root_.readFile("/t5.hot"), (std::vector<uint8_t>{9, 9, 9}));
}

// Under a failed write (of the first or a later piece), sync or rename and a
// full disk the save answers 1 and "t5.hot" keeps the old bytes; the
// temporary file is gone.
TEST_F(MemoryTest, SaveUnderInjectedFaultsKeepsTheOldFile) {
  const std::vector<uint8_t> old(9000, 0x11);
  root_.writeFile("/t5.hot", old);
  ASSERT_EQ(T5MM_AllocRawVMDB(&mm_, 9000), 0);
  std::memset(mm_.vmdb.buffer, 0x22, 9000);
  const struct {
    int kind, nth;
  } faults[] = {{PLAT_FAULT_WRITE, 1}, {PLAT_FAULT_WRITE, 3}, {PLAT_FAULT_SYNC, 1}, {PLAT_FAULT_RENAME, 1},
                {PLAT_FAULT_DISK_FULL, 1}};
  for (const auto& f : faults) {
    SCOPED_TRACE(testing::Message() << "fault " << f.kind << " at call " << f.nth);
    PLAT_FaultSet(f.kind, f.nth);
    int r = T5MM_SaveVMDB(&mm_);
    PLAT_FaultClear();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(root_.readFile("/t5.hot"), old);
    EXPECT_FALSE(root_.exists("/t5.hot.tmp"));
  }
  // The folder's sync comes after the rename: the new file is in place.
  PLAT_FaultSet(PLAT_FAULT_SYNC, 2);
  T5MM_SaveVMDB(&mm_);
  PLAT_FaultClear();
  EXPECT_EQ(root_.readFile("/t5.hot"), std::vector<uint8_t>(9000, 0x22));
}

// The running database saved at stop and loaded at another address is the
// same bytes and works: tables, strings, map and heap.
TEST_F(MemoryTest, HotDatabaseLoadsAtAnotherAddress) {
  t5img::App a;
  a.alloc[t5img::A16] = a.init[t5img::A16] = a.decl[t5img::A16] = 4;
  a.init16 = {{2, 4242}};
  a.alloc[t5img::ASTRING] = a.init[t5img::ASTRING] = a.decl[t5img::ASTRING] = 2;
  a.strMax = {8};
  a.initStr = {{1, "hot"}};
  a.map = {{"Level", T5C_INT, 2}, {"Msg", T5C_STRING, 1, 1, 8}};
  a.heap = 256;
  start(a);
  T5Heap* heap = T5Db_Heap(pDB);
  ASSERT_NE(heap, nullptr);
  uint32_t h = T5Heap_Alloc(heap, 6);
  std::memcpy(T5Heap_Lock(heap, h), "block", 6);
  T5Heap_Unlock(heap, h);
  uint32_t size = mmData.vmdb.size;
  std::vector<uint8_t> before(pDB, pDB + size);
  t5img::Body code(pCode.p, pCode.p + pCode.size);
  ASSERT_EQ(_Stop(), 0);
  std::vector<uint8_t> file = root_.readFile("/t5.hot");
  EXPECT_EQ(file, before) << "saved whole";

  // Loaded into a block at another address.
  ASSERT_EQ(T5MM_LoadVMDB(&mm_), 0);
  std::vector<uint8_t> elsewhere(size + 8);
  uint8_t* db = elsewhere.data() + 8;
  std::memcpy(db, mm_.vmdb.buffer, size);
  EXPECT_EQ(std::memcmp(db, before.data(), size), 0);
  T5CodeImage c = view(code);
  EXPECT_EQ(T5VM_LinkHotDB(db, size - 8), 1) << "a block shorter than its header's total";
  EXPECT_EQ(T5VM_LinkHotDB(db, size + 8), 1);
  ASSERT_EQ(T5VM_LinkHotDB(db, size), 0);
  EXPECT_EQ(std::memcmp(db, before.data(), size), 0) << "offsets need no re-pointing";
  EXPECT_EQ(std::memcmp(T5Heap_Lock(T5Db_Heap(db), h), "block", 6), 0);
  uint8_t* level = T5Map_GetData(db, T5Map_GetBySymbol(db, c, "level"));
  ASSERT_NE(level, nullptr);
  EXPECT_GE(level, db);
  EXPECT_LT(level, db + size);
  EXPECT_EQ(UTIL_GetWord(level), 4242);
  uint8_t* msg = T5Map_GetData(db, T5Map_GetBySymbol(db, c, "Msg"));
  EXPECT_STREQ(reinterpret_cast<char*>(msg + 2), "hot");
}

}  // namespace
