// The media browser and the clone screen on the real `panel`: the browser
// opened with system register 3 = 13 lists the card as python3 formats it
// from stat, saves DEFAULT.PGM (parsed by python3) and refuses a wrong
// program password; the clone request bits of system register 164, written
// with pclient, make AUTOLOAD.PGM and clone.dat (CRC checked by python3) and
// load them back with a restart.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/gdi_font.h"
#include "hmi/objects/kpad.h"
#include "devices/vdr.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"

namespace {

constexpr uint16_t kTitleBar = 0x003F, kRed = 0xF820, kPaper = 0xFFDF;
// 800 x 480: the window (75, 0)-(725, 480); keys at y 415-475; the message
// box (205, 160)-(595, 320) with its buttons at y 253-294.
constexpr int kWinX = 75, kKeyY = 445, kBoxButtonY = 273, kLeftX = 310, kMiddleX = 400;
constexpr uint32_t kSr3 = (3 + 191) * 16, kSr164 = (164 + 191) * 16, kSr174 = (174 + 191) * 16;

int keyX(int index) { return kWinX + 15 + 78 * index + 37; }

std::string hex16(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X%02X", v & 0xFF, v >> 8);
  return b;
}

// Tesseract's spacing varies: words joined by single spaces.
std::string words(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

class MediaScreensE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    E2E_Calibrate(root_);
    root_.insertCard();
  }
  // The clock runs at the real pace, on a manual clock so a key tap can
  // hold it (see tapKeyUntil).
  void start() {
    clock_.reset();
    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, options);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }));
  }
  void startWithScreens() {
    ASSERT_NO_FATAL_FAILURE(start());
    screens::Program program;
    program.pages = {screens::Page{}};
    download(7, screens::Build(program));
    ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(790, 470) == FB_Rgb(kPaper); }));
  }
  void pclient(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {E2E_Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    ASSERT_EQ(RunCommand(argv, &text), 0) << text;
    if (out) *out = text;
  }
  void download(int type, const std::vector<uint8_t>& body) {
    std::string file = root_.path() + "/table" + std::to_string(type) + ".bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                 static_cast<std::streamsize>(body.size()));
    std::string out;
    ASSERT_EQ(E2E_Download(peer_, std::to_string(type), file, &out), 0) << out;
  }
  void writeReg(uint32_t bit, uint16_t v) { pclient({"write", std::to_string(bit), "16", hex16(v)}); }
  uint16_t readSysReg(int n) { return panel_->sysReg(n); }
  void tap(int x, int y) {
    std::string out;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &out)) << out;
  }
  // Taps a legend key until `done` holds (a tap that meets a listing
  // refresh is dropped and needs another).
  bool tapKeyUntil(int key, const std::function<bool()>& done) {
    return E2E_TapUntil(root_, *clock_, keyX(key), kKeyY, done);
  }
  // The file bar under the listing box.
  std::string fileBar() {
    GdiFont f;
    GDI_LoadFont(&f, sysfontFont, sysfontFontSize);
    const int h = f.ascent + f.descent, listBottom = 480 - 90 - 2 * h;
    return E2E_Read(root_, 90, listBottom + 10, 560, h);
  }
  bool titleShown() { return FB_ShownAt(kWinX + 10, 12) == FB_Rgb(kTitleBar); }
  bool boxShown(uint16_t bar) { return FB_ShownAt(215, 170) == FB_Rgb(bar); }
  // The python3 stdout of a script with arguments.
  std::string python(const std::string& script, const std::vector<std::string>& args) {
    std::string path = root_.path() + "/check.py";
    std::ofstream(path) << script;
    std::vector<std::string> argv = {"python3", path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunCommand(argv, &out), 0) << out;
    return out;
  }
  void typeOnKeypad(const std::string& digits) {
    const int width = VDR_ScreenWidth(), height = VDR_ScreenHeight();
    VDR_SetScreenSize(800, 480);
    GdiRect pad = KPAD_Rect();
    VDR_SetScreenSize(width, height);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return FB_ShownAt(pad.left + 20, pad.top + 10) == FB_Rgb(kTitleBar); }))
        << "the keypad";
    for (char ch : digits + "\r") {
      uint8_t code = ch == '\r' ? 13 : static_cast<uint8_t>(16 + (ch - '0'));
      for (int k = 0; k < KPAD_KeyCount(); ++k) {
        if (KPAD_KeyCode(k) != code) continue;
        GdiRect r = KPAD_KeyRect(k);
        tap(pad.left + (r.left + r.right) / 2, pad.top + (r.top + r.bottom) / 2);
        break;
      }
    }
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;  // ends before the process
  std::string peer_;
};

