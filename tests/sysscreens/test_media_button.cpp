// The media button on a user page: its face by the medium's state (the
// nearly-full threshold on the kilobytes of the media manager), the medium it
// names, its trigger register, and the refused presses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "browser_fixture.h"
#include "users.h"

namespace {

// Runs a media button on a user page and checks the colour at its centre, the browser it opens,
// the file name it delivers and the presses it turns away. Each test builds a string table, gives
// the button an offset into it, and starts a screen program with both. Register writes, touches
// and media changes act only as ticks or passes go by, so the checks come after these. The
// button's text decides both the medium whose state is shown and the folder the browser starts in.
constexpr uint16_t kGreen = 0x07E0, kRed = 0xF800, kYellow = 0xFFE0;
constexpr screens::Rect kButton{600, 400, 699, 459};
constexpr uint32_t kTriggerWord = 300;

// A button for the medium named by the string at `name`: present green,
// absent red, nearly full yellow.
screens::Def button(uint32_t attributes, uint32_t name, uint16_t threshold = 80, screens::Rect r = kButton) {
  return screens::Def(21, attributes, r)
      .u16(18, kGreen)
      .u16(20, 0)
      .u32(32, name)
      .u16(36, static_cast<uint16_t>(users::RegBit(kTriggerWord)))
      .u8(38, 0x41)
      .u16(40, kRed)
      .u16(42, kYellow)
      .u16(44, threshold);
}

class MediaButtonTest : public BrowserTest {
 protected:
  // Samples a single pixel, the centre: for kButton that is (649, 429).
  uint16_t face(const screens::Rect& r = kButton) const { return px((r.left + r.right) / 2, (r.top + r.bottom) / 2); }
};

TEST_F(MediaButtonTest, NearlyFullFollowsTheThresholdOnTheMediumsKilobytes) {
  struct Case {
    // With threshold 80 and a total of 1000000000, yellow starts at 200000000 free, and one
    // kilobyte more is green. These sizes times 100 pass 32 bits, so a narrow product would give
    // the wrong face.
    uint16_t threshold;
    uint32_t freeKb, totalKb;
    uint16_t face;
  } cases[] = {
      {80, 200000000, 1000000000, kYellow},  // free = total / 5: nearly full
      {80, 200000001, 1000000000, kGreen},
      {150, 1, 1000000000, kGreen},  // the threshold counts as 100
      {150, 0, 1000000000, kYellow},
  };
  for (const Case& c : cases) {
    screens::StringTable s = screens::Strings({{"A:"}});
    space(c.freeKb, c.totalKb);
    start({button(0x4009, s.offsets[0], c.threshold)}, s.body);
    ticks(16);
    EXPECT_EQ(face(), c.face) << c.threshold << " " << c.freeKb;
  }
}

TEST_F(MediaButtonTest, TheNameChoosesTheMediumAndAPulledCardTurnsItRed) {
  space(500, 1000);
  screens::StringTable s = screens::Strings({{"b", "X"}});
  const screens::Rect stickRect{450, 400, 549, 459};
  // The offsets are crossed on purpose: "X" goes to the default rectangle and "b" to stickRect.
  start({button(0x4009, s.offsets[1]), button(0x4009, s.offsets[0], 80, stickRect)}, s.body);
  ticks(16);
  EXPECT_EQ(face(stickRect), kRed) << "no stick in";
  EXPECT_EQ(face(), kGreen) << "any other letter: the card";
  pullCard();
  ticks(15);
  EXPECT_EQ(face(), kRed) << "within 15 ticks of the pull";
}

TEST_F(MediaButtonTest, ItsTextPicksTheMediumAndTheFolderListedOnIt) {
  insertStick();
  BackTskSample();
  put("/mnt/USB0/LOGS/CARD.CSV");
  // BACKUP exists on both media with different files, so a listing taken from the wrong one shows
  // CARDONLY.TXT instead of SAVED.TXT.
  put("/mnt/USB0/BACKUP/CARDONLY.TXT");
  put("/mnt/USB1/STICK.TXT");
  put("/mnt/USB1/BACKUP/SAVED.TXT");
  put("/mnt/cfg/ZONLY.TXT");
  struct Case {
    const char* text;
    uint8_t slot;
    // Expected folder without the drive. "BACKUP" has no colon, yet its B picks slot 1 and the
    // whole word is still the folder; "\LOGS" names no drive and gives slot 0.
    const char* start;
    std::vector<std::string> listed;
  } cases[] = {
      {"B", 1, "", {"BACKUP", "STICK.TXT"}},
      {"BACKUP", 1, "BACKUP", {"SAVED.TXT"}},
      {"b:\\BACKUP", 1, "BACKUP", {"SAVED.TXT"}},
      {"A:/LOGS/", 0, "LOGS\\", {"CARD.CSV"}},
      {"\\LOGS", 0, "LOGS", {"CARD.CSV"}},
      {"Z:", 2, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    screens::StringTable s = screens::Strings({{c.text}});
    start({button(0x4009, s.offsets[0])}, s.body);
    touch(650, 430);
    settle();
    ASSERT_EQ(OBJM_MorphDepth(), 1) << "the browser opened";
    EXPECT_EQ(This_Data.slot, c.slot);
    EXPECT_STREQ(cwdname, c.start);
    EXPECT_EQ(This_Data.shown, 0) << "listed";
    std::vector<std::string> names = listed();
    // The row for Z: leaves its list empty, so only the presence of ZONLY.TXT is checked there.
    if (c.slot == 2) EXPECT_NE(std::find(names.begin(), names.end(), "ZONLY.TXT"), names.end());
    else EXPECT_EQ(names, c.listed);
    key(MBK_ESCAPE);
    ASSERT_EQ(OBJM_MorphDepth(), 0);
  }
}

TEST_F(MediaButtonTest, ASelectedFileReachesTheApplicationWithItsMedium) {
  insertStick();
  BackTskSample();
  put("/mnt/USB1/BACKUP/SAVED.TXT");
  screens::StringTable s = screens::Strings({{"BACKUP"}});
  screens::Program p;
  screens::Page page;
  page.colour = kUserPage;
  page.objects = {button(0x4009, s.offsets[0]).u8(39, 0x20)};
  p.pages = {page};
  // The media-manager section: the link of the file-selection block.
  constexpr uint32_t kBlock = 4000;
  screens::Body b = screens::Build(p);
  // Taken before the resize, so it is the offset of the four added bytes. The dword at 40 points
  // to them, and the dword at 0 must be rewritten afterwards to count them.
  const uint32_t at = static_cast<uint32_t>(b.size());
  b.resize(at + 4);
  UTIL_PutDword(&b[at], users::RegBit(kBlock));
  UTIL_PutDword(&b[40], at);
  UTIL_PutDword(&b[0], static_cast<uint32_t>(b.size()));
  tables::App app;
  app.screen = b;
  app.strings = s.body;
  tables::Install(app);
  pass(8);
  ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
  TimerISR();
  touch(650, 430);
  settle();
  ASSERT_EQ(listed(), std::vector<std::string>{"SAVED.TXT"});
  key(MBK_SELECT);
  ASSERT_EQ(This_Data.state, MB_CONFIRM);
  ok();
  EXPECT_EQ(OBJM_MorphDepth(), 0) << "closed on the selection";
  // The name blank-filled to 127 characters; ladder file names end at a blank.
  const std::string want = "B:\\BACKUP\\SAVED.TXT ";
  // The block may take several passes to arrive; the length word 127 ends the wait, with 20 passes
  // as the limit.
  for (int i = 0; i < 20 && plc_reg[kBlock] != 127; ++i) pass();
  EXPECT_EQ(plc_reg[kBlock], 127);
  // The 20 characters compared fill ten registers from kBlock + 1, and the last one, a blank,
  // shows the filling has begun.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&plc_reg[kBlock + 1]), want.size()), want);
}

TEST_F(MediaButtonTest, ATriggerAlreadySetOpensTheBrowserOnlyAfterItRisesAgain) {
  space(500, 1000);
  screens::StringTable s = screens::Strings({{"A"}});
  // Set before the start, so the button never sees it go from 0 to 1.
  plc_reg[kTriggerWord] = 1;
  start({button(0x0009, s.offsets[0])}, s.body);
  pass(3);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  // The 0 needs passes of its own, or the next 1 would not count as a rise.
  plc_reg[kTriggerWord] = 0;
  pass(2);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  plc_reg[kTriggerWord] = 1;
  pass(2);
  EXPECT_EQ(OBJM_MorphDepth(), 1) << "the browser opened";
  settle();
  EXPECT_EQ(This_Data.mediaButton, 1);
}

TEST_F(MediaButtonTest, RefusedPressesBeepAndOpenNothing) {
  space(500, 1000);
  screens::StringTable s = screens::Strings({{"A"}});
  users::Table table{0x02, 60, 0, 0, -1, {{2, 0, 3, "ann", "pw3"}}};
  const screens::Rect inactiveRect{450, 400, 549, 459};
  start({button(0x4009, s.offsets[0]).access(3), button(0x4001, s.offsets[0], 80, inactiveRect)}, s.body,
        users::Body(table));
  // Cleared before each press, so the count belongs to that press alone: 125 for missing access,
  // 50 for an inactive button.
  beep_count = 0;
  touch(650, 430);
  EXPECT_EQ(beep_count, 125);
  EXPECT_TRUE(OBJM_DeniedShown());
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  touch(399, 293);  // the box's OK
  pass();
  EXPECT_FALSE(OBJM_DeniedShown());
  beep_count = 0;
  touch(500, 430);
  EXPECT_EQ(beep_count, 50) << "an inactive button";
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  // The answers the manager acts on.
  ASSERT_EQ(num_dobjs, 2);
  // Table order follows the list given to start: entry 0 needs access, entry 1 is inactive. Their
  // answers differ only in the top bit.
  EXPECT_EQ(doTbl[0].Signal(doTbl[0].definition, doTbl[0].record, OBJ_SIG_ACTIVATE, 0), 0x8002);
  EXPECT_EQ(doTbl[1].Signal(doTbl[1].definition, doTbl[1].record, OBJ_SIG_ACTIVATE, 0), 0x0002);
}

}  // namespace
