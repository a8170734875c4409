// Drawing helpers shared by the system screens: rectangles, text lines,
// raised edges and the framed box with a title bar.
#pragma once

#include "graphics/gdi_dc.h"

GdiRect SYSD_Rect(int left, int top, int right, int bottom);
// Text of one or more lines separated by '\n', placed in r by flags.
void SYSD_Text(GdiDC* dc, int flags, const GdiRect& r, const char* lines);
// A raised 3D edge in the shades of face.
void SYSD_Raised(GdiDC* dc, const GdiRect& r, GdiColor face);
// The box r in face with an ink border and a raised edge inside, and the
// title bar in bar; the font and text colour are left set for the title.
void SYSD_TitledBox(GdiDC* dc, const GdiRect& r, GdiColor face, GdiColor ink, const GdiRect& title, GdiColor bar,
                    GdiColor titleInk, int font);
// Key symbols drawn in the pen colour inside a key at (l, t) of w x h: a
// triangle pointing up, down, left or right with the given pen width, and the
// Enter arrow.
void SymUp(GdiDC* dc, int l, int t, int w, int h, int pen);
void SymDn(GdiDC* dc, int l, int t, int w, int h, int pen);
void SymLf(GdiDC* dc, int l, int t, int w, int h, int pen);
void SymRt(GdiDC* dc, int l, int t, int w, int h, int pen);
void SymCR(GdiDC* dc, int l, int t, int w, int h);
// A vertical scroll bar 18 pixels wide from (l, t) to the bottom b: frame,
// arrow cells at both ends and a thumb for `visible` of `total` rows from
// `first` on.
constexpr int SYSD_SCROLL_WIDTH = 18;
void SYSD_ScrollBar(GdiDC* dc, int l, int t, int b, int first, int visible, int total, GdiColor face, GdiColor ink);
