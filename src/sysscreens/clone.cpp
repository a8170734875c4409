// Screen-object type Clone: the clone screen. Make Clone writes the running
// application to the card as AUTOLOAD.PGM and the register file as
// A:\clone.dat; Load Clone loads A:\AUTOLOAD.PGM and then the register file,
// and restarts the controller. Either runs from its key or from a request bit
// of system register 164 (then without confirmation, leaving the system
// screen when done). It shares the media browser's record and painter.
#include "sysscreens/clone.h"

#include <cstdio>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/regs/sys_reg.h"
#include "data/reg_data.h"
#include "devices/touch.h"
#include "hmi/objects/types.h"
#include "sysscreens/browser.h"

uint8_t Clon_McInited;

namespace {

MediaBrowserData& d = This_Data;

constexpr int kLoadKey = 0, kMakeKey = 1;
constexpr uint8_t kLoadCode = 1;

void setBit(uint32_t address, uint8_t v) { PlcReg_Set(address, &v, 1); }

bool bitSet(uint32_t address) {
  uint8_t v = 0;
  PlcReg_Get(&v, address, 1);
  return v & 1u;
}

void toRequest(uint16_t request) {
  d.request = request;
  d.state = MB_REQUEST;
  MB_BusyStart();
}

void show(int32_t result) {
  d.result = result;
  d.state = MB_ERROR;
}

// A failed load: its bits, then the end of a register-started run or the message.
void loadFailed(int32_t result) {
  setBit(CLONE_LOAD_FAILED, 1);
  setBit(CLONE_LOAD_REQUEST, 0);
  if (Clon_McLinited) {
    Clon_McLinited = 0;
    SYS_WriteSys(SR_SYSTEM_SCREEN, 0);
  } else {
    show(result);
  }
}

// Issues the pending request (the client is free): a request it does not
// know leaves it at the listing.
void queue() { d.state = MB_QueueRequest(filespec) ? MB_WAIT : MB_LIST; }

// The application is on the card: the register file follows when it fits.
void saved(int32_t r) {
  if (Clon_McInited) setBit(CLONE_MAKE_REQUEST, 0);
  if (r != 0) {
    setBit(CLONE_MAKE_FAILED, 1);
    d.result = r;
  } else if (static_cast<uint64_t>(d.parm.freeKb) * 1024u < CLONE_MIN_FREE) {
    setBit(CLONE_MAKE_FAILED, 1);
    d.result = CLONE_NO_ROOM;
  } else {
    int m = MakeDat("A:\\clone.dat");
    setBit(CLONE_MAKE_FAILED, m == 0 ? 0 : 1);
    d.result = m == 0 ? CLONE_MADE : m;
  }
  if (Clon_McInited) {
    Clon_McInited = 0;
    SYS_WriteSys(SR_SYSTEM_SCREEN, 0);
  } else {
    d.state = MB_ERROR;
  }
}

uint16_t handleResult(int32_t r) {
  switch (d.request) {
    case RQ_LIST: MB_Listed(r); break;
    case RQ_SECURITY:
      if (r != 0) {
        loadFailed(r);
      } else if (!MB_Protected(SIFile)) {
        toRequest(RQ_VALIDATE);
      } else {
        d.state = MB_PASS_CURRENT;
        MorfKeypad(true);
        return OBJ_RES_MORPH | OBJ_RES_CHANGED;
      }
      break;
    case RQ_VALIDATE:
      if (r != 0) {
        loadFailed(r);
      } else if (!MB_Protected(SIFile) || (fLogin && MB_PasswordMatches(SIFile, password))) {
        Clon_LoadClone = 1;
        toRequest(RQ_LOAD);
      } else {
        d.state = MB_PASS_NEW;
        MorfKeypad(false);
        return OBJ_RES_MORPH | OBJ_RES_CHANGED;
      }
      break;
    case RQ_LOAD:
      // On success the program loader has loaded clone.dat and restarts.
      setBit(CLONE_LOAD_REQUEST, 0);
      if (r != 0) loadFailed(r);
      break;
    case RQ_RELEASE:
      setBit(CLONE_LOAD_FAILED, 1);
      setBit(CLONE_LOAD_REQUEST, 0);
      if (Clon_McLinited) {
        Clon_McLinited = 0;
        SYS_WriteSys(SR_SYSTEM_SCREEN, 0);
      } else if (fBadPswd) {
        show(MB_BAD_PASSWORD);
      }
      break;
    case RQ_SAVE: saved(r); break;
    default: break;
  }
  return OBJ_RES_CHANGED;
}

// A safe removal drops the request the screen was about to issue. A run
// started by a request bit has nobody to try again: it ends failed, its
// request bit cleared, so that the program that set the bit sees an outcome.
bool droppedRun() {
  if (d.state != MB_REQUEST || !removeSafe) return false;
  if (Clon_McInited && d.request == RQ_SAVE) {
    d.state = MB_LIST;
    saved(CFM_SUSPENDED);
    return true;
  }
  if (Clon_McLinited && d.request >= RQ_SECURITY && d.request <= RQ_RELEASE) {
    d.state = MB_LIST;
    loadFailed(CFM_SUSPENDED);
    return true;
  }
  return false;
}

uint16_t act(uint8_t code) {
  switch (code) {
    case MBK_UP: MB_Move(-1); break;
    case MBK_DOWN: MB_Move(1); break;
    case kLoadCode: {
      const CfmDirEntry* e = MB_Selected();
      if (e && e->attributes == CFM_ENTRY_CUT) break;
      return act(RQ_SECURITY);
    }
    case RQ_SECURITY:
      std::snprintf(filespec, sizeof filespec, "A:\\AUTOLOAD.PGM");
      d.request = RQ_SECURITY;
      if (Clon_McLinited) toRequest(RQ_SECURITY);
      else d.state = MB_CONFIRM;
      break;
    case MBK_SAVE:
      std::snprintf(filespec, sizeof filespec, "AUTOLOAD.PGM");
      d.request = RQ_SAVE;
      if (Clon_McInited) toRequest(RQ_SAVE);
      else d.state = MB_CONFIRM;
      break;
    default: break;
  }
  return OBJ_RES_CHANGED;
}

uint16_t update() {
  switch (d.state) {
    case MB_START:
      d.parm.selector = 0;
      CFM_GetParm(&d.parm);
      d.listFailed = d.parm.status != 0;
      d.state = MB_LIST;
      UpdateDir();
      return OBJ_RES_CHANGED;
    case MB_LIST:
      if (uint8_t c = MB_Repeat()) {
        MB_Move(c == MBK_UP ? -1 : 1);
        return OBJ_RES_CHANGED;
      }
      if (d.pendingKey) {
        uint8_t c = d.pendingKey;
        d.pendingKey = 0;
        return act(c);
      }
      return MB_Refresh() ? OBJ_RES_CHANGED : MB_Marquee();
    case MB_REQUEST:
    case MB_WAIT:
      if (droppedRun()) return OBJ_RES_CHANGED;
      return MB_RequestStep(queue, handleResult);
    default: return 0;
  }
}

uint16_t touch(ObjData* rec, uint32_t arg) {
  const int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  switch (d.state) {
    case MB_ERROR:
      if (!GDI_PtInRect(&d.middle, x, y)) return 0;
      d.state = MB_LIST;
      if (d.result == CLONE_MADE) UpdateDir();
      return OBJ_RES_CHANGED;
    case MB_CONFIRM:
      if (GDI_PtInRect(&d.left, x, y)) {
        toRequest(d.request);
        return OBJ_RES_CHANGED;
      }
      if (GDI_PtInRect(&d.right, x, y)) {
        d.state = MB_LIST;
        return OBJ_RES_CHANGED;
      }
      return 0;
    case MB_PASS_CURRENT:
      if (GDI_PtInRect(&d.middle, x, y)) d.state = MB_LIST;
      return OBJ_RES_CHANGED;
    default: break;
  }
  return MB_TouchListOrKey(rec, x, y);
}

}  // namespace

