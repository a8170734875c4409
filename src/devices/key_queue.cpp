// Key and touch queues.
#include "devices/key_queue.h"

#include "core/regs/sys_reg.h"
#include "core/services/sys_services.h"
#include "data/cfm.h"
#include "devices/touch.h"
#include "ladder/ladder.h"

namespace {

constexpr int kKeys = 8;
constexpr int kTouches = 32;

uint16_t KEY_key[kKeys], KEY_sys[kKeys];
uint16_t keyIn, keyOut;
uint16_t TCH_action[kTouches], TCH_x[kTouches], TCH_y[kTouches];
uint16_t tchIn, tchOut;
uint8_t KEY_state;

void keyPressCallback(int action, int x, int y) { KEY_Press(action, x, y); }

}  // namespace

void KEY_Init() {
  keyIn = keyOut = 0;
  tchIn = tchOut = 0;
  KEY_state = 0;
  TCH_Open(keyPressCallback);
}

void KEY_Press(int code, int a, int b) {
  if (code > 255 || code == 16) {
    uint16_t next = static_cast<uint16_t>((tchIn + 1) % kTouches);
    if (next == tchOut) {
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
        if (!Sys_AutoLoad) {
          uint16_t variant = KEY_sys[keyOut];
          if (variant == 0) {
            TCH_Beep(3);
            SYS_WriteSys(3, 1);
          } else if (SYS_KeyEnabled()) {
            if (variant == 1) {
              TCH_Beep(3);
              SYS_WriteSys(3, 21);
            } else if (variant == 2) {
              TCH_BeepEnable(1);
              TCH_Beep(3);
              SYS_WarmReset();
            } else if (variant == 4) {
              TCH_BeepEnable(1);
              TCH_Beep(3);
              SYS_VDG();
              SYS_WarmReset();
            }
          }
        }
      } else if (key != 255 && !Sys_AutoLoad) {
        TCH_Beep(3);
      }
    }
    if (SYS_KeyPut(key & 0xFFu)) {
      KEY_state = 0;
      keyOut = static_cast<uint16_t>((keyOut + 1) % kKeys);
    } else {
      KEY_state = 1;
    }
  }
  if (tchIn != tchOut) {
    int action = TCH_action[tchOut], x = TCH_x[tchOut], y = TCH_y[tchOut];
    tchOut = static_cast<uint16_t>((tchOut + 1) % kTouches);
    if (handler) return handler(action, x, y);
  }
  return 0;
}

void KEY_Flush() { keyOut = keyIn; }
void KEY_FlushTouch() { tchOut = tchIn; }

// The simulated key press consumes exactly its operands and presses nothing
// until the simulated keys are built: key code, bit address (one word, or two
// in 32-bit operand mode), then an optional block that starts with 1023 and
// whose next word counts its words.
uint8_t PressKeyProcess(LadderPos* position, uint8_t) {
  uint16_t key, n;
  if (!Lad_Token(position, &key) || !Lad_Skip(position, RegTokLen_16b ? 1 : 2)) return 0;
  if (*position < lad_end && **position == 1023) {
    ++*position;
    if (!Lad_Token(position, &n) || !Lad_Skip(position, n)) return 0;
  }
  return 0;
}
