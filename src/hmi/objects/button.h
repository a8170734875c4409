// Layout shared by the page-switch button and the media button: the tab
// adjustment, the text rectangle and the symbol rectangle that share the
// button by the text placement.
#pragma once

#include <cstdint>

#include "graphics/gdi_dc.h"

struct ButtonLayout {
  GdiRect value;   // the button after the tab adjustment
  GdiRect text;    // where the text goes
  GdiRect icon;    // the symbol, squared and inside the definition rectangle
  GdiRect inner;   // the rounded face's inner rectangle (page button)
  uint8_t leftTab; // the tab points left
};

// pageButton: the page button's rounded shape and icon records are laid out
// too; the media button has neither.
ButtonLayout OBJ_ButtonLayout(const uint8_t* def, GdiDC* dc, bool pageButton);
