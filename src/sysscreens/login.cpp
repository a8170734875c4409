// Screen-object type LOGIN: the login pop-up. A titled panel with a user-name
// box, a password box shown as asterisks, a status line naming the logged-in
// user and a LOGIN/LOGOUT button. The boxes open the ASCII keyboard as a
// morph; the button logs in through the user manager or out again.
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/reg_link.h"
#include "data/fld.h"
#include "devices/touch.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_grad.h"
#include "graphics/widgets.h"
#include "hmi/objects/kpad.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sysscreens/login.h"
#include "sysscreens/sysdraw.h"
#include "sysscreens/usrmgr.h"

namespace {

// Definition offsets.
constexpr int kFill = 18, kPen = 20, kTitle = 22, kTitleAlign = 26, kTitleFont = 27, kStateColour = 32,
              kFldFlags = 58, kFont = 61, kAlternates = 66;
// Gradient record offsets.
constexpr int kGradEnd = 8, kGradStart = 10;
// Attribute bits.
constexpr uint32_t kAttrFrame = 0x0004, kAttrInset = 0x00C0, kAttrTouch = 0x0100, kAttrKeepPrompt = 0x0800;
// Control-register bits.
constexpr uint32_t kCtrlTouch = 0x0008;

constexpr GdiColor kBoxFill = 0xFFDF, kButtonFace = 0xC638, kButtonEnd = 0x7BEF, kBlack = 0x0000;
constexpr int kMorphKeyboard = 28;
// Room in a value box, counted in characters of the font's greatest width.
constexpr int kBoxChars = 18;
constexpr uint8_t kAlignLeftMiddle = 0x21, kAlignCentre = 0x24;

// The record doubles as the client of the keyboard morph through kc, which must stay first for the
// cast in data(). While a box is being edited, kc.fld is a working copy of user or pass.
struct LoginData {
  KeypadClient kc;
  // Null when the definition names no control register; visibility and touch then stay as
  // LOGIN_Create set them.
  RCB* ctrl;
  // The lasting state of the two fields; their text pointers lead to usrVar and passVar.
  FldDesc user;
  FldDesc pass;
  GdiRect userBox, passBox, button, status;
  GdiRect userValue, passValue;
  GdiColor gradStart, gradEnd;
  // Must be as large as the stars buffer in paintContents, which is copied over it whole.
  char masked[USR_PASS_LEN + 6];
  uint8_t touch;
  // Last sysFlash value seen; the two values are left out while it is set.
  uint8_t flash;
  uint8_t visible;
  uint8_t editing;  // 1 user name, 2 password
};

// Typed text lives outside the record, so it survives the object being created anew. Logging out
// and LOGIN_ResetState clear it.
char usrVar[20];
char passVar[16];
// One-line texts: the line count stands in the byte before the text.
const char ustrRec[] = "\001USERNAME : ";
const char pstrRec[] = "\001PASSWORD : ";
// These point past the count byte, which must stay directly in front of the text.
const char* const ustr = ustrRec + 1;
const char* const pstr = pstrRec + 1;
// The login state that update last saw. A difference from UserLoggedIn tells it that somebody has
// logged in or out, by whatever route.
uint8_t ActionSuccess;

LoginData* data(ObjData* rec) { return reinterpret_cast<LoginData*>(rec); }

// Without a pen colour the text takes the state colour, which a control register can change.
GdiColor textColour(const uint8_t* def, const LoginData* d) {
  GdiColor pen = ObjDef_Word(def, kPen);
  return pen == GDI_NONE ? d->kc.valueColour : pen;
}

// In a gradient definition the fill word is an offset to the gradient record and not a colour, so
// the gradient's start colour stands in.
GdiColor fillColour(const uint8_t* def, const LoginData* d) {
  return ObjDef_Word(def, OD_TYPE) & OT_GRADIENT ? d->gradStart : ObjDef_Word(def, kFill);
}

// Leaves the font selected in dc. Callers depend on that side effect, so the order of calls
// matters.
int fontHeight(GdiDC* dc, int font, int* maxWidth = nullptr) {
  int w = 0, h = 0;
  GDI_SelectFont(dc, font, &w, &h);
  if (maxWidth) *maxWidth = w;
  return h;
}

void clearTyped(LoginData* d) {
  std::memset(usrVar, 0, sizeof usrVar);
  std::memset(passVar, 0, sizeof passVar);
  std::memset(d->masked, 0, sizeof d->masked);
}

// Prepares a field on a buffer owned by the caller. The text is neither copied nor cleared, so
// what was typed before is still there.
void setupField(FldDesc* f, uint8_t type, uint8_t len, char* text, uint16_t size, uint8_t flags) {
  std::memset(f, 0, sizeof *f);
  f->type = type;
  f->len = len;
  f->flags = flags;
  f->text = text;
  f->textSize = size;
}

// Layout of the boxes, the status line and the button inside the object.
void layout(uint8_t* def, LoginData* d) {
  GdiDC* dc = d->kc.head.dc;
  GdiRect r = ObjDef_Rect(def);
  int titleBottom = r.top + 4 + fontHeight(dc, ObjDef_Byte(def, kTitleFont)) + 4;
  int maxW = 0;
  // Has to follow the title measurement: it leaves the field font selected, in which valueBox
  // measures the labels.
  int fh = fontHeight(dc, ObjDef_Byte(def, kFont), &maxW);
  // Three rows share the height under the title. With the top at 0, a title font of 16 and the
  // bottom at 160, titleBottom is 24 and h is 40: the user box spans 28-64, the password box
  // 68-108 and the last row 112-152.
  int h = (r.bottom - titleBottom - 16) / 3;
  // Keeps a row height of at least one pixel when the object is too low for its fonts.
  if (h < 1) h = 1;
  d->userBox = SYSD_Rect(r.left + 8, titleBottom + 4, r.right - 5, titleBottom + h);
  d->passBox = SYSD_Rect(r.left + 8, d->userBox.bottom + 4, r.right - 5, d->userBox.bottom + 4 + h);
  int rowTop = d->passBox.bottom + 4, rowBottom = rowTop + h;
  int inner = r.right - r.left - 8;
  // The status line takes three quarters of the inner width: for an object from 0 to 308 that is 4
  // to 229, and the button gets 233 to 299.
  d->status = SYSD_Rect(r.left + 4, rowTop, r.left + 4 + inner * 3 / 4, rowBottom);
  d->button = SYSD_Rect(d->status.right + 4, rowTop + 4, r.right - 9, rowBottom - 4);
  // Places a value box right behind its label, wide enough for kBoxChars characters but cut at the
  // outer box, and centred in height with 8 pixels more than the font.
  auto valueBox = [&](const GdiRect& box, const char* label) {
    int lw = 0, lh = 0;
    GDI_ByteTextExtent(dc, label, &lw, &lh);
    int left = box.left + 4 + lw;
    int right = left + kBoxChars * maxW + 4;
    if (right > box.right) right = box.right;
    int mid = (box.top + box.bottom) / 2, half = (fh + 8) / 2;
    return SYSD_Rect(left, mid - half, right, mid - half + fh + 8);
  };
  d->userValue = valueBox(d->userBox, ustr);
  d->passValue = valueBox(d->passBox, pstr);
}

// Repaints the two values and the status line over a panel that paintFull has drawn. A logged-in
// user's own data replaces the typed text.
void paintContents(uint8_t* def, LoginData* d) {
  GdiDC* dc = d->kc.head.dc;
  GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kBoxFill);
  // Starts one pixel inside, so the outline drawn by paintFull survives the erasing.
  GDI_Rectangle(dc, d->userValue.left + 1, d->userValue.top + 1, d->userValue.right, d->userValue.bottom);
  GDI_Rectangle(dc, d->passValue.left + 1, d->passValue.top + 1, d->passValue.right, d->passValue.bottom);
  GDI_SetFillColor(dc, fillColour(def, d));
  GDI_Rectangle(dc, d->status.left, d->status.top, d->status.right + 1, d->status.bottom + 1);
  char stars[USR_PASS_LEN + 6] = {};
  const char* name = usrVar;
  const char* password = passVar;
  char mesg[8 + USR_NAME_LEN + 1] = "USER : None";
  if (UserLoggedIn) {
    name = CurUser.name;
    password = CurUser.password;
    std::snprintf(mesg, sizeof mesg, "USER : %.*s", USR_NAME_LEN, CurUser.name);  // the whole name fits
  }
  // At most USR_PASS_LEN stars are set in a zeroed buffer that is 6 bytes longer, so the string
  // always ends.
  size_t n = strnlen(password, USR_PASS_LEN);
  std::memset(stars, '*', n);
  std::memcpy(d->masked, stars, sizeof d->masked);
  GDI_SetTextColor(dc, textColour(def, d));
  GDI_SetFillColor(dc, GDI_NONE);
  // The flash blanks the two values; the status line stays.
  if (!d->flash) {
    GdiRect u = SYSD_Rect(d->userValue.left + 4, d->userValue.top, d->userValue.right - 2, d->userValue.bottom);
    GdiRect p = SYSD_Rect(d->passValue.left + 4, d->passValue.top, d->passValue.right - 2, d->passValue.bottom);
    SYSD_Text(dc, kAlignLeftMiddle, u, name);
    SYSD_Text(dc, kAlignLeftMiddle, p, stars);
  }
  SYSD_Text(dc, kAlignLeftMiddle, d->status, mesg);
}

