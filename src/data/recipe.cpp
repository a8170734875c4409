// The retained recipe table and the ingredient helpers: value texts of the
// recipe file to register values and back, field descriptors for showing and
// editing one ingredient.
#include "data/recipe.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/tables/nvram.h"
#include "data/fld.h"

namespace {

RecipeHooks g_hooks;

constexpr char kConfigError[] = "Config Error";
constexpr char kNone[] = "None";
// Ends with the 4-byte path offset at 32, hence 36.
constexpr uint32_t kRecordBytes = 36;
// Ends with the 8-byte lower limit at 44, hence 52.
constexpr uint32_t kIngredientBytes = 52;
constexpr uint8_t kKindText = 0x01;  // product-name kind: the register holds the name
// Register addresses accepted when no IEC program is bound; see Recipe_UsableRegister.
constexpr uint32_t kUsableLow = 1024, kUsableHigh = 0x10030FFFu;
constexpr int kFilterChars = 32;
constexpr int kScratch = 260;

// Recipe record fields.
constexpr uint32_t RR_KIND = 0, RR_COLUMNS = 4, RR_INGREDIENTS = 8, RR_PRODUCT = 16, RR_NAME = 24, RR_PATH = 32;
// Ingredient record fields.
constexpr uint32_t IR_TYPE = 0, IR_FORMAT = 1, IR_DIGITS = 2, IR_DECIMALS = 3, IR_WIDTH = 4, IR_MAX = 8,
                   IR_MIN = 12, IR_REGISTER = 16, IR_UNIT = 24, IR_NAME = 32, IR_LMAX = 36, IR_LMIN = 44;

// Numeric formats.
constexpr uint8_t NF_BINARY = 0, NF_UNSIGNED = 1, NF_SIGNED = 2, NF_HEX = 3, NF_REAL = 4, NF_REAL_EXP = 5,
                  NF_IP = 6, NF_LREAL = 15;

// The length in the header is capped at the table's own bound, so the range checks made on this
// record hold even with a wrong header.
UTIL_Record table() {
  UTIL_Record r;
  r.data = recipe_tbl + NV_HDR;
  r.len = std::min(NvHdr_Length(recipe_tbl), NV_RECIPE_BOUND);
  return r;
}

// A terminated text at an offset of the table, or null when it leaves it.
const char* tableText(uint32_t offset) {
  UTIL_Record t = table();
  if (offset >= t.len) return nullptr;
  const uint8_t* p = t.data + offset;
  // The terminator has to lie inside the table as well, or a reader of the text would run past its
  // end.
  if (!std::memchr(p, 0, t.len - offset)) return nullptr;
  return reinterpret_cast<const char*>(p);
}

// Offset of recipe `index`'s record, or 0 when there is none.
uint32_t recordOf(int index) {
  // The table holds the recipe count in the word at 2 and, in the dword at 4, the offset of a list
  // of record offsets. With the list at 100, recipe 2 is looked up at 108. Offset 0 can mean
  // "none" because the table's own header fields lie there.
  UTIL_Record t = table();
  uint32_t count = t.word(2);
  uint32_t offsets = t.dword(4);
  if (index < 0 || static_cast<uint32_t>(index) >= count || !t.has(offsets, 4 * count)) return 0;
  uint32_t rec = t.dword(offsets + 4u * static_cast<uint32_t>(index));
  return t.has(rec, kRecordBytes) && rec ? rec : 0;
}

void putName(char* name, uint32_t size, const char* text) {
  if (!name || !size) return;
  std::snprintf(name, size, "%s", text ? text : "");
}

struct Ingredient {
  uint8_t type, format, digits, decimals, width;
  uint32_t max, min, reg, unit, name;
  double lmax, lmin;
};

// Turns a column into one uniform description, so the other functions need not know the table
// layout. Returns false for a missing recipe or column, or an entry that leaves the table.
bool ingredientOf(int recipe, int column, Ingredient* g) {
  uint32_t rec = recordOf(recipe);
  if (!rec || column < 0) return false;
  UTIL_Record t = table();
  int columns = static_cast<int16_t>(t.word(rec + RR_COLUMNS));
  *g = Ingredient{};
  // Column 0 is the product name and has no ingredient record: its description is made up from the
  // recipe record, with a fixed length.
  if (column == 0) {
    g->type = RCP_NAME_TYPE;
    g->digits = RCP_FIELD_MAX;
    g->reg = t.dword(rec + RR_PRODUCT);
    return true;
  }
  // The count includes column 0, so a count of 4 allows columns 1 to 3. The offset list is indexed
  // by the column number itself.
  if (column >= columns) return false;
  uint32_t list = t.dword(rec + RR_INGREDIENTS);
  if (!t.has(list, 4u * static_cast<uint32_t>(column) + 4)) return false;
  uint32_t at = t.dword(list + 4u * static_cast<uint32_t>(column));
  if (!at || !t.has(at, kIngredientBytes)) return false;
  g->type = t.byte(at + IR_TYPE);
  g->format = t.byte(at + IR_FORMAT);
  g->digits = t.byte(at + IR_DIGITS);
  g->decimals = t.byte(at + IR_DECIMALS);
  g->width = t.byte(at + IR_WIDTH);
  g->max = t.dword(at + IR_MAX);
  g->min = t.dword(at + IR_MIN);
  g->reg = t.dword(at + IR_REGISTER);
  g->unit = t.dword(at + IR_UNIT);
  g->name = t.dword(at + IR_NAME);
  // Read directly from the data, which the check of all 52 bytes above allows.
  g->lmax = UTIL_GetDouble(t.data + at + IR_LMAX);
  g->lmin = UTIL_GetDouble(t.data + at + IR_LMIN);
  return true;
}

uint8_t kindOf(const Ingredient& g) { return g.type & RCP_KIND_MASK; }

bool isText(const Ingredient& g, int column) { return column == 0 || kindOf(g) == RCP_KIND_TEXT; }

// Bits a register read or write of the ingredient covers; 0 for a bad width.
uint32_t widthBits(const Ingredient& g) {
  // An LREAL is 64 bits whatever its width field says.
  if (kindOf(g) == RCP_KIND_NUMERIC && g.format == NF_LREAL) return 64;
  switch (g.width) {
    case 1: case 8: case 16: case 32: case 64: return g.width;
    default: return 0;
  }
}

// The register text of a text column, at most `max` characters.
void registerText(const Ingredient& g, char* out, int max) {
  // Zeroed and one byte longer than the longest read, so the scan always finds an end. The
  // caller's buffer needs room for max + 1 characters.
  uint8_t raw[kScratch] = {};
  max = std::min(max, kScratch - 1);
  if (max > 0) PlcReg_Get(raw, g.reg, static_cast<uint32_t>(max) * 8u);
  int n = 0;
  while (n < max && raw[n]) ++n;
  std::memcpy(out, raw, static_cast<size_t>(n));
  out[n] = 0;
}

// The current value of a numeric, timer or enumeration column.
void readValue(const Ingredient& g, const RecipeIngRef* ref, uint32_t* v32, double* v64) {
  *v32 = 0;
  *v64 = 0;
  // Outside a register the value comes through the caller's pointers; a missing one reads as 0.
  if (!ref->fromRegister) {
    if (ref->value) *v32 = *ref->value;
    if (ref->lvalue) *v64 = *ref->lvalue;
    return;
  }
  uint32_t bits = widthBits(g);
  // Only an LREAL uses all 64 bits. For other formats the low 4 bytes are taken and the upper half
  // is dropped.
  if (bits == 64) {
    uint8_t raw[8] = {};
    PlcReg_Get(raw, g.reg, 64);
    if (g.format == NF_LREAL && kindOf(g) == RCP_KIND_NUMERIC) std::memcpy(v64, raw, 8);
    else std::memcpy(v32, raw, 4);
    return;
  }
  if (!bits) return;
  uint8_t raw[4] = {};
  PlcReg_Get(raw, g.reg, bits);
  if (bits == 1) {
    *v32 = raw[0] & 1u;
    return;
  }
  // Starts at 0 so the bytes a narrow register does not supply are clear. A signed 16-bit 0xFFFE
  // is then widened to 0xFFFFFFFE, which is -2 in both.
  uint32_t v = 0;
  std::memcpy(&v, raw, bits / 8);
  // A signed value in a narrower register keeps its sign.
  if (kindOf(g) == RCP_KIND_NUMERIC && g.format == NF_SIGNED && bits < 32 && (v >> (bits - 1) & 1u))
    v |= ~0u << bits;
  *v32 = v;
}

// Judges single characters, not their position: a '-' in the middle of a signed number is kept,
// and the conversion later stops at it.
bool keep(const Ingredient& g, char c) {
  auto digit = [c]() { return c >= '0' && c <= '9'; };
  switch (kindOf(g)) {
    case RCP_KIND_TIMER: return digit() || c == '.' || c == ':';
    case RCP_KIND_NUMERIC:
      switch (g.format) {
        case NF_BINARY: return c == '0' || c == '1';
        case NF_UNSIGNED: return digit();
        case NF_SIGNED: return digit() || c == '-';
        case NF_HEX: return digit() || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        case NF_REAL: case NF_LREAL: return digit() || c == '-' || c == '.';
        case NF_REAL_EXP: return digit() || c == 'e' || c == 'E' || c == '-' || c == '.';
        case NF_IP: return digit() || c == '.';
        default: return true;
      }
    default: return true;
  }
}

uint32_t ipOf(const char* s) {
  uint32_t v = 0;
  for (int part = 0; part < 4; ++part) {
    char* end = nullptr;
    unsigned long n = std::strtoul(s, &end, 10);
    v = v << 8 | (static_cast<uint32_t>(n) & 0xFFu);
    s = end && *end == '.' ? end + 1 : end;
    if (!s) break;
  }
  return v;
}

// Field descriptor of a column, without its value.
void describe(FldDesc* d, const Ingredient& g, int column, bool longer, char* text, uint16_t textSize) {
  *d = FldDesc{};
  d->text = text;
  d->textSize = textSize;
  d->flags = g.type & RCP_LEADING_ZEROS ? FLDF_LEADING_ZEROS : 0;
  // Never more decimals than digits, so the subtractions below cannot go negative and wrap in a
  // byte.
  uint8_t decimals = std::min(g.decimals, g.digits);
  if (isText(g, column)) {
    d->type = FLD_TEXT;
    // The longer form has one position more than the text; textLen stays at the ingredient's own
    // length.
    d->len = static_cast<uint8_t>(g.digits + (longer ? 1 : 0));
    d->textLen = g.digits;
    return;
  }
  d->min = g.min;
  d->max = g.max;
  switch (kindOf(g)) {
    case RCP_KIND_ENUM:
      d->type = FLD_ENUM;
      d->len = g.digits;
      d->decimals = g.decimals;
      // For an enumeration the min field holds the offset of its text table and is no limit, so
      // the limits are cleared.
      d->min = d->max = 0;
      d->weight = d->tableOffset = g.min;
      d->table = FLD_EnumTable(g.min);
      break;
    case RCP_KIND_TIMER:
      d->type = FLD_SECTIMER;
      d->len = g.digits;
      // Two numbers share the byte, decimals in the upper half and digits in the lower: 2 decimals
      // and 6 digits give 38 (0x26).
      d->decimals = static_cast<uint8_t>(g.decimals * 16 + g.digits % 16);
      break;
    default:
      switch (g.format) {
        case NF_BINARY: case NF_UNSIGNED: case NF_SIGNED: case NF_HEX:
          d->type = g.format;
          d->len = g.digits;
          d->decimals = decimals;
          break;
        case NF_REAL: case NF_REAL_EXP:
          d->type = g.format;
          // The length counts the digits without the decimals: 6 digits with 2 decimals give a
          // length of 4.
          d->len = static_cast<uint8_t>(g.digits - decimals);
          d->decimals = decimals;
          break;
        case NF_IP:
          d->type = FLD_IP;
          d->len = g.digits;
          d->decimals = decimals;
          break;
        case NF_LREAL:
          d->type = FLD_LREAL;
          d->len = static_cast<uint8_t>(g.digits - decimals);
          d->decimals = decimals;
          d->lmin = g.lmin;
          d->lmax = g.lmax;
          break;
        default:
          d->type = FLD_UNSIGNED;
          d->len = g.digits;
          break;
      }
      break;
  }
  // Looks at most at textSize - 1 characters, and at none when there is no buffer.
  d->textLen = static_cast<uint8_t>(text ? strnlen(text, textSize ? textSize - 1u : 0u) : 0);
}

}  // namespace

