#!/usr/bin/python3
"""Generates src/graphics/fonts_builtin.cpp: the seven built-in bitmap fonts in
their stored layout (112-byte header, then one glyph slot per character).

Glyphs come from free fonts packaged by Debian:
  font 0       the 5 x 7 "fixed" font of xfonts-base, in a 6 x 10 cell
  fonts 1-5    DejaVu Sans (fonts-dejavu-core), proportional
  font 32      DejaVu Sans Mono (fonts-dejavu-core), fixed pitch 13 x 25
rendered without anti-aliasing through FreeType (python3-freetype).

The build does not run this; its output is committed. Run it again only to
change the glyphs.

Usage: /usr/bin/python3 tools/fontgen/fontgen.py > src/graphics/fonts_builtin.cpp
"""
import os
import struct
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gencli  # noqa: E402

try:
    import freetype
except ImportError:  # only generating needs it; --help does not
    freetype = None

MISC = "/usr/share/fonts/X11/misc/5x7-ISO8859-1.pcf.gz"
SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"

# symbol, name field, ascent, descent, leading 1, leading 2, max width,
# average width, first code, last code, bytes per row, source, fixed pitch
FONTS = [
    ("fix5x7Font", "5x7 Font", 8, 2, 1, 0, 6, 6, 8, 255, 1, MISC, True),
    ("arial16Font", "San Seirf 10", 13, 3, 3, 0, 14, 7, 31, 255, 2, SANS, False),
    ("arial24Font", "Unnamed", 19, 5, 3, 1, 21, 11, 31, 255, 3, SANS, False),
    ("arial34Font", "Unnamed", 27, 6, 4, 1, 30, 16, 31, 255, 4, SANS, False),
    ("arial47Font", "San Serif 30", 38, 9, 6, 1, 43, 22, 30, 255, 6, SANS, False),
    ("arial66Font", "San Serif 40", 53, 13, 8, 2, 59, 31, 30, 255, 8, SANS, False),
    ("sysfontFont", "sysFont", 20, 5, 5, 0, 13, 13, 8, 255, 2, MONO, True),
]

DEFAULT_CHAR = 31
LOAD = freetype.FT_LOAD_RENDER | freetype.FT_LOAD_TARGET_MONO if freetype else 0


def char_of(code):
    """The character a code stands for: Latin-1, with the Windows names of 128-159."""
    if 32 <= code <= 126 or 160 <= code <= 255:
        return chr(code)
    if 128 <= code <= 159:
        try:
            return bytes([code]).decode("cp1252")
        except UnicodeDecodeError:
            return None
    return None


def render(face, ch):
    """(rows of pixel booleans, left, top, advance) of one character, or None."""
    if face.get_char_index(ord(ch)) == 0:
        return None
    face.load_char(ch, LOAD)
    g = face.glyph
    b = g.bitmap
    rows = []
    for r in range(b.rows):
        line = b.buffer[r * b.pitch:(r + 1) * b.pitch]
        rows.append([(line[c // 8] >> (7 - c % 8)) & 1 == 1 for c in range(b.width)])
    return rows, g.bitmap_left, g.bitmap_top, g.advance.x >> 6


def pick_size(path, ascent, descent, max_width, fixed):
    """The largest pixel size at which the printable ASCII glyphs fit the cell."""
    face = freetype.Face(path)
    best = None
    for px in range(4, 120):
        face.set_pixel_sizes(0, px)
        fits = True
        for code in range(33, 127):
            got = render(face, chr(code))
            if got is None:
                continue
            rows, left, top, adv = got
            if top > ascent or len(rows) - top > descent:
                fits = False
            if adv > max_width or (fixed and left + (len(rows[0]) if rows else 0) > max_width):
                fits = False
            if not fits:
                break
        if fits:
            best = px
        elif best is not None:
            break
    face.set_pixel_sizes(0, best)
    return face, best


def glyph_bits(rows, left, top, ascent, height, bpr, width):
    """Glyph rows, bytes per row each, most significant bit leftmost."""
    out = bytearray(height * bpr)
    limit = min(width, bpr * 8)
    for r, line in enumerate(rows):
        y = ascent - top + r
        if y < 0 or y >= height:
            continue
        for c, on in enumerate(line):
            x = left + c
            if on and 0 <= x < limit:
                out[y * bpr + x // 8] |= 0x80 >> (x % 8)
    return out


def box_glyph(ascent, descent, width, bpr):
    """The default character: an outlined box on the base line."""
    height = ascent + descent
    out = bytearray(height * bpr)
    top = max(1, ascent - (ascent * 3) // 4)
    bottom = ascent - 1
    left, right = 1, max(2, width - 2)
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            if y in (top, bottom) or x in (left, right):
                out[y * bpr + x // 8] |= 0x80 >> (x % 8)
    return out


def build(font):
    sym, name, asc, desc, lead1, lead2, maxw, avgw, first, last, bpr, path, fixed = font
    height = asc + desc
    if path == MISC:
        face = freetype.Face(path)
        face.set_pixel_sizes(0, 7)
        px = 7
    else:
        face, px = pick_size(path, asc, desc, maxw, fixed)
    space = render(face, " ")
    space_w = min(maxw, space[3]) if space else maxw // 2
    data = bytearray()
    for code in range(first, last + 1):
        if code == DEFAULT_CHAR:
            w = maxw if fixed else max(3, (avgw * 3) // 4)
            bits = box_glyph(asc, desc, w, bpr)
        else:
            ch = char_of(code)
            got = render(face, ch) if ch else None
            if got is None:
                w = maxw if fixed else space_w
                bits = bytearray(height * bpr)
            else:
                rows, left, top, adv = got
                w = maxw if fixed else max(1, min(maxw, adv))
                bits = glyph_bits(rows, left, top, asc, height, bpr, w)
        if not fixed:
            data.append(w)
        data += bits
    header = bytearray(name.encode("latin-1").ljust(64, b"\0"))
    header += struct.pack("<12i", asc, desc, lead1, lead2, maxw, avgw, 0, 0, first, last,
                          DEFAULT_CHAR, bpr)
    return sym, px, bytes(header + data)


def main():
    gencli.handle_options(__doc__, __file__)
    if freetype is None:
        sys.exit("fontgen.py: needs python3-freetype (apt-get install python3-freetype)")
    out = sys.stdout
    out.write("// Built-in fonts in their stored layout. Generated by tools/fontgen/fontgen.py\n")
    out.write("// from the 5x7 fixed font of xfonts-base and DejaVu Sans / Sans Mono; do not edit.\n")
    out.write('#include "graphics/gdi_font.h"\n')
    for font in FONTS:
        sym, px, blob = build(font)
        out.write("\n// %s: rendered at %d pixels\n" % (sym, px))
        out.write("alignas(4) const uint8_t %s[] = {\n" % sym)
        for i in range(0, len(blob), 24):
            out.write("    " + ",".join("0x%02x" % b for b in blob[i:i + 24]) + ",\n")
        out.write("};\n")
        out.write("const uint32_t %sSize = sizeof %s;\n" % (sym, sym))


if __name__ == "__main__":
    main()
