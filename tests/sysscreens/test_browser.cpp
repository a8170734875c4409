// The media browser opened from the system menu's media page: listing and
// directories, delete and its worker, format beside a running copy, media
// without a listing, the cut listing, the file bar, key repeat, the start of
// the automatic load, and the result texts.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "browser_fixture.h"
#include "data/mcmd.h"
#include "platform/platform.h"

namespace {

// Waits (real time) until pred holds; the worker threads run beside the test.
template <typename F>
bool eventually(F pred) {
  // A bound that only ends a hung wait: a worker on a busy machine may take seconds.
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST_F(BrowserTest, ListsDirectoriesFirstAndWalksIntoThem) {
  put("/mnt/USB0/zeta.txt");
  put("/mnt/USB0/ALPHA.CSV");
  put("/mnt/USB0/LOGS/day1.csv");
  start();
  openMenuBrowser();
  ASSERT_EQ(listed(), (std::vector<std::string>{"LOGS", "ALPHA.CSV", "ZETA.TXT"}));
  EXPECT_EQ(px(This_Data.list.left + 4, This_Data.list.top + 2), 0xFFEC) << "the first row selected";
  key(MBK_SELECT);
  EXPECT_STREQ(pathname, "LOGS");
  ASSERT_EQ(listed(), (std::vector<std::string>{"..", "DAY1.CSV"}));
  key(MBK_SELECT);  // ".."
  EXPECT_STREQ(pathname, "");
  EXPECT_EQ(listed(), (std::vector<std::string>{"LOGS", "ALPHA.CSV", "ZETA.TXT"}));
  key(MBK_ESCAPE);
  EXPECT_EQ(OBJM_MorphDepth(), 0) << "back on the menu";
}

TEST_F(BrowserTest, DeleteRemovesExactlyTheSelectedFileAndASecondDeleteIsRefused) {
  for (const char* f : {"A.TXT", "B.TXT", "C.TXT"}) put(std::string("/mnt/USB0/") + f);
  start();
  openMenuBrowser();
  selectEntry("B.TXT");
  key(MBK_DELETE);
  ASSERT_EQ(This_Data.state, MB_CONFIRM);
  ok();
  ASSERT_TRUE(eventually([&] { return !root_.exists("/mnt/USB0/B.TXT") && !RMBlock_Mask(RmBlockDataDelFromObj); }));
  EXPECT_TRUE(root_.exists("/mnt/USB0/A.TXT"));
  EXPECT_TRUE(root_.exists("/mnt/USB0/C.TXT"));
  ticks(101);
  settle();
  EXPECT_EQ(listed(), (std::vector<std::string>{"A.TXT", "C.TXT"})) << "the listing follows within a second";

  // While a delete of the browser still occupies the card, another one is refused.
  RmBlockDataDelFromObj[RM_DRIVE_MASK] = RM_MASK_A;
  selectEntry("A.TXT");
  key(MBK_DELETE);
  ok();
  RmBlockDataDelFromObj[RM_DRIVE_MASK] = 0;
  EXPECT_EQ(This_Data.state, MB_ERROR);
  EXPECT_EQ(This_Data.result, 83);
  EXPECT_TRUE(root_.exists("/mnt/USB0/A.TXT"));
}

TEST_F(BrowserTest, FormatStopsOnlyTheCopyOfItsOwnMedium) {
  insertStick();
  put("/mnt/USB1/KEEP.TXT");
  put("/mnt/USB0/GONE.TXT");
  ASSERT_EQ(::mkfifo(root_.host("/mnt/USB0/PIPE").c_str(), 0644), 0);
  const int threads = threadCount();
  // A copy of the file instructions on the card, blocked on its source.
  std::memset(RmBlockDataCopy, 0, RM_BLOCK_SIZE);
  UTIL_PutWord(RmBlockDataCopy + RM_KIND, RM_JOB_COPY);
  std::strcpy(reinterpret_cast<char*>(RmBlockDataCopy + RM_SOURCE), "/mnt/USB0/PIPE");
  std::strcpy(reinterpret_cast<char*>(RmBlockDataCopy + RM_DEST), "/mnt/USB0/OUT");
  RmBlockDataCopy[RM_DRIVE_MASK] = RM_MASK_A;
  CopyRet = -2;
  ASSERT_TRUE(RMBlock_Start(RmBlockDataCopy, &RmCopyOpsThreadId));

  // A media button on the stick formats it; the card's copy goes on.
  screens::StringTable s = screens::Strings({{"B"}});
  start({screens::Def(21, 0x4009, {600, 400, 699, 459}).u32(32, s.offsets[0]).u8(39, 0x08)}, s.body);
  touch(650, 430);
  settle();
  ASSERT_EQ(This_Data.slot, 1);
  key(MBK_FORMAT);
  ok();
  ASSERT_TRUE(eventually([] { return !RMBlock_Mask(RmBlockDataFormat); }));
  EXPECT_FALSE(root_.exists("/mnt/USB1/KEEP.TXT")) << "the stick formatted";
  EXPECT_EQ(CopyRet, -2);
  EXPECT_EQ(RMBlock_Mask(RmBlockDataCopy), RM_MASK_A);
  key(MBK_ESCAPE);

  // The card's format stops it first.
  openMenuBrowser();
  key(MBK_FORMAT);
  ok();
  EXPECT_EQ(CopyRet, 2);
  EXPECT_EQ(RMBlock_Mask(RmBlockDataCopy), 0);
  ASSERT_TRUE(eventually([] { return !RMBlock_Mask(RmBlockDataFormat); }));
  EXPECT_FALSE(root_.exists("/mnt/USB0/GONE.TXT"));
  bool signalled = false;
  for (const std::string& l : root_.hostLog()) signalled = signalled || l == "signal 15 to 1 children of kind 1";
  EXPECT_TRUE(signalled);
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads; })) << "the copy's worker ended";
}

