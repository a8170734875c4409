// The IEC media file blocks in a downloaded application, run by the real
// `panel`: writes and reads through the mailbox, copy, delete and rename,
// on a card that is out, full, read-only, and with paths that try to leave
// it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/t5_image.h"

namespace {

enum : uint16_t { T_DINT = 2, T_STRING = 5, ADD_DINT = 8, RET = 68, CALL_FB = 287 };

// Variables of the application:
//   BOOL 1..5 EN of WRITE_CF, READ_CF, COPY_CF, DELETE_CF, RENAME_CF; BOOL 6 ENDLINE
//   DINT 1..5 their STATUS; DINT 6 MODE, 7 FTYPE, 8 FORMAT, 9 ROW
//   DINT 10..19 the data written, 20..29 the data read
//   DINT 40 cycles (DINT 41 holds 1)
//   INT 1 COUNT, INT 2 PERLINE
//   STRING 1 the file written and read, 2 the copy, 3 the renamed copy
class IecMediaBlockE2E : public IecPanelE2E {
 protected:
  static t5img::App App(const std::vector<std::pair<uint16_t, std::string>>& names) {
    t5img::App app;
    app.cycleTime = 10000;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 48;
    app.strMax.assign(4, 250);
    app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 5;
    app.initStr = names;
    app.init8 = {{6, 1}};
    app.init16 = {{1, 10}, {2, 5}};
    app.init32 = {{6, 2}, {7, 3}, {8, 1}, {9, 0}, {41, 1}};
    for (uint16_t k = 0; k < 10; ++k) app.init32.push_back({static_cast<uint16_t>(10 + k), 100u + k * 1000u});
    app.classes = {{1, "WRITE_CF"}, {2, "READ_CF"}, {3, "COPY_CF"}, {4, "DELETE_CF"}, {5, "RENAME_CF"}};
    app.instances = {{1}, {2}, {3}, {4}, {5}};
    app.programs = {{{
        CALL_FB, 1, 12, T_DINT, 1, 6, 7, 1, 10, 10, 1, 2, 8, 6, 1,  // WRITE_CF
        CALL_FB, 2, 10, T_DINT, 2, 7, 1, 9, 1, 20, 10, 8, 2,        // READ_CF
        CALL_FB, 3, 4, 3, 1, 2, 3,                                   // COPY_CF
        CALL_FB, 4, 3, 4, 2, 4,                                      // DELETE_CF
        CALL_FB, 5, 4, 5, 2, 3, 5,                                   // RENAME_CF
        ADD_DINT, 40, 40, 41, RET}}};
    return app;
  }
  void set(uint32_t area, uint32_t index, int32_t v) {
    const uint8_t bits = area == 0 ? 8 : area == 1 ? 16 : 32;
    std::vector<uint8_t> b;
    for (int i = 0; i < bits / 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(area, index), bits, b), pclient::ACK);
  }
  int32_t status(int block) { return static_cast<int32_t>(read(2, block, 32)); }
  // Enables block 1..5 and waits until its STATUS leaves -2 (and the -3 of
  // a group still owned); its last STATUS.
  int32_t run(int block) {
    set(0, block, 1);
    int32_t s = 0;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      s = status(block);
      return s != -2 && s != -3 && s != -4;
    }, 30)) << "block " << block << " status " << s << "\n" << panel_->output();
    return s;
  }
  // A STRING of the application takes a text (at most 30 characters).
  void setText(uint32_t index, const std::string& text) {
    std::vector<uint8_t> b(text.begin(), text.end());
    b.push_back(0);
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(4, index), static_cast<uint8_t>(8 * b.size()), b), pclient::ACK);
  }
  // Drops EN of block 1..5 and waits until its STATUS says so.
  void stop(int block) {
    set(0, block, 0);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return status(block) == -4; }, 30)) << status(block);
  }
};

