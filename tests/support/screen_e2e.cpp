/*
 * Drives a panel from outside, as a user would, and checks what it shows. Actions go through
 * separate tools run as child processes (download, tap, screenshot), while pixel checks take a
 * snapshot of the picture in this process. Since the panel repaints in its own time, the tapping,
 * typing and stray-pixel helpers poll until the expected state appears. The text helpers work in
 * two steps: one reads a region by OCR, the other compares the result while forgiving misread
 * glyphs.
 */
#include "support/screen_e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "devices/vdr.h"
#include "graphics/gdi_font.h"
#include "hmi/objects/kpad.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/touch_bytes.h"

std::string E2E_Tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

// Takes the comm lock, downloads and releases the lock in one pclient run. The same bound serves
// as the wait for replies and as the packet time-out asked of the controller. Returns the tool's
// exit status, or -1 when it could not run; out may be null.
int E2E_Download(const std::string& peer, const std::string& table, const std::string& file, std::string* out) {
  const std::string bound = std::to_string(kHungMs);
  std::string text;
  const int rc = RunCommand({E2E_Tool("pclient"), "--timeout", bound, "--packet-timeout", bound, peer, "lock", "1",
                             "download", table, file, "lock", "0"},
                            &text);
  if (out) *out = text;
  return rc;
}

void E2E_Calibrate(const DevRoot& root) {
  root.writeFile("/mnt/cfg/cal.dta", touch::CalFile({800, 480, 0, 0, 800, 480}));
}

void E2E_CardCalibratedAt(const DevRoot& root, int64_t rtc) {
  root.mkdirs("/mnt/USB0");
  root.mkdirs("/mnt/cfg");
  root.insertCard();
  E2E_Calibrate(root);
  // The clock value is paired with the host's time at this moment, so this is written last, after
  // the other preparation.
  root.writeText("/sim/rtc", std::to_string(rtc) + " " + std::to_string(::time(nullptr)) + "\n");
}

namespace {

// The region's pixels of `colour`, row by row, into *out; false when no
// picture could be taken.
bool regionOf(int x0, int y0, int x1, int y1, uint16_t colour, std::vector<bool>* out) {
  // Both corners are inclusive and the region is clipped to the picture: x from -5 to 3 gives four
  // entries per row. The result can therefore be shorter than the region asked for.
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  if (!FB_Snapshot(&rgb, &w, &h)) return false;
  uint8_t want[3];
  // The wanted colour is widened to 24 bits first, because the snapshot holds three bytes per
  // pixel and the match is exact.
  FB_Rgb565To888(colour, want);
  for (int y = std::max(y0, 0); y <= y1 && y < h; ++y)
    for (int x = std::max(x0, 0); x <= x1 && x < w; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      out->push_back(p[0] == want[0] && p[1] == want[1] && p[2] == want[2]);
    }
  return true;
}

}  // namespace

// Empty when no picture could be taken, but also when the region lies wholly outside it.
std::vector<bool> E2E_PixelsOf(int x0, int y0, int x1, int y1, uint16_t colour) {
  std::vector<bool> out;
  if (!regionOf(x0, y0, x1, y1, colour, &out)) out.clear();
  return out;
}

// Unlike an empty pixel list, -1 tells a failed snapshot from a region without the colour.
int E2E_CountColour(int x0, int y0, int x1, int y1, uint16_t colour) {
  std::vector<bool> px;
  if (!regionOf(x0, y0, x1, y1, colour, &px)) return -1;
  int n = 0;
  for (bool b : px) n += b;
  return n;
}

bool E2E_Tap(const DevRoot& root, int x, int y, std::string* out) {
  std::string text;
  bool ok = RunCommand({E2E_Tool("tap"), "-r", root.path(), "tap", std::to_string(x), std::to_string(y)}, &text) == 0;
  if (out) *out = text;
  return ok;
}

// Taps at least once, since done is first asked after a tap, and up to five times, so the target
// must tolerate repeats. A failing tap tool is reported as a test failure; running out of tries
// just returns false.
bool E2E_TapUntil(const DevRoot& root, PanelClockDriver& clock, int x, int y, const std::function<bool()>& done) {
  // The clock's rate is 0 during the taps and the waits; the guard's destructor sets it back to 1
  // on every return path.
  clock.setRate(0);
  struct Resume {
    PanelClockDriver& c;
    ~Resume() { c.setRate(1); }
  } resume{clock};
  for (int i = 0; i < 5; ++i) {
    std::string out;
    if (!E2E_Tap(root, x, y, &out)) {
      ADD_FAILURE() << out;
      return false;
    }
    if (PanelProcess::waitFor(done, 10)) return true;
  }
  return false;
}

