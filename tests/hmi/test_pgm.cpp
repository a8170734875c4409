// Screen-program loader and the screen loop's page choice.
#include <gtest/gtest.h>

#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/sys_reg.h"
#include "data/cfm.h"
#include "screen_fixture.h"
#include "support/probe_obj.h"
#include "support/screen_fuzz.h"
#include "sysscreens/clone.h"

using namespace screens;

namespace {

constexpr Rect kBox = {10, 10, 60, 40};

// A probe definition (type 23) named by its tag.
Def Probe(uint16_t tag, uint32_t attributes = 0x4001, Rect r = kBox) { return Def(23, attributes, r).u16(18, tag); }

Program OnePage(std::vector<Def> objects, uint16_t version = 2, bool gradient = false) {
  Program p;
  Page page;
  page.version = version;
  page.gradient = gradient;
  page.objects = std::move(objects);
  p.pages.push_back(page);
  return p;
}

class LoaderTest : public ScreenTest {};

TEST_F(LoaderTest, EmptyShortOrUnnamedProgramsFault) {
  struct Case {
    const char* what;
    Body screen;
    uint16_t fault;
    bool invalidBit;
  } cases[] = {
      {"no data", {}, PGM_FAULT_INVALID, true},
      {"1 byte", {1}, PGM_FAULT_NO_SCREENS, false},
      {"the empty default", {8, 0, 0, 0, 0, 0, 0, 0}, PGM_FAULT_NO_SCREENS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install(c.screen);
    PGM_Create(0);
    messages().clear();
    pass();
    EXPECT_EQ(PGM_state, PGM_FAULTED);
    EXPECT_EQ(PGM_fault, c.fault);
    EXPECT_EQ((SysReg(4) & PLC_ST_USER_GRAPHICS) != 0, c.invalidBit);
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back().first, "No User Screens to Display");
    EXPECT_EQ(messages().back().second, c.fault == PGM_FAULT_INVALID ? "User Graphics Invalid" : "");
  }
  // A header whose first screen is 0xFFFF + 1 = 0.
  Program p = OnePage({Shape(RECTANGLE, kBox, 0xF800, 0)});
  p.firstScreen = 0;
  install(p);
  PGM_Create(0);
  pass();
  EXPECT_EQ(PGM_fault, PGM_FAULT_NO_SCREENS);
}

TEST_F(LoaderTest, LoadPublishesSectionsByHeaderLengthAndWordZero) {
  struct Case {
    uint16_t header;
    int64_t word0;
    bool alarms, capture, extRef, menus, languages;
  } cases[] = {
      {32, -1, true, false, false, false, true},   // languages, nothing from 32 on
      {56, 40, false, false, true, true, true},    // word 0 below 56: no alarm/capture
      {56, 100000, true, true, true, true, true},  // a long header with a long word 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Program p = OnePage({Shape(RECTANGLE, kBox, 0xF800, 0)});
    p.headerLength = c.header;
    p.word0 = c.word0;
    Body b = Build(p);
    b.resize(b.size() + 64, 0);  // room for a whole capture section from there
    // Every section slot points at the first page header (a non-zero offset inside).
    for (size_t at : {16u, 36u, 40u, 44u, 52u})
      if (at + 4 <= c.header) UTIL_PutDword(&b[at], c.header);
    if (c.header >= 32) UTIL_PutDword(&b[28], 1);
    install(b);
    PGM_Create(0);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING);
    EXPECT_EQ(pPGM_Alarms != nullptr, c.alarms);
    EXPECT_EQ(pPGM_Scap != nullptr, c.capture);
    EXPECT_EQ(pPGM_Cfmgr != nullptr, c.capture);
    EXPECT_EQ(pPGM_ExtRef != nullptr, c.extRef);
    EXPECT_EQ(pPGM_Menus != nullptr, c.menus);
  }
}

