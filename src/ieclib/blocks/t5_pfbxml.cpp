// XML and menu blocks. Handles are DINTs; blocks with an ANY operand get its
// type code first, as the compiler passes it.
#include "ieclib/blocks/t5_pfbxml.h"

#include <cstdio>
#include <cstdlib>

#include "core/base/bytes.h"
#include "iec/t5_cnv.h"
#include "iec/t5_map.h"
#include "ieclib/stdlib/t5_str.h"
#include "ieclib/stdlib/t5_xml.h"

namespace t5pfb {
namespace {
using t5lib::D;

uint32_t H(uint8_t* db, uint16_t i) { return static_cast<uint32_t>(D(db, i)); }
const char* Str(uint8_t* db, uint16_t i) {
  const uint8_t* p = T5VMStr_GetText(db, i);
  return p ? reinterpret_cast<const char*>(p) : "";
}
void PutH(uint8_t* db, uint16_t i, uint32_t h) { SetD(db, i, static_cast<int32_t>(h)); }

// Text of a value of type t at operand `index` (STRING: its characters).
void ValueText(uint8_t* db, uint16_t t, uint16_t index, char* text, uint32_t size) {
  text[0] = 0;
  if (t == T5C_STRING) {
    std::snprintf(text, size, "%s", Str(db, index));
  } else if (const uint8_t* v = t5lib::Var(db, t, index)) {
    char n[48] = "";
    T5VMCnv_NumToSZPtr(v, t, n);
    std::snprintf(text, size, "%s", n);
  }
}

// A text read from the tree into operand (t, index): a STRING takes it cut
// at its maximum (emptied when the read failed); a number is converted, and
// left alone when the read failed.
void StoreText(uint8_t* db, uint16_t t, uint16_t index, const char* text, bool ok) {
  if (t == T5C_STRING) {
    T5VMStr_AscForceC(db, index, ok ? text : "");
  } else if (ok) {
    if (uint8_t* v = t5lib::Var(db, t, index)) T5VMCnv_SZToNumPtr(v, t, text);
  }
}

// Room for a STRING's text or a number's text of at most 127 characters.
uint32_t ReadSize(uint16_t t) { return t == T5C_STRING ? 256 : 128; }
}  // namespace

// ready, nodes, nodes.
uint32_t XMLMANAGER(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  SetB(db, o[0], T5Db_Heap(db) != nullptr);
  SetD(db, o[1], static_cast<int32_t>(T5XML_NodeCount(db)));
  SetD(db, o[2], static_cast<int32_t>(T5XML_NodeCount(db)));
  return 0;
}
uint32_t XMLLASTERROR(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetD(db, o[0], static_cast<int32_t>(T5XML_LastError(db)));
  return Answer(c);
}
// name, root.
uint32_t XMLNEWDOC(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) PutH(db, o[1], T5XML_Alloc(db, Str(db, o[0])));
  return Answer(c);
}
uint32_t XMLFREEDOC(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[1], T5XML_Free(db, H(db, o[0])));
  return Answer(c);
}
// parent, name, child.
uint32_t XMLADDCHILD(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) PutH(db, o[2], T5XML_AddChild(db, H(db, o[0]), Str(db, o[1])));
  return Answer(c);
}
uint32_t XMLGETPARENT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) PutH(db, o[1], T5XML_GetParent(db, H(db, o[0])));
  return Answer(c);
}
// node, name, child.
uint32_t XMLFIRSTCHILD(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) PutH(db, o[2], T5XML_FirstChild(db, H(db, o[0]), Str(db, o[1])));
  return Answer(c);
}
// parent, node, name, sibling.
uint32_t XMLNEXTCHILD(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) PutH(db, o[3], T5XML_NextChild(db, H(db, o[0]), H(db, o[1]), Str(db, o[2])));
  return Answer(c);
}
// node, name (out).
uint32_t XMLGETTAGNAME(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  char name[256];
  const bool ok = T5XML_GetTagName(db, H(db, o[0]), name, sizeof name);
  T5VMStr_AscForceC(db, o[1], ok ? name : "");
  return 0;
}
// node, name, equal.
uint32_t XMLCHECKTAGNAME(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  char name[T5XML_MAXTOKEN + 2];
  const bool ok = T5XML_GetTagName(db, H(db, o[0]), name, sizeof name);
  SetB(db, o[2], ok && T5VMStr_ICmp(name, Str(db, o[1])) == 0);
  return 0;
}
// t, node, destination, ok.
uint32_t XMLGETTAGCONT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  char text[256];
  const bool ok = T5XML_GetTagContents(db, H(db, o[1]), text, ReadSize(o[0]));
  StoreText(db, o[0], o[2], text, ok);
  SetB(db, o[3], ok);
  return 0;
}
// t, node, value, ok.
uint32_t XMLSETTAGCONT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  char text[256];
  ValueText(db, o[0], o[2], text, sizeof text);
  SetB(db, o[3], T5XML_SetTagContents(db, H(db, o[1]), text));
  return 0;
}
// node, text buffer (out).
uint32_t XMLGETTAGCONTT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) PutH(db, o[1], T5XML_GetTagContentsXS(db, H(db, o[0])));
  return Answer(c);
}
// node, text buffer, ok.
uint32_t XMLSETTAGCONTT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[2], T5XML_SetTagContentsXS(db, H(db, o[0]), H(db, o[1])));
  return Answer(c);
}
// t, node, attribute name, destination, ok.
uint32_t XMLGETTAGATTRIB(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  char text[256];
  const bool ok = T5XML_GetTagAttrib(db, H(db, o[1]), Str(db, o[2]), text, ReadSize(o[0]));
  StoreText(db, o[0], o[3], text, ok);
  SetB(db, o[4], ok);
  return 0;
}
// t, node, attribute name, value, ok.
uint32_t XMLSETTAGATTRIB(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  char text[256];
  ValueText(db, o[0], o[3], text, sizeof text);
  SetB(db, o[4], T5XML_SetTagAttrib(db, H(db, o[1]), Str(db, o[2]), text));
  return 0;
}
// path, root.
uint32_t XMLPARSEDOCFILE(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) PutH(db, o[1], T5XML_ParseFile(db, Str(db, o[0])));
  return Answer(c);
}
// text buffer, root.
uint32_t XMLPARSEDOCTXB(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) PutH(db, o[1], T5XML_ParseXS(db, H(db, o[0])));
  return Answer(c);
}
// node, path, ok.
uint32_t XMLWRITEDOCFILE(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[2], T5XML_WriteToFile(db, H(db, o[0]), Str(db, o[1])));
  return Answer(c);
}
// node, text buffer, ok.
uint32_t XMLWRITEDOCTXB(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[2], T5XML_WriteToXS(db, H(db, o[0]), H(db, o[1])));
  return Answer(c);
}