// Copies up to the first character outside printable ASCII, so a zero or a control character ends
// the name. The output needs RCP_FIELD_MAX + 1 bytes.
void Recipe_RegisterName(uint32_t reg, char* out) {
  uint8_t raw[RCP_FIELD_MAX] = {};
  PlcReg_Get(raw, reg, RCP_FIELD_MAX * 8);
  int n = 0;
  while (n < RCP_FIELD_MAX && raw[n] >= 32 && raw[n] <= 126) ++n;
  std::memcpy(out, raw, static_cast<size_t>(n));
  out[n] = 0;
}

int Recipe_UsableRegister(uint32_t address) {
  // With an IEC program bound, any address but 0 is accepted and the range test does not apply.
  if (PlcReg_IecBound()) return address != 0;
  return address >= kUsableLow && address <= kUsableHigh;
}

// Returns 1 with the name, or 0 with "Config Error" in its place. With constant set the name comes
// from the table and no register is read.
int GetRecipeNamePath(int index, char* name, uint32_t nameSize, const char** path, int constant) {
  uint32_t rec = recordOf(index);
  if (!rec) {
    putName(name, nameSize, kConfigError);
    return 0;
  }
  UTIL_Record t = table();
  // Set before the register is looked at, so the caller has the path even if reading the name
  // fails. Without a record it is left untouched.
  if (path) *path = tableText(t.dword(rec + RR_PATH));
  if (constant) {
    putName(name, nameSize, tableText(t.dword(rec + RR_NAME)));
    return 1;
  }
  PlcRegAddr product = t.dword(rec + RR_PRODUCT);
  if (!Recipe_UsableRegister(product)) {
    putName(name, nameSize, kConfigError);
    return 0;
  }
  if (t.byte(rec + RR_KIND) & kKindText) {
    char text[RCP_NAME_ROOM] = {};
    if (!PlcReg_Get(text, product, RCP_FIELD_MAX * 8)) {
      putName(name, nameSize, kConfigError);
      return 0;
    }
    // An empty name register is a valid state with no product chosen, so it still returns 1.
    putName(name, nameSize, text[0] ? text : kNone);
    return 1;
  }
  uint8_t b[2] = {};
  if (!PlcReg_Get(b, product, 16)) {
    putName(name, nameSize, kConfigError);
    return 0;
  }
  // A product number is one 16-bit register and 0 means no product; the longest text, "65535",
  // fits the buffer.
  uint16_t v = UTIL_GetWord(b);
  char number[8];
  std::snprintf(number, sizeof number, "%d", static_cast<int>(v));
  putName(name, nameSize, v ? number : kNone);
  return 1;
}

