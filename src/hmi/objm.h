// Object manager calls used by the controller core.
#pragma once

struct GdiDC;

using OBJM_PopupCallback = void (*)(int choice);

void OBJM_CreatePopup(GdiDC* dc, const void* definition, OBJM_PopupCallback callback, int argument);
void OBJM_Update(GdiDC* dc);
void OBJM_DestroyPage();
int OBJM_SlideKey();
int OBJM_Keypress(int action, int xOrKey, int y);
