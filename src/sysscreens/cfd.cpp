// Screen-object type CFD: the media browser. Opened from the system menu's
// media page or as the morph of a media button, it lists a medium and acts on
// the entries: directories, program loads with their passwords, Save Pgm,
// pictures, file selection, delete, delete all and format. Listings and
// program requests go to the media manager on the directory client; delete,
// delete all and format run in the media worker thread. It also starts the
// automatic load of A:\AUTOLOAD.PGM.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/sys_reg.h"
#include "data/cfm.h"
#include "data/file_block.h"
#include "devices/key_queue.h"
#include "devices/stills.h"
#include "devices/touch.h"
#include "hmi/objects/key.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sysscreens/browser.h"
#include "sysscreens/sysdraw.h"

namespace {

MediaBrowserData& d = This_Data;

constexpr uint8_t kMenuOptions = 0xCF;
constexpr uint8_t OPT_DIRS = 0x01, OPT_DELETE = 0x02, OPT_DELETE_ALL = 0x04, OPT_FORMAT = 0x08, OPT_SELECT = 0x20,
                  OPT_LOAD = 0x40, OPT_VIEW = 0x80;
constexpr int kOffMedium = 32, kOffOptions = 39, kOffTitle = 22, kOffTitleFont = 27;
constexpr uint32_t kAttrOwnTitle = 0x800, kStringLimit = 0x7EFFF;
constexpr int kTypeBrowser = 20, kTypeMediaButton = 21;
constexpr int kResultFailed = 86;  // a worker that cannot start
constexpr int32_t kResultInvalid = 86;  // "Invalid argument."

char fileselectfn[128];
char g_path[MB_PATH + 4];  // a request's path with the medium's drive
ImageView g_view;

// The text of a program string as bytes (16-bit texts cut to their low bytes).
void stringText(const void* text, char* out, size_t room) {
  size_t n = 0;
  for (; n + 1 < room; ++n) {
    unsigned c = PGM_UnicodePresent ? static_cast<const uint16_t*>(text)[n] : static_cast<const uint8_t*>(text)[n];
    if (c < 4) break;
    out[n] = static_cast<char>(c);
  }
  out[n] = 0;
}

// The medium (and for a media button the start directory) of the definition.
// The first character picks the medium; the start directory is the rest of
// the text on that medium: a drive prefix ("B:") or a lone drive letter
// names the medium only, so "B" and "B:\" list the stick's root and
// "BACKUP" its folder BACKUP.
void readMedium(const uint8_t* def) {
  d.slot = 0;
  uint32_t offset = ObjDef_Dword(def, kOffMedium);
  const void* t = offset <= kStringLimit ? PGM_Text(offset) : nullptr;
  if (!t) return;
  char name[MB_PATH];
  stringText(t, name, sizeof name);
  char c = static_cast<char>(name[0] >= 'a' && name[0] <= 'z' ? name[0] - 32 : name[0]);
  d.slot = c == 'B' ? 1 : c == 'Z' ? 2 : 0;
  if (!d.mediaButton) return;
  const char* p = name;
  if (p[0] && (p[1] == ':' || p[1] == 0)) p += p[1] ? 2 : 1;
  while (*p == '\\' || *p == '/') ++p;
  size_t n = 0;
  for (; p[n] && n < MB_PATH - 1; ++n) cwdname[n] = p[n] == '/' ? '\\' : p[n];
  cwdname[n] = 0;
}

// A path on the browser's medium with the drive put in front.
void withDrive(const char* path, char* out, size_t room) {
  static const char kDrive[3] = {'A', 'B', 'Z'};
  if (path[0] && path[1] == ':') std::snprintf(out, room, "%s", path);
  else std::snprintf(out, room, "%c:\\%s", kDrive[d.slot], path);
}

// The path of a request on its medium; it lasts until the next request.
const char* mediaPath(const char* path) {
  withDrive(path, g_path, sizeof g_path);
  return g_path;
}

// The device path of a medium path for the worker: 0, 1001 when it does not
// fit, 86 when it climbs out of the medium or holds a wildcard other than the
// final "*.*" of a delete-all (which empties only the folder listed).
int32_t workerPath(const char* path, char* out, bool all) {
  const size_t len = std::strlen(path);
  const size_t plain = all && len >= 3 && !std::strcmp(path + len - 3, "*.*") ? len - 3 : len;
  for (size_t i = 0; i < plain; ++i)
    if (path[i] == '*' || path[i] == '?') return kResultInvalid;
  static const char* const kRoot[3] = {"/mnt/USB0/", "/mnt/USB1/", "/mnt/cfg/"};
  const char* p = path[0] && path[1] == ':' ? path + 2 : path;
  while (*p == '\\' || *p == '/') ++p;
  int n = std::snprintf(out, RM_PATH_SIZE, "%s%s", kRoot[d.slot], p);
  if (n < 0 || n >= RM_PATH_SIZE) return MB_PATH_TOO_LONG;
  for (char* c = out; *c; ++c)
    if (*c == '\\') *c = '/';
  for (const char* c = std::strstr(out, ".."); c; c = std::strstr(c + 2, ".."))
    if (c[-1] == '/' && (c[2] == '/' || c[2] == 0)) return kResultInvalid;
  return 0;
}

void showError(int32_t result) {
  d.result = result;
  d.state = MB_ERROR;
}

void toRequest(uint16_t request) {
  d.request = request;
  d.state = MB_REQUEST;
  MB_BusyStart();
}

void confirm(uint16_t request) {
  d.request = request;
  d.state = MB_CONFIRM;
}

void endAutoLoad() {
  SYS_WriteSys(SR_SYSTEM_SCREEN, 0);
  Sys_AutoLoad = Sys_AppLoad = Sys_ManualLoadKey = 0;
}

// Starts a worker job; 83 when one of its kind runs or the medium is taken.
void startWorker() {
  const uint8_t bit = d.slot == 0 ? RM_MASK_A : RM_MASK_B;
  uint8_t* rec;
  pthread_t* handle;
  uint16_t kind;
  switch (d.request) {
    case RQ_DELETE: rec = RmBlockDataDelFromObj, handle = &RmDelFromObjOpsThreadId, kind = RM_JOB_DELETE_DIR; break;
    case RQ_DELETE_ALL: rec = RmBlockDataDelAll, handle = &RmDelAllOpsThreadId, kind = RM_JOB_DELETE_ALL; break;
    default: rec = RmBlockDataFormat, handle = &RmFormatOpsThreadId, kind = RM_JOB_FORMAT; break;
  }
  if (d.request == RQ_FORMAT) {
    if (RMBlock_Mask(RmBlockDataFormat) ||
        ((RMBlock_Mask(RmBlockDataDelFromObj) | RMBlock_Mask(RmBlockDataDelAll)) & bit)) {
      showError(MB_BUSY);
      return;
    }
    // Copy and delete jobs of this medium (and only those) are stopped first.
    RMBlock_StopOn(bit, 2);
  } else if ((RMBlock_BusyDrives() & bit) || RMBlock_Mask(rec)) {
    showError(MB_BUSY);
    return;
  }
  uint8_t job[RM_BLOCK_SIZE] = {};
  UTIL_PutWord(job + RM_KIND, kind);
  if (d.request != RQ_FORMAT) {
    const int32_t r = workerPath(filespec, reinterpret_cast<char*>(job + RM_SOURCE), d.request == RQ_DELETE_ALL);
    if (r != 0) {
      showError(r);
      return;
    }
  }
  job[RM_DRIVE] = d.slot;
  job[RM_DRIVE_MASK] = bit;
  std::memcpy(rec, job, RM_BLOCK_SIZE);
  if (!RMBlock_Start(rec, handle)) {
    std::memset(rec, 0, RM_BLOCK_SIZE);
    showError(kResultFailed);
    return;
  }
  if (d.request == RQ_DELETE) {
    d.state = MB_LIST;
    d.lastList = static_cast<uint16_t>(sysTic - 101);  // listed again on the next update
  } else {
    d.first = 0;
    d.sel = 0;
    UpdateDir();
  }
}

// Issues the pending request.
void BuildReq() {
  switch (d.request) {
    case RQ_VIEW:
      g_view.pixels = ViewBuf;
      if (MB_Queue(RQ_VIEW, CFM_OP_READ_IMAGE, reinterpret_cast<uintptr_t>(mediaPath(filespec)),
                   reinterpret_cast<uintptr_t>(&g_view)))
        d.state = MB_WAIT;
      return;
    case RQ_DELETE:
    case RQ_DELETE_ALL:
    case RQ_FORMAT: startWorker(); return;
    default: d.state = MB_QueueRequest(mediaPath(filespec)) ? MB_WAIT : MB_LIST; return;
  }
}

// Acts on a key for the selected entry.
uint16_t ProcessKeys(uint8_t code) {
  const CfmDirEntry* e = MB_Selected();
  const bool cut = e && e->attributes == CFM_ENTRY_CUT;
  switch (code) {
    case MBK_SELECT: {
      if (!e || cut) return 0;
      if (e->attributes & CFM_ENTRY_DIRECTORY) {
        if (!(d.options & OPT_DIRS)) {
          TCH_Beep(BEEP_LONG);
          return 0;
        }
        if (!std::strcmp(e->name, "..")) {
          char* slash = std::strrchr(pathname, '\\');
          if (slash) *slash = 0;
          else pathname[0] = 0;
        } else {
          size_t n = std::strlen(pathname), k = std::strlen(e->name);
          if (n + 1 + k > MB_PATH - 1) {
            showError(MB_PATH_TOO_LONG);
            return OBJ_RES_CHANGED;
          }
          if (n) pathname[n++] = '\\';
          std::memcpy(pathname + n, e->name, k + 1);
        }
        d.first = 0;
        d.sel = 0;
        UpdateDir();
        return OBJ_RES_CHANGED;
      }
      const bool pgm = !std::strcmp(e->ext, "PGM"), bmp = !std::strcmp(e->ext, "BMP"), jpg = !std::strcmp(e->ext, "JPG");
      if ((pgm && (d.options & OPT_LOAD)) || ((bmp || jpg) && (d.options & OPT_VIEW))) {
        if (!BuildFilespec(filespec, e, 1)) {
          showError(MB_PATH_TOO_LONG);
          return OBJ_RES_CHANGED;
        }
        g_view.kind = jpg ? CAPT_VIEW_JPEG : CAPT_VIEW_BMP;
        confirm(pgm ? RQ_SECURITY : RQ_VIEW);
        return OBJ_RES_CHANGED;
      }
      if (d.options & OPT_SELECT) {
        char path[MB_PATH];
        if (!BuildFilespec(path, e, 1)) {
          showError(MB_PATH_TOO_LONG);
          return OBJ_RES_CHANGED;
        }
        // With its medium's drive: the application's file work then finds
        // the file shown, whichever medium the browser lists.
        char full[MB_PATH + 4];
        withDrive(path, full, sizeof full);
        std::memset(fileselectfn, ' ', sizeof fileselectfn - 1);
        std::memcpy(fileselectfn, full, std::min(std::strlen(full), sizeof fileselectfn - 1));
        fileselectfn[sizeof fileselectfn - 1] = 0;
        confirm(RQ_SELECT);
        return OBJ_RES_CHANGED;
      }
      TCH_Beep(BEEP_LONG);
      return 0;
    }
    case MBK_DELETE:
      if (!e || cut || !std::strcmp(e->name, "..")) return 0;
      if (!BuildFilespec(filespec, e, 1)) {
        showError(MB_PATH_TOO_LONG);
        return OBJ_RES_CHANGED;
      }
      confirm(RQ_DELETE);
      return OBJ_RES_CHANGED;
    case MBK_DELETE_ALL:
      if (!BuildFilespec(filespec, nullptr, 1)) {
        showError(MB_PATH_TOO_LONG);
        return OBJ_RES_CHANGED;
      }
      confirm(RQ_DELETE_ALL);
      return OBJ_RES_CHANGED;
    case MBK_FORMAT: confirm(RQ_FORMAT); return OBJ_RES_CHANGED;
    case MBK_SAVE:
      std::snprintf(filespec, sizeof filespec, "DEFAULT.PGM");
      confirm(RQ_SAVE);
      return OBJ_RES_CHANGED;
    case MBK_UP: MB_Move(-1); return OBJ_RES_CHANGED;
    case MBK_DOWN: MB_Move(1); return OBJ_RES_CHANGED;
    default: return 0;
  }
}

uint16_t closeBrowser(ObjData* rec) {
  CFM_CancelReq(pDirCFCB);
  rec->state = d.savedState;
  return OBJ_RES_RELEASE;
}

// A finished media-manager request.
uint16_t handleResult(int32_t r) {
  d.result = r;
  switch (d.request) {
    case RQ_LIST: MB_Listed(r); return OBJ_RES_CHANGED;
    case RQ_VIEW:
      if (r != 0) break;
      ViewBMP.width = static_cast<uint32_t>(g_view.width);
      ViewBMP.rows = static_cast<uint16_t>(g_view.height);
      ViewBMP.buffer = ViewBuf;
      ViewBMP.kind = g_view.kind == CAPT_VIEW_JPEG ? VIEW_RGB565 : VIEW_BMP_555;
      VIDM_Cmd(VIDM_OPEN_STILL);
      d.state = MB_PICTURE;
      return OBJ_RES_CHANGED;
    case RQ_SECURITY:
      if (r != 0) break;
      if (!MB_Protected(SIFile)) {
        toRequest(RQ_VALIDATE);
        return OBJ_RES_CHANGED;
      }
      d.state = MB_PASS_CURRENT;
      MorfKeypad(true);
      return OBJ_RES_MORPH | OBJ_RES_CHANGED;
    case RQ_VALIDATE:
      if (r != 0) break;
      if (!MB_Protected(SIFile) || (fLogin && MB_PasswordMatches(SIFile, password))) {
        toRequest(RQ_LOAD);
        return OBJ_RES_CHANGED;
      }
      d.state = MB_PASS_NEW;
      MorfKeypad(false);
      return OBJ_RES_MORPH | OBJ_RES_CHANGED;
    case RQ_LOAD:
      if (r != 0) break;
      return OBJ_RES_CHANGED;
    case RQ_RELEASE:
      if (fBadPswd) {
        showError(MB_BAD_PASSWORD);
      } else if (Sys_AutoLoad == 1) {
        endAutoLoad();
      }
      return OBJ_RES_CHANGED;
    case RQ_SAVE:
      if (r != 0) break;
      UpdateDir();
      return OBJ_RES_CHANGED;
    default: return OBJ_RES_CHANGED;
  }
  showError(r);
  return OBJ_RES_CHANGED;
}

// Starts the automatic load of A:\AUTOLOAD.PGM once the media side runs, when
// an automatic load was asked for and has not started yet; true when it did.
bool autoLoadStart() {
  if (Sys_CFinitTime < 6 || Sys_ALstmcInited || Sys_AutoLoad != 1) return false;
  std::snprintf(filespec, sizeof filespec, "A:\\AUTOLOAD.PGM");
  Sys_ALstmcInited = 1;
  if (Sys_ManualLoadKey == 1) confirm(RQ_SECURITY);
  else toRequest(RQ_SECURITY);
  return true;
}

uint16_t touch(ObjData* rec, uint32_t arg) {
  const int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  switch (d.state) {
    case MB_ERROR:
      if (!GDI_PtInRect(&d.middle, x, y)) return OBJ_RES_CHANGED;
      TCH_Beep(BEEP_CLICK);
      d.state = MB_LIST;
      d.fullRepaint = 1;
      return OBJ_RES_CHANGED;
    case MB_CONFIRM:
      if (GDI_PtInRect(&d.left, x, y)) {
        TCH_Beep(BEEP_CLICK);
        if (d.request == RQ_SELECT) {
          if (!CFM_LoadSelect(fileselectfn)) {
            showError(MB_NO_SELECT);
            return OBJ_RES_CHANGED;
          }
          return closeBrowser(rec);
        }
        toRequest(d.request);
        d.fullRepaint = 1;
        return OBJ_RES_CHANGED;
      }
      if (GDI_PtInRect(&d.right, x, y)) {
        TCH_Beep(BEEP_CLICK);
        d.state = MB_LIST;
        d.fullRepaint = 1;
      }
      return OBJ_RES_CHANGED;
    case MB_PICTURE:
      TCH_Beep(BEEP_CLICK);
      VIDM_Cmd(VIDM_CLOSE_STILL);
      d.state = MB_LIST;
      d.fullRepaint = 1;
      return OBJ_RES_CHANGED;
    case MB_PASS_CURRENT:
      if (GDI_PtInRect(&d.middle, x, y)) {
        TCH_Beep(BEEP_CLICK);
        d.state = MB_LIST;
      }
      return OBJ_RES_CHANGED;
    default: break;
  }
  return MB_TouchListOrKey(rec, x, y);
}

uint16_t key(ObjData* rec, uint32_t arg) {
  const uint8_t code = static_cast<uint8_t>(arg);
  if (PressKeyON) {
    PressKeyON = 0;
    switch (code) {
      case 13: d.pendingKey = MBK_SELECT; break;
      case MBK_UP: case MBK_DOWN: d.pendingKey = code; break;
      case MBK_ESCAPE: return closeBrowser(rec);
      default: return 0;
    }
    TCH_Beep(BEEP_CLICK);
    return OBJ_RES_CHANGED;
  }
  bool cancelled = false;
  uint16_t r = MB_PasswordKey(code, &cancelled);
  if (cancelled && Sys_AutoLoad == 1) endAutoLoad();
  return r;
}

uint16_t update(ObjData* rec) {
  switch (d.state) {
    case MB_START:
      d.parm.selector = d.slot;
      CFM_GetParm(&d.parm);
      d.listFailed = d.parm.status != 0;
      d.state = MB_LIST;
      UpdateDir();
      return OBJ_RES_CHANGED;
    case MB_LIST: {
      if (uint8_t c = MB_Repeat()) {
        MB_Move(c == MBK_UP ? -1 : 1);
        return OBJ_RES_CHANGED | MB_Marquee();
      }
      if (d.pendingKey) {
        const uint8_t c = d.pendingKey;
        d.pendingKey = 0;
        uint16_t r = ProcessKeys(c);
        if (r & OBJ_RES_RELEASE) rec->state = d.savedState;
        return r | OBJ_RES_CHANGED;
      }
      uint16_t r = MB_Marquee();
      // A medium pulled or put back changes the box without a listing: the
      // status is drawn now.
      if (MB_Refresh() && d.state == MB_LIST && d.fullRepaint) r |= OBJ_RES_CHANGED;
      return r;
    }
    case MB_REQUEST:
    case MB_WAIT: return MB_RequestStep(BuildReq, handleResult);
    default: return 0;
  }
}

}  // namespace