// Draws the panel from back to front: background, frame, title, boxes and button. The values are
// not drawn here, so the dynamic part has to follow.
void paintFull(uint8_t* def, LoginData* d) {
  GdiDC* dc = d->kc.head.dc;
  GdiRect r = ObjDef_Rect(def);
  uint32_t attr = ObjDef_Attr(def);
  bool gradient = ObjDef_Word(def, OD_TYPE) & OT_GRADIENT;
  GdiColor pen = ObjDef_Word(def, kPen);
  if (gradient) {
    // Offset of the gradient record within the definition.
    uint16_t g = ObjDef_Word(def, kFill);
    GDI_SetFillColor(dc, d->gradStart);
    GDI_SetEndColor(dc, d->gradEnd);
    GDI_SetGradient(dc, static_cast<int16_t>(ObjDef_Word(def, g)));
    GDI_GradientRect(dc, static_cast<int16_t>(ObjDef_Word(def, g + 4)), static_cast<int16_t>(ObjDef_Word(def, g + 6)),
                     r.left, r.top, r.right, r.bottom);
  } else if (ObjDef_Word(def, kFill) != GDI_NONE) {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, ObjDef_Word(def, kFill));
    GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  }
  if ((attr & kAttrFrame) && pen != GDI_NONE) {
    GDI_SetPen(dc, 1, 1, pen);
    GDI_SetFillColor(dc, GDI_NONE);
    GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  }
  // Title.
  int th = fontHeight(dc, ObjDef_Byte(def, kTitleFont));
  GdiRect title = SYSD_Rect(r.left + 4, r.top + 4, r.right - 5, r.top + 4 + th + 4);
  GDI_SetTextColor(dc, textColour(def, d));
  GDI_SetFillColor(dc, GDI_NONE);
  if (const void* t = PGM_Text(ObjDef_Dword(def, kTitle))) GDI_RectTextOut(dc, ObjDef_Byte(def, kTitleAlign), &title, t);
  // Boxes and labels.
  GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
  // Without a pen colour the panel has no frame, but the boxes still get a black outline.
  GDI_SetPen(dc, 1, 1, pen == GDI_NONE ? kBlack : pen);
  GDI_SetFillColor(dc, GDI_NONE);
  GDI_Rectangle(dc, d->userBox.left, d->userBox.top, d->userBox.right + 1, d->userBox.bottom + 1);
  GDI_Rectangle(dc, d->passBox.left, d->passBox.top, d->passBox.right + 1, d->passBox.bottom + 1);
  GdiRect ul = SYSD_Rect(d->userBox.left + 4, d->userBox.top, d->userValue.left, d->userBox.bottom);
  GdiRect pl = SYSD_Rect(d->passBox.left + 4, d->passBox.top, d->passValue.left, d->passBox.bottom);
  SYSD_Text(dc, kAlignLeftMiddle, ul, ustr);
  SYSD_Text(dc, kAlignLeftMiddle, pl, pstr);
  GDI_Rectangle(dc, d->userValue.left, d->userValue.top, d->userValue.right + 1, d->userValue.bottom + 1);
  GDI_Rectangle(dc, d->passValue.left, d->passValue.top, d->passValue.right + 1, d->passValue.bottom + 1);
  // Button.
  GDI_SetPen(dc, 1, 1, kBlack);
  if (gradient) {
    GDI_SetFillColor(dc, kButtonFace);
    GDI_SetEndColor(dc, kButtonEnd);
    UTIL_GradButton(dc, 0, 0, &d->button);
  } else {
    GDI_SetFillColor(dc, kButtonFace);
    UTIL_Button(dc, d->button, 0);
  }
  GDI_SetTextColor(dc, kBlack);
  GDI_SetFillColor(dc, GDI_NONE);
  // The caption depends on the login state but belongs to the static part, so a login or logout
  // needs a full repaint, which update asks for.
  SYSD_Text(dc, kAlignCentre, d->button, UserLoggedIn ? "LOGOUT" : "LOGIN");
}

