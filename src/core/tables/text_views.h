// Views into the downloaded screen program that drawing needs: whether its
// texts are 16-bit characters, and its font section. The screen-program
// loader fills them; text and font code below the screens reads them.
#pragma once

#include <cstdint>

extern uint8_t PGM_UnicodePresent;  // texts are 16-bit words, not bytes
extern const uint8_t* pPGM_Fonts;    // font section, null without one
extern uint32_t PGM_FontsSize;       // bytes of the font section

// No program loaded: byte texts, no font section.
void TextViews_ResetState();
