// The IEC application of a description, built the way the runtime reads a
// workbench's image: variables by storage area (retained ones first, so each
// area keeps one retained run), literals as initialised variables, programs
// as 16-bit instruction words with the lock-checked forms, block instances
// bound to the standard blocks by name.
#include "tools/appbuild/iec_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "support/t5_image.h"
#include "tools/appbuild/app_text.h"

namespace appbuild {

namespace {

// Names, types, keywords and labels are compared through this, so the description may use either
// case, while callers keep the original spelling for error messages.
std::string Upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for the negative values a signed char
  // can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "a DINT", "an INT".
std::string A(const std::string& type) {
  // Picks the article from the first letter; an empty type is treated as starting with a
  // consonant.
  return (std::string("AEIOU").find(type.empty() ? 'X' : type[0]) != std::string::npos ? "an " : "a ") + type;
}

// The elementary types: storage area, type code of the runtime, width in
// bits (of the value), and the column of the instruction table.
struct TypeInfo {
  const char* name;
  int area;
  // Written after the operand indices of CONV and into the variable map; Value also tests it to
  // tell BOOL, REAL, LREAL and SINT from types sharing their area.
  uint16_t code;
  int bits;
  // Used just for the range check in Value. SINT has false here because Value replaces its range
  // with its own limits.
  bool isSigned;
  int column;  // 0 DINT, 1 REAL, 2 TIME, 3 STRING, 4 BOOL, 5 LINT, 6 LREAL, 7 INT, 8 SINT
};
const TypeInfo kTypes[] = {
    {"BOOL", t5img::A8, 1, 1, false, 4},      {"SINT", t5img::A8, 10, 8, false, 8},
    {"USINT", t5img::A8, 14, 8, false, 8},    {"INT", t5img::A16, 11, 16, true, 7},
    {"UINT", t5img::A16, 15, 16, false, 7},   {"DINT", t5img::A32, 2, 32, true, 0},
    {"UDINT", t5img::A32, 16, 32, false, 0},  {"REAL", t5img::A32, 3, 32, true, 1},
    {"LINT", t5img::A64, 12, 64, true, 5},    {"ULINT", t5img::A64, 17, 64, false, 5},
    {"LREAL", t5img::A64, 13, 64, true, 6},   {"TIME", t5img::ATIME, 4, 32, false, 2},
    {"STRING", t5img::ASTRING, 5, 0, false, 3},
};
// Exact match against upper-case names, so callers pass the text through Upper first. A block type
// such as TON yields null, which is how variable() goes on to look for a block.
const TypeInfo* TypeOf(const std::string& name) {
  for (const TypeInfo& t : kTypes)
    if (name == t.name) return &t;
  return nullptr;
}

// Lock-checked opcodes of the operations by column (0: none).
struct Op {
  const char* name;
  // Indexed by TypeInfo::column, so the order of these nine entries and the column numbers in
  // kTypes must change together.
  uint16_t op[9];
};
// LT and LE have no rows: assemble turns them into GT and GE with swapped operands. A zero makes
// assemble refuse the instruction for that type, for example ADD on BOOL or GT on BOOL.
const Op kOps[] = {
    //            DINT REAL TIME STRING BOOL LINT LREAL INT  SINT
    {"NEG", {110, 111, 0, 0, 0, 288, 320, 348, 376}},
    {"NOT", {0, 0, 0, 0, 112, 0, 0, 0, 0}},
    {"MUL", {113, 114, 0, 0, 0, 290, 322, 350, 378}},
    {"DIV", {115, 116, 0, 0, 0, 292, 324, 352, 380}},
    {"ADD", {117, 118, 283, 119, 0, 294, 326, 354, 382}},
    {"SUB", {120, 121, 284, 0, 0, 296, 328, 356, 384}},
    {"GT", {126, 127, 129, 128, 0, 300, 332, 360, 388}},
    {"GE", {134, 135, 137, 136, 0, 304, 336, 364, 392}},
    {"EQ", {138, 139, 142, 140, 141, 306, 338, 366, 394}},
    {"NE", {143, 144, 147, 145, 146, 308, 340, 368, 396}},
    {"OR", {0, 0, 0, 0, 148, 0, 0, 0, 0}},
    {"AND", {0, 0, 0, 0, 149, 0, 0, 0, 0}},
    {"XOR", {0, 0, 0, 0, 150, 0, 0, 0, 0}},
    {"MOV", {152, 153, 155, 154, 151, 310, 342, 370, 398}},
};
// The unsigned types compare, multiply and divide with their own opcodes.
struct UnsignedOps {
  const char* type;
  uint16_t gt, ge, mul, div;
};
// Signed and unsigned types of one width share a column in kOps, so assemble replaces the opcode
// from here afterwards: GT on INT is 360, on UINT 494. Operations without a field here, such as
// ADD, SUB, EQ and MOV, keep the shared opcode.
const UnsignedOps kUnsigned[] = {
    {"UDINT", 502, 503, 504, 505}, {"UINT", 494, 495, 496, 497}, {"USINT", 486, 487, 488, 489},
    {"ULINT", 560, 561, 562, 563},
};

// The standard blocks a program can call: their operands, inputs then
// outputs, with their types.
struct Port {
  const char* name;
  const char* type;
  // An output must be given a variable in CAL; an input also accepts a literal of the port's type.
  bool output;
};
struct Block {
  const char* name;
  std::vector<Port> ports;
};
// The port order is the operand order of CAL and of the words it emits, so reordering ports
// changes what existing descriptions mean. It differs between similar blocks: TOFR takes IN, PT, R
// while TMU takes RUN, R, PT. The list is static, so pointers returned by BlockOf stay valid.
const std::vector<Block>& Blocks() {
  static const std::vector<Block> blocks = {
      {"TON", {{"IN", "BOOL", false}, {"PT", "TIME", false}, {"Q", "BOOL", true}, {"ET", "TIME", true}}},
      {"TOF", {{"IN", "BOOL", false}, {"PT", "TIME", false}, {"Q", "BOOL", true}, {"ET", "TIME", true}}},
      {"TP", {{"IN", "BOOL", false}, {"PT", "TIME", false}, {"Q", "BOOL", true}, {"ET", "TIME", true}}},
      {"TOFR",
       {{"IN", "BOOL", false}, {"PT", "TIME", false}, {"R", "BOOL", false}, {"Q", "BOOL", true}, {"ET", "TIME", true}}},
      {"TPR",
       {{"IN", "BOOL", false}, {"PT", "TIME", false}, {"R", "BOOL", false}, {"Q", "BOOL", true}, {"ET", "TIME", true}}},
      {"TMU",
       {{"RUN", "BOOL", false}, {"R", "BOOL", false}, {"PT", "TIME", false}, {"Q", "BOOL", true}, {"ET", "TIME", true}}},
      {"TMD",
       {{"RUN", "BOOL", false}, {"R", "BOOL", false}, {"PT", "TIME", false}, {"Q", "BOOL", true}, {"ET", "TIME", true}}},
      {"BLINK", {{"RUN", "BOOL", false}, {"CYCLE", "TIME", false}, {"Q", "BOOL", true}}},
      {"BLINKA", {{"RUN", "BOOL", false}, {"T1", "TIME", false}, {"T2", "TIME", false}, {"Q", "BOOL", true}}},
      {"PLS", {{"RUN", "BOOL", false}, {"PERIOD", "TIME", false}, {"Q", "BOOL", true}}},
      {"R_TRIG", {{"CLK", "BOOL", false}, {"Q", "BOOL", true}}},
      {"F_TRIG", {{"CLK", "BOOL", false}, {"Q", "BOOL", true}}},
      {"RS", {{"S", "BOOL", false}, {"R1", "BOOL", false}, {"Q1", "BOOL", true}}},
      {"SR", {{"S1", "BOOL", false}, {"R", "BOOL", false}, {"Q1", "BOOL", true}}},
      {"FLIPFLOP", {{"IN", "BOOL", false}, {"RST", "BOOL", false}, {"Q", "BOOL", true}}},
      {"SEMA", {{"CLAIM", "BOOL", false}, {"RELEASE", "BOOL", false}, {"BUSY", "BOOL", true}}},
      {"CMP",
       {{"A", "DINT", false}, {"B", "DINT", false}, {"LT", "BOOL", true}, {"EQ", "BOOL", true}, {"GT", "BOOL", true}}},
      {"ALARM_A",
       {{"IN", "BOOL", false}, {"ACK", "BOOL", false}, {"ACTIVE", "BOOL", true}, {"ACKED", "BOOL", true}}},
      {"ALARM_M",
       {{"IN", "BOOL", false}, {"ACK", "BOOL", false}, {"RST", "BOOL", false}, {"ACTIVE", "BOOL", true},
        {"ACKED", "BOOL", true}}},
  };
  return blocks;
}
// Expects an upper-case name. For a variable whose area is -1 the result is not null, because
// variable() sets that area after finding the block here.
const Block* BlockOf(const std::string& name) {
  for (const Block& b : Blocks())
    if (name == b.name) return &b;
  return nullptr;
}
std::string BlockNames() {
  std::string s;
  for (const Block& b : Blocks()) s += std::string(s.empty() ? "" : " ") + b.name;
  return s;
}

// Registers a variable can be bound to, by the binding table's slot rule.
bool BindableArea(const std::string& area, bool* bit) {
  static const std::map<std::string, bool> areas = {{"I", true},   {"Q", true},    {"IG", true},  {"QG", true},
                                                    {"S", true},   {"K", true},    {"AI", false}, {"AQ", false},
                                                    {"AIG", false}, {"AQG", false}, {"SR", false}};
  auto it = areas.find(area);
  if (it == areas.end()) return false;
  *bit = it->second;
  return true;
}

// A whole number as IEC writes it: decimal, 16#hex, 8#octal, 2#binary,
// underscores between digits.
bool Integer(std::string s, long double* out) {
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  // The sign stands before the base, so -16#FF is -255, while 16#-FF fails on the minus as a
  // digit.
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
  int base = 10;
  if (size_t h = s.find('#'); h != std::string::npos) {
    std::string b = s.substr(0, h);
    if (b != "2" && b != "8" && b != "16") return false;
    base = std::atoi(b.c_str());
    s = s.substr(h + 1);
  }
  // Catches a bare sign or a base with nothing after it, such as 16#, which would otherwise count
  // as zero.
  if (s.empty()) return false;
  long double v = 0;
  for (char c : s) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : std::isxdigit(static_cast<unsigned char>(c)) ? std::toupper(static_cast<unsigned char>(c)) - 'A' + 10
                                                            : 99;
    // The 99 given to characters that are no digit at all exceeds any base, so this one test
    // refuses both those and digits too large for the base, such as the 8 in 8#78.
    if (d >= base) return false;
    v = v * base + d;
  }
  *out = negative ? -v : v;
  return true;
}

// A duration: T#1h2m3s4ms (or TIME#...), parts d h m s ms, the last part
// may have decimals; milliseconds out.
bool Duration(const std::string& text, uint64_t* ms) {
  std::string u = Upper(text);
  size_t hash = u.find('#');
  if (hash == std::string::npos || (u.substr(0, hash) != "T" && u.substr(0, hash) != "TIME")) return false;
  std::string s = u.substr(hash + 1);
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  if (s.empty()) return false;
  long double total = 0;
  size_t k = 0;
  while (k < s.size()) {
    size_t start = k;
    while (k < s.size() && (std::isdigit(static_cast<unsigned char>(s[k])) || s[k] == '.')) ++k;
    // No digits where a number has to start. This refuses a minus sign too, so durations cannot be
    // negative.
    if (k == start) return false;
    long double v = std::strtold(s.substr(start, k - start).c_str(), nullptr);
    std::string unit;
    while (k < s.size() && std::isalpha(static_cast<unsigned char>(s[k]))) unit += s[k++];
    static const std::map<std::string, long double> units = {
        {"D", 86400000.0L}, {"H", 3600000.0L}, {"M", 60000.0L}, {"S", 1000.0L}, {"MS", 1.0L}};
    auto it = units.find(unit);
    if (it == units.end()) return false;
    total += v * it->second;
  }
  // The runtime's TIME is 32 bits of milliseconds, a little over 49 days. The check comes before
  // the rounding to a whole millisecond, in which 1.5ms becomes 2.
  if (total > 4294967295.0L) return false;
  *ms = static_cast<uint64_t>(total + 0.5L);
  return true;
}

// The value of a literal of an elementary type as the bits the runtime
// stores; false with why.
bool Value(const std::string& text, const TypeInfo& t, uint64_t* bits, std::string* text8, std::string* why) {
  std::string u = Upper(text);
  if (t.area == t5img::ASTRING) {
    // The leading quote is what marks a word as text; the rest of the word is taken as it is, with
    // no closing quote expected.
    if (text.empty() || text[0] != '"') {
      *why = "a STRING value is written \"text\"";
      return false;
    }
    *text8 = text.substr(1);
    return true;
  }
  if (t.area == t5img::ATIME) {
    uint64_t ms;
    if (!Duration(text, &ms)) {
      *why = text + " is not a duration such as T#1s, T#500ms, T#1m30s (up to 49 days)";
      return false;
    }
    *bits = ms;
    return true;
  }
  if (t.code == 1) {  // BOOL
    if (u == "TRUE" || u == "1") *bits = 1;
    else if (u == "FALSE" || u == "0") *bits = 0;
    else {
      *why = text + " is not a BOOL (TRUE or FALSE)";
      return false;
    }
    return true;
  }
  if (t.code == 3 || t.code == 13) {  // REAL, LREAL
    char* end = nullptr;
    // strtod reports a number out of range through errno and does not reset it, so an old error
    // would otherwise make a good number fail.
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    // *end refuses trailing characters as in 1.5x, and isfinite refuses the words inf and nan,
    // which strtod accepts. The last test is the largest REAL: a bigger value is a valid double
    // but would overflow in the cast to float.
    if (text.empty() || *end || errno || !std::isfinite(d) || (t.code == 3 && std::fabs(d) > 3.4028234663852886e38)) {
      *why = text + " is not a " + t.name + " number (such as 1.5 or -2.0E3)";
      return false;
    }
    if (t.code == 3) {
      float f = static_cast<float>(d);
      // The bit pattern is copied, not the value converted: 1.5 as a REAL is stored as 0x3FC00000.
      // Going through a 32-bit integer leaves the upper half of *bits zero.
      uint32_t b;
      std::memcpy(&b, &f, 4);
      *bits = b;
    } else {
      std::memcpy(bits, &d, 8);
    }
    return true;
  }
  long double v;
  if (!Integer(text, &v)) {
    *why = text + " is not a whole number (such as 42, -7 or 16#FF)";
    return false;
  }
  // From the width in bits: INT gives -32768 to 32767, UINT gives 0 to 65535.
  long double lo = t.isSigned ? -std::ldexp(1.0L, t.bits - 1) : 0;
  long double hi = t.isSigned ? std::ldexp(1.0L, t.bits - 1) - 1 : std::ldexp(1.0L, t.bits) - 1;
  // SINT is kept as an unsigned byte by the runtime: it takes -128 .. 255.
  if (t.code == 10) lo = -128, hi = 255;
  if (v < lo || v > hi) {
    char range[96];
    std::snprintf(range, sizeof range, " (%.0Lf to %.0Lf)", lo, hi);
    *why = text + " does not fit " + A(t.name) + range;
    return false;
  }
  *bits = static_cast<uint64_t>(static_cast<int64_t>(v < 0 ? v : 0)) + (v >= 0 ? static_cast<uint64_t>(v) : 0);
  // Cuts the two's complement down to the type's width: -7 as an INT becomes 0xFFF9. The 64-bit
  // types skip this because a shift by 64 is undefined.
  if (t.bits < 64) *bits &= (uint64_t{1} << t.bits) - 1;
  return true;
}

// CRC-32 (reflected 0xEDB88320) of the retained layout's description: a new
// layout makes the runtime ignore a retain file of an older one.
uint32_t LayoutCrc(const std::string& text) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : text) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// A name cannot start with a digit or contain # or a quote, so numbers, durations and strings are
// not mistaken for names. TRUE and FALSE do pass, which is why assemble treats them separately.
// The limit of 64 is for variables and programs; the application's name has a shorter one in
// setting().
bool ValidName(const std::string& n) {
  if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return n.size() <= 64;
}

}  // namespace