// Handles a touch: a box opens the keyboard on its field, the button logs in or out. With touch
// switched off it just beeps and releases.
uint16_t activate(uint8_t* def, LoginData* d, uint32_t arg) {
  int x = static_cast<int>(arg >> 16), y = static_cast<int>(arg & 0xFFFF);
  if (!d->touch) {
    TCH_Beep(BEEP_LONG);
    return OBJ_RES_RELEASE;
  }
  if (!(ObjDef_Attr(def) & kAttrKeepPrompt)) d->kc.title = nullptr;
  bool inUser = GDI_PtInRect(&d->userBox, x, y), inPass = GDI_PtInRect(&d->passBox, x, y);
  // While somebody is logged in the boxes do not open; the button then logs out.
  if ((inUser || inPass) && !UserLoggedIn) {
    TCH_Beep(inUser ? BEEP_MEDIUM : BEEP_LONG);
    d->kc.title = inUser ? ustr : pstr;
    d->editing = inUser ? 1 : 2;
    // Editing works on this copy of the descriptor; key writes it back on commit, so a cancelled
    // edit leaves the stored cursor and state alone.
    d->kc.fld = inUser ? d->user : d->pass;
    d->kc.text = d->kc.fld.text;
    d->kc.caretWidth = 1;
    OBJM_MorfObj(kMorphKeyboard, nullptr);
    // The length is raised by one for this call alone, as key does around FLD_LitEdit. Each
    // increment needs its decrement, or the field would grow with each edit.
    ++d->kc.fld.len;
    FLD_LitUpdate(&d->kc.fld, 1);
    --d->kc.fld.len;
    return OBJ_RES_MORPH | OBJ_RES_CHANGED;
  }
  if (GDI_PtInRect(&d->button, x, y)) {
    TCH_Beep(BEEP_LONG);
    if (UserLoggedIn) {
      USRMGR_logout();
      // Wiped at once, so that the boxes are empty when the panel is next painted without a user.
      clearTyped(d);
    } else {
      // The next update sees the new login and repaints the whole panel.
      ValidateUser(usrVar, passVar);
    }
  }
  return OBJ_RES_RELEASE;
}

