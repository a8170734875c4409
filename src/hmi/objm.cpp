// Object manager.
#include "hmi/objm.h"

// Until the dialog object exists its definitions are empty.
const uint8_t dialogObj[1] = {0};
const uint8_t dialogFullObj[1] = {0};

// Without screen objects a pop-up answers Cancel at once.
void OBJM_CreatePopup(GdiDC*, const void*, OBJM_PopupCallback callback, int) {
  if (callback) callback(0);
}

void OBJM_Update(GdiDC*) {}
void OBJM_DestroyPage() {}
int OBJM_SlideKey() { return 0; }
int OBJM_Keypress(int, int, int) { return 0; }