// Expects at least one word, the key. present_ is set before anything is checked, so even a
// setting that fails marks the description as having an IEC part.
bool IecApp::setting(const std::vector<std::string>& w, std::string* error) {
  present_ = true;
  std::string key = Upper(w[0]);
  if (key == "NAME") {
    if (w.size() != 2 || !ValidName(w[1]) || w[1].size() > 15) {
      *error = "name takes the application's name: a word of at most 15 letters, digits and _";
      return false;
    }
    name_ = w[1];
    return true;
  }
  if (key == "CYCLE") {
    uint64_t ms;
    // An optional T# is stripped and put back, so 100ms and T#100ms are both accepted by Duration.
    // The comparison with 60000 keeps the microseconds below at 60000000 or less, which fits 32
    // bits.
    if (w.size() != 2 || !Duration("T#" + w[1].substr(Upper(w[1]).rfind("T#", 0) == 0 ? 2 : 0), &ms) || ms < 1 ||
        ms > 60000) {
      *error = "cycle takes the cycle time, 1ms to 60s (such as 100ms)";
      return false;
    }
    cycleUs_ = static_cast<uint32_t>(ms * 1000);
    return true;
  }
  *error = "unknown setting " + w[0] + " (name, cycle)";
  return false;
}

// Reads the words in a fixed order: name, type, an optional initial value, then retain and one
// register in either order. The variable is added at the very end, so a failed declaration leaves
// vars_ unchanged. Indices are not given here but in build, once all variables and windows are
// known.
bool IecApp::variable(int line, const std::vector<std::string>& w, std::string* error) {
  present_ = true;
  if (w.size() < 2) {
    *error = "a variable is declared as NAME TYPE [initial value] [retain] [%register]";
    return false;
  }
  Var v;
  v.name = w[0];
  v.line = line;
  if (!ValidName(v.name)) {
    *error = "\"" + v.name + "\" is not a name (letters, digits and _, starting with a letter)";
    return false;
  }
  // find() ignores case, so Count and COUNT clash. Later steps in build use the upper-case name as
  // a key and depend on this uniqueness.
  if (find(v.name)) {
    *error = v.name + " is declared twice";
    return false;
  }
  std::string type = Upper(w[1]);
  if (type.rfind("STRING", 0) == 0) {
    // Length of a plain STRING without parentheses.
    long double n = 80;
    // The shortest accepted form is STRING(5), nine characters. For STRING(20), ten characters,
    // the digits are the two from position 7. The upper limit of 255 keeps the length within the
    // one byte per string that build writes.
    if (type != "STRING" &&
        (type.size() < 9 || type[6] != '(' || type.back() != ')' || !Integer(type.substr(7, type.size() - 8), &n) ||
         n < 1 || n > 255)) {
      *error = w[1] + ": a STRING's length is written STRING(20), 1 to 255";
      return false;
    }
    v.maxLen = static_cast<int>(n);
    type = "STRING";
  }
  v.type = type;
  size_t k = 2;
  // An elementary type has an area of 0 or more; a block instance gets -1, and that sign is what
  // the rest of the class tests to tell the two apart.
  if (const TypeInfo* t = TypeOf(type)) {
    v.area = t->area;
    // Whatever follows the type is taken as its value unless it is retain or starts with %. A
    // misspelt retain here is therefore reported as a bad value.
    if (k < w.size() && Upper(w[k]) != "RETAIN" && w[k][0] != '%') {
      uint64_t bits;
      std::string s, why;
      if (!Value(w[k], *t, &bits, &s, &why)) {
        *error = v.name + ": " + why;
        return false;
      }
      // s is filled by Value without the opening quote, so its size is the length of the text
      // itself.
      if (t->area == t5img::ASTRING && static_cast<int>(s.size()) > v.maxLen) {
        *error = v.name + ": the text is longer than its STRING(" + std::to_string(v.maxLen) + ")";
        return false;
      }
      // The source text is kept, not the bits; for a string that includes the opening quote. build
      // converts it again and relies on the check made here.
      v.initial = w[k++];
    }
  } else if (BlockOf(type)) {
    v.area = -1;
  } else {
    *error = "unknown type " + w[1] +
             " (BOOL, SINT, USINT, INT, UINT, DINT, UDINT, REAL, LINT, ULINT, LREAL, TIME, STRING(n), or a block: " +
             BlockNames() + ")";
    return false;
  }
  for (; k < w.size(); ++k) {
    // The area test makes retain on a block instance fall through to the error at the end of the
    // loop, as does the register test below it.
    if (Upper(w[k]) == "RETAIN" && v.area >= 0) {
      v.retain = true;
      continue;
    }
    // A second register on the same variable fails the empty() test and ends in the error at the
    // bottom of the loop.
    if (w[k][0] == '%' && v.area >= 0 && v.binding.empty()) {
      uint32_t address;
      bool isBit;
      std::string why;
      if (!RegisterAddress(w[k], &address, &isBit, &why)) {
        *error = why;
        return false;
      }
      // The letters between % and the first digit: %AI12 gives AI.
      std::string area = Upper(w[k].substr(1, w[k].find_first_of("0123456789") - 1));
      bool bitArea;
      // A register with a bit suffix such as %R10.3 is refused even where its area could be bound.
      if (!BindableArea(area, &bitArea) || w[k].find('.') != std::string::npos) {
        *error = w[k] + " cannot be bound to a variable: the IEC application binds %I %Q %IG %QG %S %K (bits) and "
                        "%AI %AQ %AIG %AQG %SR (words)";
        return false;
      }
      if (bitArea && type != "BOOL") {
        *error = w[k] + " is a bit: bind it to a BOOL";
        return false;
      }
      // A BOOL lives in the A8 area and so is accepted for a word register as well; the 32-bit and
      // 64-bit types, TIME and STRING are not.
      if (!bitArea && v.area != t5img::A16 && v.area != t5img::A8) {
        *error = w[k] + " is a 16-bit register: bind it to an INT or UINT (or a SINT, USINT, BOOL)";
        return false;
      }
      // One register feeds one variable, since the binding table built later has a single entry
      // per slot.
      for (const Var& o : vars_)
        if (!o.binding.empty() && Upper(o.binding) == Upper(w[k])) {
          *error = w[k] + " is already bound to " + o.name;
          return false;
        }
      v.binding = w[k];
      continue;
    }
    *error = "\"" + w[k] + "\" is not a setting of " + v.name +
             (v.area < 0 ? " (a block instance takes none)" : " (an initial value right after the type, retain, one %register)");
    return false;
  }
  vars_.push_back(v);
  return true;
}

