// Key and touch queues.
#include "devices/key_queue.h"

#include <algorithm>
#include <iterator>

#include "core/regs/sys_reg.h"
#include "core/services/sys_services.h"
#include "devices/touch.h"

namespace {

// Buffers key codes and touch events in two rings between KEY_Press, which fills them, and
// KEY_Check, which takes at most one entry from each per call. An in index marks the next free
// place and equals the out index when the ring is empty, so one place stays unused: 7 keys and 31
// touches fit. KEY_SimPress adds simulated keys through the same KEY_Press, sending repeating ones
// to the touch ring as code 16.
constexpr int kKeys = 8;
constexpr int kTouches = 32;

uint16_t KEY_key[kKeys], KEY_sys[kKeys];
uint16_t keyIn, keyOut;
uint16_t TCH_action[kTouches], TCH_x[kTouches], TCH_y[kTouches];
uint16_t tchIn, tchOut;
// Set to 1 while the head key has had its click or system action but SYS_KeyPut has not accepted
// it, so a retry does not repeat them.
uint8_t KEY_state;
KeyHooks g_hooks;

bool autoLoading() { return g_hooks.autoLoading && g_hooks.autoLoading(); }

void keyPressCallback(int action, int x, int y) { KEY_Press(action, x, y); }

}  // namespace

void KEY_SetHooks(const KeyHooks& hooks) { g_hooks = hooks; }

void KEY_Init() {
  keyIn = keyOut = 0;
  tchIn = tchOut = 0;
  KEY_state = 0;
  PressKeyimageON = 0;
  PressKeyDelayCounter = PressKeyDelay = 0;
  // Opened last, since the callback can queue input from here on and the resets above would lose
  // it.
  TCH_Open(keyPressCallback);
}

void KEY_Press(int code, int a, int b) {
  if (code > 255 || code == 16) {
    uint16_t next = static_cast<uint16_t>((tchIn + 1) % kTouches);
    if (next == tchOut) {
      // In a full ring a release overwrites the newest entry rather than being dropped; otherwise
      // the reader would never learn that the press had ended.
      if (code != 256) return;
      uint16_t newest = static_cast<uint16_t>((tchIn + kTouches - 1) % kTouches);
      TCH_action[newest] = static_cast<uint16_t>(code);
      TCH_x[newest] = static_cast<uint16_t>(a);
      TCH_y[newest] = static_cast<uint16_t>(b);
      return;
    }
    TCH_action[tchIn] = static_cast<uint16_t>(code);
    TCH_x[tchIn] = static_cast<uint16_t>(a);
    TCH_y[tchIn] = static_cast<uint16_t>(b);
    tchIn = next;
    return;
  }
  uint16_t next = static_cast<uint16_t>((keyIn + 1) % kKeys);
  if (next == keyOut) {
    if (code == 255) KEY_key[(keyIn + kKeys - 1) % kKeys] = 255;
    return;
  }
  KEY_key[keyIn] = static_cast<uint16_t>(code);
  KEY_sys[keyIn] = static_cast<uint16_t>(a);
  keyIn = next;
}

int KEY_Check(KEY_Handler handler) {
  if (keyIn != keyOut) {
    uint16_t key = KEY_key[keyOut];
    if (KEY_state == 0) {
      if (key == 26) {
        // Auto-load suppresses only the action; the key itself is still handed to SYS_KeyPut
        // below.
        if (!autoLoading()) {
          uint16_t variant = KEY_sys[keyOut];
          if (variant == 0) {
            TCH_Beep(BEEP_CLICK);
            SYS_WriteSys(SR_SYSTEM_SCREEN, 1);
          } else if (SYS_KeyEnabled()) {
            if (variant == 1) {
              TCH_Beep(BEEP_CLICK);
              SYS_WriteSys(SR_SYSTEM_SCREEN, 21);
            } else if (variant == 2) {
              TCH_BeepEnable(1);
              TCH_Beep(BEEP_CLICK);
              SYS_WarmReset();
            } else if (variant == 4) {
              TCH_BeepEnable(1);
              TCH_Beep(BEEP_CLICK);
              SYS_VDG();
              SYS_WarmReset();
            }
          }
        }
      } else if (key != 255 && !autoLoading()) {
        TCH_Beep(BEEP_CLICK);
      }
    }
    // A refused key stays at the head and is offered again on the next call, holding back the keys
    // behind it.
    if (SYS_KeyPut(key & 0xFFu)) {
      KEY_state = 0;
      keyOut = static_cast<uint16_t>((keyOut + 1) % kKeys);
    } else {
      KEY_state = 1;
    }
  }
  if (tchIn != tchOut) {
    int action = TCH_action[tchOut], x = TCH_x[tchOut], y = TCH_y[tchOut];
    // Removed before the handler runs, so a handler that posts or flushes touches works on a ring
    // without the entry it is handling.
    tchOut = static_cast<uint16_t>((tchOut + 1) % kTouches);
    if (handler) return handler(action, x, y);
  }
  return 0;
}

