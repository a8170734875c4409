// IEC applications calling the standard library, downloaded into the real
// `panel` process: results computed every cycle are read by IEC address; a
// call of an empty function number stops the application while the
// controller answers on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"

namespace {

class StdlibE2E : public IecPanelE2E {};

TEST_F(StdlibE2E, FunctionsComputeEveryCycle) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.strMax = {20, 20, 20, 20, 20};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 6;
  app.init32 = {{2, static_cast<uint32_t>(-7)}, {3, 2}, {4, 1}, {6, std::bit_cast<uint32_t>(-0.25f)},
                {7, 6}, {8, 2}, {9, std::bit_cast<uint32_t>(10.0f)}, {10, 400}, {11, 3}};
  app.initStr = {{4, "123456789"}, {5, "ABCDEF"}};
  app.programs = {{{285, 24, 3, 1, 2, 3,            // DINT 1 := MOD(-7, 2)
                    285, 6, 3, 12, 9, 10,           // REAL 12 := EXPT(10.0, 400)
                    285, 196, 5, 1, 3, 6, 7, 8,     // STRING 1 := NUMTOSTRING(REAL -0.25, 6, 2)
                    285, 93, 2, 1, 4,               // INT 1 := CRC16(STRING 4)
                    285, 46, 4, 2, 5, 8, 11,        // STRING 2 := MID(STRING 5, 2, 3)
                    8, 13, 13, 4,                   // DINT 13 := DINT 13 + 1
                    285, 90, 2, 3, 13,              // STRING 3 := HTOA(DINT 13)
                    285, 89, 2, 14, 3,              // DINT 14 := ATOH(STRING 3)
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));

  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 13, 32) > 20; }, 30)) << read(2, 13, 32);
  EXPECT_EQ(read(2, 1, 32), -1);
  EXPECT_EQ(read(2, 12, 32), std::bit_cast<uint32_t>(std::numeric_limits<float>::infinity()));
  EXPECT_EQ(text(1), " -0.25");
  EXPECT_EQ(read(1, 1, 16), 19255);
  EXPECT_EQ(text(2), "CD");
  // HTOA then ATOH of the counter, cycle after cycle.
  int64_t a = read(2, 14, 32), b = read(2, 13, 32);
  EXPECT_LE(a, b);
  EXPECT_GT(a, 20);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 14, 32) > b; }, 30));
}

// Standard blocks bound by name run by instance (287): an on-delay timer
// reaches its preset, a set-dominant bistable latches.
TEST_F(StdlibE2E, BlocksRunByInstanceEveryCycle) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
  app.init8 = {{1, 1}};
  app.initTime = {{1, 300}};
  app.classes = {{1, "TON"}, {2, "SR"}};
  app.instances = {{1}, {2}};
  app.lastInstance = 2;
  app.programs = {{{287, 1, 4, 1, 1, 2, 2,  // TON(IN bool 1, PT time 1) -> Q bool 2, ET time 2
                    287, 2, 3, 1, 5, 3,     // SR(S1 bool 1, R bool 5) -> Q1 bool 3
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  // TIME variables are area 5 of the register map.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A8, 2, 8) == 1; }, 30)) << read(5, 2, 32);
  EXPECT_EQ(read(5, 2, 32), 300);
  EXPECT_EQ(read(t5img::A8, 3, 8), 1);
}

TEST_F(StdlibE2E, EmptyFunctionNumberStopsTheApplicationOnly) {
  t5img::App app;
  app.alloc[t5img::A16] = app.decl[t5img::A16] = app.init[t5img::A16] = 8;
  app.init16 = {{3, 1}, {6, 30}};
  app.programs = {{{355, 2, 2, 3,   // INT 2 := INT 2 + 1
                    361, 1, 2, 6,   // bool 1 := INT 2 > 30
                    66, 1, 8,       // not yet: jump over the call
                    285, 37, 1, 5,  // empty function number
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(1, 2, 16) == 31; }, 30)) << read(1, 2, 16);
  // Stopped: the counter stays while the controller answers every request.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(read(1, 2, 16), 31);
  EXPECT_EQ(client_->getMode(), 2);
}

// Files opened, written and closed every cycle: a relative path lands in the
// runtime's folder (the device root), a device path under the root; closed
// files free their resource rows, so the program never runs out of them.
TEST_F(StdlibE2E, FilesWrittenEveryCycle) {
  t5img::App app;
  app.cycleTime = 10000;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.strMax = {20, 20, 20};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 4;
  app.initStr = {{1, "cycles.txt"}, {2, "x"}, {3, "/mnt/cfg/dev.txt"}};
  app.init32 = {{4, 1}};
  app.programs = {{{285, 174, 2, 2, 1,     // DINT 2 := F_AOPEN(STRING 1)
                    285, 75, 3, 1, 2, 2,   // BOOL 1 := FM_WRITE(DINT 2, STRING 2)
                    285, 76, 2, 2, 2,      // BOOL 2 := F_CLOSE(DINT 2)
                    285, 174, 2, 3, 3,     // DINT 3 := F_AOPEN(STRING 3)
                    285, 76, 2, 3, 3,      // BOOL 3 := F_CLOSE(DINT 3)
                    8, 13, 13, 4,          // DINT 13 := DINT 13 + 1
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  // Past 128 cycles: more opens than the resource table has rows.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 13, 32) > 140; }, 60)) << read(2, 13, 32);
  EXPECT_NE(read(2, 2, 32), 0);
  EXPECT_EQ(read(0, 1, 8), 1);
  EXPECT_EQ(read(0, 2, 8), 1);
  EXPECT_EQ(read(0, 3, 8), 1);
  std::string lines;
  if (FILE* f = std::fopen(root_.host("/cycles.txt").c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) lines.append(buf, n);
    std::fclose(f);
  }
  EXPECT_GT(lines.size(), 280u);
  EXPECT_EQ(lines.find_first_not_of("x\n"), std::string::npos);
  EXPECT_EQ(access(root_.host("/mnt/cfg/dev.txt").c_str(), F_OK), 0);
}

// Writes to a full disk (the file is a link to /dev/full): FM_WRITE and
// FA_WRITE answer FALSE in the cycle that made them, not later; the file
// still opens and closes, and the application runs on.
TEST_F(StdlibE2E, WritesToAFullDiskFailInTheirOwnBlock) {
  ASSERT_EQ(::symlink("/dev/full", root_.host("/full.txt").c_str()), 0);
  t5img::App app;
  app.cycleTime = 10000;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.strMax = {20, 20};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 3;
  app.initStr = {{1, "full.txt"}, {2, "line"}};
  app.init8 = {{1, 1}, {2, 1}};
  app.init32 = {{4, 1}};
  app.programs = {{{285, 71, 2, 2, 1,      // DINT 2 := F_WOPEN(STRING 1)
                    285, 75, 3, 1, 2, 2,   // BOOL 1 := FM_WRITE(DINT 2, STRING 2)
                    285, 74, 3, 2, 2, 4,   // BOOL 2 := FA_WRITE(DINT 2, DINT 4)
                    285, 76, 2, 3, 2,      // BOOL 3 := F_CLOSE(DINT 2)
                    8, 13, 13, 4,          // DINT 13 := DINT 13 + 1
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 13, 32) > 3; }, 30)) << read(2, 13, 32);
  EXPECT_NE(read(2, 2, 32), 0);
  EXPECT_EQ(read(0, 3, 8), 1);
  EXPECT_EQ(read(0, 1, 8), 0);
  EXPECT_EQ(read(0, 2, 8), 0);
}

}  // namespace
