// The system menu and the operator login on the real `panel` process, driven
// by taps written into the touch FIFO with the tap tool: the slide-in key
// panel (keys.bmp made by ImageMagick) opens the menu, whose screen Tesseract
// reads back from an fbshot picture; a guarded page button refuses until the
// login pop-up has logged a user of the table downloaded with pclient in.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/vdr.h"
#include "hmi/objects/kpad.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"
#include "../sysscreens/users.h"

namespace {

constexpr uint16_t kPage = 0xFFDF, kBlue = 0x001F, kTitleBar = 0x003F, kDeniedBar = 0xF820;

std::string tool(const std::string& name) { return E2E_Tool(name); }

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class SystemMenuE2E : public ::testing::Test {
 protected:
  // Starts the controller with a calibration whose raw ranges equal the
  // screen and downloads the screen program (and the user table).
  void start(const screens::Program& program, const std::vector<uint8_t>& users = {}) {
    E2E_Calibrate(root_);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }));
    if (!users.empty()) download(29, users);
    download(7, screens::Build(program));
    ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(790, 470) == FB_Rgb(kPage); }))
        << std::hex << FB_ShownAt(790, 470);
  }
  void download(int type, const std::vector<uint8_t>& body) {
    std::string file = root_.path() + "/table" + std::to_string(type) + ".bin", out;
    writeFile(file, body);
    ASSERT_EQ(E2E_Download(peer_, std::to_string(type), file, &out), 0) << out;
  }
  void tap(int x, int y) {
    std::string out;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &out)) << out;
  }
  std::string read(int x, int y, int w, int h, bool negate = false) { return E2E_Read(root_, x, y, w, h, negate); }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

TEST_F(SystemMenuE2E, SlideInPanelAndSystemKeyOpenTheMenu) {
  std::string out;
  RunCommand({"mkdir", "-p", root_.host("/mnt/cfg")}, &out);
  ASSERT_EQ(RunCommand({"convert", "-size", "65x470", "xc:gray", "-fill", "red", "-draw", "rectangle 10,35 59,84",
                        "-type", "TrueColor", "BMP3:" + root_.host("/mnt/cfg/keys.bmp")},
                       &out),
            0)
      << out;
  screens::Program program;
  program.pages = {screens::Page{}};
  ASSERT_NO_FATAL_FAILURE(start(program));

  tap(790, 10);  // the slide-in corner
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(770, 60) == FB_Rgb(0xF800); }))
      << "the panel with its system key";
  tap(770, 60);
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(200, 30) == FB_Rgb(kTitleBar); }));
  EXPECT_EQ(panel_->sysReg(3), 1);
  // The first selectable item is selected: its label on black.
  EXPECT_EQ(FB_ShownAt(140, 75), FB_Rgb(0x0000));

  std::string title = read(130, 21, 540, 35, true);
  EXPECT_NE(title.find("System Menu"), std::string::npos) << title;
  std::string list = read(131, 73, 300, 15 * 25);
  // (The selected "Set Networks" is white on black.)
  for (const char* label : {"View Status", "View Diags", "View Battery Status", "Set Time/Date",
                            "Removable Media", "Fail-Safe System", "Clone Unit"})
    EXPECT_NE(list.find(label), std::string::npos) << label << " in\n" << list;

  // pclient asks for the status page through system register 3.
  ASSERT_EQ(RunCommand({tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "write", std::to_string((3 + 191) * 16), "16", "0500"}, &out), 0)
      << out;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(131, 73, 300, 50).find("Mode:") != std::string::npos; }))
      << read(131, 73, 300, 50);
  // Esc on the menu's keypad leaves it.
  tap(130 + 343 + 26, 61 + 112 + 24);
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(200, 30) == FB_Rgb(kPage); }));
  EXPECT_EQ(panel_->sysReg(3), 0);
}

using LoginGeometry = E2E_LoginGeometry;

TEST_F(SystemMenuE2E, AGuardedButtonIsDeniedUntilTheLoginPopupLogsIn) {
  screens::Program program;
  screens::Page one, two;
  one.objects = {
      screens::Def(34, 0x0105, {100, 100, 499, 339}).ownLength(74).u16(18, 0xE71C).u16(20, 0).u16(32, 0),
      screens::PageButton({600, 100, 679, 169}, 2).access(3)};
  two.index = 1;
  two.colour = kBlue;
  program.pages = {one, two};
  users::Table table{0x02, 60, 0, 0, -1, {{2, 0, 3, "ann", "pw3"}}};
  ASSERT_NO_FATAL_FAILURE(start(program, users::Body(table)));

  auto denied = [] { return FB_ShownAt(520, 180) == FB_Rgb(kDeniedBar); };
  auto refused = [&] {
    tap(640, 135);
    ASSERT_TRUE(PanelProcess::waitFor(denied)) << "ACCESS DENIED";
    EXPECT_EQ(panel_->sysReg(1), 1);
    tap(399, 293);  // its OK
    ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(520, 180) == FB_Rgb(kPage); })) << "closed by OK";
  };
  ASSERT_NO_FATAL_FAILURE(refused());

  auto type = [&](const std::string& text) { E2E_TypeOnKeyboard(root_, text); };
  LoginGeometry g;
  tap(300, g.userY);
  ASSERT_NO_FATAL_FAILURE(type("ann"));
  tap(300, g.passY);
  ASSERT_NO_FATAL_FAILURE(type("pw9"));
  tap(445, g.buttonY);  // LOGIN with a wrong password
  ASSERT_NO_FATAL_FAILURE(refused());

  tap(300, g.passY);
  ASSERT_NO_FATAL_FAILURE(type("pw3"));
  tap(445, g.buttonY);
  tap(640, 135);
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(700, 400) == FB_Rgb(kBlue); }));
  EXPECT_EQ(panel_->sysReg(1), 2);
}

}  // namespace
