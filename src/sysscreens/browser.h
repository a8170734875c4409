// What the media browser (type 20) and the clone screen (type 26) share: one
// static run-time record, the listing of the medium through the directory
// client, the program passwords asked with the numeric keypad, and the
// painter of the dynamic part. One of the two screens is shown at a time.
#pragma once

#include <cstdint>

#include "data/capture.h"
#include "data/cfm.h"
#include "graphics/gdi_dc.h"
#include "hmi/objects/kpad.h"

// Screen states.
enum : uint16_t {
  MB_START = 0, MB_LIST = 1, MB_CONFIRM = 2, MB_ERROR = 3, MB_REQUEST = 4, MB_WAIT = 5, MB_PICTURE = 6,
  MB_PASS_CURRENT = 7, MB_PASS_NEW = 8
};
// Pending requests: listing, the worker jobs, then the media-manager requests.
enum : uint16_t {
  RQ_NONE = 0, RQ_LIST = 1, RQ_DELETE = 4, RQ_DELETE_ALL = 5, RQ_FORMAT = 6, RQ_SELECT = 0xF8, RQ_VIEW = 0xF9,
  RQ_SECURITY = 0xFA, RQ_VALIDATE = 0xFB, RQ_LOAD = 0xFC, RQ_RELEASE = 0xFD, RQ_SAVE = 0xFE
};
// Key codes of the legends.
constexpr uint8_t MBK_SELECT = 1, MBK_DELETE = 4, MBK_DELETE_ALL = 5, MBK_FORMAT = 6, MBK_UP = 30, MBK_DOWN = 31,
                  MBK_ESCAPE = 27, MBK_SAVE = 254;
// Key enable states.
constexpr uint8_t KEY_DISABLED = 0, KEY_RAISED = 1, KEY_PRESSED = 2, KEY_HIDDEN = 3;
constexpr int MB_KEYS = 8;
constexpr int MB_PATH = 512;
constexpr int MB_FILEBAR = 36;
// Results the screens show beside the media codes.
constexpr int MB_PATH_TOO_LONG = 1001;
constexpr int MB_BUSY = 83;
constexpr int MB_BAD_PASSWORD = 2001;
constexpr int MB_NO_SELECT = 2500;

struct MediaBrowserData {
  // Layout (right and bottom exclusive).
  GdiRect thisObj, title, list, fileBar, spaceLine, box, left, middle, right;
  int rows, rowHeight, charWidth;
  uint8_t clone;        // the clone screen's layout and keys
  uint8_t slot;         // RmSlot: 0 A:, 1 B:, 2 internal flash
  uint8_t options;      // operations allowed (0xCF from the system menu)
  uint8_t mediaButton;  // opened by a media button
  uint16_t state;
  uint16_t request;
  int32_t result;       // of the last request
  int32_t shown;        // shown in the listing box instead of the entries (0 none)
  CfmMediaParm parm;
  uint16_t savedState;
  // Keys.
  uint8_t keyState[MB_KEYS];
  int8_t pressedKey;    // legend key held, -1 none
  uint8_t pressed;
  uint8_t pendingKey;   // code acted on by the next update, 0 none
  uint16_t repeatStart, repeatPeriod;
  // Listing.
  uint32_t count, first;
  int sel;
  uint8_t listFailed;
  uint8_t scrollShown;
  uint32_t listSum;     // fingerprint of the listing shown
  uint16_t lastList;    // tick of the last listing request
  uint8_t refresh, fullRepaint, rowsDirty;
  // Busy clock.
  uint16_t busyStart, busyPeriod;
  uint8_t busy, busyStep, busyDrawn;
  // What the last paint showed.
  uint8_t keysDrawnFailed, pressedDrawn, boxShown, spaceDrawn;
  // File bar marquee.
  uint32_t marqueeStart;
  int marqueeOffset, marqueeShown, marqueeSel;
};