const char* kListingScript = R"(
import os, sys, time
root = sys.argv[1]
rows = []
for n in os.listdir(root):
    st = os.stat(os.path.join(root, n))
    d = os.path.isdir(os.path.join(root, n))
    name, _, ext = (n, '', '') if d else n.partition('.')
    rows.append((not d, name.upper(), ext.upper(), d, st))
rows.sort(key=lambda r: (r[0], r[1][:8].encode(), r[2][:3].encode()))
for _, name, ext, d, st in rows:
    line = [' '] * 40
    def put(col, text):
        for i, c in enumerate(text):
            if c != ' ':
                line[col + i] = c
    put(0, name[:8])
    if ext:
        put(8, '.' + ext[:3])
    put(11, '<DIR>' if d else '%10u' % st.st_size)
    t = time.localtime(st.st_mtime)
    put(22, '%02d-%02d-%02d' % (t.tm_mon, t.tm_mday, t.tm_year % 100))
    h = t.tm_hour
    put(30, '%2d:%02d%s' % (h % 12 or 12, t.tm_min, 'a' if h < 12 else 'p'))
    print(' '.join(''.join(line).split()))
)";

const char* kPgmScript = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
def crc16(b):
    c = 0xFFFF
    for x in b:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c
model, minor, major, count, magic = struct.unpack_from('<HBBHH', data, 0)
assert magic == 7834, magic
at = 84
for i in range(count):
    kind, _, offset, length = struct.unpack_from('<HHII', data, at)
    at += 12
    body = data[at:at + length]
    assert len(body) == length, (i, kind)
    at += length
    crc, = struct.unpack_from('<H', data, at)
    assert crc == crc16(body), (i, kind)
    at += 2
assert at == len(data), (at, len(data))
print('sections', count)
)";

const char* kCloneScript = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert len(data) == 109178, len(data)
c = 0xFFFF
for x in data[:-2]:
    c ^= x
    for _ in range(8):
        c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
assert struct.unpack_from('<H', data, len(data) - 2)[0] == c
print('crc ok')
)";

TEST_F(MediaScreensE2E, TheBrowserListsSavesAndRefusesAWrongPassword) {
  root_.writeText("/mnt/USB0/LOG1.CSV", std::string(1234, 'a'));
  root_.writeText("/mnt/USB0/readme.txt", "hello");
  ::mkdir(root_.host("/mnt/USB0/DATA").c_str(), 0755);
  // Fixed times: morning and afternoon.
  struct timespec t1[2] = {{946717200, 0}, {946717200, 0}}, t2[2] = {{1600000000, 0}, {1600000000, 0}};
  ::utimensat(AT_FDCWD, root_.host("/mnt/USB0/LOG1.CSV").c_str(), t1, 0);
  ::utimensat(AT_FDCWD, root_.host("/mnt/USB0/readme.txt").c_str(), t2, 0);
  ASSERT_NO_FATAL_FAILURE(startWithScreens());

  // The running program is protected by 4321.
  std::vector<uint8_t> security(80, 0);
  security[0] = 1;
  const uint32_t pw = (4321u << 16 | 4321u >> 16) ^ 0x05B1E7C4u;
  for (int b = 0; b < 4; ++b) security[4 + b] = static_cast<uint8_t>(pw >> (8 * b));
  download(4, security);
  writeReg(kSr3, 13);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return titleShown(); })) << "the browser";
  std::string expected = python(kListingScript, {root_.host("/mnt/USB0")});
  std::string shown;
  bool matched = PanelProcess::waitFor(
      [&] {
        shown = words(E2E_Read(root_, 90, 50, 560, 80));
        size_t from = 0;
        for (size_t nl; (nl = expected.find('\n', from)) != std::string::npos; from = nl + 1)
          if (!E2E_Holds(shown, expected.substr(from, nl - from), 3)) return false;
        return true;
      },
      30);
  EXPECT_TRUE(matched) << "python:\n" << expected << "screen:\n" << shown;

  // Save Pgm writes DEFAULT.PGM.
  ASSERT_TRUE(tapKeyUntil(6, [&] { return boxShown(kTitleBar); })) << "Save Application?";
  tap(kLeftX, kBoxButtonY);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.exists("/mnt/USB0/DEFAULT.PGM") && !boxShown(kTitleBar); }, 60));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return E2E_Read(root_, 90, 50, 560, 80).find("DEFAULT") != std::string::npos; }));
  std::string parsed = python(kPgmScript, {root_.host("/mnt/USB0/DEFAULT.PGM")});
  EXPECT_EQ(parsed.rfind("sections ", 0), 0u) << parsed;

  // DATA, then DEFAULT.PGM: one row down (the file bar names it), then
  // Enter; the wrong password 99.
  ASSERT_TRUE(tapKeyUntil(2, [&] { return E2E_Holds(fileBar(), "DEFAULT.PGM", 1); })) << fileBar();
  ASSERT_TRUE(tapKeyUntil(0, [&] { return boxShown(kTitleBar); })) << "Load Application?";
  tap(kLeftX, kBoxButtonY);
  ASSERT_NO_FATAL_FAILURE(typeOnKeypad("99"));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return boxShown(kRed); }, 60)) << "the error box";
  std::string text = E2E_Read(root_, 210, 200, 380, 50);
  EXPECT_TRUE(E2E_Holds(text, "Invalid Password.")) << text;
  tap(kMiddleX, kBoxButtonY);
}