// kind is 0 to 3 in the order of the kinds array, and build uses the same numbers as positions in
// the Modbus map. The names are not looked up here but in build, so a window may be described
// before its variables.
bool IecApp::modbusWindow(int kind, int line, const std::vector<std::string>& names, std::string* error) {
  static const char* const kinds[] = {"holding", "input", "coils", "discrete"};
  if (windows_.count(kind)) {
    *error = std::string("modbus ") + kinds[kind] + " is given twice";
    return false;
  }
  // build takes the area of a window from its first name, so an empty list must not get in.
  if (names.empty()) {
    *error = std::string("modbus ") + kinds[kind] + " takes the variables it holds, from address 0 on";
    return false;
  }
  windows_[kind] = {line, names};
  return true;
}

// Opens a program; the instruction() calls that follow add to it until the next one is opened. The
// order of these calls becomes the order of the programs in the image.
bool IecApp::program(const std::string& name, std::string* error) {
  present_ = true;
  if (!ValidName(name)) {
    *error = "[program NAME] takes a name (letters, digits and _)";
    return false;
  }
  for (const Program& p : programs_)
    if (Upper(p.name) == Upper(name)) {
      *error = "program " + name + " is described twice";
      return false;
    }
  programs_.push_back({name, {}});
  return true;
}