namespace {
// The elementary variable a symbol path names: its address and type code;
// null for a complex or unknown one.
uint8_t* Symbol(uint8_t* db, const char* path, uint16_t* type) {
  const T5CodeImage code = t5lib::Code(db);
  if (!code.p) return nullptr;
  uint8_t* p = T5VmSyb_ParseSingle(db, code, path, type);
  t5lib::Storage s;
  return p && (*type == T5C_STRING || t5lib::StorageOf(*type, &s)) ? p : nullptr;
}
}  // namespace

// symbol, value (STRING out).
uint32_t XMLGETSYBVALUE(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  uint16_t type = 0;
  const uint8_t* v = Symbol(db, Str(db, o[0]), &type);
  uint8_t* out = T5VMStr_Record(db, o[1]);
  if (!out) return 0;
  if (!v) {
    T5VMStr_AscForce(out, "", 0);
  } else if (type == T5C_STRING) {
    T5VMStr_CopyPtr(out, v);
  } else {
    char text[48] = "";
    T5VMCnv_NumToSZPtr(v, type, text);
    T5VMStr_AscForce(out, text, static_cast<uint32_t>(std::strlen(text)));
  }
  return 0;
}

// symbol, value, found (DINT).
uint32_t XMLSETSYBVALUE(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  uint16_t type = 0;
  uint8_t* v = Symbol(db, Str(db, o[0]), &type);
  if (v) {
    const char* text = Str(db, o[1]);
    if (type == T5C_STRING) T5VMStr_AscForce(v, text, T5VMStr_GetLength(db, o[1]));
    else T5VMCnv_SZToNumPtr(v, type, text);
  }
  SetD(db, o[2], v ? 1 : 0);
  return 0;
}

namespace {
constexpr const char* kMenuTag = "MNU";
constexpr const char* kMenuId = "ID";
}  // namespace

// parent, title, menu.
uint32_t HMINEWMENU(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint32_t parent = H(db, o[0]);
  uint32_t m = parent ? T5XML_AddChild(db, parent, kMenuTag) : T5XML_Alloc(db, kMenuTag);
  if (m && !(T5XML_SetTagContents(db, m, Str(db, o[1])) && T5XML_SetTagAttrib(db, m, kMenuId, "M"))) {
    T5XML_Free(db, m);
    T5XML_SetError(db, T5XML_NOMEMORY);
    m = 0;
  }
  PutH(db, o[2], m);
  return 0;
}

// menu, text, identifier, item.
uint32_t HMINEWMENUITEM(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  uint32_t item = T5XML_AddChild(db, H(db, o[0]), kMenuTag);
  char id[16];
  std::snprintf(id, sizeof id, "%ld", static_cast<long>(D(db, o[2])));
  if (item && !(T5XML_SetTagContents(db, item, Str(db, o[1])) && T5XML_SetTagAttrib(db, item, kMenuId, id))) {
    T5XML_Free(db, item);
    T5XML_SetError(db, T5XML_NOMEMORY);
    item = 0;
  }
  PutH(db, o[3], item);
  return 0;
}
// node, text, ok.
uint32_t HMIRENAMEMENU(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[2], T5XML_SetTagContents(db, H(db, o[0]), Str(db, o[1])));
  return Answer(c);
}
// node, ok.
uint32_t HMIDELMENU(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[1], T5XML_Free(db, H(db, o[0])));
  return Answer(c);
}