int Recipe_Product(int recipe, uint32_t* reg, int* byName) {
  uint32_t rec = recordOf(recipe);
  if (!rec) return 0;
  UTIL_Record t = table();
  if (reg) *reg = t.dword(rec + RR_PRODUCT);
  if (byName) *byName = t.byte(rec + RR_KIND) & kKindText ? 1 : 0;
  return 1;
}

int Recipe_Columns(int recipe) {
  uint32_t rec = recordOf(recipe);
  if (!rec) return 0;
  // A negative count reads as no columns.
  return std::max<int>(0, static_cast<int16_t>(table().word(rec + RR_COLUMNS)));
}

const char* Recipe_IngredientName(int recipe, int column) {
  Ingredient g;
  // Column 0 has no ingredient record and thus no name.
  if (column < 1 || !ingredientOf(recipe, column, &g)) return nullptr;
  return tableText(g.name);
}

uint8_t Recipe_ColumnType(int recipe, int column) {
  Ingredient g;
  return ingredientOf(recipe, column, &g) ? g.type : 0;
}

namespace {

// Only the characters the format can hold, among the first 32, in place.
void filter(const Ingredient& g, char* s) {
  int out = 0;
  // The limit counts characters read, not characters kept. For an unsigned format "12 kg" becomes
  // "12". Writing in place works since the output never overtakes the input.
  for (int i = 0; i < kFilterChars && s[i]; ++i)
    if (keep(g, s[i])) s[out++] = s[i];
  s[out] = 0;
}

// Whether a filtered integer text fits the ingredient's register. Only a
// file written elsewhere holds one that does not (70000 for 16 bits): it
// would be stored cut to the register's width, a plainly other value.
bool fits(const Ingredient& g, const char* s) {
  if (kindOf(g) != RCP_KIND_NUMERIC) return true;
  const uint32_t bits = widthBits(g);
  // A bad width is not judged here; RsLoadIngValue refuses it when it comes to write the register.
  if (bits == 0 || bits == 64) return true;
  const uint64_t top = bits == 32 ? 0xFFFFFFFFull : (1ull << bits) - 1;
  uint64_t v = 0;
  switch (g.format) {
    case NF_BINARY:
    case NF_HEX:
      for (const char* p = s; *p; ++p) {
        // Relies on filter() having left only valid digits. Setting bit 0x20 makes letters lower
        // case, so 'F' and 'f' both give 15.
        const uint64_t n = *p <= '9' ? static_cast<uint64_t>(*p - '0') : static_cast<uint64_t>((*p | 0x20) - 'a' + 10);
        v = (g.format == NF_BINARY ? v << 1 : v << 4) | n;
        // Leaving at the first excess also keeps v small enough that the next shift cannot
        // overflow.
        if (v > top) return false;
      }
      return true;
    case NF_UNSIGNED: {
      // strtoull only sets errno on overflow and never clears it, so an old value must go first.
      errno = 0;
      v = std::strtoull(s, nullptr, 10);
      return errno != ERANGE && v <= top;
    }
    case NF_SIGNED: {
      if (bits == 1) return true;
      errno = 0;
      const long long n = std::strtoll(s, nullptr, 10);
      // For 16 bits top is 65535, so the range is 32767 down to -32768.
      const long long high = static_cast<long long>(top >> 1);
      return errno != ERANGE && n <= high && n >= -high - 1;
    }
    default: return true;
  }
}

}  // namespace

