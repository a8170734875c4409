// Screen-object type VIDPS: video window. Reserves its rectangle for the video
// player, passes play and pause from a command register to the shared control
// record and mirrors the player's status into a status register.
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "devices/pxp.h"
#include "devices/video_player.h"
#include "graphics/gdi_draw.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"

namespace {

constexpr int kOptions = 40, kSource = 44, kStatus = 48, kAfterCamera = 52, kCamera = 56, kFps = 60, kCommand = 64,
              kName = 68;
constexpr uint32_t kAttrFrame = 0x0004;
constexpr uint16_t kOptCamReg = 0x0001, kOptNameReg = 0x0002;
constexpr int16_t kSourceFile = 1;
constexpr GdiColor kBlack = 0x0000, kVideoKey = 0x0001;

struct VidpsData {
  ObjData head;
  GdiRect video;  // right and bottom exclusive
  VidpsControl* control;
  RCB* command;
  RCB* status;
  RCB* source;    // camera number or file-name registers
};

int16_t s16(int v) { return static_cast<int16_t>(v); }

// Copies the file name held in registers into the record's own bounded,
// terminated buffer, so the player never reads bytes that change under it.
void copyName(VidpsControl* c, const RCB* link) {
  // The zero fill terminates the name at whatever length the loop stops. An unresolved link skips
  // the loop and gives an empty name, so a stale one is not kept.
  char name[VIDPS_NAME_MAX] = {};
  if (link && link->address != RCB_UNRESOLVED)
    for (int i = 0; i < VIDPS_NAME_MAX - 1; ++i) {
      // Each character advances the address by 8, so character 3 is read at address + 24. A null
      // pointer or a zero byte ends the name.
      const uint8_t* p = PlcReg_Ptr(link->address + 8u * static_cast<uint32_t>(i), 8);
      if (!p || !*p) break;
      name[i] = static_cast<char>(*p);
    }
  // The buffer is rewritten only when the text differs or fileName points elsewhere. Unchanged
  // registers therefore leave it untouched, although Signal calls this on every pass.
  if (c->fileName != c->name || std::strcmp(name, c->name) != 0) {
    std::memcpy(c->name, name, sizeof name);
    c->fileName = c->name;
  }
}

void writeCommand(const VidpsData* v, uint8_t value) {
  if (v->command) SYS_WriteReg(v->command, &value, 1);
}

void writeStatus(const VidpsData* v) {
  if (!v->status) return;
  int16_t s = v->control->status;
  SYS_WriteReg(v->status, &s, 2);
}

}  // namespace

const uint32_t VIDPS_RecSize = sizeof(VidpsData);

uint32_t VIDPS_Create(uint8_t* def, ObjData* rec) {
  VidpsData* v = reinterpret_cast<VidpsData*>(rec);
  GdiRect o = ObjDef_Rect(def);
  rec->value = o;
  v->video = ObjDef_Exclusive(o);
  // The frame takes one pixel on each side. An inclusive rectangle from 10 to 109 gives a framed
  // video from 11 to 109 exclusive, and c->width becomes 109 - 1 - 11 = 97.
  if (ObjDef_Attr(def) & kAttrFrame) {
    v->video = {s16(o.left + 1), s16(o.top + 1), o.right, o.bottom};
  }
  rec->state = OS_VISIBLE;
  VidpsControl* c = VidpsConfig();
  v->control = c;
  c->state = 0;
  c->status = 0;
  c->x = v->video.left;
  c->y = v->video.top;
  // The player's size is right - left and bottom - top of the definition's
  // (inclusive) video rectangle.
  c->width = v->video.right - 1 - v->video.left;
  c->height = v->video.bottom - 1 - v->video.top;
  c->source = static_cast<int16_t>(ObjDef_Byte(def, kSource));
  c->fps = static_cast<int16_t>(ObjDef_Word(def, kFps));
  c->unused = ObjDef_Word(def, kAfterCamera);
  uint32_t cmd = ObjDef_Dword(def, kCommand), stat = ObjDef_Dword(def, kStatus);
  // A zero register number means none is configured. The null link then makes writeCommand and
  // writeStatus do nothing.
  v->command = cmd ? SYS_LinkReg(cmd, 8) : nullptr;
  v->status = stat ? SYS_LinkReg(stat, 16) : nullptr;
  v->source = nullptr;
  uint16_t opt = ObjDef_Word(def, kOptions);
  // With this option the kCamera word is the number of a register that holds the camera; without
  // it the word is the camera number itself.
  if (opt & kOptCamReg) {
    v->source = SYS_LinkReg(ObjDef_Word(def, kCamera), 16);
    int16_t cam = 0;
    SYS_ReadReg(&cam, v->source, 2);
    c->camera = cam;
    c->state = c->state | VIDPS_STATE_CAMREG;
  } else {
    c->camera = static_cast<int16_t>(ObjDef_Word(def, kCamera));
  }
  uint32_t name = ObjDef_Dword(def, kName);
  // A null fileName makes the first copyName publish c->name even when the registers hold an empty
  // name, because its pointer test differs.
  c->fileName = nullptr;
  c->name[0] = 0;
  if (c->source == kSourceFile && (name & 0xFFFF)) {
    if (opt & kOptNameReg) {
      // The one source link serves camera and file name. The name link replaces a camera link made
      // above, which Signal reads only for a camera source.
      v->source = SYS_LinkReg(name & 0xFFFF, 8);
      copyName(c, v->source);
    } else {
      const void* text = PGM_Text(name);
      c->fileName = text ? static_cast<const char*>(text) : nullptr;
    }
  }
  c->requests = 0;
  // Zeroing the command register keeps a play bit left from an earlier visit from counting as a
  // new command.
  writeCommand(v, 0);
  writeStatus(v);
  // PRESENT is set last, once size, source, name and requests stand in the shared record.
  c->state = c->state | VIDPS_STATE_PRESENT;
  return sizeof(VidpsData);
}