// Feeds a keyboard code to the field being edited. Commit and cancel both release the keyboard;
// codes that check_alphanum refuses never reach the field.
uint16_t key(LoginData* d, uint32_t code) {
  if (!check_alphanum(static_cast<int>(code))) {
    TCH_Beep(BEEP_LONG);
    return 0;
  }
  FldDesc& f = d->kc.fld;
  ++f.len;
  int result = FLD_LitEdit(&f, static_cast<uint8_t>(code));
  --f.len;
  switch (result) {
    // The descriptor goes back to the field it was copied from; both point to the same text
    // buffer, so no text needs copying.
    case FLDR_COMMITTED:
      (d->editing == 1 ? d->user : d->pass) = f;
      (d->editing == 1 ? d->user : d->pass).state = FLDS_DISPLAY;
      return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
    case FLDR_CANCELLED:
      // A cancelled password is wiped, while the user name buffer is not touched here.
      if (d->editing == 2) {
        std::memset(passVar, 0, sizeof passVar);
        std::memset(d->masked, 0, sizeof d->masked);
      }
      return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
    case FLDR_CHANGED: return OBJ_RES_CHANGED;
    default: return 0;
  }
}

// Compares the control register, the flash phase and the login state with what was last seen and
// turns differences into result flags. An argument of 1 forces a repaint.
uint16_t update(uint8_t* def, LoginData* d, uint32_t arg) {
  uint16_t r = 0;
  uint32_t attr = ObjDef_Attr(def);
  if (d->ctrl) {
    int colour = -1;
    uint32_t eff = OBJ_ControlRule(def, d->ctrl, &colour);
    // A colour below 0 means the rule chose none, 0 is the state colour, and n is alternate n - 1:
    // colour 3 is read at 66 + 2 * 2 = 70.
    if (colour >= 0) {
      GdiColor c = colour ? ObjDef_Word(def, kAlternates + 2 * (colour - 1)) : ObjDef_Word(def, kStateColour);
      if (c != d->kc.valueColour) {
        d->kc.valueColour = c;
        r |= OBJ_RES_CHANGED;
      }
    }
    uint8_t vis = eff & OA_VISIBLE ? 1 : 0;
    if (vis != d->visible) {
      d->visible = vis;
      // Exactly one of the two state bits is set after this, matching what LOGIN_Create starts
      // with.
      d->kc.head.state = static_cast<uint16_t>(vis ? (d->kc.head.state | OS_VISIBLE) & ~OS_TRANSPARENT
                                                   : (d->kc.head.state & ~OS_VISIBLE) | OS_TRANSPARENT);
      // Returns before the remaining checks. They lose nothing, because each compares with a
      // stored value that is still old at the next update.
      return static_cast<uint16_t>((vis ? OBJ_RES_SHOW : OBJ_RES_HIDE) | OBJ_RES_CHANGED);
    }
    // The register can switch touch off, but it cannot grant touch that the definition does not
    // allow.
    uint8_t touch = (eff & kCtrlTouch) && (attr & kAttrTouch) ? 1 : 0;
    if (touch != d->touch) {
      d->touch = touch;
      r |= OBJ_RES_CHANGED;
    }
  }
  if (attr & OA_FLASH) {
    if (d->flash != sysFlash) {
      d->flash = sysFlash;
      r |= OBJ_RES_CHANGED;
    }
  }
  // Taking over the new state first makes this run once per change; a logout from elsewhere also
  // wipes the typed text.
  if (UserLoggedIn != ActionSuccess) {
    ActionSuccess = UserLoggedIn;
    if (!UserLoggedIn) clearTyped(d);
    // Showing again redraws the static part too, where the button caption is; a hidden panel stays
    // hidden.
    r |= static_cast<uint16_t>(d->visible ? OBJ_RES_SHOW | OBJ_RES_CHANGED : OBJ_RES_HIDE | OBJ_RES_CHANGED);
  }
  if (arg == 1) r |= OBJ_RES_CHANGED;
  return r;
}

}  // namespace