// A trial of RsLoadIngValue that writes nothing: it filters a copy, so the caller's text stays as
// it was. A text column passes with any content.
int Recipe_LoadCheck(const RecipeIngRef* ref) {
  Ingredient g;
  if (!ref || !ref->text || !ingredientOf(ref->recipe, ref->column, &g)) return 0;
  if (!Recipe_UsableRegister(g.reg)) return 0;
  if (isText(g, ref->column)) return 1;
  char s[kFilterChars + 1];
  std::snprintf(s, sizeof s, "%s", ref->text);
  filter(g, s);
  return fits(g, s) ? 1 : 0;
}

int RsLoadIngValue(RecipeIngRef* ref) {
  Ingredient g;
  if (!ref || !ref->text || !ingredientOf(ref->recipe, ref->column, &g)) return 0;
  ref->type = g.type;
  const bool text = isText(g, ref->column);
  if (ref->fromRegister && !Recipe_UsableRegister(g.reg)) return 0;
  if (!text) {
    // Changes the caller's own text, which afterwards holds only the characters the format keeps.
    filter(g, ref->text);
    if (ref->fromRegister && !fits(g, ref->text)) return 0;
  }
  const char* s = ref->text;
  uint32_t v = 0;
  double lv = 0;
  switch (kindOf(g)) {
    case RCP_KIND_TIMER: {
      FldDesc d;
      char scratch[kScratch];
      std::snprintf(scratch, sizeof scratch, "%s", s);
      describe(&d, g, ref->column, false, scratch, sizeof scratch);
      double unused;
      // The present value is handed over before the conversion, and only after describe(), which
      // clears the whole descriptor.
      readValue(g, ref, &d.savedValue, &unused);
      d.editValue = d.savedValue;
      FLD_TimeConvert(&d);
      v = d.editValue;
      break;
    }
    case RCP_KIND_ENUM: v = static_cast<uint32_t>(std::strtol(s, nullptr, 10)); break;
    case RCP_KIND_NUMERIC:
      // Column 0 is a text whatever its kind bits say, so there is no number to parse.
      if (text) break;
      switch (g.format) {
        case NF_BINARY:
          // "101" gives 5; an empty text gives 0.
          for (const char* p = s; *p; ++p) v = v << 1 | static_cast<uint32_t>(*p - '0');
          break;
        case NF_UNSIGNED: v = static_cast<uint32_t>(std::strtoul(s, nullptr, 10)); break;
        case NF_SIGNED: v = static_cast<uint32_t>(std::strtol(s, nullptr, 10)); break;
        case NF_HEX:
          for (const char* p = s; *p; ++p) {
            char c = *p;
            uint32_t n = c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>((c | 0x20) - 'a' + 10);
            v = v << 4 | n;
          }
          break;
        case NF_REAL: case NF_REAL_EXP: {
          // The value travels as the bit pattern of a 32-bit float: "1.5" is 0x3FC00000.
          float f = static_cast<float>(std::strtod(s, nullptr));
          std::memcpy(&v, &f, 4);
          break;
        }
        case NF_IP: v = ipOf(s); break;
        case NF_LREAL: lv = std::strtod(s, nullptr); break;
        default: break;
      }
      break;
    default: break;
  }
  if (ref->fromRegister) {
    if (text) {
      // Exactly the ingredient's bytes: the text, then zeros.
      uint8_t raw[kScratch] = {};
      // The zeros behind a short text overwrite the rest of an older, longer one. With a length of
      // 0 nothing is written and the load still counts as done.
      int n = std::min<int>(g.digits, kScratch - 1);
      std::memcpy(raw, s, std::min<size_t>(std::strlen(s), static_cast<size_t>(n)));
      return n ? PlcReg_Set(g.reg, raw, static_cast<uint32_t>(n) * 8u) : 1;
    }
    uint32_t bits = widthBits(g);
    if (!bits) return 0;
    uint8_t raw[8] = {};
    if (kindOf(g) == RCP_KIND_NUMERIC && g.format == NF_LREAL) {
      std::memcpy(raw, &lv, 8);
    } else if (bits == 64) {
      // The text was parsed to 32 bits and must be widened: a signed -1 fills all 64 bits with
      // ones, while an unsigned 0xFFFFFFFF leaves the upper half 0.
      int64_t wide = g.format == NF_SIGNED ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
      std::memcpy(raw, &wide, 8);
    } else if (bits == 1) {
      raw[0] = static_cast<uint8_t>(v & 1u);
    } else {
      std::memcpy(raw, &v, 4);
    }
    return PlcReg_Set(g.reg, raw, bits);
  }
  // Without a register the text in ref is itself the result, so nothing remains to be stored.
  if (text) return 1;
  if (kindOf(g) == RCP_KIND_NUMERIC && g.format == NF_LREAL) {
    if (ref->lvalue) *ref->lvalue = lv;
    return 1;
  }
  if (!ref->value) return 1;
  // A signed value is stored with all 32 bits so that its sign survives; the narrower copies below
  // would lose it.
  if (kindOf(g) == RCP_KIND_NUMERIC && g.format == NF_SIGNED) {
    *ref->value = v;
  } else if (g.width == 1) {
    *ref->value = (*ref->value & ~0xFFu) | (v & 0xFFu);
  } else {
    // Only the ingredient's own bytes change: with 16 bits, 7 stored over 0x11112222 leaves
    // 0x11110007. The low bytes come first in memory.
    uint32_t bytes = std::min<uint32_t>(widthBits(g) / 8u, 4u);
    std::memcpy(ref->value, &v, bytes);
  }
  return 1;
}

