// Pixel pipeline: composes the drawing page over the displayed 32-bit buffer.
#pragma once

#include <cstdint>

// Set by the frame-buffer driver on kernel builds of 32 and above.
extern uint8_t fPxpEnable;

// slots: the eight buffers of the frame-buffer mapping in the order slot 1, 2,
// 3, 4, 5, 6, 7, slot 0; pixelCount: width x height.
void PXP_Init(uint32_t** slots, uint32_t pixelCount);
// Presents the current drawing page; 1, or 0 when the page cannot be composed.
int PXP_buf_next();
int PXP_WaitUpdate(int value);
void PXP_Exit();
// Gradient layer and its background copy; null while the pipeline keeps none.
uint32_t* PXP_GradientEnabled(int on);
uint32_t* PXP_GradientBkndEnab(int on);