TEST_F(BrowserTest, WithoutACardOnlyEscapeIsUsable) {
  pullCard();
  start();
  openMenuBrowser();
  EXPECT_EQ(This_Data.shown, 2);
  char text[64];
  MakeErrStr(This_Data.shown, text);
  EXPECT_STREQ(text, "Media Card Not Present");
  for (int k = 0; k < MB_KEYS; ++k)
    EXPECT_EQ(MB_KeyShown(k), MB_KeyCode(k) == MBK_ESCAPE ? KEY_RAISED : KEY_DISABLED) << k;
  key(MBK_FORMAT);
  EXPECT_EQ(This_Data.state, MB_LIST) << "format refused";
}

TEST_F(BrowserTest, AnEmptyCardKeepsSavePgmAndFormat) {
  start();
  openMenuBrowser();
  EXPECT_EQ(This_Data.shown, CFM_LIST_EMPTY);
  for (int k = 0; k < MB_KEYS; ++k) {
    uint8_t c = MB_KeyCode(k);
    bool usable = c == MBK_ESCAPE || c == MBK_SAVE || c == MBK_FORMAT;
    EXPECT_EQ(MB_KeyShown(k), usable ? KEY_RAISED : KEY_DISABLED) << k;
  }
  key(MBK_SAVE);
  EXPECT_EQ(This_Data.state, MB_CONFIRM);
  EXPECT_EQ(This_Data.request, RQ_SAVE);
  EXPECT_STREQ(filespec, "DEFAULT.PGM");
}

TEST_F(BrowserTest, AListingCutAt512EntriesEndsWithAMarkerNothingActsOn) {
  for (int i = 0; i < 520; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/mnt/USB0/F%03d.TXT", i);
    put(name);
  }
  start();
  openMenuBrowser();
  // 512 directory entries examined ("." and ".." among them), the last one
  // listed as the cut marker.
  const uint32_t n = This_Data.count;
  ASSERT_GE(n, 500u);
  ASSERT_LE(n, 512u);
  EXPECT_EQ(pEntryTbl[n - 1]->attributes, CFM_ENTRY_CUT);
  // The last row selected (the key would take n - 1 steps).
  This_Data.first = n - static_cast<uint32_t>(This_Data.rows);
  This_Data.sel = This_Data.rows - 1;
  MB_RepaintAll();
  ASSERT_EQ(MB_Selected(), pEntryTbl[n - 1]);
  key(MBK_DELETE);
  EXPECT_EQ(This_Data.state, MB_LIST);
  key(MBK_SELECT);
  EXPECT_EQ(This_Data.state, MB_LIST);
  EXPECT_STREQ(pathname, "");
}