// The capture section has 60 bytes (trigger, format, name, four counters) and
// the selection section 4: one that the program's end cuts is absent.
// A section cut short by the program's end keeps only the bytes up to it:
// its readers take every field past them as 0.
TEST_F(LoaderTest, SectionsCutByTheProgramEndKeepOnlyTheirRoom) {
  for (uint32_t back : {60u, 59u, 4u, 3u}) {
    SCOPED_TRACE(back);
    Program p = OnePage({Shape(RECTANGLE, kBox, 0xF800, 0)});
    p.headerLength = 56;
    p.word0 = 100000;
    Body b = Build(p);
    const uint32_t end = static_cast<uint32_t>(b.size());
    UTIL_PutDword(&b[36], end - back);
    UTIL_PutDword(&b[40], end - back);
    install(b);
    PGM_Create(0);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING);
    ASSERT_NE(pPGM_Scap, nullptr);
    ASSERT_NE(pPGM_Cfmgr, nullptr);
    EXPECT_EQ(PGM_ScapSize, back);
    EXPECT_EQ(PGM_CfmgrSize, back);
  }
}

TEST_F(LoaderTest, FirstObjectByPageVersionAndSuccessNamesTheFirstScreen) {
  struct Case {
    uint16_t version;
    bool gradient;
    uint32_t first;
  } cases[] = {{0, false, 14}, {1, false, 22}, {2, false, 24}, {2, true, 32}, {7, true, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version * 10 + c.gradient);
    ProbeType probe;
    Program p = OnePage({Probe(7)}, c.version, c.gradient);
    p.firstScreen = 1;
    install(p);
    PGM_Create(0);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    EXPECT_EQ(SysReg(1), 1);
    EXPECT_EQ(OBJM_FirstObjOffset(tPage[1]), c.first);
    ASSERT_NE(probe.record(7), nullptr) << "the probe was created from its offset";
    EXPECT_EQ(probe.trace('C'), std::vector<std::string>{"7:C:0"});
  }
}

TEST_F(LoaderTest, BadChainsAreRefusedWithoutReadingPastTheData) {
  ProbeType probe;
  // Walk leaving the data: the page claims three objects but holds one.
  Program leaving = OnePage({Probe(1)});
  leaving.pages[0].count = 3;
  install(leaving);
  PGM_Create(0);
  pass();
  EXPECT_EQ(PGM_fault, PGM_FAULT_NO_SCREENS);

  // A definition of its own length below the head.
  Program tiny = OnePage({Probe(1), Probe(2).ownLength(12)});
  install(tiny);
  PGM_Create(0);
  pass();
  EXPECT_EQ(PGM_fault, PGM_FAULT_NO_SCREENS);

  // Page index 1,023 is never entered; 1,022 is page 1,023.
  Program high;
  Page a, b;
  a.index = 1023;
  a.objects = {Probe(1)};
  b.index = 1022;
  b.objects = {Probe(2)};
  high.pages = {a, b};
  high.firstScreen = 1023;
  install(high);
  PGM_Create(0);
  pass();
  ASSERT_EQ(PGM_state, PGM_RUNNING);
  EXPECT_EQ(tPage[1023], vkt_pgm + PageOffset(high, 1));
  EXPECT_EQ(probe.trace('C').back(), "2:C:0");

  // A type id of 36: its page is entered and fails to open.
  Program unknown = OnePage({Probe(1), Def(36, 1, kBox)});
  install(unknown);
  PGM_Create(0);
  messages().clear();
  pass();
  EXPECT_EQ(PGM_state, PGM_FAULTED);
  EXPECT_EQ(PGM_fault, PGM_FAULT_USER_OPEN);
  pass();
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(messages().back(), std::make_pair(std::string("DISPLAY FAULT"), std::string("Open User Screen")));
}

TEST_F(LoaderTest, RecordsPastTheirPoolFailTheOpenOrDropTheBackgroundObject) {
  {
    ProbeType probe(23, OBJM_PAGE_POOL - 8);
    install(OnePage({Probe(1), Probe(2)}));
    PGM_Create(0);
    pass();
    EXPECT_EQ(PGM_fault, PGM_FAULT_USER_OPEN) << "the second record would end past the page pool";
    EXPECT_EQ(probe.trace('C'), std::vector<std::string>{"1:C:0"});
    EXPECT_EQ(num_dobjs, 1) << "only what the failed open filled is kept";
  }
  {
    ProbeType probe(23, OBJM_STATIC_POOL - 8);
    install(OnePage({Probe(1, 0x2001), Probe(2, 0x2001)}));
    PGM_Create(0);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    EXPECT_EQ(num_sobjs, 1) << "the second background object is dropped";
    // On the page it is created as an ordinary object (the page pool has room).
    EXPECT_EQ(num_dobjs, 2);
  }
}

