// Object manager calls used by the controller core.
#pragma once

#include <cstdint>

struct GdiDC;

using OBJM_PopupCallback = void (*)(int choice);

// Definitions of the built-in dialog pop-ups (the argument picks the dialog).
extern const uint8_t dialogObj[];
extern const uint8_t dialogFullObj[];

void OBJM_CreatePopup(GdiDC* dc, const void* definition, OBJM_PopupCallback callback, int argument);
void OBJM_Update(GdiDC* dc);
void OBJM_DestroyPage();
int OBJM_SlideKey();
int OBJM_Keypress(int action, int xOrKey, int y);