// A held Down key repeats at its period (first after a second, then every
// 100 ms) by the clock, however late the passes come: the clock moves in
// steps of 70 ms with a pass after each, so every repeat is seen up to 60 ms
// late, and each is counted from when it fell due, not from the late pass.
TEST_F(MediaScreensE2E, AHeldKeyRepeatsAtItsPeriodHoweverSeldomTheLoopPasses) {
  const std::vector<std::string> names = {"ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO", "FOXTROT", "GOLF",
                                          "HOTEL", "INDIA", "JULIET", "KILO", "LIMA", "MIKE", "NOVEMBER"};
  for (const std::string& n : names) root_.writeText("/mnt/USB0/" + n + ".TXT", n);
  ASSERT_NO_FATAL_FAILURE(startWithScreens());
  writeReg(kSr3, 13);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return titleShown(); })) << "the browser";
  auto selected = [&](size_t i) { return E2E_Holds(fileBar(), names[i], 1); };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return selected(0); })) << fileBar();

  // The clock stands; the finger goes down on Down (one row at once).
  clock_->setRate(0);
  auto touch = [&](const std::vector<std::string>& step) {
    std::vector<std::string> argv = {E2E_Tool("tap"), "-r", root_.path()};
    argv.insert(argv.end(), step.begin(), step.end());
    std::string out;
    ASSERT_EQ(RunCommand(argv, &out), 0) << out;
  };
  ASSERT_NO_FATAL_FAILURE(touch({"press", std::to_string(keyX(2)), std::to_string(kKeyY)}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return selected(1); })) << fileBar();
  // 1.96 s in steps of 70 ms: repeats fall due at 1.0, 1.1, ... 1.9 s, at
  // most one within a step. Each step waits for the repeat that fell due in
  // it: a pass that lists the folder again does not look at the key, so a
  // busy machine must not merge two steps' repeats into one pass.
  for (int i = 1; i <= 28; ++i) {
    panel_->advanceClock(70000000ull);
    const int ms = 70 * i;
    const size_t due = ms < 1000 ? 0 : static_cast<size_t>((ms - 1000) / 100 + 1);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return selected(1 + due); }))
        << "at " << ms << " ms: " << fileBar();
    // Two snapshots: the second comes from a pass begun after the step.
    for (int k = 0; k < 2; ++k) ASSERT_FALSE(panel_->registers().empty());
  }
  ASSERT_NO_FATAL_FAILURE(touch({"release"}));
  ASSERT_FALSE(panel_->registers().empty());
  ASSERT_FALSE(panel_->registers().empty());
  std::string bar;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(bar = fileBar(), names[11], 1); }))
      << "ten repeats after the first row: " << bar;
  // Released: the clock moves on and the selection stays.
  panel_->advanceClock(2000000000ull);
  for (int k = 0; k < 2; ++k) ASSERT_FALSE(panel_->registers().empty());
  EXPECT_TRUE(E2E_Holds(bar = fileBar(), names[11], 1)) << bar;
  clock_->setRate(1);
}