// A program refused while a system screen is up (its objects are updated
// without the fault screen's reset) keeps no background object of the program
// before it: their definitions would lie in the new program's data.
TEST_F(LoaderTest, ARefusedProgramKeepsNoBackgroundObjectOfTheOneBefore) {
  ProbeType probe;
  install(OnePage({Probe(1, 0x6001)}));
  PGM_Create(0);
  pass(2);
  ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
  ASSERT_EQ(num_sobjs, 1);
  install(screens::Body{1, 2, 3});
  PGM_Create(0);
  SYS_WriteSys(3, SYS_PAGE_MENU);
  pass(2);
  EXPECT_EQ(PGM_state, PGM_FAULTED);
  EXPECT_EQ(num_sobjs, 0);
}

TEST_F(LoaderTest, PageChoiceFollowsTheSystemRegisters) {
  ProbeType probe;
  Program p;
  for (uint16_t i = 0; i < 2; ++i) {
    Page page;
    page.index = i;
    page.objects = {Probe(static_cast<uint16_t>(10 + i))};
    p.pages.push_back(page);
  }
  install(p);
  pass();
  ASSERT_EQ(PGM_state, PGM_RUNNING);
  EXPECT_EQ(PAGE_current, 1);
  EXPECT_EQ(pCurPgHdr, tPage[1]);

  SYS_WriteSys(1, 2);
  pass();
  EXPECT_EQ(pCurPgHdr, tPage[2]);
  SysReg(1) = 1024;  // out of range: screen 0, the display-error page
  pass();
  EXPECT_EQ(PAGE_current, 0);
  EXPECT_EQ(pCurPgHdr, badPage);

  SYS_WriteSys(1, 2);
  pass();
  for (uint16_t p3 : {22, 23}) {
    SysReg(3) = p3;  // boot and recovery pages only in their modes
    pass();
    EXPECT_EQ(PAGE_mode, PAGE_USER) << p3;
    EXPECT_EQ(pCurPgHdr, tPage[2]);
  }
  SysReg(3) = 21;
  pass();
  EXPECT_EQ(PAGE_mode, PAGE_SYSTEM);
  EXPECT_EQ(pCurPgHdr, calTchPage);
  SysReg(3) = 0;
  SysReg(2) = 1;
  pass();
  EXPECT_EQ(PAGE_mode, PAGE_ALARM);
  EXPECT_EQ(pCurPgHdr, tPage[1]);
}

TEST_F(LoaderTest, FailedOpensBecomeDisplayFaults) {
  struct Case {
    uint16_t sr2, sr3;
    uint16_t fault;
    const char* line2;
  } cases[] = {
      {0, 0, PGM_FAULT_USER_OPEN, "Open User Screen"},
      {1, 0, PGM_FAULT_ALARM_OPEN, "Open Alarm Screen"},
      {0, 24, PGM_FAULT_SYSTEM_OPEN, "Open System Screen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The display-error type cannot get a record: every page that holds it fails.
    ProbeType probe(12, OBJM_PAGE_POOL + 8);
    install(OnePage({Def(12, 1, kBox).u16(18, 1)}));
    PGM_Create(0);
    SysReg(2) = c.sr2;
    SysReg(3) = c.sr3;
    messages().clear();
    pass();
    EXPECT_EQ(PGM_fault, c.fault);
    EXPECT_EQ(PGM_state, PGM_FAULTED);
    // The fault page shows once the user side is chosen again.
    SysReg(2) = SysReg(3) = 0;
    pass();
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back().first, "DISPLAY FAULT");
    EXPECT_EQ(messages().back().second, c.line2);
    EXPECT_EQ(pCurPgHdr, faultPage);
  }
}