int RsLoadFCB(FldDesc* d, RecipeIngRef* ref, char* text, uint16_t textSize) {
  Ingredient g;
  if (!d || !ref || !ingredientOf(ref->recipe, ref->column, &g)) return 0;
  ref->type = g.type;
  if (ref->fromRegister && !Recipe_UsableRegister(g.reg)) return 0;
  // d->len is an input here: 255 on entry asks for the longer text form. It is read before
  // describe() clears the descriptor, so callers must set it first.
  describe(d, g, ref->column, d->len == 255, text, textSize);
  return 1;
}

int RsCallFLDUpdate(FldDesc* d, uint32_t value, RecipeIngRef* ref, int startEdit, double lvalue) {
  Ingredient g;
  if (!d || !ref || !ingredientOf(ref->recipe, ref->column, &g)) return 0;
  if (ref->fromRegister && !Recipe_UsableRegister(g.reg)) return 0;
  if (isText(g, ref->column)) {
    FLD_LitUpdate(d, startEdit);
    if (!d->text || !d->textSize) return 1;
    char src[kScratch];
    // A length of 255 at most stays within the scratch buffer.
    if (ref->fromRegister) registerText(g, src, d->len);
    else std::snprintf(src, sizeof src, "%s", ref->text ? ref->text : (d->text ? d->text : ""));
    int n = std::min<int>(static_cast<int>(strnlen(src, sizeof src)), std::min<int>(d->len, d->textSize - 1));
    std::memmove(d->text, src, static_cast<size_t>(n));
    // A text exactly one short of the field gets a space at the end: with a length of 9, 8
    // characters become 9. The terminator must still fit.
    if (n == d->len - 1 && n + 1 < d->textSize) d->text[n++] = ' ';
    d->text[n] = 0;
    d->textLen = static_cast<uint8_t>(n);
    return 1;
  }
  uint32_t v = value;
  double lv = lvalue;
  // The register wins over the value the caller passed in.
  if (ref->fromRegister) readValue(g, ref, &v, &lv);
  // Goes by the type that RsLoadFCB put into the descriptor, so that call has to come first.
  switch (d->type) {
    case FLD_SECTIMER: FLD_SecTimeUpdate(d, v, startEdit); break;
    case FLD_ENUM: FLD_EnumUpdate(d, v, startEdit); break;
    case FLD_REAL: case FLD_REAL_EXP: FLD_FloatUpdate(d, v, startEdit); break;
    case FLD_IP: FLD_IPUpdate(d, v, startEdit); break;
    case FLD_LREAL: FLD_LrealUpdate(d, lv, startEdit); break;
    default: FLD_NumUpdate(d, v, startEdit); break;
  }
  return 1;
}