namespace {
// HMIMENU instance fields.
constexpr uint32_t kButtons = 0, kCurrent = 4, kRoot = 8, kEntries = 12, kCount = 140, kSelected = 144,
                   kTitle = 148, kList = 404, kTextRoom = 256;
// Operands: up, down, enter, back, menu; chosen, position, title, list.
enum MenuOp : uint32_t { kUp, kDown, kEnter, kBack, kMenu, kChosen, kPosition, kTitleOut, kListOut };

uint32_t Field(const uint8_t* in, uint32_t off) { return UTIL_GetDword(in + off); }
void SetField(uint8_t* in, uint32_t off, uint32_t v) { UTIL_PutDword(in + off, v); }

// The entries, title and item list of `menu`; the selection on the first,
// or kept where it was when `keep` and the menu still has that entry. False
// when the menu is no node (freed): nothing to show.
bool LoadMenu(uint8_t* db, uint8_t* in, uint32_t menu, bool keep = false) {
  char* title = reinterpret_cast<char*>(in + kTitle);
  char* list = reinterpret_cast<char*>(in + kList);
  const bool there = T5XML_GetTagContents(db, menu, title, kTextRoom) != 0;
  list[0] = 0;
  uint32_t n = 0, len = 0;
  for (uint32_t e = T5XML_FirstChild(db, menu, ""); e && n < kHmiMenuEntries; e = T5XML_NextChild(db, menu, e, "")) {
    SetField(in, kEntries + 4 * n++, e);
    char text[128];
    T5XML_GetTagContents(db, e, text, sizeof text);
    const uint32_t tl = static_cast<uint32_t>(std::strlen(text));
    // The list holds at most 255 characters, separator included.
    if (len > 0 && len + 1 <= kTextRoom - 1) list[len++] = '|';
    if (len + tl <= kTextRoom - 1) {
      std::memcpy(list + len, text, tl);
      len += tl;
    }
    list[len] = 0;
  }
  SetField(in, kCount, n);
  if (!keep || Field(in, kSelected) >= n) SetField(in, kSelected, 0);
  return there;
}

bool IsMenu(uint8_t* db, uint32_t node) {
  char id[128];
  return T5XML_GetTagAttrib(db, node, kMenuId, id, sizeof id) && std::strcmp(id, "M") == 0;
}
}  // namespace

uint32_t HMIMENU(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* o) {
  if (c != kCmdRun || !in) return Answer(c, kHmiMenuSize);
  SetD(db, o[kChosen], 0);
  bool rise[4];
  for (uint32_t k = 0; k < 4; ++k) {
    const bool now = t5lib::B(db, o[k]);
    rise[k] = now && !in[kButtons + k];
    in[kButtons + k] = now;
  }
  const uint32_t menu = H(db, o[kMenu]);
  if (!Field(in, kCurrent) || menu != Field(in, kRoot)) {
    SetField(in, kRoot, menu);
    SetField(in, kCurrent, menu);
    LoadMenu(db, in, menu);
    if (!menu) SetField(in, kCurrent, 0);
  } else if (!LoadMenu(db, in, Field(in, kCurrent), true) && Field(in, kCurrent) != menu) {
    // The program may change, delete or rebuild the tree (a new node can
    // take a freed handle) between cycles: the menu is read again each
    // cycle, and a sub-menu that is gone returns the display to the root.
    SetField(in, kCurrent, menu);
    LoadMenu(db, in, menu);
  }
  const uint32_t count = Field(in, kCount);
  uint32_t sel = Field(in, kSelected);
  const uint32_t selected = count ? Field(in, kEntries + 4 * sel) : 0;
  const uint32_t current = Field(in, kCurrent);
  if (rise[kEnter] && selected && IsMenu(db, selected)) {
    SetField(in, kCurrent, selected);
    LoadMenu(db, in, selected);
  } else if (!rise[kEnter] && rise[kBack] && current != Field(in, kRoot)) {
    if (uint32_t parent = T5XML_GetParent(db, current)) {
      SetField(in, kCurrent, parent);
      LoadMenu(db, in, parent);
    }
  } else if (count) {
    if (rise[kUp]) {
      sel = sel == 0 ? count - 1 : sel - 1;
    } else if (rise[kDown]) {
      sel = sel + 1 >= count ? 0 : sel + 1;
    } else if (rise[kEnter]) {
      char id[128];
      if (T5XML_GetTagAttrib(db, selected, kMenuId, id, sizeof id) && std::strcmp(id, "M") != 0)
        SetD(db, o[kChosen], static_cast<int32_t>(std::strtol(id, nullptr, 10)));
    }
    SetField(in, kSelected, sel);
  }
  SetD(db, o[kPosition], static_cast<int32_t>(Field(in, kSelected) + 1));
  T5VMStr_AscForceC(db, o[kTitleOut], reinterpret_cast<const char*>(in + kTitle));
  T5VMStr_AscForceC(db, o[kListOut], reinterpret_cast<const char*>(in + kList));
  return 0;
}

}  // namespace t5pfb