TEST_F(LoaderTest, TextsAreFoundOnlyInsideTheStringTable) {
  StringTable s = Strings({{"AB", "two\nlines"}, {"xy", "uv"}});
  Program p = OnePage({Shape(RECTANGLE, kBox, 0xF800, 0)});
  p.languages = 2;
  p.languageLink = SR_ADDR(100);
  install(p, s.body);
  pass();
  ASSERT_EQ(PGM_state, PGM_RUNNING);
  const char* t = static_cast<const char*>(PGM_Text(s.offsets[1]));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[-1], 2);
  EXPECT_STREQ(t, "two");
  EXPECT_EQ(PGM_Text(0xFFFFFFF0u), nullptr);
  EXPECT_EQ(PGM_Text(static_cast<uint32_t>(s.body.size())), nullptr);

  // A line count of 0 still needs the text's end inside the table: a text
  // that runs to the table's end is not handed out (readers go to its end).
  {
    StringTable z = Strings({{"AB", "CD"}});
    z.body[8 + z.offsets[0] - 1] = 0;
    z.body[8 + z.offsets[1] - 1] = 0;
    for (size_t i = 8 + z.offsets[1] + 2; i < z.body.size(); ++i) z.body[i] = 'E';
    Program one = OnePage({Shape(RECTANGLE, kBox, 0xF800, 0)});
    install(one, z.body);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING);
    EXPECT_STREQ(static_cast<const char*>(PGM_Text(z.offsets[0])), "AB");
    EXPECT_EQ(PGM_Text(z.offsets[1]), nullptr);
    install(p, s.body);
    pass();
  }

  // Language 1, then a value beyond the languages changes nothing.
  SysReg(100) = 1;
  pass();
  EXPECT_STREQ(static_cast<const char*>(PGM_Text(s.offsets[0])), "xy");
  SysReg(100) = 2;
  pass();
  EXPECT_STREQ(static_cast<const char*>(PGM_Text(s.offsets[0])), "xy");

  // A string table whose word S promises segments it does not hold: the
  // switch to a segment outside the table is not made.
  Body bad = s.body;
  UTIL_PutDword(&bad[0], 4 + 2u * 400000u);
  p.languages = 2;
  install(p, bad);
  PGM_Create(0);
  SysReg(100) = 0;
  pass();
  SysReg(100) = 1;
  pass();
  EXPECT_STREQ(static_cast<const char*>(PGM_Text(s.offsets[0])), "AB");

  // 16-bit texts count their lines in a word.
  StringTable w = Strings({{"Hi"}}, true);
  Program pw = OnePage({Shape(RECTANGLE, kBox, 0xF800, 0)});
  pw.flags = 0x100;
  install(pw, w.body);
  PGM_Create(0);
  pass();
  const uint16_t* wt = static_cast<const uint16_t*>(PGM_Text(w.offsets[0]));
  ASSERT_NE(wt, nullptr);
  EXPECT_EQ(PGM_UnicodePresent, 1);
  EXPECT_EQ(UTIL_GetWord(reinterpret_cast<const uint8_t*>(wt) - 2), 1);
  EXPECT_EQ(wt[0], 'H');
}

TEST(ScreenProgramBuilder, MatchesHandMadeBytes) {
  Program p;
  p.headerLength = 16;
  p.firstScreen = 1;
  Page page;
  page.index = 0;
  page.colour = 0x1234;
  page.version = 0;
  page.objects = {Shape(RECTANGLE, {1, 2, 3, 4}, 0xF800, 0x001F)};
  p.pages = {page};
  const Body expected = {
      // header: length 62, word 4, first page at 16, 1 page, first screen - 1 = 0, flags
      62, 0, 0, 0, 0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 0, 0,
      // page: index 0, fault 0, 1 object, colour, version 0, external references 0
      0, 0, 0, 0, 1, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0,
      // shape: type 0, attributes 1, mask, control, rectangle, fill, line, insets, pen, kind 2
      0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0, 1, 1, 0, 2, 0, 0};
  EXPECT_EQ(Build(p), expected);
  StringTable s = Strings({{"A", "B\nC"}});
  const Body strings = {12, 0, 0, 0, 0, 0, 0, 0, 1, 'A', 0, 2, 'B', 0, 'C', 0};
  EXPECT_EQ(s.body, strings);
  EXPECT_EQ(s.offsets, (std::vector<uint32_t>{1, 4}));
}

}  // namespace

