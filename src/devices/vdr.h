// Frame-buffer driver: maps the display, lays out the drawing pages, writes
// pixels through the raster operations, expands packed and palette bitmaps,
// copies blocks between pages and presents a finished page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_dc.h"

// Screen size in pixels, as the last successful Init found the display (0
// before one). The active width is the width of the drawn screen.
int VDR_ScreenWidth();
int VDR_ScreenHeight();
int VDR_ActiveWidth();
// Sets the screen size (the active width with it): Init does, on the
// display it maps; a test that lays out a screen without one does too.
void VDR_SetScreenSize(int width, int height);
// Back to the state before the first Init: the display released (its mapping,
// descriptor and composing pipeline), no pages, pages cleared, no screen size,
// copy raster operation, the bitmap pool's allocations forgotten (its buffer
// stays lent).
void VDR_ResetState();

// One static page buffer: an 800 x 480 RGB565 screen plus 32 bytes.
constexpr uint32_t VDR_PAGE_BUFFER = 768032;
constexpr uint32_t VDR_PAGE_BYTES = 768000;  // largest screen the pages hold
constexpr uint32_t VDR_POOL_BYTES = 6291456;

// The seven raster operations on one page word D under mask M with source S.
uint32_t ROP_Not(uint32_t d, uint32_t s, uint32_t m);
uint32_t ROP_Xor(uint32_t d, uint32_t s, uint32_t m);
uint32_t ROP_And(uint32_t d, uint32_t s, uint32_t m);
uint32_t ROP_Copy(uint32_t d, uint32_t s, uint32_t m);
uint32_t ROP_NotCopy(uint32_t d, uint32_t s, uint32_t m);
uint32_t ROP_Or(uint32_t d, uint32_t s, uint32_t m);
uint32_t ROP_NotOr(uint32_t d, uint32_t s, uint32_t m);

// Colour tables of palette bitmaps.
extern const GdiColor vdrPalette16[16];
GdiColor VDR_Palette256(uint8_t index);

// The eight driver operations.
int VDR_Init(GdiDC* dc);
int16_t VDR_Ioctl(GdiDC* dc, int request, int value);
int VDR_SetPixel(GdiDC* dc, int x, int y, GdiColor colour);
int VDR_GetPixel(GdiDC* dc, int x, int y);
void VDR_ScanLine(GdiDC* dc, int x, int y, int count, GdiColor colour);
// w x h pixels of one colour at (x, y) under the current raster operation, as
// h scan lines would draw them (cut to the screen, not to the clip).
void VDR_FillRect(GdiDC* dc, int x, int y, int w, int h, GdiColor colour);
void VDR_CreateDIB(GdiDC* dc, int x, int y, int w, int h, GdiDIB* dib);
// The same copy into the caller's buffer of room bytes (rows that do not fit
// are left out), for a copy that must outlive the next CreateDIB.
void VDR_CreateDIBInto(GdiDC* dc, int x, int y, int w, int h, GdiDIB* dib, uint8_t* out, size_t room);
void VDR_WriteDIB(GdiDC* dc, int x, int y, int w, int h, int sx, int sy, GdiDIB* dib);
void VDR_Close(GdiDC* dc);

void VDR_BitBlt(GdiDC* dst, int x, int y, int w, int h, GdiDC* src, int sx, int sy);
int VDR_SetActiveFrame(GdiDC* dc);
int VDR_CopyPage();
int VDR_CheckActiveFrame(GdiDC* dc);
int VDR_GetActiveFrame();
int VDR_IsPageCopied();
void VidPageUpdate();

// The current drawing page (the page last made active).
const uint16_t* VDR_GetDrawPage();
// The two-digit kernel build number that chose the mapping at the last Init.
int VDR_KernelBuild();

// Bitmap memory pool: up to VDR_POOL_BYTES of a buffer lent by its owner (the
// download image buffer, handed over at start-up). Without one the pool is
// empty and VDR_BmpGetMem returns null.
void VDR_SetBmpPool(uint8_t* buffer, uint32_t size);
void VDR_BmpClrMem();
uint8_t* VDR_BmpGetMem(uint32_t n);
// Counts the pool's resets: a block taken under another count is no longer
// the holder's.
uint32_t VDR_BmpPoolGeneration();
// Expands a stored bitmap into buffer and returns where the result begins.
// Without a key the result is width x height RGB565 pixels; with a key it is
// the keyed-run row format. size is the room at buffer in bytes; 0 stands for
// the room callers provide (3 x w x h bytes with a key, 2 x w x h without).
// Returns null when the result would not fit or the data cannot be staged.
uint8_t* VDR_BmpUnpack(GdiDIB* dib, uint8_t* buffer, uint32_t size = 0);