// Write, read back, copy, rename and delete a file on the card, each through
// its block; with the card out every block reports the medium's result and
// no file appears in the mount point's folder.
TEST_F(IecMediaBlockE2E, BlocksWorkTheCardAndReportWhenItIsOut) {
  ASSERT_NO_FATAL_FAILURE(startWith(App({{1, "A:\\VALS.CSV"}, {2, "A:\\COPY.CSV"}, {3, "A:\\NEW.CSV"}})));
  const int32_t out = run(1);
  EXPECT_NE(out & 0xFFFF, 0) << out;
  EXPECT_EQ(out >> 16, 0) << "nothing written";
  EXPECT_FALSE(root_.exists("/mnt/USB0/VALS.CSV"));
  stop(1);

  root_.insertCard();
  // Copy and delete wait for the media status (system register 175) to say
  // the card is ready.
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto v = client_->readRegister(3072 + 16 * 174, 16);
    return v && v->size() == 2 && (*v)[0] == 0 && (*v)[1] == 0;
  }, 30));
  EXPECT_EQ(run(1), 10 << 16);
  EXPECT_EQ(root_.readText("/mnt/USB0/VALS.CSV"),
            "100,1100,2100,3100,4100\r\n5100,6100,7100,8100,9100\r\n");
  stop(1);  // the group stays the writer's until its EN drops
  EXPECT_EQ(run(2), 10 << 16);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(read(2, 20 + k, 32), 100 + k * 1000) << k;
  stop(2);
  EXPECT_EQ(run(3), 0);
  EXPECT_EQ(root_.readText("/mnt/USB0/COPY.CSV"), root_.readText("/mnt/USB0/VALS.CSV"));
  stop(3);
  EXPECT_EQ(run(5), 0);
  EXPECT_FALSE(root_.exists("/mnt/USB0/COPY.CSV"));
  EXPECT_TRUE(root_.exists("/mnt/USB0/NEW.CSV"));
  stop(5);
  EXPECT_EQ(run(4), 66) << "COPY.CSV was renamed";
  stop(4);

  root_.pullCard();
  const int32_t w = run(1);
  stop(1);
  const int32_t r = run(2);
  stop(2);
  EXPECT_NE(w & 0xFFFF, 0) << w;
  EXPECT_EQ(w >> 16, 0);
  EXPECT_NE(r & 0xFFFF, 0) << r;
  EXPECT_EQ(r >> 16, 0);
  const int32_t c = run(3);
  EXPECT_NE(c, 0) << "copy with the card out";
  EXPECT_NE(c, -2);
}

