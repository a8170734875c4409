/*
 * Assembles screen programs, string tables and bitmaps as byte vectors. Def setters patch an
 * object's bytes by offset, pageBytes puts a page header before its objects, and Build places the
 * pages after the program header and appends the optional sections. Each section's offset is the
 * body's size at the moment it is appended, written back into the header, so the order of the
 * appends decides the layout. PageOffset serialises pages with the same helper and therefore
 * agrees with Build.
 */
#include "support/screen_pgm.h"

#include <algorithm>

namespace screens {
namespace {

// Indexed by object type. The typed builders rely on these sizes: type 5 gets 40 bytes, which
// leaves room for the page button's target at 36.
const uint16_t kDefSizes[36] = {32, 32, 66, 44, 56, 40, 58, 42, 32, 56, 56, 52, 32, 32, 56, 40, 32, 48,
                                32, 32, 32, 46, 40, 32, 68, 32, 32, 32, 32, 32, 32, 32, 32, 72, 66, 32};

// Grows the vector when needed, so writing at b.size() appends and writing further on fills the
// gap with zeros.
void put16(Body& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2, 0);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(Body& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// Does not grow the vector as put32 does: bytes at to at + 3 must exist.
uint32_t get32(const Body& b, size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8) | static_cast<uint32_t>(b[at + 2] | b[at + 3] << 8) << 16;
}

// Must agree with the fields pageBytes writes: version 1 adds the scan list at 14, version 2 the
// gradient word at 22, and a gradient four more words up to 32.
uint32_t headerBytes(const Page& p) {
  if (p.version == 0) return 14;
  if (p.version == 1) return 22;
  return p.gradient ? 32 : 24;
}

Body pageBytes(const Page& p) {
  Body b(headerBytes(p), 0);
  put16(b, 0, p.index);
  put16(b, 2, static_cast<uint16_t>(p.fault));
  // A count of 0 or more is written as given, even when it differs from the number of objects that
  // follow.
  put16(b, 4, static_cast<uint16_t>(p.count >= 0 ? p.count : static_cast<int>(p.objects.size())));
  put16(b, 6, p.colour);
  put16(b, 8, p.version);
  put32(b, 10, p.extRef);
  // The version checks keep the header at its length. A scan list written into a 14-byte version 0
  // header would grow it to 18 and shift the objects.
  if (p.version >= 1) put32(b, 14, p.scanList);
  if (p.version >= 2) put16(b, 22, p.gradient ? 1 : 0);
  if (p.version >= 2 && p.gradient) {
    put16(b, 24, p.gradStart);
    put16(b, 26, p.gradEnd);
    put16(b, 28, p.leadIn);
    put16(b, 30, p.leadOut);
  }
  for (const Def& d : p.objects) b.insert(b.end(), d.bytes().begin(), d.bytes().end());
  return b;
}

}  // namespace

// An explicit size wins over the table, and types from 36 up get 32 bytes. The rectangle ends at
// byte 18, so a smaller size grows to that.
Def::Def(uint16_t type, uint32_t attributes, Rect r, size_t size) {
  b_.assign(size ? size : (type < 36 ? kDefSizes[type] : 32), 0);
  put16(b_, 0, type);
  put32(b_, 2, attributes);
  put16(b_, 10, static_cast<uint16_t>(r.left));
  put16(b_, 12, static_cast<uint16_t>(r.top));
  put16(b_, 14, static_cast<uint16_t>(r.right));
  put16(b_, 16, static_cast<uint16_t>(r.bottom));
}

// The level goes into bits 12 to 14 of the type word: type 5 at level 2 becomes 0x2005. The bits
// are ORed in, so a second call adds to the first level instead of replacing it.
Def& Def::access(int level) {
  put16(b_, 0, static_cast<uint16_t>((b_[0] | b_[1] << 8) | (level & 7) << 12));
  return *this;
}
// Bit 15 of the type word, just above the access level.
Def& Def::gradientFlag() {
  b_[1] |= 0x80;
  return *this;
}
Def& Def::mask(uint16_t m) { return u16(6, m); }
Def& Def::control(uint16_t link) { return u16(8, link); }
Def& Def::u8(size_t offset, uint8_t v) {
  if (b_.size() <= offset) b_.resize(offset + 1, 0);
  b_[offset] = v;
  return *this;
}
Def& Def::u16(size_t offset, uint16_t v) {
  put16(b_, offset, v);
  return *this;
}
Def& Def::u32(size_t offset, uint32_t v) {
  put32(b_, offset, v);
  return *this;
}
// The bytes are first brought to at least 32 so that the length word at 30 exists. The last resize
// then cuts to the exact length; with 20, the attribute bit stays but the length word is cut off
// again.
Def& Def::ownLength(uint16_t length) {
  b_.resize(std::max<size_t>(length, 32), 0);
  put32(b_, 2, get32(b_, 2) | 0x1000);
  put16(b_, 30, length);
  b_.resize(length);
  return *this;
}

Def Shape(ShapeKind kind, Rect r, uint16_t fill, uint16_t line, uint32_t attributes, uint8_t penWidth) {
  return Def(0, attributes, r).u16(18, fill).u16(20, line).u8(26, 1).u8(27, penWidth).u8(29, kind);
}

Def Text(Rect r, uint32_t textOffset, uint16_t background, uint16_t colour, uint32_t attributes, uint8_t placement,
         uint8_t font) {
  return Def(1, attributes, r).u16(18, background).u16(20, colour).u32(22, textOffset).u8(26, placement).u8(27, font);
}

Def PageButton(Rect r, uint16_t target, uint32_t attributes, uint16_t face) {
  return Def(5, attributes, r).u16(18, face).u16(20, 0).u16(36, target);
}

Def PushButton(Rect r, uint16_t action, uint16_t stateBit, uint32_t attributes) {
  return Def(6, attributes, r).u16(18, 0x8410).u16(20, 0x0000).u16(32, 0x001F).u16(34, 0xF800)
      .u16(40, static_cast<uint16_t>(0x0040 | action)).u16(42, stateBit).u8(44, 1);
}

// Entries start at 42 and take 4 bytes, or 8 with flags. Two frames with flags give 58 bytes:
// offsets at 42 and 50, flags at 48 and 56. When flags are given there must be one for each frame,
// as they are read by the frame's index.
Def Bitmap(Rect r, const std::vector<uint32_t>& frames, uint16_t frameLink, uint8_t frameWidth, uint32_t attributes,
           uint8_t depth, const std::vector<uint16_t>& frameFlags) {
  size_t entry = frameFlags.empty() ? 4 : 8;
  Def d(8, attributes, r, 42 + entry * frames.size());
  d.u8(28, static_cast<uint8_t>(frames.size())).u16(36, frameLink).u8(38, frameWidth).u8(40, depth);
  for (size_t i = 0; i < frames.size(); ++i) {
    d.u32(42 + i * entry, frames[i]);
    if (entry == 8) d.u16(42 + i * entry + 6, frameFlags[i]);
  }
  return d.ownLength(static_cast<uint16_t>(42 + entry * frames.size()));
}

// With the default 56-byte header and a first page of one 32-byte object (24 + 32), page 1 starts
// at 112. An i equal to the number of pages gives the end of the last one.
uint32_t PageOffset(const Program& program, size_t i) {
  uint32_t off = program.headerLength;
  for (size_t k = 0; k < i; ++k) off += static_cast<uint32_t>(pageBytes(program.pages[k]).size());
  return off;
}

Body Build(const Program& program) {
  Body b(program.headerLength, 0);
  put16(b, 8, program.headerLength);
  put16(b, 10, static_cast<uint16_t>(program.pageCount >= 0 ? program.pageCount
                                                            : static_cast<int>(program.pages.size())));
  put16(b, 12, static_cast<uint16_t>(program.firstScreen - 1));
  put16(b, 14, program.flags);
  // Optional header fields are written only when the header is long enough to hold them.
  if (program.headerLength >= 24) put32(b, 20, program.fontCount);
  if (program.headerLength >= 32) {
    put32(b, 24, program.languageLink);
    put32(b, 28, program.languages);
  }
  // The words above grow a header shorter than 16 bytes. Cutting it back keeps the first page at
  // headerLength, where PageOffset puts it.
  b.resize(program.headerLength);
  for (const Page& p : program.pages) {
    Body pb = pageBytes(p);
    b.insert(b.end(), pb.begin(), pb.end());
  }
  if (!program.extRefs.empty() && program.headerLength >= 48) {
    put32(b, 44, static_cast<uint32_t>(b.size()));
    for (uint32_t a : program.extRefs) {
      size_t at = b.size();
      put32(b, at, a);
      put32(b, at + 4, 0);
    }
  }
  // The alarm bytes come after the pages and external references but before any menu data.
  if (!program.alarms.empty() && program.headerLength >= 20) {
    put32(b, 16, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), program.alarms.begin(), program.alarms.end());
  }
  // Field records go first, then the menus, then the table of menu offsets, because each part
  // stores offsets of the one before it. The header word at 52 points at that final table.
  if (!program.menus.empty() && program.headerLength >= 56) {
    std::vector<uint32_t> fields, menus;
    for (const Body& f : program.menuFields) {
      fields.push_back(static_cast<uint32_t>(b.size()));
      b.insert(b.end(), f.begin(), f.end());
    }
    for (const MenuPage& m : program.menus) {
      menus.push_back(static_cast<uint32_t>(b.size()));
      size_t at = b.size();
      put16(b, at, m.kind);
      put16(b, at + 2, static_cast<uint16_t>(m.count >= 0 ? m.count : static_cast<int>(m.items.size())));
      for (const MenuItem& it : m.items) {
        at = b.size();
        put16(b, at, it.flags);
        put16(b, at + 2, it.target);
        put32(b, at + 4, it.text);
        // Items hold the record's offset in the body, or 0 for none; at() throws for an index
        // without a record.
        put32(b, at + 8, it.field >= 0 ? fields.at(static_cast<size_t>(it.field)) : 0);
      }
      if (m.kind & 2) put32(b, b.size(), m.visibility);
    }
    put32(b, 52, static_cast<uint32_t>(b.size()));
    for (uint32_t off : menus) put32(b, b.size(), off);
  }
  // Written last, since the length is known only after every section is in place.
  put32(b, 0, program.word0 >= 0 ? static_cast<uint32_t>(program.word0) : static_cast<uint32_t>(b.size()));
  return b;
}

