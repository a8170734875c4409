// The menu blocks on a text display in the real `panel`: a program builds a
// menu tree, an operator walks it with the four buttons (written over the
// programming link), and the program deletes the tree or replaces it with
// another while the menu block shows it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/panel_process.h"
#include "support/t5_image.h"

namespace {

enum : uint16_t { PFB = 286, CALL_FB = 287, ADD_DINT = 8, MOVE_BOOL = 44, JUMP_IF = 65, JUMP_IFNOT = 66, RET = 68 };
// Custom functions by their number in the application.
enum : uint16_t { NEWMENU = 1, NEWITEM, DELMENU };
// BOOL: buttons up, down, enter, back; triggers; flags.
enum : uint16_t { kUp = 10, kDown, kEnter, kBack, kReplace = 5, kDelete = 7, kDeleteSub = 9, kBuilt = 20, kTrue = 21, kFalse = 22 };
// DINT: the root, the chosen identifier, the position, the sum of every
// identifier chosen, the cycles.
enum : uint16_t { kRoot = 1, kChosen = 5, kPosition = 6, kChosenSum = 7, kZero = 40, kOne = 62, kCycles = 63 };
// STRING: the title and item list shown.
enum : uint16_t { kTitle = 6, kList = 7 };

class IecMenuE2E : public IecPanelE2E {
 protected:
  int64_t cycles() { return read(t5img::A32, kCycles, 32); }
  // The texts are kept short: a STRING is read 8 bytes at most.
  void settle() {
    const int64_t from = cycles();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() >= from + 3; })) << panel_->output();
  }
  void setBool(uint16_t index, bool v) {
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(t5img::A8, index), 8, {static_cast<uint8_t>(v)}), pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  void press(uint16_t button) {
    ASSERT_NO_FATAL_FAILURE(setBool(button, true));
    ASSERT_NO_FATAL_FAILURE(setBool(button, false));
  }
  // Sets a trigger the program clears once it has acted on it.
  void trigger(uint16_t index) {
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(t5img::A8, index), 8, {1}), pclient::ACK);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A8, index, 8) == 0; })) << panel_->output();
    ASSERT_NO_FATAL_FAILURE(settle());
  }
};