const uint32_t LOGIN_RecSize = sizeof(LoginData);

void LOGIN_ResetState() {
  std::memset(usrVar, 0, sizeof usrVar);
  std::memset(passVar, 0, sizeof passVar);
  ActionSuccess = 0;
}

// Lets through ASCII letters, digits and the editing keys. For anything else key gives a long
// beep.
int check_alphanum(int key) {
  if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') || (key >= 'a' && key <= 'z')) return 1;
  switch (key) {
    case FLDK_BACKSPACE: case FLDK_ENTER: case FLDK_ESCAPE: case FLDK_LEFT: case FLDK_RIGHT: case FLDK_UP:
    case FLDK_DOWN: case FLDK_CAPS:
      return 1;
    default: return 0;
  }
}

// Copies member by member. The text pointer is copied too, so both descriptors then edit the same
// buffer.
void LoadFCB(FldDesc* destination, const FldDesc* source) {
  destination->type = source->type;
  destination->flags = source->flags;
  destination->len = source->len;
  destination->decimals = source->decimals;
  destination->text = source->text;
  destination->textSize = source->textSize;
  destination->cursor = source->cursor;
  destination->textLen = source->textLen;
  destination->state = source->state;
  destination->keyLast = source->keyLast;
  destination->keyTap = source->keyTap;
  destination->wide = source->wide;
}