TEST_F(BrowserTest, ALongNameScrollsInTheFileBarAndStartsAgain) {
  const std::string name(46, 'N');
  put("/mnt/USB0/" + name + ".TXT");  // 50 characters
  start();
  openMenuBrowser();
  auto offsetAfter = [&](int t) {
    ticks(t);
    return This_Data.marqueeOffset;
  };
  EXPECT_EQ(offsetAfter(290), 0) << "the first 36 characters for 3 s";
  EXPECT_EQ(offsetAfter(40), 1) << "then one character every 0.3 s";
  EXPECT_EQ(offsetAfter(30), 2);
  EXPECT_EQ(offsetAfter(400), 14) << "held at the end";
  EXPECT_EQ(offsetAfter(250), 14);
  EXPECT_EQ(offsetAfter(100), 0) << "and from the start again";
}

TEST_F(BrowserTest, AHeldDownKeyRepeatsAfterASecondThenEveryTenTicks) {
  for (int i = 0; i < 40; ++i) put("/mnt/USB0/F" + std::to_string(100 + i) + ".TXT");
  start();
  openMenuBrowser();
  int x = This_Data.thisObj.left + 171 + 37, y = This_Data.thisObj.top + 445;
  KEY_Press(512, x, y);
  pass(2);
  EXPECT_EQ(This_Data.sel, 1);
  int waited = 0;
  for (beep_count = 0; This_Data.sel == 1 && waited < 200; ++waited) ticks(1);
  EXPECT_EQ(waited, 100) << "the first repeat after 100 ticks";
  EXPECT_EQ(This_Data.sel, 2);
  EXPECT_EQ(beep_count, 3);
  ticks(10);
  EXPECT_EQ(This_Data.sel, 3);
  ticks(20);
  EXPECT_EQ(This_Data.sel, 5);
  KEY_Press(256, x, y);
  pass();
  ticks(30);
  EXPECT_EQ(This_Data.sel, 5) << "released";
}

TEST_F(BrowserTest, OnlyAnAskedAutomaticLoadStartsAndTheManualOneAsksFirst) {
  put("/mnt/USB0/AUTOLOAD.PGM");
  start();
  // After power-up nothing asked for a load: the browser only lists.
  ASSERT_EQ(Sys_ALstmcInited, 0);
  openMenuBrowser();
  EXPECT_EQ(This_Data.request, RQ_LIST);
  EXPECT_EQ(Sys_ALstmcInited, 0);
  key(MBK_ESCAPE);
  SYS_WriteSys(3, 0);
  pass(2);

  // The recovery screen's AUTO LOAD: the media page opens and asks first.
  Sys_ManualLoadKey = 1;
  Sys_CFinitTime = 6;  // a unit up for a while
  for (int i = 0; i < 2000 && Sys_AutoLoad == 0; ++i) ticks(1);  // the media side's next request
  ASSERT_EQ(Sys_AutoLoad, 1);
  pass(3);
  settle();
  EXPECT_EQ(SysReg(3), 13);
  ASSERT_EQ(This_Data.state, MB_CONFIRM);
  EXPECT_EQ(This_Data.request, RQ_SECURITY);
  EXPECT_STREQ(filespec, "A:\\AUTOLOAD.PGM");
  touchCentre(This_Data.right);  // Cancel: the sequence ends, back to recovery
  pass(2);
  EXPECT_EQ(SysReg(3), 0);
  EXPECT_EQ(RecoverMode, 1);
  EXPECT_EQ(Sys_AutoLoad, 0);
  EXPECT_EQ(Sys_ManualLoadKey, 0);
}

TEST_F(BrowserTest, ResultTexts) {
  struct T {
    int code;
    const char* text;
  } texts[] = {{83, "Busy with another operation"}, {1002, "Directory Empty"}, {2001, "Invalid Password."},
               {2500, "No File Select Configuration"}, {2006, "Internal Error - 17"},
               {1234, "Media Error - Unknown: 1234"}};
  MCMD_Errno = 17;
  for (const T& t : texts) {
    char out[64];
    MakeErrStr(t.code, out);
    EXPECT_STREQ(out, t.text);
  }
}

}  // namespace