int RsCallFLDEdit(FldDesc* d, uint32_t* value, RecipeIngRef* ref, uint8_t key, double* lvalue) {
  Ingredient g;
  if (!d || !ref || !ingredientOf(ref->recipe, ref->column, &g)) return FLDR_IGNORED;
  uint32_t scratch = 0;
  double lscratch = 0;
  // The editors always get a valid pointer; a caller that passes null just loses the new value.
  if (!value) value = &scratch;
  if (!lvalue) lvalue = &lscratch;
  if (isText(g, ref->column)) {
    // The comma separates fields in the recipe file, so it is refused unless shift is held.
    // Without the hook it is refused outright.
    if (key == ',' && !(g_hooks.shiftHeld && g_hooks.shiftHeld())) return FLDR_FULL;
    const uint8_t len = d->len;
    // The editor works with its own length; the field's is put back afterwards because the display
    // functions depend on it.
    d->len = FLD_EditorLength(len);
    int r = FLD_LitEdit(d, key);
    d->len = len;
    if (d->text && d->len + 1 < d->textSize) d->text[d->len + 1] = 0;
    return r;
  }
  switch (d->type) {
    case FLD_SECTIMER: return FLD_SecTimeEdit(d, value, key);
    case FLD_ENUM: return FLD_EnumEdit(d, value, key);
    case FLD_BINARY: case FLD_UNSIGNED: case FLD_SIGNED: case FLD_HEX: return FLD_NumEdit(d, value, key);
    case FLD_REAL: case FLD_REAL_EXP: return FLD_FloatEdit(d, value, key);
    case FLD_IP: return FLD_IPEdit(d, value, key);
    case FLD_LREAL: return FLD_LrealEdit(d, lvalue, key);
    default: return FLDR_IGNORED;
  }
}