Def EntryField(Rect r, uint8_t fieldType, uint8_t length, uint8_t decimals, uint16_t address, uint8_t width,
               uint32_t min, uint32_t max) {
  Def d(2, 0x0105, r);
  d.u16(18, 0xFFDF).u16(20, 0x0000).u16(32, 0x0000).u16(34, address).u8(36, width);
  d.u32(40, min).u32(44, max).u16(56, fieldType).u8(59, length).u8(60, decimals).u8(61, 0);
  return d;
}

// Bytes 20 to 35 stay zero.
Body MenuField(uint8_t type, uint8_t length, uint8_t decimals, uint32_t min, uint32_t max, uint8_t width,
               uint16_t reg, uint8_t flags, uint8_t column, uint32_t units) {
  Body f(36, 0);
  f[0] = type;
  f[1] = flags;
  f[2] = length;
  f[3] = decimals;
  put32(f, 4, min);
  put32(f, 8, max);
  f[12] = column;
  f[13] = width;
  put16(f, 14, reg);
  put32(f, 16, units);
  return f;
}

// Narrow texts "ab" and "c" give 1 a b 0 1 c 0, with offsets 1 and 5. The offsets are taken from
// the first language, so they fit another one only where its texts have the same lengths.
StringTable Strings(const std::vector<std::vector<std::string>>& languages, bool wide) {
  StringTable t;
  size_t unit = wide ? 2 : 1;
  std::vector<Body> segments;
  for (const auto& texts : languages) {
    Body seg;
    std::vector<uint32_t> offsets;
    for (const std::string& text : texts) {
      uint16_t lines = static_cast<uint16_t>(1 + std::count(text.begin(), text.end(), '\n'));
      if (wide) put16(seg, seg.size(), lines);
      else seg.push_back(static_cast<uint8_t>(lines));
      offsets.push_back(static_cast<uint32_t>(seg.size()));
      for (char c : text) {
        // The cast to uint8_t keeps a character from 0x80 up from being sign-extended in a wide
        // table.
        uint16_t ch = c == '\n' ? 0 : static_cast<uint8_t>(c);
        if (wide) put16(seg, seg.size(), ch);
        else seg.push_back(static_cast<uint8_t>(ch));
      }
      if (wide) put16(seg, seg.size(), 0);
      else seg.push_back(0);
    }
    if (t.offsets.empty()) t.offsets = offsets;
    segments.push_back(seg);
  }
  size_t size = 0;
  for (const Body& s : segments) size = std::max(size, s.size());
  // All segments get the longest one's size, made even: 7 narrow bytes become 8. Wide segments are
  // even already and gain one zero character.
  size = (size + unit) & ~static_cast<size_t>(1);
  // The first word leaves out its own 4 bytes: two 8-byte segments give 20 in a body of 24.
  put32(t.body, 0, static_cast<uint32_t>(4 + size * segments.size()));
  put32(t.body, 4, 0);
  for (Body s : segments) {
    s.resize(size, 0);
    t.body.insert(t.body.end(), s.begin(), s.end());
  }
  return t;
}

