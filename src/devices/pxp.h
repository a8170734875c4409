// Pixel pipeline: composes the drawing page (RGB565, key 1) over the
// displayed 32-bit buffer or the gradient layer, with an optional video hole,
// and converts the displayed picture back to RGB565 for captures.
#pragma once

#include <cstdint>

#include "graphics/gdi_dc.h"

// Set by the frame-buffer driver on kernel builds of 32 and above.
extern uint8_t fPxpEnable;

// Flag word.
constexpr uint8_t PXP_FLAG_GRADIENT = 0x01;  // the gradient layer lies behind the page
constexpr uint8_t PXP_FLAG_HOLE = 0x02;      // a video hole is cut into the picture
constexpr uint8_t PXP_FLAG_WAIT = 0x04;      // wait for the next composite to finish

// Overlay colour key of the video-hole composite (RGB565 value 1 seen as 24-bit colour).
constexpr uint32_t PXP_HOLE_KEY = 8;

// slots: the eight buffers of the frame-buffer mapping in the order slot 1, 2,
// 3, 4, 5, 6, 7, slot 0; pixelCount: width x height. Maps the engine's
// registers, resets it, programs the start values and runs a first composite.
void PXP_Init(uint32_t** slots, uint32_t pixelCount);
// Presents the current drawing page; 1, or 0 when a composite still runs, the
// page is not a slot or the engine's registers are not mapped.
int PXP_buf_next();
// Sets the wait flag; returns value.
int PXP_WaitUpdate(int value);
// Switches the gradient layer into the composite (on) or out of it; returns
// the layer (slot 5), or null when the pipeline is not running.
uint32_t* PXP_GradientEnabled(int on);
// on: switches the layer in and copies it into the background copy (slot 4),
// which it returns; off: switches the layer out.
uint32_t* PXP_GradientBkndEnab(int on);
// on: rect (right and bottom exclusive) becomes the video hole; off: no hole.
void PXP_HoleRect(const GdiRect* rect, int on);
// With the gradient layer in use: the displayed picture as RGB565 in page 2,
// whose address is returned; otherwise 0 (the caller reads its page itself).
uint16_t* PXP_Screen_Capture();
uint8_t PXP_Flags();
// Unmaps the engine's registers and forgets the slots.
void PXP_Exit();
// Back to the state before the first Init: registers unmapped, no slots, no
// size, flags and hole cleared, the engine not in use (fPxpEnable 0).
void PXP_ResetState();
// Physical address of a virtual one from the kernel's page map; 0xFFFFFFFF
// (-1) when the entry cannot be read or the page is not present.
uint32_t mem_virt2phy(const void* virt);
