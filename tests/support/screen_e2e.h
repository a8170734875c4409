// The display and touch panel of a running `panel` from outside: taps written
// by the tap tool, the screen read back by fbshot and Tesseract.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/screen_pgm.h"

class DevRoot;
class PanelClockDriver;

// Path of a program of this build (pclient, tap, fbshot ...).
std::string E2E_Tool(const std::string& name);
// Downloads table `table` (a type number, or 9@OFFSET for bitmaps) from
// `file` with pclient on `peer`, under the comm lock with a packet time-out
// as long as the tool's wait for answers: a loaded machine often holds the
// tool up for longer than the controller's default half second between two
// packets, and the controller then drops the download. Releasing the lock
// saves the table and restarts the screens, as the end of a download outside
// the lock does. The tool's exit code; its output in *out.
int E2E_Download(const std::string& peer, const std::string& table, const std::string& file,
                 std::string* out = nullptr);
// A touch calibration (/mnt/cfg/cal.dta) whose raw ranges equal the 800 x 480 screen.
void E2E_Calibrate(const DevRoot& root);
// A root made ready for a screen test: the card in (with /mnt/USB0),
// /mnt/cfg with the one-to-one calibration above, and the device's clock at
// `rtc` (seconds since 1970) from now on.
void E2E_CardCalibratedAt(const DevRoot& root, int64_t rtc);
// Noon of 9 June 2026: the rows a test writes from then never cross into the
// next day's files.
constexpr int64_t kE2E_Noon9June2026 = 1781006400;
// A tap at screen coordinates; false when the tool failed (its output in *out).
bool E2E_Tap(const DevRoot& root, int x, int y, std::string* out = nullptr);
// Taps at (x, y) until `done` holds, up to five taps each given 10 s. The
// clock stands meanwhile (the driver's rate back to 1 after): no periodic
// refresh swallows a tap, and a press and release that fall in passes far
// apart on a loaded machine are never taken for a held key that repeats.
bool E2E_TapUntil(const DevRoot& root, PanelClockDriver& clock, int x, int y, const std::function<bool()>& done);
// Whether each pixel of a region of the shown picture (inclusive, row by row,
// within the screen) is `colour`; empty when no picture could be taken.
std::vector<bool> E2E_PixelsOf(int x0, int y0, int x1, int y1, uint16_t colour);
// How many pixels of the region are `colour`; -1 when no picture could be
// taken.
int E2E_CountColour(int x0, int y0, int x1, int y1, uint16_t colour);
// Types `text` and Enter by taps on the ASCII keyboard a box opened, laid
// out as the panel lays it out at 800 x 480, once it shows; waits until it
// has closed.
void E2E_TypeOnKeyboard(const DevRoot& root, const std::string& text);
// Text Tesseract reads in a part of the screen (scaled up three times, grey,
// optionally negated for light text on dark).
std::string E2E_Read(const DevRoot& root, int x, int y, int w, int h, bool negate = false);
// Whether OCR text holds the expected text, allowing up to maxEdits
// characters read wrongly, dropped or added (Tesseract's confusions such
// as O for 0).
bool E2E_Holds(const std::string& ocr, const std::string& expected, int maxEdits = 2);
// The first pixel outside every rectangle (inclusive) that is not the
// page's colour (as 0xRRGGBB), as "x,y colour", or "" when there is none,
// once the screen has settled: what it showed before the page (the
// download's messages and progress box) is painted over in its own time,
// while a pixel an object puts outside its rectangle stays.
std::string E2E_StrayPixel(const std::vector<screens::Rect>& rects, long pageRgb);

// The login pop-up's rows as laid out at 800 x 480: the vertical centres of
// the user and password rows and of the button row.
struct E2E_LoginGeometry {
  int userY, passY, buttonY;
  E2E_LoginGeometry();
};