// Requires an earlier successful program(), as back() needs a program to exist. The words are
// stored unchecked; errors in them appear when build assembles, with the line number kept here.
void IecApp::instruction(int line, const std::vector<std::string>& w) { programs_.back().lines.push_back({line, w}); }

// Case is ignored. Constants made from literals are not searched, so their names, which are the
// literal texts, cannot be reached as variables.
const IecApp::Var* IecApp::find(const std::string& name) const {
  for (const Var& v : vars_)
    if (Upper(v.name) == Upper(name)) return &v;
  return nullptr;
}

// Returns the constant for a literal, creating it the first time. The index in it stays unset
// until build assigns one after its first assembly.
bool IecApp::literal(const std::string& text, const std::string& type, const Var** out, std::string* error) {
  const TypeInfo* t = TypeOf(type);
  uint64_t bits;
  std::string s, why;
  if (!t || !Value(text, *t, &bits, &s, &why)) {
    *error = t ? why : text + " cannot be " + A(type);
    return false;
  }
  // Matched by type and exact text: 1 as an INT and 1 as a DINT are two constants, as are 255 and
  // 16#FF. This match is also what lets the second assembly find the entries the first one made.
  for (const Var& c : constants_)
    if (c.type == type && c.initial == text) {
      *out = &c;
      return true;
    }
  Var c;
  c.name = text;
  c.type = type;
  c.area = t->area;
  c.initial = text;
  c.constant = true;
  c.maxLen = t->area == t5img::ASTRING ? std::max<int>(1, static_cast<int>(s.size())) : 0;
  constants_.push_back(c);
  *out = &constants_.back();
  return true;
}

