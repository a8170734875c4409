// Panel blocks: screen requests and forcing through system registers 1 and 2,
// an alarm-screen sequencer over an array of alarm words, key presses, the
// clock, and texts of the downloaded text tables.
#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/regs/sys_reg.h"
#include "core/services/rtc.h"
#include "data/pgm_sections.h"
#include "devices/key_queue.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbctl_int.h"
#include "ieclib/stdlib/t5_str.h"

namespace t5pfb {

namespace {

using namespace t5ctl;


// Screen forcing, shared by every FORCESCREEN instance.
struct Forcing {
  uint16_t highest, saved, released, count;
  bool restart;
};
Forcing g_force;

// Alarm sequencer status: the screen shown (bits 0-8, 0x1FF none), a screen
// shown, and the edge memories of the buttons.
constexpr uint16_t kScreenMask = 0x01FF, kShown = 0x8000, kNextMem = 0x0200, kPrevMem = 0x0400,
                   kCloseMem = 0x0800, kAckMem = 0x1000;
uint16_t g_alarmStatus;
// The whole number of the screen shown (screens go up to 1023, past the
// status word's nine bits), 0xFFFF none.
constexpr uint16_t kNoScreen = 0xFFFF;
uint16_t g_alarmScreen = kNoScreen;
// Alarm word bits.
constexpr uint16_t kCounter = 0x00FF, kCondition = 0x0100, kActive = 0x0200, kAcked = 0x0400,
                   kAnyActive = 0x8000, kAnyUnacked = 0x4000;

// Offset of the text table found last (search cache), valid while set.
uint32_t g_tableCache;
bool g_tableCached;

// True when the register took the screen number (0 to 1023).
bool writeScreen(int reg, uint16_t v) { return SYS_WriteSys(reg, v) != 0; }

}  // namespace

void PanelReset() {
  g_force = Forcing{};
  g_alarmStatus = 0;
  g_alarmScreen = kNoScreen;
  g_tableCache = 0;
  g_tableCached = false;
}

// SCREEN, CUR (in and out).
uint32_t CHANGESCREEN(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  if (SysReg(SR_ALARM_SCREEN) != 0) return 0;
  const uint16_t screen = static_cast<uint16_t>(D(db, op[0]));
  // CUR names only a screen the register took: a refused number changes nothing.
  if ((screen != SysReg(SR_USER_SCREEN) || D(db, op[1]) != screen) && writeScreen(SR_USER_SCREEN, screen))
    SetD(db, op[1], screen);
  return 0;
}

// EN, SCREEN, CUR (out). Instance: 16-bit number, active byte.
uint32_t FORCESCREEN(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  constexpr uint32_t kNumber = 0, kActiveByte = 2, kSize = 4;
  switch (cmd) {
    case kInstanceSize: g_force.restart = true; return kSize;
    case kInitInstance: {
      if (!in) return 0;
      const uint16_t n = g_force.restart ? 1 : static_cast<uint16_t>(g_force.count + 1);
      g_force.restart = false;
      g_force.count = n;
      Put16(in + kNumber, n);
      in[kActiveByte] = 0;
      return 0;
    }
    case kRun: break;
    default: return Describe(cmd);
  }
  if (!in) return 0;
  const uint16_t me = Get16(in + kNumber);
  bool restore = false;
  if (B(db, op[0])) {
    in[kActiveByte] = 1;
    if (me > g_force.highest) {
      const uint16_t screen = static_cast<uint16_t>(D(db, op[1]));
      g_force.highest = me;
      g_force.saved = SysReg(SR_USER_SCREEN);
      g_force.released = 0;
      // CUR names the screen only when the register took it.
      if (writeScreen(SR_ALARM_SCREEN, screen)) SetD(db, op[2], screen);
    }
  } else if (in[kActiveByte]) {
    in[kActiveByte] = 0;
    if (me == g_force.highest) {
      g_force.released = me;
      g_force.highest = 0;
      writeScreen(SR_ALARM_SCREEN, 0);
      restore = true;
    }
  }
  if (!restore && SysReg(SR_ALARM_SCREEN) != 0) {
    if (me == g_force.count - 1 && SysReg(SR_USER_SCREEN) != SysReg(SR_ALARM_SCREEN))
      writeScreen(SR_USER_SCREEN, SysReg(SR_ALARM_SCREEN));
    return 0;
  }
  if (SysReg(SR_ALARM_SCREEN) == 0 && g_force.saved != 0 && (me == g_force.released + 1 || me == 1)) {
    writeScreen(SR_USER_SCREEN, g_force.saved);
    g_force.saved = 0;
  }
  return 0;
}

// ALARMS (array), NEXT, PREV, CLOSE, ACK, BASE, COUNT.
uint32_t ALARM(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  uint8_t* a;
  const uint32_t present = ArrayOf(db, T5C_INT, op[0], op[1], &a);
  if (op[1] == 0 || !a) {
    g_alarmStatus &= static_cast<uint16_t>(~kShown);
    return 0;
  }
  const bool next = B(db, op[2]), prev = B(db, op[3]), close = B(db, op[4]), ack = B(db, op[5]);
  const int32_t base = D(db, op[6]);
  const uint32_t n = CheckedCount(D(db, op[7]), op[1], present);
  auto at = [&](uint32_t i) { return Get16(a + 2 * i); };
  auto put = [&](uint32_t i, uint16_t v) { Put16(a + 2 * i, v); };
  auto active = [&](uint32_t i) { return (at(i) & kActive) != 0; };
  auto firstActive = [&](uint32_t from) -> int64_t {
    for (uint32_t i = from; i < n; ++i)
      if (active(i)) return i;
    return -1;
  };
  // The summary bits follow the alarms as they were before this call.
  bool anyActive = false, anyUnacked = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (active(i)) {
      anyActive = true;
      if (!(at(i) & kAcked)) anyUnacked = true;
    }
  }

