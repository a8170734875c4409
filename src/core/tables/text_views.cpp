// Views into the downloaded screen program, filled by its loader.
#include "core/tables/text_views.h"

uint8_t PGM_UnicodePresent;
const uint8_t* pPGM_Fonts;
uint32_t PGM_FontsSize;

void TextViews_ResetState() {
  PGM_UnicodePresent = 0;
  pPGM_Fonts = nullptr;
  PGM_FontsSize = 0;
}