// A folder removed while it is listed: the browser lists its start
// directory again, where the keys work (it used to keep showing "Specified
// file doesn't exist." with every key but Esc and Format disabled).
TEST_F(MediaScreensE2E, AFolderRemovedWhileListedGivesBackTheStartDirectory) {
  root_.put("/mnt/USB0/GONE/INSIDE.TXT", "x");
  root_.writeText("/mnt/USB0/STAYS.TXT", "y");
  ASSERT_NO_FATAL_FAILURE(startWithScreens());
  writeReg(kSr3, 13);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return titleShown(); })) << "the browser";
  ASSERT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(fileBar(), "GONE", 1); })) << fileBar();
  auto listing = [&] { return E2E_Read(root_, 90, 50, 560, 80); };
  ASSERT_TRUE(tapKeyUntil(0, [&] { return listing().find("INSIDE") != std::string::npos; })) << listing();
  std::string out;
  ASSERT_EQ(RunCommand({"rm", "-rf", root_.host("/mnt/USB0/GONE")}, &out), 0) << out;
  std::string shown;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (shown = listing()).find("STAYS") != std::string::npos; }))
      << shown;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(fileBar(), "STAYS.TXT", 2); })) << fileBar();
}

// Media buttons whose text names the stick or the internal flash: each lists
// its own medium, and Del All empties only the folder shown.
TEST_F(MediaScreensE2E, AMediaButtonListsAndDeletesOnTheMediumItNames) {
  root_.insertStick();
  root_.put("/mnt/USB0/BACKUP/CARDONLY.TXT", "card");
  root_.put("/mnt/USB1/BACKUP/STICKONE.TXT", "stick 1");
  root_.put("/mnt/USB1/BACKUP/STICKTWO.TXT", "stick 2");
  root_.put("/mnt/USB1/KEEPROOT.TXT", "outside the folder shown");
  root_.mkdirs("/mnt/cfg/AAFLASH");
  ASSERT_NO_FATAL_FAILURE(start());

  // Three buttons left of the browser's window: "BACKUP" with Del and Del
  // All, "B" and "Z" with directories only.
  constexpr uint16_t kGreen = 0x07E0;
  const screens::StringTable s = screens::Strings({{"BACKUP", "B", "Z"}});
  auto button = [&](int16_t top, uint32_t text, uint8_t options) {
    return screens::Def(21, 0x4009, screens::Rect{0, top, 60, static_cast<int16_t>(top + 59)})
        .u16(18, kGreen)
        .u16(20, 0)
        .u32(32, text)
        .u8(39, options)
        .u16(40, 0xF800)
        .u16(42, 0xFFE0)
        .u16(44, 90);
  };
  screens::Program program;
  screens::Page page;
  page.objects = {button(0, s.offsets[0], 0x07), button(100, s.offsets[1], 0x01), button(200, s.offsets[2], 0x01)};
  program.pages = {page};
  download(8, s.body);
  download(7, screens::Build(program));
  for (int top : {0, 100, 200})
    ASSERT_TRUE(PanelProcess::waitFor([&] { return FB_ShownAt(30, top + 30) == FB_Rgb(kGreen); }, 30))
        << "the button at " << top << " with its medium in";

  auto listing = [&] { return E2E_Read(root_, 90, 50, 560, 80); };
  auto open = [&](int top, const std::string& shows) {
    tap(30, top + 30);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return titleShown(); }, 30)) << "the browser of " << top;
    std::string text;
    EXPECT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(text = listing(), shows, 1); }, 30))
        << top << " lists: " << text;
  };
  auto close = [&] {
    tap(keyX(7), kKeyY);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return !titleShown(); }, 30)) << "closed";
  };

  // "BACKUP": the stick's folder BACKUP, not the card's.
  ASSERT_NO_FATAL_FAILURE(open(0, "STICKONE"));
  EXPECT_EQ(listing().find("CARDONLY"), std::string::npos) << listing();
  ASSERT_TRUE(tapKeyUntil(4, [&] { return boxShown(kTitleBar); })) << "Delete ALL Files?";
  tap(kLeftX, kBoxButtonY);
  EXPECT_TRUE(PanelProcess::waitFor(
      [&] { return !root_.exists("/mnt/USB1/BACKUP/STICKONE.TXT") && !root_.exists("/mnt/USB1/BACKUP/STICKTWO.TXT"); },
      30))
      << "the files shown are deleted";
  EXPECT_EQ(root_.readText("/mnt/USB1/KEEPROOT.TXT"), "outside the folder shown");
  EXPECT_EQ(root_.readText("/mnt/USB0/BACKUP/CARDONLY.TXT"), "card");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(listing(), "Directory Empty", 2); }, 30)) << listing();
  ASSERT_NO_FATAL_FAILURE(close());

  // A drive letter alone: that medium's root.
  ASSERT_NO_FATAL_FAILURE(open(100, "KEEPROOT"));
  ASSERT_NO_FATAL_FAILURE(close());
  ASSERT_NO_FATAL_FAILURE(open(200, "AAFLASH"));
  ASSERT_NO_FATAL_FAILURE(close());
}