void VIDPS_Paint(uint8_t* def, ObjData* rec, int parts) {
  VidpsData* v = reinterpret_cast<VidpsData*>(rec);
  GdiDC* dc = rec->dc;
  const GdiRect& r = rec->value;
  if (parts & OBJ_PART_STATIC) {
    GDI_SetPen(dc, 1, 1, kBlack);
    GDI_SetFillColor(dc, kBlack);
    GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  }
  if (parts & OBJ_PART_DYNAMIC) {
    bool frame = ObjDef_Attr(def) & kAttrFrame;
    GDI_SetPen(dc, frame ? 1 : 0, 1, frame ? kBlack : GDI_NONE);
    // The fill follows requests, so a change of the play bit needs a repaint; Signal asks for it
    // with OBJ_RES_CHANGED.
    GDI_SetFillColor(dc, (v->control->requests & VIDPS_REQ_PLAY) ? kVideoKey : kBlack);
    GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  }
}

uint16_t VIDPS_Signal(uint8_t* def, ObjData* rec, int code, uint32_t) {
  if (code != OBJ_SIG_UPDATE && code != OBJ_SIG_KEY) return 0;
  VidpsData* v = reinterpret_cast<VidpsData*>(rec);
  VidpsControl* c = v->control;
  // While busy is set neither register is touched. A command written meanwhile stays in its
  // register and is compared on a later pass.
  if (c->busy) return 0;
  uint16_t r = 0;
  // A stop reported in the state is handled before the command is read. Requests and register both
  // go to 0, so a register that reads back 0 counts as no change and does not start play again.
  if (c->state & VIDPS_STATE_STOPPED) {
    c->requests = 0;
    writeCommand(v, 0);
    c->state = c->state & ~VIDPS_STATE_STOPPED;
    c->status = static_cast<int16_t>(c->status & ~VIDPS_STAT_PLAYING);
    PXP_HoleRect(&v->video, 0);
    r |= OBJ_RES_CHANGED;
  }
  if (v->command) {
    uint8_t cmd = 0;
    SYS_ReadReg(&cmd, v->command, 1);
    if (cmd != c->requests) {
      c->requests = cmd;
      r |= OBJ_RES_CHANGED;
    }
    // The hole is requested on each pass with the play bit set. Clearing that bit does not remove
    // it; the STOPPED branch above and Destroy do.
    if (cmd & VIDPS_REQ_PLAY) PXP_HoleRect(&v->video, 1);
  }
  uint16_t opt = ObjDef_Word(def, kOptions);
  if (c->source == VIDPS_SOURCE_CAMERA && (opt & kOptCamReg)) {
    int16_t cam = 0;
    SYS_ReadReg(&cam, v->source, 2);
    c->camera = cam;
  } else if (c->source == kSourceFile && (opt & kOptNameReg) && v->source) {
    copyName(c, v->source);
  }
  writeStatus(v);
  return r;
}

void VIDPS_Destroy(uint8_t*, ObjData* rec) {
  VidpsData* v = reinterpret_cast<VidpsData*>(rec);
  // The request is withdrawn before the player is stopped, and PRESENT is dropped only after the
  // hole is gone.
  v->control->requests = 0;
  writeCommand(v, 0);
  VideoStop();
  PXP_HoleRect(nullptr, 0);
  v->control->state = v->control->state & ~VIDPS_STATE_PRESENT;
}