Body StoredBitmap(uint8_t packing, const Body& data) {
  Body b = {packing, 0};
  put32(b, 2, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The pixel list repeats until the area is full, so one value paints a plain bitmap. The list must
// not be empty, because its size is the divisor.
Body Raw16(int width, int height, const std::vector<uint16_t>& pixels) {
  Body b;
  for (int i = 0; i < width * height; ++i) put16(b, b.size(), pixels[static_cast<size_t>(i) % pixels.size()]);
  return b;
}

// The 92 bytes are the 68-byte fixed part, one 8-byte pen record at 68 and a 16-byte record at 76.
// That exceeds the type's default 56, hence the own length. The last write, at 88, ends exactly at
// 92, so the setters do not grow the definition.
Program OnePenTrendGraph(uint16_t trigger, uint16_t pen, uint32_t folderText) {
  const uint16_t length = 68 + 8 + 16;
  Def graph(10, 0x1, {100, 50, 499, 349}, length);
  graph.ownLength(length);
  graph.u16(18, 0xFFDF).u16(20, 0).u8(28, 1).u8(40, 0).u16(44, 50).u16(46, 100)
      .u16(48, trigger).u8(50, 16).u8(51, 0x08 | 0x10).u32(52, 0).u32(56, 2000);
  graph.u16(68, 0xF800).u16(70, 1).u16(72, pen).u8(74, 16);
  graph.u32(76 + 4, 0x04).u32(76 + 12, folderText);
  Program program;
  Page page;
  page.objects = {graph};
  program.pages = {page};
  return program;
}

}  // namespace screens