// Names that climb out of the card (or of the internal flash) are refused by
// every block, and nothing is made outside the media; a name that climbs
// and comes back down stays on the card. A card that is full (a file that
// takes no byte) fails the write and counts nothing written.
TEST_F(IecMediaBlockE2E, NamesThatLeaveTheMediaAndAFullCard) {
  root_.insertCard();
  root_.put("/mnt/USB0/IN.CSV", "1\r\n");
  ASSERT_NO_FATAL_FAILURE(startWith(App({{1, "A:\\IN.CSV"}, {2, "A:\\COPY.CSV"}, {3, "A:\\NEW.CSV"}})));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto v = client_->readRegister(3072 + 16 * 174, 16);
    return v && v->size() == 2 && (*v)[0] == 0 && (*v)[1] == 0;
  }, 30));
  const char* const kEscapes[] = {"A:\\..\\ESC1.CSV", "A:\\D\\..\\..\\ESC2.CSV", "..\\..\\ESC3.CSV",
                                  "\\..\\ESC4.CSV", "Z:\\..\\ESC5.CSV", "A:/../../ESC6.CSV"};
  for (const char* name : kEscapes) {
    SCOPED_TRACE(name);
    // Written, and copied and renamed to.
    ASSERT_NO_FATAL_FAILURE(setText(1, name));
    const int32_t w = run(1);
    stop(1);
    EXPECT_NE(w & 0xFFFF, 0) << w;
    EXPECT_EQ(w >> 16, 0);
    ASSERT_NO_FATAL_FAILURE(setText(1, "A:\\IN.CSV"));
    ASSERT_NO_FATAL_FAILURE(setText(2, name));
    EXPECT_NE(run(3), 0);
    stop(3);
    ASSERT_NO_FATAL_FAILURE(setText(3, name));
    ASSERT_NO_FATAL_FAILURE(setText(2, "A:\\IN.CSV"));
    EXPECT_NE(run(5), 0);
    stop(5);
  }
  EXPECT_EQ(root_.readText("/mnt/USB0/IN.CSV"), "1\r\n");
  // Nothing of those names anywhere in the device nor beside it.
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
    const std::string leaf = e.path().filename().string();
    if (leaf.size() == 8 && (leaf.rfind("ESC", 0) == 0 || leaf.rfind("esc", 0) == 0)) made.push_back(e.path().string());
  }
  EXPECT_TRUE(made.empty()) << made.front();
  for (int k = 1; k <= 6; ++k) {
    const std::string leaf = "ESC" + std::to_string(k) + ".CSV";
    EXPECT_EQ(access((root_.path() + "/../" + leaf).c_str(), F_OK), -1) << leaf;
  }

  // Climbing and coming back down stays on the card.
  ASSERT_NO_FATAL_FAILURE(setText(1, "A:\\SUB\\..\\BACK.CSV"));
  EXPECT_EQ(run(1), 10 << 16);
  stop(1);
  EXPECT_TRUE(root_.exists("/mnt/USB0/BACK.CSV"));

  // A full card: the file takes no byte.
  ASSERT_EQ(::symlink("/dev/full", root_.host("/mnt/USB0/FULL.CSV").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(setText(1, "A:\\FULL.CSV"));
  const int32_t full = run(1);
  stop(1);
  EXPECT_NE(full & 0xFFFF, 0) << full;
  EXPECT_EQ(full >> 16, 0) << "nothing was written";
}

// A read by column (ROW below -1: first line in bits 0 - 15, last in 16 -
// 30): COUNT names the column and the values are spread over DATA's ten
// elements, whatever the number of lines; a column past DATA's element
// count is read as named.
TEST_F(IecMediaBlockE2E, AColumnReadSpreadsItsValuesOverTheArray) {
  root_.insertCard();
  // 101 lines of 14 fields: field j of line k holds k * 100 + j.
  std::string text;
  for (int k = 0; k <= 100; ++k) {
    for (int j = 0; j < 14; ++j) text += std::to_string(k * 100 + j) + (j < 13 ? "," : "\r\n");
  }
  root_.put("/mnt/USB0/COLS.CSV", text);
  ASSERT_NO_FATAL_FAILURE(startWith(App({{1, "A:\\COLS.CSV"}})));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto v = client_->readRegister(3072 + 16 * 174, 16);
    return v && v->size() == 2 && (*v)[0] == 0 && (*v)[1] == 0;
  }, 30));
  auto byColumn = [](uint32_t first, uint32_t last) {
    return static_cast<int32_t>(0x80000000u | last << 16 | first);
  };
  struct Case {
    int16_t column;
    uint32_t first, last;
    std::vector<int32_t> want;  // DINT 20.. after the read
  };
  const Case cases[] = {
      // Ten values over lines 0 - 100: line k * 100 / 9.
      {1, 0, 100, {1, 1101, 2201, 3301, 4401, 5501, 6601, 7701, 8801, 10001}},
      // Fewer lines than elements: one value a line.
      {12, 2, 4, {212, 312, 412}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    for (uint32_t k = 20; k < 30; ++k) set(2, k, -1);
    set(1, 1, c.column);
    set(2, 9, byColumn(c.first, c.last));
    EXPECT_EQ(run(2), static_cast<int32_t>(c.want.size()) << 16);
    stop(2);
    for (uint32_t k = 0; k < c.want.size(); ++k) EXPECT_EQ(static_cast<int32_t>(read(2, 20 + k, 32)), c.want[k]) << k;
  }
}

class IecMediaRestartE2E : public IecWorkbenchE2E {
 protected:
  void set(uint32_t area, uint32_t index, int32_t v) {
    const uint8_t bits = area == 0 ? 8 : area == 1 ? 16 : 32;
    std::vector<uint8_t> b;
    for (int i = 0; i < bits / 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return client_->writeRegister(t5img::VarLoc(area, index), bits, b) == pclient::ACK; }));
  }
};