  uint16_t& st = g_alarmStatus;
  const bool wasShown = (st & kShown) && g_alarmScreen != kNoScreen;
  uint32_t g = 0xFFFF;
  if (wasShown) g = g_alarmScreen;
  else if (const int64_t f = firstActive(0); f >= 0) g = static_cast<uint32_t>(base + f) & 0xFFFF;
  if (g != 0xFFFF) {
    int64_t cur = static_cast<int64_t>(g) - base;
    const bool inRange = cur >= 0 && cur < static_cast<int64_t>(n);
    if (next && !(st & kNextMem)) {
      if (inRange || cur < 0)
        if (const int64_t j = firstActive(static_cast<uint32_t>(cur < 0 ? 0 : cur + 1)); j >= 0) cur = j;
      st |= kNextMem;
    }
    if (prev && !(st & kPrevMem)) {
      for (int64_t j = (cur < static_cast<int64_t>(n) ? cur : n) - 1; j >= 0; --j)
        if (active(static_cast<uint32_t>(j))) {
          cur = j;
          break;
        }
      st |= kPrevMem;
    }
    g = static_cast<uint32_t>(base + cur) & 0xFFFF;
    const bool here = cur >= 0 && cur < static_cast<int64_t>(n);
    if (ack && !(st & kAckMem)) {
      if (here) put(static_cast<uint32_t>(cur), at(static_cast<uint32_t>(cur)) | kAcked);
      st |= kAckMem;
    }
    const uint16_t w = here ? at(static_cast<uint32_t>(cur)) : 0;
    const bool keep = (w & kActive) && !(close && !(st & kCloseMem) && (w & kAcked));
    const uint16_t mem = st & (kNextMem | kPrevMem | kCloseMem | kAckMem);
    if (keep) {
      st = static_cast<uint16_t>((g & kScreenMask) | kShown | mem);
      g_alarmScreen = static_cast<uint16_t>(g);
    } else {
      if (here) put(static_cast<uint32_t>(cur), at(static_cast<uint32_t>(cur)) & ~(kActive | kAcked));
      if (const int64_t f = firstActive(0); f >= 0) {
        g = static_cast<uint32_t>(base + f) & 0xFFFF;
        st = static_cast<uint16_t>((g & kScreenMask) | kShown | kCloseMem | (mem & (kNextMem | kPrevMem | kAckMem)));
        g_alarmScreen = static_cast<uint16_t>(g);
      } else {
        g = 0xFFFF;
        st = 0xFFFF;
        g_alarmScreen = kNoScreen;
      }
    }
  }
  if (!next) st &= static_cast<uint16_t>(~kNextMem);
  if (!prev) st &= static_cast<uint16_t>(~kPrevMem);
  if (!close) st &= static_cast<uint16_t>(~kCloseMem);
  if (!ack) st &= static_cast<uint16_t>(~kAckMem);
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t w = at(i);
    if (i == 0) w &= static_cast<uint16_t>(~(kAnyActive | kAnyUnacked));
    if (w & kCondition) {
      if (!(w & kActive) && (w & kCounter) < 255) ++w;
      w |= kActive;
    }
    if (i == 0) w |= (anyActive ? kAnyActive : 0) | (anyUnacked ? kAnyUnacked : 0);
    put(i, w);
  }
  if (g != 0xFFFF) {
    writeScreen(SR_USER_SCREEN, static_cast<uint16_t>(g));
    writeScreen(SR_ALARM_SCREEN, static_cast<uint16_t>(g));
  } else if (wasShown) {
    // The last alarm closed: "none" is no screen number, so the forced
    // screen is let go instead; the wanted screen stays as it is.
    writeScreen(SR_ALARM_SCREEN, 0);
  }
  return 0;
}