const uint32_t CFD_RecSize = 0;

uint32_t CFD_Create(uint8_t* def, ObjData* rec) {
  d.savedState = rec->state;
  rec->state |= OS_VISIBLE;
  const uint16_t type = ObjDef_TypeId(def);
  d.mediaButton = type == kTypeMediaButton ? 1 : 0;
  cwdname[0] = 0;
  pathname[0] = 0;
  d.slot = 0;
  if (type == kTypeBrowser || type == kTypeMediaButton) readMedium(def);
  d.options = d.mediaButton ? ObjDef_Byte(def, kOffOptions) : kMenuOptions;
  MB_Layout(false);
  if (d.mediaButton) {
    auto on = [&](uint8_t bits) { return (d.options & bits) ? KEY_RAISED : KEY_DISABLED; };
    d.keyState[0] = on(OPT_DIRS | OPT_SELECT | OPT_LOAD | OPT_VIEW);
    d.keyState[3] = on(OPT_DELETE);
    d.keyState[4] = on(OPT_DELETE_ALL);
    d.keyState[5] = on(OPT_FORMAT);
    d.keyState[6] = KEY_HIDDEN;
  }
  const GdiRect& w = d.thisObj;
  rec->value = GdiRect{w.left, w.top, static_cast<int16_t>(w.right - 1), static_cast<int16_t>(w.bottom - 1)};
  return 0;
}

