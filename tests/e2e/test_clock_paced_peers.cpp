// Periods and countdowns of the real controller follow its clock, whatever
// the number of passes or calls that saw the time go by: the process runs on
// the manual clock, which moves only when the test moves it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/regs/sr_names.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/flash_app.h"
#include "support/panel_process.h"
#include "support/tables.h"

namespace {

constexpr uint64_t kMs = 1000000;

// Child processes of the controller's main thread (the drive-statistics
// process and the master script start once the start-up dialogs are over).
std::string children(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string all, one;
  while (f >> one) all += one + " ";
  return all;
}

// Whether the display shows anything but one colour.
bool somethingShown() {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  if (!FB_Snapshot(&rgb, &w, &h) || rgb.size() < 3) return false;
  for (size_t i = 3; i < rgb.size(); ++i)
    if (rgb[i] != rgb[i % 3]) return true;
  return false;
}

// An unclean stop (no saved mark, no backup image) with pop-ups on and the
// saved run mode kept: the start offers the last register image in a dialog
// that proceeds to RUN by itself after a 30-second countdown. The countdown
// counts the clock's seconds, not the looks at it: steps of a second and a
// half end it after 30 s of clock, not after 30 looks.
TEST(ClockPacedPeers, BackupRegisterCountdownEndsAfterThirtySecondsOfClock) {
  DevRoot root;
  tables::App app;
  app.ladder = tables::LadderBody({1024, 1025, tables::END}, 0);
  SeedFlashApplication(root, app, [](std::vector<uint16_t>& regs) {
    regs[127 + SR_POPUP_MODE] = 1;
    regs[127 + SR_OPTIONS] = SR164_SAVE_RUN;
  });
  std::remove(root.host("/mnt/cfg/saved.dat").c_str());
  PanelProcess::Options options;
  options.manualClock = true;
  PanelProcess panel(root, options);
  // The countdown starts from the clock's reading as the dialog opens; the
  // clock stands until it is on the screen.
  ASSERT_TRUE(PanelProcess::waitFor(somethingShown)) << panel.output();
  ASSERT_EQ(children(panel.pid()), "") << "start-up went on without the dialog";
  for (int i = 0; i < 19; ++i) panel.advanceClock(1500 * kMs);
  // 28.5 s: the dialog cannot have ended, however its looks fell.
  EXPECT_EQ(children(panel.pid()), "") << "the countdown ended early\n" << panel.output();
  panel.advanceClock(1500 * kMs);
  // 30 s: the countdown answers "proceed" with the clock standing there, and
  // the start goes on (its first child process) and ends in RUN.
  EXPECT_TRUE(PanelProcess::waitFor([&] { return !children(panel.pid()).empty(); }))
      << "the countdown did not end after 30 s of clock\n" << panel.output();
  PanelClockDriver clock(panel);
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_FALSE(regs.empty()) << panel.output();
  EXPECT_EQ(regs[127 + SR_MODE], 2);
}

}  // namespace