// One program's instructions into words. Operands are variables by name or
// literals; jumps go to labels of the same program.
bool IecApp::assemble(const Program& p, std::vector<uint16_t>* code, int* line, std::string* error) {
  std::map<std::string, size_t> labels;  // label -> word position
  // The first pass records label positions and writes 0 for each jump offset, as a label may come
  // later; the second writes the real offsets. Both passes must emit the same number of words per
  // instruction, or the recorded positions would be wrong.
  for (int pass = 0; pass < 2; ++pass) {
    code->clear();
    for (const Line& l : p.lines) {
      *line = l.number;
      std::vector<std::string> w = l.words;
      // A label may stand alone or before an instruction on the same line. Its position is the
      // number of words so far, so it marks the next instruction, or the closing return if none
      // follows.
      if (!w.empty() && w[0].size() > 1 && w[0].back() == ':') {
        std::string label = Upper(w[0].substr(0, w[0].size() - 1));
        if (pass == 0 && !labels.emplace(label, code->size()).second) {
          *error = "label " + label + " is defined twice";
          return false;
        }
        w.erase(w.begin());
      }
      if (w.empty()) continue;
      const std::string m = Upper(w[0]);
      std::vector<std::string> a(w.begin() + 1, w.end());
      auto fail = [&](const std::string& what) {
        *error = what;
        return false;
      };
      // A variable operand, or (read only) a literal taken as `type`.
      auto operand = [&](const std::string& text, const std::string& type, bool writes, uint16_t* index,
                         std::string* typeOut) {
        // Variables are tried before literals. An empty type means that any elementary type will
        // do, which CONV uses for its destination; typeOut then tells the caller which one it was.
        if (const Var* v = find(text)) {
          if (v->area < 0) return fail(text + " is " + A(v->type) + " block: call it with CAL");
          if (!type.empty() && v->type != type)
            return fail(m + ": " + text + " is " + A(v->type) + ", " + A(type) + " is wanted here" +
                        (type != "BOOL" && v->type != "BOOL" ? " (CONV converts between types)" : ""));
          *index = v->index;
          if (typeOut) *typeOut = v->type;
          return true;
        }
        // A destination has to be a variable: a literal shared by several instructions as one
        // constant must not be written.
        if (writes) return fail(m + ": " + text + " is not a variable" + (ValidName(text) ? " (declare it under [variables])" : ""));
        if (type.empty()) return fail(m + ": " + text + (ValidName(text) ? " is not a declared variable" : " needs a variable beside it to give it a type"));
        // Anything else shaped like a name is more likely an undeclared variable than a bad
        // literal, so it gets that message; TRUE and FALSE go on to become BOOL constants.
        if (ValidName(text) && Upper(text) != "TRUE" && Upper(text) != "FALSE")
          return fail(m + ": " + text + " is not a declared variable");
        const Var* c;
        std::string why;
        if (!literal(text, type, &c, &why)) return fail(m + ": " + why);
        *index = c->index;  // 0 until the areas are laid out (the first assembly)
        if (typeOut) *typeOut = type;
        return true;
      };
      // Empty for a literal, an unknown name or a block instance; the later call to operand then
      // gives the precise error.
      auto typeOfWord = [&](const std::string& text) -> std::string {
        const Var* v = find(text);
        return v && v->area >= 0 ? v->type : "";
      };
      auto jump = [&](const std::string& label, size_t at) -> bool {
        // Offset in bytes from the word after the offset word.
        if (pass == 0) {
          code->push_back(0);
          return true;
        }
        auto it = labels.find(Upper(label));
        if (it == labels.end()) return fail("unknown label " + label);
        // Positions are in words and the offset in bytes. With JMP at word 0 its offset word is at
        // 1, so a label at word 5 gives (5 - 2) * 2 = 6, and one at word 0 gives -4, stored as
        // 0xFFFC.
        long offset = (static_cast<long>(it->second) - static_cast<long>(at + 1)) * 2;
        if (offset < -32768 || offset > 32767) return fail("the jump to " + label + " is too far");
        code->push_back(static_cast<uint16_t>(offset));
        return true;
      };
      uint16_t x, y, z;
      std::string ta, tb;
      if (m == "RET") {
        if (!a.empty()) return fail("RET takes no operand");
        code->push_back(68);
      } else if (m == "SET" || m == "RESET") {
        if (a.size() != 1) return fail(m + " takes a BOOL variable");
        if (!operand(a[0], "BOOL", true, &x, nullptr)) return false;
        code->insert(code->end(), {static_cast<uint16_t>(m == "SET" ? 263 : 264), x});
      } else if (m == "JMP") {
        if (a.size() != 1) return fail("JMP takes a label");
        // The opcode goes in first so that code->size() in the next call is the position of the
        // offset word itself. JMPC and JMPCN keep the same order.
        code->push_back(67);
        if (!jump(a[0], code->size())) return false;
      } else if (m == "JMPC" || m == "JMPCN") {
        if (a.size() != 2) return fail(m + " takes a BOOL and a label");
        if (!operand(a[0], "BOOL", false, &x, nullptr)) return false;
        code->insert(code->end(), {static_cast<uint16_t>(m == "JMPC" ? 65 : 66), x});
        if (!jump(a[1], code->size())) return false;
      } else if (m == "CONV") {
        if (a.size() != 2) return fail("CONV takes a destination and a source variable");
        if (!operand(a[0], "", true, &x, &ta)) return false;
        std::string src = typeOfWord(a[1]);
        // A variable keeps its own type as the source; a literal has none and is read as the
        // destination's type.
        if (!operand(a[1], src.empty() ? ta : src, false, &y, &tb)) return false;
        // Indices are counted separately in each area, so the type codes are needed to tell which
        // variables are meant. Converting the first INT into the first REAL gives 207, 1, 1, 3,
        // 11, the destination before the source.
        code->insert(code->end(), {207, x, y, TypeOf(ta)->code, TypeOf(tb)->code});
      } else if (m == "CAL") {
        if (a.empty()) return fail("CAL takes a block instance and its operands");
        const Var* inst = find(a[0]);
        if (!inst || inst->area >= 0) return fail("CAL: " + a[0] + " is not a block instance (declare one, such as Timer TON)");
        const Block* b = BlockOf(inst->type);
        // Operands are matched by position and none may be left out, outputs included.
        if (a.size() - 1 != b->ports.size()) {
          std::string ports;
          for (const Port& port : b->ports)
            ports += std::string(ports.empty() ? "" : ", ") + port.name + (port.output ? " (out) " : " ") + port.type;
          return fail("CAL " + a[0] + ": " + A(b->name) + " takes " + std::to_string(b->ports.size()) + " operands: " +
                      ports);
        }
        // The instance index has its own numbering, apart from the data areas. A TON call is seven
        // words: 287, the instance, 4, then the indices of IN, PT, Q and ET.
        code->insert(code->end(), {287, inst->index, static_cast<uint16_t>(b->ports.size())});
        for (size_t k = 0; k < b->ports.size(); ++k) {
          if (!operand(a[k + 1], b->ports[k].type, b->ports[k].output, &x, nullptr)) return false;
          code->push_back(x);
        }
      } else {
        const Op* op = nullptr;
        // The lookup uses the replaced name while messages keep m, so an error on LT speaks of LT.
        std::string name = m == "LT" ? "GT" : m == "LE" ? "GE" : m;
        for (const Op& o : kOps)
          if (name == o.name) op = &o;
        if (!op) return fail("unknown instruction " + w[0]);
        bool compare = name == "GT" || name == "GE" || name == "EQ" || name == "NE";
        bool unary = name == "NEG" || name == "NOT" || name == "MOV";
        // Checked before any operand is indexed below; a compare reads a[2] and relies on having
        // three.
        if (a.size() != (unary ? 2u : 3u))
          return fail(m + (unary ? " takes a destination and an operand" : " takes a destination and two operands"));
        // The operation's type: the destination's, or for a compare the
        // operands' (one of them a variable).
        std::string type = compare ? typeOfWord(a[1]) : typeOfWord(a[0]);
        if (compare && type.empty()) type = typeOfWord(a[2]);
        if (type.empty())
          return fail(m + ": " + (compare ? "one of the compared operands must be a declared variable"
                                          : a[0] + " is not a declared variable"));
        const TypeInfo* t = TypeOf(type);
        uint16_t opcode = op->op[t->column];
        for (const UnsignedOps& u : kUnsigned)
          if (type == u.type)
            opcode = name == "GT" ? u.gt : name == "GE" ? u.ge : name == "MUL" ? u.mul : name == "DIV" ? u.div : opcode;
        // Tested after the unsigned replacement, so it covers both tables.
        if (opcode == 0) return fail(m + " does not work on " + type);
        if (!operand(a[0], compare ? "BOOL" : type, true, &x, nullptr)) return false;
        if (unary) {
          if (!operand(a[1], type, false, &y, nullptr)) return false;
          code->insert(code->end(), {opcode, x, y});
        } else {
          // LT and LE are GT and GE with the operands swapped.
          bool swap = m == "LT" || m == "LE";
          // LT D A B asks whether A < B, which is B > A, so it is emitted as GT with D, B, A. The
          // destination stays in its place.
          if (!operand(a[swap ? 2 : 1], type, false, &y, nullptr) || !operand(a[swap ? 1 : 2], type, false, &z, nullptr))
            return false;
          code->insert(code->end(), {opcode, x, y, z});
        }
      }
    }
    // Added in both passes and even after an explicit RET, so a label on the last line has an
    // instruction to land on.
    code->push_back(68);  // the program ends with a return
  }
  return true;
}