void MakeCloneStr(int result, char* out) {
  switch (result) {
    case CLONE_NO_FILE: std::strcpy(out, "Clone.dat doesn't exist. in RM"); return;
    case CLONE_NO_ROOM: std::strcpy(out, "CLONING FAILED:Less free space"); return;
    case CLONE_MADE: std::strcpy(out, "SUCCESS: MAKE CLONE operation"); return;
    case 82: case 83: std::sprintf(out, "Media Error - Unknown: %d", result); return;  // not in this table
    default: MakeErrStr(result, out); return;
  }
}

const uint32_t Clone_RecSize = 0;

uint32_t Clone_Create(uint8_t*, ObjData* rec) {
  d.savedState = rec->state;
  rec->state |= OS_VISIBLE;
  d.slot = 0;
  d.mediaButton = 0;
  d.options = 0;
  cwdname[0] = 0;
  pathname[0] = 0;
  MB_Layout(true);
  const GdiRect& w = d.thisObj;
  rec->value = GdiRect{w.left, w.top, static_cast<int16_t>(w.right - 1), static_cast<int16_t>(w.bottom - 1)};
  return 0;
}

void Clone_Paint(uint8_t*, ObjData* rec, int parts) {
  if (parts & OBJ_PART_STATIC) MB_StaticPaint(rec->dc, nullptr, 0, "Clone Unit");
  if (parts & OBJ_PART_DYNAMIC) Dynamic_Paint(rec->dc, 1, d.thisObj.left, d.thisObj.top);
}

uint16_t Clone_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  // Requests of the register bits, taken once each.
  if (bitSet(CLONE_MAKE_REQUEST) && !Clon_McInited) {
    Clon_McInited = 1;
    MB_Press(kMakeKey, MBK_SAVE);
  }
  if (bitSet(CLONE_LOAD_REQUEST) && !Clon_McLinited) {
    Clon_McLinited = 1;
    MB_Press(kLoadKey, RQ_SECURITY);
  }
  switch (code) {
    case OBJ_SIG_UPDATE: return update();
    case OBJ_SIG_PRESS: return touch(rec, arg);
    case OBJ_SIG_RELEASE:
      if (!d.pressed) return 0;
      d.pressed = 0;
      return OBJ_RES_CHANGED;
    case OBJ_SIG_KEY: return MB_PasswordKey(static_cast<uint8_t>(arg), nullptr);
    case OBJ_SIG_MORPH_CLOSED: return MB_KeypadClosed(&Clon_LoadClone);
    default: return 0;
  }
}

void Clone_Destroy(uint8_t*, ObjData*) {}

void Clone_ResetState() { Clon_McInited = 0; }