// The program deletes the sub-menu shown, replaces its menu (deleted, then
// built anew: the new root takes the freed handle) and later deletes it.
// The menu block goes back to the root, shows the new menu and chooses from
// its items, and shows nothing once the menu is gone. (It kept the deleted menu's title and items on the display, and
// enter chose through the old entries' handles, now other nodes.)
TEST_F(IecMenuE2E, AMenuReplacedOrDeletedIsShownAsItNowIs) {
  t5img::App app;
  app.cycleTime = 10000;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 64;
  app.heap = 16 << 10;
  app.initStr = {{1, "Main"}, {2, "Ab"}, {3, "Cd"}, {4, "Other"}, {5, "Ef"}, {8, "S"}, {9, "Gh"}};
  app.strMax = {20, 20, 20, 20, 20, 40, 80, 20, 20};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 10;
  app.init8 = {{kTrue, 1}};
  app.init32 = {{8, 17}, {9, 18}, {10, 40}, {12, 50}, {kOne, 1}};
  app.customFunctions = {"HMINEWMENU", "HMINEWMENUITEM", "HMIDELMENU"};
  app.classes = {{1, "HMIMENU"}};
  app.instances = {{1}};
  const std::vector<uint16_t> build = {
      PFB, NEWMENU, 2, kZero, 1, kRoot,  // DINT 1 := HMINEWMENU(0, 'Main')
      PFB, NEWITEM, 3, kRoot, 2, 8, 2,   // DINT 2 := HMINEWMENUITEM(DINT 1, 'Ab', 17)
      PFB, NEWITEM, 3, kRoot, 3, 9, 3,   // DINT 3 := HMINEWMENUITEM(DINT 1, 'Cd', 18)
      PFB, NEWMENU, 2, kRoot, 8, 4,      // DINT 4 := HMINEWMENU(DINT 1, 'S')
      PFB, NEWITEM, 3, 4, 9, 12, 11,     // DINT 11 := HMINEWMENUITEM(DINT 4, 'Gh', 50)
      MOVE_BOOL, kBuilt, kTrue};
  const std::vector<uint16_t> replace = {
      PFB, DELMENU, 1, kRoot, 6,          // BOOL 6 := HMIDELMENU(DINT 1)
      PFB, NEWMENU, 2, kZero, 4, kRoot,   // DINT 1 := HMINEWMENU(0, 'Other')
      PFB, NEWITEM, 3, kRoot, 5, 10, 2,   // DINT 2 := HMINEWMENUITEM(DINT 1, 'Ef', 40)
      MOVE_BOOL, kReplace, kFalse};
  const std::vector<uint16_t> removeSub = {
      PFB, DELMENU, 1, 4, 14,             // BOOL 14 := HMIDELMENU(DINT 4)
      MOVE_BOOL, kDeleteSub, kFalse};
  const std::vector<uint16_t> remove = {
      PFB, DELMENU, 1, kRoot, 8,          // BOOL 8 := HMIDELMENU(DINT 1)
      MOVE_BOOL, kDelete, kFalse};
  std::vector<uint16_t> code;
  auto guarded = [&](uint16_t op, uint16_t flag, const std::vector<uint16_t>& body) {
    code.insert(code.end(), {op, flag, static_cast<uint16_t>(2 * body.size())});
    code.insert(code.end(), body.begin(), body.end());
  };
  guarded(JUMP_IF, kBuilt, build);
  guarded(JUMP_IFNOT, kDeleteSub, removeSub);
  guarded(JUMP_IFNOT, kReplace, replace);
  guarded(JUMP_IFNOT, kDelete, remove);
  code.insert(code.end(), {CALL_FB, 1, 9, kUp, kDown, kEnter, kBack, kRoot, kChosen, kPosition, kTitle, kList,
                           ADD_DINT, kChosenSum, kChosenSum, kChosen,
                           ADD_DINT, kCycles, kCycles, kOne, RET});
  app.programs = {{code}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() > 2; }, 60)) << panel_->output();

  EXPECT_EQ(text(kTitle), "Main");
  EXPECT_EQ(text(kList), "Ab|Cd|S");
  ASSERT_NO_FATAL_FAILURE(press(kDown));
  EXPECT_EQ(read(t5img::A32, kPosition, 32), 2);
  ASSERT_NO_FATAL_FAILURE(press(kEnter));
  EXPECT_EQ(read(t5img::A32, kChosenSum, 32), 18) << "Cd chosen once";

  // The sub-menu shown is deleted: back to the root.
  ASSERT_NO_FATAL_FAILURE(press(kDown));
  ASSERT_NO_FATAL_FAILURE(press(kEnter));
  EXPECT_EQ(text(kTitle), "S");
  EXPECT_EQ(text(kList), "Gh");
  ASSERT_NO_FATAL_FAILURE(trigger(kDeleteSub));
  EXPECT_EQ(read(t5img::A8, 14, 8), 1);
  EXPECT_EQ(text(kTitle), "Main");
  EXPECT_EQ(text(kList), "Ab|Cd");
  EXPECT_EQ(read(t5img::A32, kPosition, 32), 1);
  ASSERT_NO_FATAL_FAILURE(press(kDown));
  EXPECT_EQ(read(t5img::A32, kPosition, 32), 2);

  const int64_t oldRoot = read(t5img::A32, kRoot, 32);
  ASSERT_NO_FATAL_FAILURE(trigger(kReplace));
  EXPECT_EQ(read(t5img::A8, 6, 8), 1) << "the old menu deleted";
  EXPECT_EQ(read(t5img::A32, kRoot, 32), oldRoot) << "the new root has the freed handle";
  EXPECT_EQ(text(kTitle), "Other");
  EXPECT_EQ(text(kList), "Ef");
  EXPECT_EQ(read(t5img::A32, kPosition, 32), 1) << "the selection within the new menu";
  ASSERT_NO_FATAL_FAILURE(press(kEnter));
  EXPECT_EQ(read(t5img::A32, kChosenSum, 32), 18 + 40) << "Ef chosen";

  ASSERT_NO_FATAL_FAILURE(trigger(kDelete));
  EXPECT_EQ(read(t5img::A8, 8, 8), 1);
  EXPECT_EQ(text(kTitle), "");
  EXPECT_EQ(text(kList), "");
  ASSERT_NO_FATAL_FAILURE(press(kEnter));
  ASSERT_NO_FATAL_FAILURE(press(kDown));
  EXPECT_EQ(read(t5img::A32, kChosenSum, 32), 18 + 40) << "nothing chosen from a deleted menu";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