// KEY, EN, Q (out).
uint32_t KEYPRESS(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  SetB(db, op[2], T5_PressKeyProcess(D(db, op[0]), B(db, op[1]) ? 1 : 0) != 0);
  return 0;
}

// CLOCK (array of at least 6: second, minute, hour, day, month, year), DONE.
uint32_t SETCLK(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  uint8_t* a;
  if (ArrayOf(db, T5C_INT, op[0], op[1], &a) < 6) return 0;
  RtcRecord r{Get16(a), Get16(a + 2), Get16(a + 4), Get16(a + 6), Get16(a + 8), Get16(a + 10), 0};
  SetB(db, op[2], r.day && r.month && r.year && RtcSet(&r));
  return 0;
}

// TABLE, VALUE, OUT (STRING).
uint32_t TEXTTABLE(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  const int16_t table = I(db, op[0]);
  if (table <= 0 || !T5Db_String(db, op[2])) return 0;
  // Table headers: number - 1 (0xFFFF ends), entry count, 8 bytes per entry.
  auto number = [](uint32_t at) { return static_cast<uint16_t>(UTIL_GetWord(pPGM_TextTbls + at) + 1); };
  auto fits = [](uint32_t at) {
    const uint32_t room = PGM_TextTblsRoom(at);
    return room >= 4 && UTIL_GetWord(pPGM_TextTbls + at) != 0xFFFF &&
           room >= 4u + 8u * UTIL_GetWord(pPGM_TextTbls + at + 2);
  };
  uint32_t at = g_tableCached && fits(g_tableCache) && number(g_tableCache) < table ? g_tableCache : 0;
  bool found = false;
  while (pPGM_TextTbls && fits(at)) {
    if (number(at) == table) {
      found = true;
      break;
    }
    at += 4u + 8u * UTIL_GetWord(pPGM_TextTbls + at + 2);
  }
  const uint16_t count = found ? UTIL_GetWord(pPGM_TextTbls + at + 2) : 0;
  if (found) {
    g_tableCache = at;
    g_tableCached = true;
  }
  const uint8_t* text = nullptr;
  if (count) {
    const uint32_t value = static_cast<uint32_t>(static_cast<int32_t>(I(db, op[1])));
    uint32_t e = 0;
    while (e + 1 < count && UTIL_GetDword(pPGM_TextTbls + at + 4 + 8 * e) < value) ++e;
    text = static_cast<const uint8_t*>(PGM_Text(UTIL_GetDword(pPGM_TextTbls + at + 4 + 8 * e + 4)));
  }
  // A missing table or entry gives an empty text; a text is cut at OUT's maximum.
  char buf[256];
  uint32_t len = 0;
  const uint32_t unit = PGM_UnicodePresent ? 2 : 1;
  const uint8_t max = T5VMStr_GetMaxLength(db, op[2]);
  while (text && len < max) {
    const uint16_t c = unit == 2 ? UTIL_GetWord(text + 2 * len) : text[len];
    if (c < 4) break;  // NUL or a line end
    buf[len++] = static_cast<char>(c);
  }
  T5VMStr_AscForce(T5Db_String(db, op[2]), buf, len);
  return 0;
}

}  // namespace t5pfb