namespace {

// The file keeps the register's value itself: the marks a field shows for a
// value beyond the ingredient's limits ("<<<<<", ">>>>>") would load back as
// 0, so a save formats with limits as wide as the field's type.
void wholeRange(FldDesc* d) {
  switch (d->type) {
    case FLD_SIGNED:
      // The limits are bit patterns in unsigned fields: these two are -2147483648 and 2147483647.
      d->min = 0x80000000u;
      d->max = 0x7FFFFFFFu;
      break;
    case FLD_REAL:
    case FLD_REAL_EXP:
      d->min = 0xFF800000u;  // -infinity
      d->max = 0x7F800000u;  // +infinity
      break;
    case FLD_LREAL:
      d->lmin = -HUGE_VAL;
      d->lmax = HUGE_VAL;
      break;
    default:
      d->min = 0;
      d->max = 0xFFFFFFFFu;
      break;
  }
}

// A field text made only of the marks of a value it cannot show.
bool isMarks(const char* t) {
  // The text must consist of one repeated mark: "<<<<" counts, "+5" and an empty text do not.
  if (!t[0] || !std::strchr("+*<>", t[0])) return false;
  for (const char* p = t; *p; ++p)
    if (*p != t[0]) return false;
  return true;
}

}  // namespace

int RsSaveOneIngValue(RecipeIngRef* ref) {
  Ingredient g;
  if (!ref || !ref->text || !ref->textSize || !ingredientOf(ref->recipe, ref->column, &g)) return 0;
  ref->type = g.type;
  // For an ingredient not marked as saved the text is left as it is and only measured.
  if (g.type & RCP_SAVED) {
    FldDesc d;
    // Any value but 255 would do; it keeps RsLoadFCB from choosing the longer text form.
    d.len = 0;
    char text[kScratch];
    if (!ref->fromRegister) std::snprintf(text, sizeof text, "%s", ref->text);
    if (!RsLoadFCB(&d, ref, text, sizeof text)) return 0;
    const bool number = !isText(g, ref->column) && kindOf(g) != RCP_KIND_ENUM;
    // Must follow RsLoadFCB, which sets the ingredient's limits, and come before the update that
    // formats with them.
    if (number) wholeRange(&d);
    if (!RsCallFLDUpdate(&d, ref->value ? *ref->value : 0, ref, 0, ref->lvalue ? *ref->lvalue : 0)) return 0;
    // A value the field cannot show (more digits than it has) is refused:
    // its marks would load back as 0.
    if (number && isMarks(text)) return 0;
    // The file takes the number and not the label shown, because RsLoadIngValue reads an
    // enumeration back with strtol.
    if (kindOf(g) == RCP_KIND_ENUM && !isText(g, ref->column)) {
      uint32_t v;
      double lv;
      readValue(g, ref, &v, &lv);
      std::snprintf(text, sizeof text, "%ld", static_cast<long>(static_cast<int32_t>(v)));
    }
    // A text never carries a separator into the file: a comma, or a line
    // end (a scanned code's CR LF) that would split the product's row.
    if (isText(g, ref->column))
      for (char* p = text; *p; ++p)
        if (*p == ',' || *p == '\n' || *p == '\r') *p = ' ';
    // A file field holds 32 characters and a longer one fails every load of
    // the product: a text is cut to fit, a number that does not fit is refused.
    if (std::strlen(text) > static_cast<size_t>(RCP_FIELD_MAX)) {
      // Cutting digits off a number would store another value, so it is refused.
      if (!isText(g, ref->column)) return 0;
      text[RCP_FIELD_MAX] = '\0';
    }
    std::snprintf(ref->text, ref->textSize, "%s", text);
  }
  ref->length = static_cast<uint32_t>(strnlen(ref->text, ref->textSize));
  // The text is already stored in ref when a too long one makes this return 0.
  return ref->length <= RCP_UPDATE_MAX;
}

int RsLoadEngUnitString(RecipeIngRef* ref) {
  Ingredient g;
  if (!ref || !ref->text || ref->column == 0 || !ingredientOf(ref->recipe, ref->column, &g)) return 0;
  // Returns 0 with an empty text when the ingredient has no unit, or its text does not lie in the
  // table.
  const char* unit = g.type & RCP_HAS_UNIT ? tableText(g.unit) : nullptr;
  if (ref->textSize) std::snprintf(ref->text, ref->textSize, "%s", unit ? unit : "");
  return unit ? 1 : 0;
}

void Recipe_SetHooks(const RecipeHooks& hooks) { g_hooks = hooks; }