void CFD_Paint(uint8_t* def, ObjData* rec, int parts) {
  // The automatic load ends once its browser is back at an idle listing.
  if (Sys_AutoLoad == 1 && d.state == MB_LIST && d.fullRepaint) {
    OBJM_DestroyPage();
    if (Sys_ManualLoadKey) RecoverMode = 1;
    endAutoLoad();
    return;
  }
  GdiDC* dc = rec->dc;
  if (parts & OBJ_PART_STATIC) {
    const void* own = d.mediaButton && (ObjDef_Attr(def) & kAttrOwnTitle) ? PGM_Text(ObjDef_Dword(def, kOffTitle)) : nullptr;
    MB_StaticPaint(dc, own, ObjDef_Byte(def, kOffTitleFont), "Media Directory");
  }
  if (parts & OBJ_PART_DYNAMIC) Dynamic_Paint(dc, 0, d.thisObj.left, d.thisObj.top);
}

uint16_t CFD_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  // The start changes what the browser shows (the question of a load asked
  // for on the recovery screen): it is painted in this pass, whatever the code.
  if (autoLoadStart()) return OBJ_RES_CHANGED;
  switch (code) {
    case OBJ_SIG_PRESS: return touch(rec, arg);
    case OBJ_SIG_RELEASE:
      if (!d.pressed) return 0;
      d.pressed = 0;
      return OBJ_RES_CHANGED;
    case OBJ_SIG_KEY: return key(rec, arg);
    case OBJ_SIG_MORPH_CLOSED: return MB_KeypadClosed(nullptr);
    case OBJ_SIG_UPDATE: return update(rec);
    default: return 0;
  }
}

void CFD_Destroy(uint8_t*, ObjData*) {}

void CFD_ResetState() {
  std::memset(fileselectfn, 0, sizeof fileselectfn);
  std::memset(g_path, 0, sizeof g_path);
  g_view = ImageView{};
}
