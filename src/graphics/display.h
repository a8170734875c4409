// The display's drawing contexts and what every screen writes through them:
// the main screen's context (pDC) and the memory contexts, the presentation
// of a drawn page, and the two message lines (the console's notice and the
// debug line). The start-up creates the contexts; the screens, the system
// screens and the media side draw into them.
#pragma once

#include <cstdint>

struct GdiDC;

extern GdiDC *pDC, *pMemDC, *pMem2DC, *pMem3DC;

// The drawn page to the display (the still frame once, when one was opened).
int VID_Update();
// Whether the last page copy is done.
int VID_WaitUpdate();
// A two-line notice on the console of dc, shown at once.
void SystemMsg(GdiDC* dc, const char* line1, const char* line2);
// A line in the debug box of the main screen, shown for 200 ms.
void DebugMsg(const char* text);

// Every message pair shown with SystemMsg, for diagnostics; null when none.
extern void (*SystemMsgListener)(const char* line1, const char* line2);
// Called with every text DebugMsg shows (tests and logs); null by default.
extern void (*DebugMsgListener)(const char* text);

// No contexts and no listeners, as a fresh process starts.
void Display_ResetState();