// Runs in a fixed order: check the windows, give variables their indices, assemble twice with the
// constants placed in between, then fill the image description. *line stays 0 for errors that
// belong to no single line.
bool IecApp::build(std::vector<uint8_t>* image, std::vector<uint8_t>* bindings, std::vector<uint32_t>* modbusMap,
                   int* line, std::string* error) {
  *line = 0;
  if (programs_.empty()) {
    *error = "an IEC application needs a [program NAME]";
    return false;
  }
  // Leftovers from an earlier call would carry old indices and take up places in the new image.
  constants_.clear();
  // The Modbus windows: each a run of variables of its area, in its order.
  static const char* const kinds[] = {"holding", "input", "coils", "discrete"};
  std::map<std::string, int> inWindow;  // variable -> window kind
  for (const auto& [kind, w] : windows_) {
    *line = w.line;
    for (const std::string& n : w.names) {
      const Var* v = find(n);
      if (!v) {
        *error = "modbus " + std::string(kinds[kind]) + ": " + n + " is not a declared variable";
        return false;
      }
      // Kinds 2 and 3 are coils and discrete inputs. After this check the variables of one window
      // share one area: A16 for registers, A8 for bits.
      bool bits = kind >= 2;
      if ((bits && v->type != "BOOL") || (!bits && v->type != "INT" && v->type != "UINT")) {
        *error = "modbus " + std::string(kinds[kind]) + ": " + n + " is " + A(v->type) + "; " +
                 (bits ? "coils and discrete inputs are BOOL variables" : "registers are INT or UINT variables");
        return false;
      }
      // A window is one unbroken run of indices, so a variable can belong to just one.
      if (!inWindow.emplace(Upper(v->name), kind).second) {
        *error = n + " is in two Modbus windows";
        return false;
      }
    }
  }
  // Data indices, area by area: the retained variables outside the windows,
  // then the window holding retained ones (those at its start), the other
  // windows, the rest. Each area's retained variables thus make one run.
  uint16_t next[6] = {1, 1, 1, 1, 1, 1};
  uint16_t instances = 0;
  std::string layout;
  std::set<std::string> placed;
  auto place = [&](Var& v) {
    // Placing a variable twice does nothing, which lets the loops below overlap: the last one
    // simply runs over the whole area and picks up what is left.
    if (!placed.insert(Upper(v.name)).second) return;
    v.index = next[v.area]++;
    // Records the retained variables in index order, for example Text:STRING:20; so that renaming,
    // retyping, resizing or reordering them changes the checksum taken below. Variables without
    // retain leave it as it was.
    if (v.retain) layout += v.name + ":" + v.type + ":" + std::to_string(v.maxLen) + ";";
  };
  auto var = [&](const std::string& n) -> Var& {
    for (Var& v : vars_)
      if (Upper(v.name) == Upper(n)) return v;
    return vars_.front();  // every name was checked above
  };
  // Instances count from 1 in declaration order. The later loop that fills app.instances walks
  // vars_ in the same order, so position and index agree.
  for (Var& v : vars_)
    if (v.area < 0) v.index = ++instances;
  // Example for one area: K is retained, the holding window is A (retained) and B, and C is plain.
  // The result is K 1, A 2, B 3, C 4: the retained run is 1 to 2 and the window 2 to 3, both
  // unbroken.
  for (int area = 0; area < 6; ++area) {
    int retainedWindow = -1;
    for (const auto& [kind, w] : windows_) {
      if (var(w.names[0]).area != area) continue;
      bool any = false, tail = false;
      for (const std::string& n : w.names) {
        bool r = var(n).retain;
        // A retained variable after a plain one would split the retained run, since the order
        // inside a window is fixed by its Modbus addresses.
        if (r && tail) {
          *line = w.line;
          *error = "modbus " + std::string(kinds[kind]) + ": the retained variables of a window come first in it (" + n + ")";
          return false;
        }
        tail |= !r;
        any |= r;
      }
      if (!any) continue;
      // Holding and input registers share an area, as do coils and discrete inputs. The retained
      // run can continue into the start of one window, but reaching a second would mean crossing
      // the first one's plain variables.
      if (retainedWindow >= 0) {
        *line = w.line;
        *error = "modbus " + std::string(kinds[kind]) + ": only one window of " + kinds[retainedWindow] + " and " +
                 kinds[kind] + " can hold retained variables";
        return false;
      }
      retainedWindow = kind;
    }
    for (Var& v : vars_)
      if (v.area == area && v.retain && !inWindow.count(Upper(v.name))) place(v);
    if (retainedWindow >= 0)
      for (const std::string& n : windows_[retainedWindow].names) place(var(n));
    for (const auto& [kind, w] : windows_)
      if (var(w.names[0]).area == area && kind != retainedWindow)
        for (const std::string& n : w.names) place(var(n));
    for (Var& v : vars_)
      if (v.area == area) place(v);
  }
  // The programs' literals become constants after the variables; the second
  // assembly finds each one again with its index.
  std::vector<std::vector<uint16_t>> codes(programs_.size());
  // Constants are shared by all programs, so every program is assembled once before any constant
  // gets its index. The words of the first round hold 0 for each literal and are overwritten in
  // the second.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < programs_.size(); ++i)
      if (!assemble(programs_[i], &codes[i], line, error)) return false;
    if (round == 0)
      for (Var& c : constants_) c.index = next[c.area]++;
  }
  *line = 0;

  t5img::App app;
  app.name = name_;
  app.cycleTime = cycleUs_;
  // One more than the highest index in use; an area without any variables is still given 2.
  for (int a = 0; a < 6; ++a) app.alloc[a] = app.init[a] = app.decl[a] = std::max<uint32_t>(next[a], 2);
  std::vector<const Var*> all;
  for (const Var& v : vars_) all.push_back(&v);
  for (const Var& c : constants_) all.push_back(&c);
  uint32_t maxIndex = 0;
  for (uint32_t n : next) maxIndex = std::max<uint32_t>(maxIndex, n);
  // Indexed by variable index across all areas at once, hence sized by the largest of them.
  app.varTypes.assign(maxIndex, 0);
  // One byte per string, without an entry for index 0: the string with index 3 is at position 2.
  std::vector<uint8_t> strMax(next[t5img::ASTRING] > 1 ? next[t5img::ASTRING] - 1 : 0, 0);
  std::map<uint32_t, uint32_t> slots;
  std::map<std::string, uint16_t> classes;
  for (const Var* v : all) {
    if (v->area < 0) {
      // The lookup inserts a zero entry for a new block type, so size() already counts it and the
      // first type becomes class 1. Two TON instances share one class.
      uint16_t& cls = classes[v->type];
      if (!cls) {
        cls = static_cast<uint16_t>(classes.size());
        app.classes.push_back({cls, v->type});
      }
      app.instances.push_back({cls, 0, 0, v->name});
      continue;
    }
    const TypeInfo* t = TypeOf(v->type);
    // The flags are or-ed because one entry serves the same index in several areas: a REAL at
    // index 1 and an LREAL at index 1 together give 0x0C.
    if (t->code == 3) app.varTypes[v->index] |= 0x04;
    if (t->code == 13) app.varTypes[v->index] |= 0x08;
    if (t->area == t5img::ASTRING) strMax[v->index - 1] = static_cast<uint8_t>(v->maxLen);
    // Constants are left out, as their names are just literal texts.
    if (!v->constant) app.map.push_back({v->name, t->code, v->index, 1, static_cast<uint16_t>(v->maxLen)});
    if (!v->binding.empty()) {
      uint32_t address;
      bool bit;
      std::string why;
      // The result is not tested because variable() accepted the same text before it stored the
      // binding.
      RegisterAddress(v->binding, &address, &bit, &why);
      slots[t5img::SlotOf(address)] = t5img::VarLoc(static_cast<uint32_t>(t->area == t5img::ATIME ? 5 : t->area == t5img::ASTRING ? 4 : t->area), v->index);
    }
    // Variables without an initial value get no record. Constants do have one, which is how a
    // literal's value reaches the image.
    if (v->initial.empty()) continue;
    uint64_t bits = 0;
    std::string text, why;
    // Cannot fail here: variable() or literal() has already accepted this text for this type.
    Value(v->initial, *t, &bits, &text, &why);
    switch (t->area) {
      case t5img::A8: app.init8.push_back({v->index, static_cast<uint8_t>(bits)}); break;
      case t5img::A16: app.init16.push_back({v->index, static_cast<uint16_t>(bits)}); break;
      case t5img::A32: app.init32.push_back({v->index, static_cast<uint32_t>(bits)}); break;
      case t5img::A64: app.init64.push_back({v->index, bits}); break;
      case t5img::ATIME: app.initTime.push_back({v->index, static_cast<uint32_t>(bits)}); break;
      default: app.initStr.push_back({v->index, text}); break;
    }
  }
  app.strMax = strMax;
  app.lastInstance = instances;
  // Retained runs: one per area, from its first retained variable.
  for (const Var& v : vars_)
    if (v.retain) {
      app.hasRetain = true;
      // vars_ is in declaration order, not index order, so the lowest index has to be searched
      // for; a count of 0 means none was seen yet. First and count describe the run fully because
      // the placement above left no gaps in it.
      if (!app.retain.count[v.area] || v.index < app.retain.first[v.area]) app.retain.first[v.area] = v.index;
      ++app.retain.count[v.area];
    }
  // Modbus map: holding and input windows over 16-bit variables, coils and
  // discrete inputs over BOOLs (one bit each).
  modbusMap->assign(8, 0);
  // Entry kind holds where the window starts and entry 4 + kind its length; windows not described
  // stay 0. A holding window of two variables starting at index 2 sets entry 0 to the location of
  // index 2 and entry 4 to 2.
  for (const auto& [kind, w] : windows_) {
    (*modbusMap)[static_cast<size_t>(kind)] = t5img::VarLoc(kind >= 2 ? 6 : 1, var(w.names[0]).index);
    (*modbusMap)[static_cast<size_t>(4 + kind)] = static_cast<uint32_t>(w.names.size());
  }
  // The application's name is part of it, so a renamed application does not match an older retain
  // file either.
  app.retain.crc = LayoutCrc(name_ + "|" + layout);
  app.mapStamp = LayoutCrc(name_);
  app.buildStamp = LayoutCrc(name_ + "#" + std::to_string(vars_.size()));
  app.tasks = {{"Main", {}}};
  app.programs.clear();
  for (size_t i = 0; i < programs_.size(); ++i) {
    // Program numbers in the task count from 1, while codes and programs_ count from 0.
    app.tasks[0].programs.push_back(static_cast<uint16_t>(i + 1));
    app.programs.push_back({codes[i]});
  }
  *image = t5img::Image(app);
  *bindings = t5img::Bindings(slots);
  return true;
}

}  // namespace appbuild