TEST_F(MediaScreensE2E, CloneBitsMakeAndLoadTheCloneWithARestart) {
  ASSERT_NO_FATAL_FAILURE(startWithScreens());
  const uint32_t word = 3000;
  writeReg(1024 + 16 * word, 0x1234);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->registers().size() > word; }));
  writeReg(kSr164, 0x0100);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (readSysReg(164) & 0x0100) == 0; }, 90)) << "the make bit clears";
  EXPECT_EQ(readSysReg(164) & 0x0400, 0) << "made";
  std::string out = python(kCloneScript, {root_.host("/mnt/USB0/CLONE.DAT")});
  EXPECT_EQ(out, "crc ok\n");
  EXPECT_TRUE(root_.exists("/mnt/USB0/AUTOLOAD.PGM"));
  EXPECT_EQ(python(kPgmScript, {root_.host("/mnt/USB0/AUTOLOAD.PGM")}).rfind("sections ", 0), 0u);

  // Changed, then loaded back from the clone: the controller restarts.
  writeReg(1024 + 16 * word, 0x0001);
  writeReg(kSr164, 0x0200);
  EXPECT_EQ(panel_->waitExit(120), 0) << panel_->output();
  clock_.reset();
  panel_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<uint16_t> regs = panel_->registers();
  ASSERT_GT(regs.size(), word);
  EXPECT_EQ(regs[word], 0x1234) << "the clone's registers after the restart";
  EXPECT_EQ(readSysReg(164) & 0x0A00, 0);
}

// A safe removal holds every media request. A clone asked for by its
// request bit meanwhile ends failed: the program sees its request bit
// cleared and the failure bit set, and the user screen comes back (the run
// used to stay on the clone page with its request bit set for good).
TEST_F(MediaScreensE2E, CloneBitsDuringASafeRemovalEndFailed) {
  ASSERT_NO_FATAL_FAILURE(startWithScreens());
  writeReg(kSr174, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return readSysReg(175) == 6; })) << "the removal reached";
  struct Case {
    const char* what;
    uint16_t request, failed;
  } cases[] = {{"make", 0x0100, 0x0400}, {"load", 0x0200, 0x0800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeReg(kSr164, c.request);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (readSysReg(164) & c.request) == 0; }))
        << "the request bit clears: " << std::hex << readSysReg(164);
    EXPECT_NE(readSysReg(164) & c.failed, 0) << "failed";
    EXPECT_TRUE(PanelProcess::waitFor([&] { return readSysReg(3) == 0; })) << "the clone page left";
    EXPECT_TRUE(PanelProcess::waitFor([&] { return !titleShown(); })) << "the clone window gone";
    writeReg(kSr164, 0);
  }
  EXPECT_FALSE(root_.exists("/mnt/USB0/AUTOLOAD.PGM"));
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
