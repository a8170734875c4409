// Object manager.
#include "hmi/objm.h"

// Without screen objects a pop-up answers Cancel at once.
void OBJM_CreatePopup(GdiDC*, const void*, OBJM_PopupCallback callback, int) {
  if (callback) callback(0);
}

void OBJM_Update(GdiDC*) {}
void OBJM_DestroyPage() {}
int OBJM_SlideKey() { return 0; }
int OBJM_Keypress(int, int, int) { return 0; }
