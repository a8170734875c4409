// Resources of an application: the 128-row table, application arrays with
// their bounds, everything released at stop, and the parameter reader.
#include <gtest/gtest.h>

#include <dirent.h>

#include <climits>
#include <cstring>

#include "iec/t5_rsc.h"
#include "iec/target/t5_file.h"
#include "iec/target/t5_socket.h"
#include "tic_fixture.h"

namespace {

using namespace tic;

// Counts the entries of the process's descriptor directory. The count includes "." and ".." and
// the descriptor opendir itself uses, so only the difference between two calls means anything.
int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Runs an application that only returns, so the resource table changes through the tests' own
// calls and nothing else.
class ResourceTest : public TicTest {
 protected:
  void SetUp() override {
    TicTest::SetUp();
    start(app({{RET}}));
  }
  // Takes a free row and fills in handle, id and kind directly, without creating the thing they
  // name. Returns null once the table is full.
  uint8_t* use(int16_t id, uint16_t kind, uint32_t handle = 0) {
    uint8_t* r = T5VMRsc_GetFreeItem(pDB);
    if (!r) return nullptr;
    UTIL_PutDword(r + T5RSC_HANDLE, handle);
    UTIL_PutWord(r + T5RSC_ID, static_cast<uint16_t>(id));
    UTIL_PutWord(r + T5RSC_KIND, kind);
    return r;
  }
};

TEST_F(ResourceTest, TheTableHoldsOneHundredTwentyEightResources) {
  EXPECT_EQ(T5VMRsc_Exist(pDB), 0);
  // The handles 1000 to 1127 are made-up numbers, chosen so that handle 1005 must turn up in row
  // 5. Rows are handed out in order from row 0.
  for (int i = 0; i < 128; ++i) ASSERT_NE(use(static_cast<int16_t>(200 + i), T5RSC_MEMORY, 1000u + i), nullptr) << i;
  EXPECT_EQ(T5VMRsc_GetFreeItem(pDB), nullptr);
  EXPECT_EQ(T5VMRsc_Exist(pDB), 1);
  EXPECT_EQ(T5VMRsc_FindData(pDB, 1005), T5Db_Table(pDB, T5TB_RSC) + 5 * T5RSC_SIZE);
  // The handle matches but the kind is memory, so the socket search has to look at the kind too.
  EXPECT_EQ(T5VMRsc_FindSocket(pDB, 1005), nullptr) << "not a socket row";
  T5VMRsc_FreeAll(pDB);
  EXPECT_EQ(T5VMRsc_Exist(pDB), 0);
}

TEST_F(ResourceTest, ArraysAndTheirBounds) {
  const struct {
    const char* what;
    int32_t id, count;
    uint32_t size;
    int result;
  } creates[] = {
      {"new", 5, 10, 4, 1},          {"same id", 5, 3, 4, 2},      {"id 128", 128, 3, 4, 2},
      {"id 0", 0, 3, 4, 2},          {"negative id", -3, 3, 4, 2}, {"count 0", 6, 0, 4, 3},
      {"negative count", 6, -1, 4, 3}, {"more than 4 GB", 6, INT_MAX, 8, 4},
      {"more than the device holds", 6, static_cast<int32_t>(T5_DBMAXSIZE / 4 + 1), 4, 4},
      {"another", 7, 2, 8, 1},
  };
  // The cases share one database and depend on their order: "same id" is refused because "new" has
  // already made array 5. Result 1 is created, 2 a bad or used id, 3 a bad count and 4 too large.
  // The device case asks for just over T5_DBMAXSIZE bytes.
  for (const auto& c : creates) EXPECT_EQ(T5VMRsc_CreateArray(pDB, c.id, c.count, c.size), c.result) << c.what;
  ASSERT_NE(T5VMRsc_FindArray(pDB, 5), nullptr);
  // Every attempt with id 6 was refused, so none may leave a row behind.
  EXPECT_EQ(T5VMRsc_FindArray(pDB, 6), nullptr);

  uint32_t v = 0xCAFE;
  const struct {
    const char* what;
    int32_t id, index;
    int write, read;
  } access[] = {
      {"first", 5, 0, 1, 1},         {"last", 5, 9, 1, 1},
      {"one past", 5, 10, 3, 0},     {"negative", 5, -1, 3, 0},
      {"wraps in 32 bits", 5, 0x3FFFFFFF, 3, 0},
      {"no such array", 9, 0, 2, 0},
  };
  for (const auto& a : access) {
    SCOPED_TRACE(a.what);
    // A new value for each case, so a read cannot pass on what an earlier case wrote. Array 5 has
    // 40 bytes and index 9 covers the last four. Index 0x3FFFFFFF would end at 0x3FFFFFFF x 4 + 4
    // = 2^32, which is 0 in 32 bits and would look in range.
    ++v;
    EXPECT_EQ(T5VMRsc_WriteArray(pDB, a.id, a.index, 4, &v), a.write);
    uint32_t back = 0;
    EXPECT_EQ(T5VMRsc_ReadArray(pDB, a.id, a.index, 4, &back), a.read);
    if (a.read) {
      EXPECT_EQ(back, v);
    }
  }
}

// Stopping releases every resource: files and sockets closed, memory freed.
// Rows of a block saved by another run are emptied without touching what
// they name.
TEST_F(ResourceTest, StopClosesFilesAndSockets) {
  int before = openDescriptors();
  T5FileHandle f = T5File_Open("/mnt/cfg/data.txt", 1);
  ASSERT_NE(f, nullptr);
  // The file's host pointer is kept behind a 32-bit token. The token finds the row, and
  // T5VMRsc_GetHost gives the pointer back from the row.
  uint32_t token = T5VMRsc_Attach(pDB, use(1, T5RSC_FILE), f);
  EXPECT_NE(token, 0u);
  EXPECT_EQ(T5VMRsc_GetHost(pDB, T5VMRsc_FindData(pDB, token)), f);
  T5Socket s = T5_INVSOCKET;
  ASSERT_EQ(T5Socket_UdpCreate(0, &s), 0);
  // A socket row carries the socket number itself as its handle, so it is found by that number and
  // needs no host pointer.
  T5VMRsc_Attach(pDB, use(2, T5RSC_SOCKET, static_cast<uint32_t>(s)), nullptr);
  EXPECT_NE(T5VMRsc_FindSocket(pDB, s), nullptr);
  ASSERT_EQ(T5VMRsc_CreateArray(pDB, 3, 100, 8), 1);
  // The file and the socket add one descriptor each; the array adds none.
  EXPECT_EQ(openDescriptors(), before + 2);

  // The same rows in a copy of the block belong to no run of this process.
  std::vector<uint8_t> copy(pDB, pDB + mmData.vmdb.size);
  // The copied rows hold the same token and socket number. Freeing them must empty the copy only,
  // or the running application would lose its open file and socket.
  T5VMRsc_FreeAll(copy.data());
  EXPECT_EQ(T5VMRsc_Exist(copy.data()), 0);
  EXPECT_EQ(openDescriptors(), before + 2);

  ASSERT_EQ(_Stop(), 0);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ResourceTest, ParametersOfAnIniFile) {
  // [Net] and [net] count as one section in two parts, so the search goes on after the first part
  // ends. [NetX] and hostname check that a name which merely begins the same does not match. Line
  // ends are mixed on purpose.
  root_.writeText("/mnt/cfg/app.ini",
                  "[Net]\r\nport=502\r\n[NetX]\nhost=wrong\n[net]\nhost=10.0.0.7\r\nhostname=x\nHOST2=b\n[Other]\nmode=1\n");
  char out[32];
  const struct {
    const char* section;
    const char* key;
    size_t size;
    int found;
    const char* text;
  } cases[] = {
      {"net", "PORT", sizeof out, 1, "502"},       {"Net", "host", sizeof out, 1, "10.0.0.7"},
      {"NET", "host2", sizeof out, 1, "b"},        {"net", "mode", sizeof out, 0, "mode"},
      {"Missing", "port", sizeof out, 0, "port"},  {"net", "host", 4, 1, "10."},
      {"NetX", "host", sizeof out, 1, "wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    // Filling with 'Z' makes a missing terminator show in the string compare. A key that is not
    // found leaves its own name in out, and a size of 4 leaves room for three characters and the
    // terminator.
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(T5Param_Get(nullptr, "/mnt/cfg/app.ini", c.section, c.key, out, c.size), c.found);
    EXPECT_STREQ(out, c.text);
  }
  out[0] = 'Z';
  // The key is still reported as found although there is no room for any of its text.
  EXPECT_EQ(T5Param_Get(nullptr, "/mnt/cfg/app.ini", "net", "port", out, 0), 1);
  EXPECT_EQ(out[0], 'Z') << "size 0: nothing written";
  // A file that does not exist gives the same answer as a missing key: 0, and the key name as
  // text.
  EXPECT_EQ(T5Param_Get(nullptr, "/mnt/cfg/none.ini", "net", "port", out, sizeof out), 0);
  EXPECT_STREQ(out, "port");
}

}  // namespace