uint32_t LOGIN_Create(uint8_t* def, ObjData* rec) {
  LoginData* d = data(rec);
  GdiDC* dc = rec->dc;
  // Spares the object header, which is already filled in and holds the drawing context.
  std::memset(reinterpret_cast<uint8_t*>(d) + sizeof(ObjData), 0, sizeof(LoginData) - sizeof(ObjData));
  uint32_t attr = ObjDef_Attr(def);
  GdiRect r = ObjDef_Rect(def);
  // The value area lies inside the border: 3 pixels for an inset, 1 for a plain frame, 0 without
  // either.
  int inset = attr & kAttrInset ? 3 : attr & kAttrFrame ? 1 : 0;
  rec->value = SYSD_Rect(r.left + inset, r.top + inset, r.right - inset, r.bottom - inset);
  d->kc.head.dc = dc;
  d->visible = attr & OA_VISIBLE ? 1 : 0;
  d->touch = attr & kAttrTouch ? 1 : 0;
  d->kc.valueColour = ObjDef_Word(def, kStateColour);
  d->kc.caretWidth = 1;
  if (uint16_t c = ObjDef_Word(def, OD_CTRL)) {
    d->ctrl = SYS_LinkReg(c, 0x40 | 16);
    // If the register governs visibility, the panel starts hidden until the first update has read
    // the register, so it does not appear briefly when it should not.
    if (ObjDef_Word(def, OD_MASK) & OA_VISIBLE) d->visible = 0;
  }
  uint8_t flags = ObjDef_Byte(def, kFldFlags);
  setupField(&d->user, FLD_USER, USR_NAME_LEN, usrVar, sizeof usrVar, flags);
  setupField(&d->pass, FLD_USER_PASSWORD, USR_PASS_LEN, passVar, sizeof passVar, flags);
  if (ObjDef_Word(def, OD_TYPE) & OT_GRADIENT) {
    uint16_t g = ObjDef_Word(def, kFill);
    d->gradStart = ObjDef_Word(def, g + kGradStart);
    d->gradEnd = ObjDef_Word(def, g + kGradEnd);
  }
  // Without this, a user who is already logged in would look like a fresh login at the first
  // update.
  ActionSuccess = UserLoggedIn;
  layout(def, d);
  rec->state = d->visible ? OS_VISIBLE : OS_TRANSPARENT;
  return sizeof(LoginData);
}

// The static part comes first, as it would paint over the values.
void LOGIN_Paint(uint8_t* def, ObjData* rec, int parts) {
  LoginData* d = data(rec);
  if (parts & OBJ_PART_STATIC) paintFull(def, d);
  if (parts & OBJ_PART_DYNAMIC) paintContents(def, d);
}

uint16_t LOGIN_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  LoginData* d = data(rec);
  switch (code) {
    case OBJ_SIG_ACTIVATE: return activate(def, d, arg);
    case OBJ_SIG_KEY: return key(d, arg);
    case OBJ_SIG_UPDATE: return update(def, d, arg);
    default: return 0;
  }
}

void LOGIN_Destroy(uint8_t*, ObjData*) {}
