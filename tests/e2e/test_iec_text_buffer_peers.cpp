// Text buffers of a program in the real `panel` (Debug + sanitizers): many
// buffers grown in turn, copied into each other and freed every cycle in a
// small heap; buffers held across stops and hot and cold starts. Texts are
// read back from the files the program writes to the card.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/panel_process.h"
#include "support/t5_image.h"

namespace {

enum : uint16_t { STF = 285, PFB = 286, ADD_DINT = 8, AND_BOOL = 42, MOVE_BOOL = 44, JUMP_IF = 65, RET = 68 };
enum : uint16_t { GETSYSINFO = 113 };
enum : uint16_t { kString = 5 };
constexpr uint16_t kHeapFree = 14;  // GETSYSINFO: free bytes of the heap

// Custom functions by their number in the application.
enum : uint16_t { NEW = 1, NEWSTRING, APPEND, COPY, APPENDTXB, GETLENGTH, WRITEFILE, FREE, MANAGER, GETSTRING };
const std::vector<std::string> kBlocks = {"TXBNEW",    "TXBNEWSTRING", "TXBAPPEND", "TXBCOPY",    "TXBAPPENDTXB",
                                          "TXBGETLENGTH", "TXBWRITEFILE", "TXBFREE", "TXBMANAGER", "TXBGETSTRING"};

void Add(std::vector<uint16_t>& code, std::initializer_list<uint16_t> words) { code.insert(code.end(), words); }

// Piece appended to buffer k (0-based) in a round: nine times its letter, then the round's parity.
std::string Piece(int k, int round) { return std::string(9, static_cast<char>('a' + k)) + static_cast<char>('0' + round % 2); }
std::string Grown(int k, int rounds) {
  std::string s;
  for (int r = 0; r < rounds; ++r) s += Piece(k, r);
  return s;
}

using IecTextBufferE2E = IecWorkbenchE2E;

// Every cycle, in an 8 KB heap: eight buffers grown in turn by 40 appends
// each (every append leaves the old text block freed below the others), a
// ninth one copied from the eighth with the first appended, two written to
// the card, all freed. Nothing fails, no text takes another's bytes, and
// each cycle starts with the room of the empty heap. (The few compaction
// steps of an operation returned freed blocks more slowly than the appends
// made them: appends failed with error 9 while most of the heap was freed
// blocks.)
TEST_F(IecTextBufferE2E, BuffersGrownInTurnCopiedAndFreedEveryCycleKeepTheirRoom) {
  constexpr int kBuffers = 8, kRounds = 40;
  root_.insertCard();
  t5img::App app;
  app.name = "Churn";
  app.cycleTime = 50000;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 40;
  app.heap = 8 << 10;
  // STRING k + 1 and 9 + k the pieces of buffer k; 17 and 18 the paths.
  app.strMax.assign(18, 10);
  app.strMax[16] = app.strMax[17] = 40;
  for (int k = 0; k < kBuffers; ++k) {
    app.initStr.push_back({static_cast<uint16_t>(1 + k), Piece(k, 0)});
    app.initStr.push_back({static_cast<uint16_t>(9 + k), Piece(k, 1)});
  }
  app.initStr.push_back({17, "/mnt/USB0/copy.txt"});
  app.initStr.push_back({18, "/mnt/USB0/fourth.txt"});
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 19;
  // DINT 1..9 handles, 20 length of the ninth, 30 live buffers after the
  // frees, 31 heap room at the cycle's start, 32 at the first cycle's, 33
  // cycles, 28 the GETSYSINFO code, 29 one. BOOL 1 ok, 2 every ok, 3 first
  // cycle done, 4 TRUE, 5 heap present.
  app.init32 = {{28, kHeapFree}, {29, 1}};
  app.init8 = {{2, 1}, {4, 1}};
  app.customFunctions = kBlocks;
  std::vector<uint16_t> code = {JUMP_IF, 3, 2 * 8, STF, GETSYSINFO, 2, 32, 28, MOVE_BOOL, 3, 4};
  Add(code, {STF, GETSYSINFO, 2, 31, 28});
  for (uint16_t k = 1; k <= kBuffers + 1; ++k) Add(code, {PFB, NEW, 0, k});
  for (int r = 0; r < kRounds; ++r)
    for (uint16_t k = 0; k < kBuffers; ++k)
      Add(code, {PFB, APPEND, 3, kString, static_cast<uint16_t>(1 + k), static_cast<uint16_t>(r % 2 ? 9 + k : 1 + k), 1,
                 AND_BOOL, 2, 2, 1});
  Add(code, {PFB, COPY, 2, 9, 8, 1, AND_BOOL, 2, 2, 1,
             PFB, APPENDTXB, 2, 9, 1, 1, AND_BOOL, 2, 2, 1,
             PFB, GETLENGTH, 1, 9, 20,
             PFB, WRITEFILE, 2, 9, 17, 1, AND_BOOL, 2, 2, 1,
             PFB, WRITEFILE, 2, 4, 18, 1, AND_BOOL, 2, 2, 1});
  for (uint16_t k = 1; k <= kBuffers + 1; ++k) Add(code, {PFB, FREE, 1, k, 1, AND_BOOL, 2, 2, 1});
  Add(code, {PFB, MANAGER, 1, 5, 30, ADD_DINT, 33, 33, 29, RET});
  app.programs = {{code}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A32, 33, 32) >= 4; })) << panel_->output();

  EXPECT_EQ(read(t5img::A8, 2, 8), 1) << "every append, copy, write and free succeeded";
  EXPECT_EQ(read(t5img::A8, 5, 8), 1);
  EXPECT_EQ(read(t5img::A32, 20, 32), 2 * kRounds * 10);
  EXPECT_EQ(root_.readText("/mnt/USB0/copy.txt"), Grown(7, kRounds) + Grown(0, kRounds));
  EXPECT_EQ(root_.readText("/mnt/USB0/fourth.txt"), Grown(3, kRounds));
  EXPECT_EQ(read(t5img::A32, 30, 32), 0) << "every buffer freed";
  const int64_t empty = read(t5img::A32, 32, 32);
  EXPECT_GT(empty, 8000);
  EXPECT_EQ(read(t5img::A32, 31, 32), empty) << "each cycle starts with the whole heap";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Two buffers made in the first cycle and kept (the first grown, so the
// second's blocks move down), a third made, grown and freed every cycle: a
// stop and hot start resumes the kept ones with their texts and the heap as
// it was; a stop and cold start makes them anew in a new heap, not beside
// the old ones.
TEST_F(IecTextBufferE2E, BuffersKeptAcrossHotAndColdStartsNeitherChangeNorLeak) {
  root_.insertCard();
  t5img::App app;
  app.name = "Keep";
  app.cycleTime = 50000;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 40;
  app.heap = 4 << 10;
  app.strMax = {20, 20, 20, 40, 40};
  app.initStr = {{1, "first"}, {2, "second"}, {3, "-more"}, {4, "/mnt/USB0/one.txt"}, {5, "/mnt/USB0/two.txt"}};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 6;
  // DINT 1, 2 the kept buffers, 5 the one of each cycle, 30 live buffers,
  // 31 heap room at the cycle's end, 33 cycles. BOOL 3 first cycle done.
  app.init32 = {{28, kHeapFree}, {29, 1}};
  app.init8 = {{4, 1}};
  app.customFunctions = kBlocks;
  std::vector<uint16_t> once = {PFB, NEWSTRING, 1, 1, 1, PFB, NEWSTRING, 1, 2, 2};
  for (int r = 0; r < 5; ++r) Add(once, {PFB, APPEND, 3, kString, 1, 3, 1});
  Add(once, {MOVE_BOOL, 3, 4});
  std::vector<uint16_t> code = {JUMP_IF, 3, static_cast<uint16_t>(2 * once.size())};
  code.insert(code.end(), once.begin(), once.end());
  Add(code, {PFB, NEW, 0, 5});
  for (int r = 0; r < 8; ++r) Add(code, {PFB, APPEND, 3, kString, 5, 3, 1});
  Add(code, {PFB, FREE, 1, 5, 1, PFB, WRITEFILE, 2, 1, 4, 1, PFB, WRITEFILE, 2, 2, 5, 1,
             PFB, MANAGER, 1, 6, 30, STF, GETSYSINFO, 2, 31, 28, ADD_DINT, 33, 33, 29, RET});
  app.programs = {{code}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A32, 33, 32) >= 3; })) << panel_->output();
  const int64_t room = read(t5img::A32, 31, 32);
  EXPECT_GT(room, 3000);
  EXPECT_LT(room, 4000);
  // Files written after the start, and the state of the cycles that wrote them.
  auto resumed = [&](const char* how) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      return root_.exists("/mnt/USB0/one.txt") && root_.exists("/mnt/USB0/two.txt") && read(t5img::A32, 33, 32) >= 3;
    })) << panel_->output();
    EXPECT_EQ(root_.readText("/mnt/USB0/one.txt"), "first-more-more-more-more-more");
    EXPECT_EQ(root_.readText("/mnt/USB0/two.txt"), "second");
    EXPECT_EQ(read(t5img::A32, 30, 32), 2) << "live buffers";
    EXPECT_EQ(read(t5img::A32, 31, 32), room) << "heap room";
  };
  auto restart = [&](uint8_t kind) {
    ASSERT_EQ(stop(), 0);
    ASSERT_EQ(::unlink(root_.host("/mnt/USB0/one.txt").c_str()), 0);
    ASSERT_EQ(::unlink(root_.host("/mnt/USB0/two.txt").c_str()), 0);
    ASSERT_EQ(start(kind, "Keep"), 0) << panel_->output();
  };
  ASSERT_NO_FATAL_FAILURE(resumed("first start"));
  const int64_t cycles = read(t5img::A32, 33, 32);
  ASSERT_NO_FATAL_FAILURE(restart(7));
  ASSERT_NO_FATAL_FAILURE(resumed("hot start"));
  EXPECT_GE(read(t5img::A32, 33, 32), cycles) << "a hot start counts on";
  ASSERT_NO_FATAL_FAILURE(restart(6));
  ASSERT_NO_FATAL_FAILURE(resumed("cold start"));
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
