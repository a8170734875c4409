// Screen programs for tests: readable pages and object definitions in, the
// screen-program body, the string table and stored bitmaps out, laid out as
// the controller reads them (little-endian, 32-bit values as two 16-bit
// halves, low half first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace screens {

using Body = std::vector<uint8_t>;

struct Rect {
  int16_t left, top, right, bottom;  // inclusive, as in a definition
};

// One object definition: the common head, then type fields set by offset.
class Def {
 public:
  // size 0 takes the type's definition size.
  Def(uint16_t type, uint32_t attributes, Rect rect, size_t size = 0);
  Def& access(int level);
  Def& gradientFlag();
  Def& mask(uint16_t m);
  Def& control(uint16_t link);
  Def& u8(size_t offset, uint8_t v);
  Def& u16(size_t offset, uint16_t v);
  Def& u32(size_t offset, uint32_t v);
  // Sets attribute bit 12 and the length word at 30, growing or cutting the bytes.
  Def& ownLength(uint16_t length);
  const Body& bytes() const { return b_; }

 private:
  Body b_;
};

// Typed definitions.
enum ShapeKind : uint8_t { LINE_DOWN = 0, LINE_UP = 1, RECTANGLE = 2, ELLIPSE = 3, ROUNDED = 4 };
Def Shape(ShapeKind kind, Rect r, uint16_t fill, uint16_t line, uint32_t attributes = 1, uint8_t penWidth = 1);
Def Text(Rect r, uint32_t textOffset, uint16_t background, uint16_t colour, uint32_t attributes = 0x801,
         uint8_t placement = 0x24, uint8_t font = 0);
// An active page button that switches to `target` on a press.
Def PageButton(Rect r, uint16_t target, uint32_t attributes = 0x4009, uint16_t face = 0xC638);
// A rectangular push button (switch) on the bit `stateBit` with the
// touch-event bit: grey background, blue when on, red when off; `action`
// is the option word's action (0 momentary, 1 set, 2 reset, 3 toggle).
Def PushButton(Rect r, uint16_t action, uint16_t stateBit, uint32_t attributes = 0x4019);
// A bitmap of frames at the given store offsets (16-bit pixels unless depth
// says otherwise); entries of 8 bytes carry the transparency flags.
Def Bitmap(Rect r, const std::vector<uint32_t>& frames, uint16_t frameLink = 0, uint8_t frameWidth = 32,
           uint32_t attributes = 1, uint8_t depth = 16, const std::vector<uint16_t>& frameFlags = {});

struct Page {
  uint16_t index = 0;  // page number - 1
  uint16_t colour = 0xFFDF;
  uint16_t version = 2;
  int16_t fault = 0;
  bool gradient = false;
  uint16_t gradStart = 0, gradEnd = 0, leadIn = 0, leadOut = 0;
  uint32_t extRef = 0;    // offset of the page's external-reference table
  uint32_t scanList = 0;  // offset of the dynamic scan lists
  int count = -1;         // object count written; -1: the number of objects
  std::vector<Def> objects;
};

// User menus: pages of items in the program's menu section. Texts are
// string offsets; a field names one of the program's field records.
struct MenuItem {
  uint16_t flags = 0;   // 1 editable field, 2 link to menu `target`, 4 link to screen `target`
  uint16_t target = 0;
  uint32_t text = 0;    // string offset, 0 none
  int field = -1;       // index into Program::menuFields, -1 none
};
struct MenuPage {
  uint16_t kind = 0;    // 1 hand-over (count = object type), bit 1 visibility register, bit 13 full bar
  int count = -1;       // -1: the number of items
  std::vector<MenuItem> items;
  uint32_t visibility = 0;  // register bit address (kind bit 1)
};
// A selectable, framed data-entry object (type 2) in font 0, black on
// white: field type, digits or characters, decimals, the value's register
// (word address and width code) and its limits.
Def EntryField(Rect r, uint8_t fieldType, uint8_t length, uint8_t decimals, uint16_t address, uint8_t width,
               uint32_t min, uint32_t max);
// A 36-byte field record.
Body MenuField(uint8_t type, uint8_t length, uint8_t decimals, uint32_t min, uint32_t max, uint8_t width,
               uint16_t reg, uint8_t flags = 0, uint8_t column = 0, uint32_t units = 0);

struct Program {
  uint16_t firstScreen = 1;  // written as firstScreen - 1 at 12
  uint16_t flags = 0;        // 0x100 16-bit texts
  uint16_t headerLength = 56;
  int64_t word0 = -1;        // -1: the program's length
  uint32_t fontCount = 0;
  uint32_t languageLink = 0, languages = 1;
  std::vector<uint32_t> extRefs;  // program-wide table (addresses); placed after the pages
  Body alarms;                    // alarm section; placed last, its offset at 16
  std::vector<Page> pages;
  int pageCount = -1;        // -1: the number of pages
  std::vector<MenuPage> menus;     // the menu section (header length 56 and more)
  std::vector<Body> menuFields;
};

// The screen-program body (the data of the screen table).
Body Build(const Program& program);
// Offset of page i's header inside the built body.
uint32_t PageOffset(const Program& program, size_t i);

// String table: one segment per language, the same texts at the same offsets.
// Texts are lines joined by '\n'; each line ends with a 0 character and the
// line count stands in the character before the text.
struct StringTable {
  Body body;
  std::vector<uint32_t> offsets;  // of each text, from the segment start
};
StringTable Strings(const std::vector<std::vector<std::string>>& languages, bool wide = false);

// One page with a one-pen trend graph: while the register at bit address
// `trigger` is set it samples the 16-bit register at `pen` every half second
// (unit: 10-ms counts) into daily files under the folder of `folderText`.
Program OnePenTrendGraph(uint16_t trigger, uint16_t pen, uint32_t folderText);

// A stored bitmap: the 6-byte header {packing kind, 0, 32-bit data length},
// then the data. Offsets into the store count from its 9th byte, so a bitmap
// placed at byte p of slot 0 has the offset p - 8.
Body StoredBitmap(uint8_t packing, const Body& data);
Body Raw16(int width, int height, const std::vector<uint16_t>& pixels);

}  // namespace screens
