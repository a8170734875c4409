// Screens on the real `panel` process: a screen program downloaded with the
// pclient tool shows its first screen (read back with fbshot), a tap written
// into the touch FIFO by the tap tool presses a page button and opens the
// target screen, and a restart shows the program again.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"

namespace {

constexpr uint16_t kRed = 0xF800, kBlue = 0x001F;

std::string tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ScreensE2E, DownloadedProgramShowsAndATapSwitchesTheScreen) {
  DevRoot root;
  // A calibration whose raw ranges equal the screen.
  std::vector<uint8_t> cal;
  for (uint32_t v : {800u, 480u, 0u, 0u, 800u, 480u})
    for (int b = 0; b < 4; ++b) cal.push_back(static_cast<uint8_t>(v >> (8 * b)));
  root.writeFile("/mnt/cfg/cal.dta", cal);

  screens::Program program;
  screens::Page one, two;
  one.index = 0;
  one.colour = kRed;
  one.objects = {screens::PageButton({100, 100, 299, 199}, 2)};
  two.index = 1;
  two.colour = kBlue;
  two.objects = {screens::PageButton({100, 100, 299, 199}, 1)};
  program.pages = {one, two};
  std::string file = root.path() + "/screen.bin";
  writeFile(file, screens::Build(program));

  auto panel = std::make_unique<PanelProcess>(root);
  ASSERT_FALSE(panel->registers().empty()) << panel->output();
  std::string peer = root.host("/sim/ttySP0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer.c_str(), F_OK) == 0; }));
  std::string out;
  ASSERT_EQ(E2E_Download(peer, "7", file, &out), 0) << out;

  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(700, 400) == FB_Rgb(kRed); }))
      << std::hex << FB_ShownAt(700, 400);
  EXPECT_EQ(panel->sysReg(1), 1);
  // The snapshot tool shows the same first screen.
  std::string png = root.path() + "/first.png";
  out.clear();
  ASSERT_EQ(RunCommand({tool("fbshot"), "-r", root.path(), png}, &out), 0) << out;
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(PNG_ReadRGB(png, &w, &h, &rgb));
  ASSERT_EQ(w, 800);
  const uint8_t* p = &rgb[(400u * 800u + 700u) * 3];
  EXPECT_EQ(p[0] << 16 | p[1] << 8 | p[2], FB_Rgb(kRed));

  // A tap on the page button opens screen 2.
  out.clear();
  ASSERT_EQ(RunCommand({tool("tap"), "-r", root.path(), "tap", "200", "150"}, &out), 0) << out;
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(700, 400) == FB_Rgb(kBlue); }));
  EXPECT_EQ(panel->sysReg(1), 2);

  // A new start loads the saved program and shows its first screen again
  // (the display still shows screen 2 until then).
  panel.reset();
  panel = std::make_unique<PanelProcess>(root);
  ASSERT_FALSE(panel->registers().empty()) << panel->output();
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(700, 400) == FB_Rgb(kRed); }))
      << std::hex << FB_ShownAt(700, 400) << " SR1 " << panel->sysReg(1) << " SR4 " << panel->sysReg(4) << "\n"
      << panel->output();
  EXPECT_EQ(panel->sysReg(1), 1);
}