void KEY_Flush() { keyOut = keyIn; }
void KEY_FlushTouch() { tchOut = tchIn; }

void KEY_FlushDowns() {
  uint16_t count = static_cast<uint16_t>((tchIn + kTouches - tchOut) % kTouches);
  // The head must be a press (512) with something behind it. Presses 512, 512 followed by 256
  // leave just the 256; two presses alone leave the second.
  if (count < 2 || TCH_action[tchOut] != 512) return;
  uint16_t newest = static_cast<uint16_t>((tchIn + kTouches - 1) % kTouches);
  while (tchOut != newest && TCH_action[tchOut] == 512) tchOut = static_cast<uint16_t>((tchOut + 1) % kTouches);
}

int KEY_TouchCount() { return (tchIn + kTouches - tchOut) % kTouches; }
int KEY_KeyCount() { return (keyIn + kKeys - keyOut) % kKeys; }

namespace {

// Simulated keys: code, image bit, repeats.
struct SimKey {
  uint8_t key;
  uint32_t bit;
  bool repeats;
};
// Each key needs an image bit of its own, since that bit is the sole record of whether it is held.
constexpr SimKey kSimKeys[] = {{1, 0x2, false},        {2, 0x4, false},       {3, 0x8, false},
                               {4, 0x10, false},       {5, 0x20, false},      {6, 0x40, false},
                               {7, 0x80, false},       {13, 0x40000, true},   {27, 0x1000000, true},
                               {28, 0x400000, true},   {29, 0x800000, true},  {30, 0x100000, true},
                               {31, 0x80000, true}};
// Both delays count KEY_SimPress calls, not time. If nothing else changes the counter, a value of
// 125 posts again on the 126th call.
constexpr uint16_t kFirstRepeat = 125;
constexpr uint16_t kNextRepeat = 50;

// The last repeating key each caller posted (KEY_SIM_*).
uint8_t g_lastRepeat[2];

}  // namespace

uint32_t PressKeyimageON;
uint16_t PressKeyDelayCounter;
uint16_t PressKeyDelay;
uint8_t PressKeyON;

uint8_t KEY_SimPress(int caller, int key, int input) {
  // The caller also indexes g_lastRepeat, so other values must be turned away here.
  if (caller != KEY_SIM_LADDER && caller != KEY_SIM_IEC) return 0;
  const SimKey* k = nullptr;
  for (const SimKey& s : kSimKeys)
    if (s.key == key) k = &s;
  if (!k) return 0;
  if (!input) {
    if (!(PressKeyimageON & k->bit)) return 0;
    PressKeyimageON &= ~k->bit;
    KEY_Press(255, 0, 0);
    // Clearing both makes the next press post at once and then wait the long first delay again.
    PressKeyDelayCounter = 0;
    PressKeyDelay = 0;
    return 1;
  }
  const bool held = (PressKeyimageON & k->bit) != 0;
  PressKeyimageON |= k->bit;
  if (!k->repeats) {
    // A key without auto-repeat is pressed once while held, not at every
    // scan: a toggling function key would flip each scan.
    if (!held) KEY_Press(key, 0, 0);
    return 1;
  }
  // At 0 the decrement wraps to 65,535, but the branch below stores a new delay straight away.
  uint16_t before = PressKeyDelayCounter--;
  if (before == 0) {
    KEY_Press(16, key, 0);
    PressKeyON = 1;
    // The short delay needs the same key from the same caller with no release in between, as a
    // release sets PressKeyDelay to 0.
    uint16_t delay = g_lastRepeat[caller] == key && PressKeyDelay != 0 ? kNextRepeat : kFirstRepeat;
    PressKeyDelayCounter = delay;
    PressKeyDelay = delay;
    g_lastRepeat[caller] = static_cast<uint8_t>(key);
  }
  return 1;
}

void KEY_ResetState() {
  std::fill(std::begin(KEY_key), std::end(KEY_key), 0);
  std::fill(std::begin(KEY_sys), std::end(KEY_sys), 0);
  keyIn = keyOut = 0;
  std::fill(std::begin(TCH_action), std::end(TCH_action), 0);
  std::fill(std::begin(TCH_x), std::end(TCH_x), 0);
  std::fill(std::begin(TCH_y), std::end(TCH_y), 0);
  tchIn = tchOut = 0;
  KEY_state = 0;
  PressKeyimageON = 0;
  PressKeyDelayCounter = PressKeyDelay = 0;
  PressKeyON = 0;
  g_lastRepeat[KEY_SIM_LADDER] = g_lastRepeat[KEY_SIM_IEC] = 0;
}

uint8_t T5_PressKeyProcess(int key, int input) { return KEY_SimPress(KEY_SIM_IEC, key, input ? 1 : 0); }