namespace {

// Corrupted copies of a program that uses every built object type: the loader
// and the pages must refuse or show them, never read past the data (the bytes
// after it are poisoned under AddressSanitizer).
TEST_F(LoaderTest, CorruptedProgramsNeverReadPastTheData) {
  StringTable s = Strings({{"Text", "Two\nlines"}});
  Program p;
  Page one, two;
  one.index = 0;
  one.version = 1;
  one.objects = {Shape(ROUNDED, {10, 10, 200, 100}, 0xF800, 0, 0x8003),
                 Text({10, 120, 300, 180}, s.offsets[1], 0xFFDF, 0, 0x8C5),
                 PageButton({400, 10, 600, 100}, 2, 0x14A19).u32(22, s.offsets[0]),
                 Bitmap({10, 300, 20, 310}, {6, 300}, 0, 32, 0x4801),
                 Def(22, 1, {0, 0, 5, 5})};
  two.index = 1;
  two.gradient = true;
  two.objects = {Shape(LINE_UP, {0, 0, 799, 479}, GDI_NONE, 0x001F, 0x2001), PageButton({0, 0, 50, 50}, 1)};
  p.pages = {one, two};
  p.extRefs = {1024, 2048};
  Body base = Build(p);
  install(base, s.body);
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 400; ++round) {
    Body b = base;
    int edits = 1 + static_cast<int>(next() % 6);
    for (int e = 0; e < edits; ++e) {
      size_t at = next() % b.size();
      switch (next() % 4) {
        case 0: b[at] = static_cast<uint8_t>(next()); break;
        case 1: b[at] = 0xFF; break;
        case 2: b[at] = 0; break;
        default: b.resize(at); break;
      }
      if (b.empty()) b.push_back(0);
    }
    ScreenProgramExercise(b.data(), b.size());
  }
  SUCCEED();
}

}  // namespace

namespace {

TEST_F(LoaderTest, StatusPopupFollowsTheControllerStatus) {
  ProbeType dialog(18, sizeof(ObjPopupData));  // a dialog that stays open
  struct Case {
    uint16_t mode;
    bool powerUp, okRun;
    int shown;  // pop-up argument, 0 none
  } cases[] = {
      {1, false, true, 0},  // checked program, comes up OK and running: nothing
      {1, false, false, 2},
      {1, true, false, 1},  // first status after a power-up
      {1, true, true, 0},
      {2, true, true, 1},
      {0, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << c.powerUp << c.okRun);
    install(OnePage({Shape(RECTANGLE, {0, 0, 9, 9}, 0xF800, 0)}));
    ladder[0] = 0;  // not END: the run lamp lights in run mode
    SysReg(180) = c.mode;
    SysReg(34) = 1;
    SysReg(55) = 0;
    SysReg(5) = c.okRun ? 2 : 0;
    dialog.clear();
    PGM_Create(c.powerUp ? 1 : 0);
    PGM_state = c.powerUp ? PGM_INIT : PGM_CHECK;
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING);
    if (c.shown == 0) {
      EXPECT_TRUE(dialog.trace('C').empty());
    } else {
      ASSERT_EQ(dialog.trace('C').size(), 1u);
      ASSERT_TRUE(OBJM_PopupShown());
      EXPECT_EQ(reinterpret_cast<ObjPopupData*>(doTbl[num_dobjs - 1].record)->argument, c.shown);
      OBJM_DestroyPopup(pDC);
    }
    // A system screen drops a pending pop-up.
    SysReg(3) = 21;
    pass();
    EXPECT_EQ(PGM_popupState, 0);
    SysReg(3) = 0;
  }
  ladder[0] = 9;
}

TEST_F(LoaderTest, RunModeAndCloneRequestsChooseScreens) {
  Program p;
  for (uint16_t i = 0; i < 2; ++i) {
    Page page;
    page.index = i;
    p.pages.push_back(page);
  }
  install(p);
  pass();
  SYS_WriteSys(1, 2);
  pass();
  ASSERT_EQ(PAGE_current, 2);
  SysReg(5) = 2;  // entering run switches to the first user screen
  pass(2);
  EXPECT_EQ(SysReg(1), 1);
  EXPECT_EQ(PAGE_current, 1);

  // A clone request opens the clone screen every pass until it is taken.
  SysReg(164) |= 0x100;
  Sys_CFinitTime = 6;
  pass();
  EXPECT_EQ(SysReg(3), 20);
  SysReg(3) = 0;
  pass();
  EXPECT_EQ(SysReg(3), 20);
  Clon_McInited = 1;
  SysReg(3) = 0;
  pass();
  EXPECT_EQ(SysReg(3), 0);
  SysReg(164) = 0;
  pass();
  EXPECT_EQ(Clon_McInited, 0) << "cleared with its request bit";
  Sys_CFinitTime = 0;
}

}  // namespace