// Data-entry fields on the running controller: taps in the touch FIFO open the
// numeric keypad and the on-screen keyboard, type values and commit them, and
// the programming-protocol client reads the registers back.
TEST(ScreensE2E, TapsTypeValuesIntoDataEntryFields) {
  DevRoot root;
  std::vector<uint8_t> cal;
  for (uint32_t v : {800u, 480u, 0u, 0u, 800u, 480u})
    for (int b = 0; b < 4; ++b) cal.push_back(static_cast<uint8_t>(v >> (8 * b)));
  root.writeFile("/mnt/cfg/cal.dta", cal);

  constexpr uint16_t kNumber = 3000, kText = 3010;
  auto field = [](screens::Rect r, uint8_t type, uint8_t length, uint16_t word, uint8_t width) {
    screens::Def d(2, 0x0105, r);
    d.u16(18, 0xFFDF).u16(20, 0).u16(32, 0).u16(34, static_cast<uint16_t>(1024 + 16 * word)).u8(36, width);
    d.u32(40, 0).u32(44, 0xFFFFFFFF).u16(56, type).u8(59, length);
    return d;
  };
  screens::Program program;
  screens::Page page;
  page.objects = {field({100, 100, 299, 149}, 1, 5, kNumber, 0x60), field({100, 300, 299, 349}, 6, 4, kText, 0)};
  program.pages = {page};
  std::string file = root.path() + "/screen.bin";
  writeFile(file, screens::Build(program));

  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string peer = root.host("/sim/ttySP0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer.c_str(), F_OK) == 0; }));
  std::string out;
  ASSERT_EQ(E2E_Download(peer, "7", file, &out), 0) << out;
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(700, 400) == FB_Rgb(0xFFDF); }));

  auto tap = [&](int x, int y) {
    std::string o;
    ASSERT_EQ(RunCommand({tool("tap"), "-r", root.path(), "tap", std::to_string(x), std::to_string(y)}, &o), 0)
        << o;
  };
  auto word = [&](uint16_t w) {
    std::string o;
    if (RunCommand({tool("pclient"), "--timeout", std::to_string(kHungMs), peer, "read", std::to_string(1024 + 16 * w), "16"}, &o) != 0) return -1L;
    // Two bytes, low byte first.
    return std::stol(o.substr(2, 2), nullptr, 16) << 8 | std::stol(o.substr(0, 2), nullptr, 16);
  };
  const long kTitleBar = FB_Rgb(0x003F);
  // The number field opens the numeric keypad (title bar at the top of the pop-up).
  tap(150, 120);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return FB_ShownAt(140, 25) == kTitleBar; }));
  tap(188, 163);  // 1
  tap(269, 163);  // 2
  tap(350, 163);  // 3
  tap(571, 406);  // Enter
  ASSERT_TRUE(PanelProcess::waitFor([&] { return word(kNumber) == 123; })) << word(kNumber);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return FB_ShownAt(140, 25) != kTitleBar; }));

  // The text field opens the keyboard: q, w, Enter.
  tap(150, 320);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return FB_ShownAt(100, 20) == kTitleBar; }));
  tap(135, 265);  // q
  tap(194, 265);  // w
  tap(637, 442);  // Enter
  ASSERT_TRUE(PanelProcess::waitFor([&] { return word(kText) == ('w' << 8 | 'q'); })) << word(kText);
}

// A video window asks the player for its size: right - left and bottom -
// top of its rectangle, inset by one with a frame. The player is a script
// at the player's path that logs its arguments; a command register value of
// 1 starts it, 0 stops it.
TEST(ScreensE2E, AVideoWindowAsksThePlayerForItsSize) {
  DevRoot root;
  root.insertCard();
  root.writeText("/mnt/USB0/clip.avi", "video");
  root.mkdirs("/mnt/cfg");
  root.writeText("/mnt/cfg/mplayer",
                 "#!/bin/sh\n"
                 "log=\"$(dirname \"$0\")/player.log\"\n"
                 "fifo=\"\"\n"
                 "for a in \"$@\"; do echo \"arg:$a\" >> \"$log\"; case \"$a\" in file=*) fifo=\"${a#file=}\";; esac; "
                 "done\n"
                 "exec 3<>\"$fifo\"\n"
                 "while read -r line <&3; do [ \"$line\" = quit ] && exit 0; done\n");
  ::chmod(root.host("/mnt/cfg/mplayer").c_str(), 0755);
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  const std::string peer = root.host("/sim/ttySP0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer.c_str(), F_OK) == 0; }));
  auto pclient = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool("pclient"), "--timeout", std::to_string(kHungMs), peer};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunCommand(argv, &out), 0) << out;
  };
  constexpr uint16_t kCommandWord = 3000;
  const std::string command = std::to_string(1024 + 16 * kCommandWord);
  const screens::StringTable strings = screens::Strings({{"A:/clip.avi"}});
  struct Case {
    uint32_t attributes;
    const char* geometry;
    const char* crop;
  } cases[] = {
      {0x0001, "arg:100:100", "arg:crop=320:240"},
      {0x0005, "arg:101:101", "arg:crop=318:238"},  // 0x0004: a 1-pixel frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crop);
    screens::Def video(33, c.attributes, {100, 100, 420, 340});
    video.u8(44, 1).u16(60, 25).u32(64, 1024 + 16 * kCommandWord).u32(68, strings.offsets[0]);
    screens::Program program;
    screens::Page page;
    page.objects = {video};
    program.pages = {page};
    const std::string file = root.path() + "/screen.bin", texts = root.path() + "/strings.bin";
    writeFile(file, screens::Build(program));
    writeFile(texts, strings.body);
    std::string out;
    EXPECT_EQ(E2E_Download(peer, "7", file, &out), 0) << out;
    EXPECT_EQ(E2E_Download(peer, "8", texts, &out), 0) << out;
    root.writeText("/mnt/cfg/player.log", "");
    pclient({"write", command, "16", "0100"});  // play
    std::string log;
    EXPECT_TRUE(PanelProcess::waitFor(
        [&] {
          log = root.readText("/mnt/cfg/player.log");
          return log.find("arg:-nosound\n") != std::string::npos;
        },
        30))
        << log;
    EXPECT_NE(log.find(std::string(c.crop) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("arg:-geometry\n") + c.geometry + "\n"), std::string::npos) << log;
    pclient({"write", command, "16", "0000"});  // stop
  }
}

}  // namespace