// A COPY_CF enabled from the application's first cycle reports the end of
// its copy (the scan after that cycle keeps the first-scan bit, and must not
// reset the channel the copy runs on). The application stopped while the
// block still owns the channel (EN TRUE, the copy done) and started again by
// the workbench: the new instance copies anew, neither blocked by the gone
// instance nor answered with its result.
TEST_F(IecMediaRestartE2E, ACopyBlockOfARestartedApplicationCopiesAgain) {
  root_.insertCard();
  root_.put("/mnt/USB0/SRC.TXT", "source");
  t5img::App app;
  app.name = "Cpy";
  app.cycleTime = 10000;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
  app.strMax.assign(2, 40);
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 3;
  app.initStr = {{1, "A:\\SRC.TXT"}, {2, "A:\\DST.TXT"}};
  app.init8 = {{1, 1}};
  app.init32 = {{1, 7}, {3, 1}};
  app.classes = {{1, "COPY_CF"}};
  app.instances = {{1}};
  app.programs = {{{CALL_FB, 1, 4, 1, 1, 2, 1,  // COPY_CF(BOOL 1, STRING 1, STRING 2) -> DINT 1
                    ADD_DINT, 2, 2, 3, RET}}};  // DINT 2 counts the cycles
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 1, 32) == 0; }, 30)) << read(2, 1, 32);
  EXPECT_EQ(root_.readText("/mnt/USB0/DST.TXT"), "source");

  ASSERT_EQ(stop(), 0);
  ASSERT_EQ(::unlink(root_.host("/mnt/USB0/DST.TXT").c_str()), 0);
  ASSERT_EQ(start(6, "Cpy"), 0) << panel_->output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 2, 32) > 20; }, 30)) << read(2, 2, 32);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(2, 1, 32) == 0 && root_.exists("/mnt/USB0/DST.TXT"); }, 30))
      << "status " << read(2, 1, 32);
  EXPECT_EQ(root_.readText("/mnt/USB0/DST.TXT"), "source");
}


// The same for the read/write group after a hot start: the instance that
// owned the group at the stop is found in its new place, so dropping its EN
// frees the group and the next write is made.
TEST_F(IecMediaRestartE2E, AWriteBlockOwnsItsGroupAgainAfterAHotStart) {
  root_.insertCard();
  t5img::App app;
  app.name = "Wr";
  app.cycleTime = 10000;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.strMax.assign(1, 40);
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 2;
  app.initStr = {{1, "A:\\OUT.CSV"}};
  app.init8 = {{1, 1}, {6, 1}};
  app.init16 = {{1, 2}, {2, 2}};
  app.init32 = {{1, 7}, {3, 1}, {6, 3}, {7, 3}, {8, 1}, {10, 100}, {11, 200}};
  app.classes = {{1, "WRITE_CF"}};
  app.instances = {{1}};
  // WRITE_CF(DINT data, BOOL 1, MODE 6, FTYPE 7, STRING 1, DINT 10..11,
  // COUNT INT 1, PERLINE INT 2, FORMAT 8, ENDLINE BOOL 6) -> DINT 1
  app.programs = {{{CALL_FB, 1, 12, T_DINT, 1, 6, 7, 1, 10, 2, 1, 2, 8, 6, 1,
                    ADD_DINT, 2, 2, 3, RET}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 1, 32) == 2 << 16; }, 30)) << read(2, 1, 32);
  EXPECT_EQ(root_.readText("/mnt/USB0/OUT.CSV"), "100,200\r\n");

  ASSERT_EQ(stop(), 0);
  ASSERT_EQ(start(7, "Wr"), 0) << panel_->output();
  ASSERT_NO_FATAL_FAILURE(set(2, 10, 555));
  ASSERT_NO_FATAL_FAILURE(set(0, 1, 0));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(2, 1, 32) == -4; }, 30)) << read(2, 1, 32);
  ASSERT_NO_FATAL_FAILURE(set(0, 1, 1));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(2, 1, 32) == 2 << 16; }, 30)) << read(2, 1, 32);
  EXPECT_EQ(root_.readText("/mnt/USB0/OUT.CSV"), "555,200\r\n");
}

}  // namespace