extern MediaBrowserData This_Data;
extern char filespec[MB_PATH], cwdname[MB_PATH], pathname[MB_PATH];
extern uint8_t SIFile[80];
extern uint32_t password;
extern uint8_t fLogin, fCurrent, fBadPswd;
extern CfmDirReq dirParm;
extern KeypadClient Kp_Data;

// Lays the window out for the browser or the clone screen; state 0.
void MB_Layout(bool clone);
// Path of the selected entry (or "*.*" without one) below the start
// directory (when asked) and the sub-path; 0 when it does not fit in 511.
int BuildFilespec(char* out, const CfmDirEntry* entry, int withStart);
// Asks for a listing of the current directory, or shows why it cannot.
void UpdateDir();
// The entry under the selection, or null.
const CfmDirEntry* MB_Selected();
// Moves the selection one row (dir -1 up, +1 down), scrolling at the edges.
void MB_Move(int dir);
// A touch in the listing box: selects the row it meets; 0x20, or 0 outside.
uint16_t MB_TouchList(int x, int y);
// The legend key under a point, -1 none, and a key's code.
int MB_KeyAt(int x, int y);
uint8_t MB_KeyCode(int key);
// The state a legend key is drawn in now (the listing's state considered).
uint8_t MB_KeyShown(int key);
// Repeats a held up or down key: the code due now, 0 none.
uint8_t MB_Repeat();
// Presses a key by touch or by program: drawn pressed, first repeat after
// 100 ticks, code pending.
void MB_Press(int key, uint8_t code);
// Runs the media parameters' refresh and the listing refresh once more than
// 100 ticks have passed; true when a listing was asked for.
bool MB_Refresh();
// Handles a finished listing request.
void MB_Listed(int32_t result);
// Advances the busy clock while a request is in flight; 0x20 when it moved.
uint16_t MB_Busy();
// Starts the busy clock of a request just queued.
void MB_BusyStart();
// The file-bar marquee; 0x20 when the bar must be drawn again.
uint16_t MB_Marquee();

// Passwords: opens the numeric keypad for the running (current) or the new
// program's password; a key from it (FLDR_* handled: 0x22 closed, 0x20
// changed); whether a password matches a security record.
void MorfKeypad(bool current);
uint16_t MB_PasswordKey(uint8_t key, bool* cancelled);
bool MB_PasswordMatches(const uint8_t* record, uint32_t scrambled);
bool MB_Protected(const uint8_t* record);
// Queues a media-manager request on the directory client; false while the
// client is busy.
bool MB_Queue(uint16_t request, uint32_t op, uintptr_t a1, uintptr_t a2);

// Queues the pending listing or program request (op 10 or 16-20) with the
// path it names (for a listing the pattern, with the medium's drive); the
// path must last until the answer. False when the request is none of those
// or the client is busy.
bool MB_QueueRequest(const char* path);
// States 4 and 5: issues the pending request through issue() once the
// directory client is free (dropped while safe removal is pending), keeps the
// busy clock, and hands the answer to done().
uint16_t MB_RequestStep(void (*issue)(), uint16_t (*done)(int32_t result));
// A touch outside the boxes: a listing row, or a legend key (Esc closes with
// the saved state word; any other acts in state 1 when usable).
uint16_t MB_TouchListOrKey(ObjData* rec, int x, int y);
// The password keypad closed: the next request (validate or load when the
// password matches the security record, else release) and state 4; *accepted
// (when given) is set on a match.
uint16_t MB_KeypadClosed(uint8_t* accepted);

// Painting.
void MB_StaticPaint(GdiDC* dc, const void* ownTitle, int titleFont, const char* title);
void Dynamic_Paint(GdiDC* dc, int clone, int x, int y);
void DrawKeyClone(GdiDC* dc, int x, int y, int key, int state);
void DrawNotifyClone(GdiDC* dc);
// The clone screen's text of a result code (its own table).
void MakeCloneStr(int result, char* out);
// Everything of the dynamic part is drawn again on its next paint.
void MB_RepaintAll();

// Back to the power-up state (tests).
void MB_ResetState();