void E2E_TypeOnKeyboard(const DevRoot& root, const std::string& text) {
  constexpr uint16_t kTitleBar = 0x003F;  // the keyboard's title bar
  const int width = VDR_ScreenWidth(), height = VDR_ScreenHeight();
  // The keyboard's place is computed in this process for an 800 by 480 screen, then the former
  // size is put back so that later callers see no change.
  VDR_SetScreenSize(800, 480);
  GdiRect board = ASCKPD_Rect();
  VDR_SetScreenSize(width, height);
  auto open = [&] { return FB_ShownAt(board.left + 20, board.top + 15) == FB_Rgb(kTitleBar); };
  ASSERT_TRUE(PanelProcess::waitFor(open)) << "the keyboard";
  // The added carriage return presses the key that should close the keyboard, which the last wait
  // confirms. Letters are matched in upper case, so 'a' looks for key code 65. A failed assertion
  // leaves only this function, and the caller goes on.
  for (char ch : text + "\r") {
    int found = -1;
    for (int i = 0; i < ASCKPD_KeyCount() && found < 0; ++i)
      if (ASCKPD_KeyCode(i) == static_cast<uint8_t>(std::toupper(ch))) found = i;
    ASSERT_GE(found, 0) << ch;
    GdiRect k = ASCKPD_KeyRect(found);
    std::string out;
    // Key rectangles are relative to the keyboard: a key from 10 to 50 on a board at 100 is tapped
    // at x 130.
    ASSERT_TRUE(E2E_Tap(root, board.left + (k.left + k.right) / 2, board.top + (k.top + k.bottom) / 2, &out)) << out;
  }
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !open(); }));
}

// On failure the returned text is the failing tool's name and its output, not a reading. The two
// pictures have fixed names under the root, so reads sharing a root must not overlap.
std::string E2E_Read(const DevRoot& root, int x, int y, int w, int h, bool negate) {
  std::string shot = root.path() + "/shot.png", part = root.path() + "/part.png", out;
  if (RunCommand({E2E_Tool("fbshot"), "-r", root.path(), shot}, &out) != 0) return "fbshot: " + out;
  // A 100 by 20 region at 5,7 becomes "100x20+5+7"; it is then made grey and enlarged to 300 by 60
  // for the OCR.
  std::vector<std::string> crop = {"convert", shot, "-crop",
                                   std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                                       std::to_string(y),
                                   "+repage", "-colorspace", "Gray", "-scale", "300%"};
  if (negate) crop.push_back("-negate");
  crop.push_back(part);
  if (RunCommand(crop, &out) != 0) return "convert: " + out;
  std::string text;
  // One thread: its worker threads spin and crawl on a busy machine.
  if (RunCommand({"env", "OMP_THREAD_LIMIT=1", "tesseract", part, "stdout", "--psm", "6"}, &text) != 0)
    return "tesseract: " + text;
  return text;
}

// Glyphs the OCR takes for one another (a clock reading 11:11 comes back as
// "ll:ll") compare equal.
static char OcrClass(char c) {
  switch (c) {
    case 'l': case 'I': case '|': case 'i': return '1';
    case 'O': case 'o': return '0';
    default: return c;
  }
}

bool E2E_Holds(const std::string& ocr, const std::string& expected, int maxEdits) {
  // Edit distance of expected to the best-matching substring of ocr.
  const size_t m = expected.size();
  std::vector<int> prev(m + 1), cur(m + 1);
  // Before any OCR text is read, matching j expected characters costs j edits. Empty OCR text thus
  // scores the full expected length.
  for (size_t j = 0; j <= m; ++j) prev[j] = static_cast<int>(j);
  int best = prev[m];
  for (char c : ocr) {
    // A zero here lets a match begin at any character, and taking the best of cur[m] lets it end
    // at any. "STOP" in "xSTQPx" costs 1, for the one wrong letter.
    cur[0] = 0;
    for (size_t j = 1; j <= m; ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (OcrClass(expected[j - 1]) == OcrClass(c) ? 0 : 1)});
    best = std::min(best, cur[m]);
    prev.swap(cur);
  }
  return best <= maxEdits;
}

namespace {

// Gives the first pixel, row by row, that is outside every rectangle and not the page colour, such
// as "12,7 ff0000". Rectangle edges count as inside.
std::string strayPixelNow(const std::vector<screens::Rect>& rects, long pageRgb) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  if (!FB_Snapshot(&rgb, &w, &h)) return "no picture";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      bool inside = false;
      for (const screens::Rect& r : rects) inside |= x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
      const uint8_t* p = &rgb[3 * (static_cast<size_t>(y) * w + x)];
      long c = p[0] << 16 | p[1] << 8 | p[2];
      if (!inside && c != pageRgb) {
        char text[40];
        std::snprintf(text, sizeof text, "%d,%d %06lx", x, y, c);
        return text;
      }
    }
  return "";
}

}  // namespace

std::string E2E_StrayPixel(const std::vector<screens::Rect>& rects, long pageRgb) {
  std::string stray;
  // A failed snapshot also gives a non-empty text, so it is retried too. If the wait runs out, the
  // last stray pixel found is returned.
  PanelProcess::waitFor([&] { return (stray = strayPixelNow(rects, pageRgb)).empty(); });
  return stray;
}

E2E_LoginGeometry::E2E_LoginGeometry() {
  GdiFont f;
  GDI_LoadFont(&f, fix5x7Font, fix5x7FontSize);
  int fh = f.ascent + f.descent;
  // Three rows share the height left below the title. If fh is 8, titleBottom is 116 and h is 69,
  // which puts userY at 152, passY at 223 and buttonY at 296.
  int titleBottom = 100 + 4 + fh + 4, h = (339 - titleBottom - 16) / 3;
  int userTop = titleBottom + 4, passTop = titleBottom + h + 4, rowTop = passTop + h + 4;
  userY = (userTop + titleBottom + h) / 2;
  passY = passTop + h / 2;
  buttonY = rowTop + h / 2;
}
