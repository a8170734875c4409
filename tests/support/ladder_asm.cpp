// Ladder assembler (see ladder_asm.h): text in, tokens out. It needs
// neither the controller nor GoogleTest, so the application builder shares it.
#include "support/ladder_asm.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sstream>

#include "support/tables.h"

namespace {

// Operand kinds:
//   b bit operand, w word operand, y byte operand, x short index operand,
//   r register reference (any bit address), i immediate word,
//   d immediate dword, o 16-bit signed offset, u 16-bit forward offset,
//   O 32-bit offset.
struct Mnemonic {
  const char* name;
  uint16_t opcode;
  // One letter for each operand in source order, so the length is also the number of operands
  // required. The letters f, n and v, used here too, are handled in operand().
  const char* kinds;
};

// Searched from the top by the upper-cased mnemonic, after statement() has dealt with the forms it
// builds itself, so names must be in upper case.
const Mnemonic kMnemonics[] = {
    {"END", 9, ""},       {"LDB", 31, "b"},     {"NOT", 32, ""},       {"TRUE", 33, ""},
    {"FALSE", 34, ""},    {"OR", 35, ""},       {"AND", 36, ""},       {"OUT", 38, "b"},
    {"ALMSCR", 39, "i"},  {"SCRTEST", 40, "i"}, {"SCRCHG", 48, "i"},   {"PULSE", 50, "b"},
    {"NPULSE", 51, "b"},  {"SETC", 52, "b"},    {"RSTC", 53, "b"},     {"OUTN", 54, "b"},
    {"POP", 55, ""},      {"REPUSH", 56, ""},   {"ANDN", 60, ""},      {"ORN", 61, ""},
    {"NAND", 62, ""},     {"NOR", 63, ""},      {"ORS", 64, ""},       {"ANDP", 65, ""},
    {"JMPD", 68, "O"},    {"CALLD", 69, "O"},   {"SKIPF", 70, "u"},    {"JMP", 71, "o"},
    {"CALL", 73, "o"},    {"RET", 74, ""},      {"LDX", 340, "ix"},    {"OUTX", 341, "ix"},
    {"TSTM", 362, "wx"},  {"TSTM32", 363, "wx"}, {"OUTM", 364, "wx"},  {"OUTM32", 365, "wx"},
    {"LDW", 80, "w"},     {"LDI", 81, "i"},     {"STW", 82, "w"},      {"LDD", 83, "w"},
    {"LDID", 84, "d"},    {"STD", 85, "w"},     {"LDIS", 86, "i"},     {"LDWS", 87, "w"},
    {"LDBY", 195, "y"},   {"STBY", 196, "y"},   {"LDL", 540, "w"},     {"LDIL", 541, "iiii"},
    {"STL", 542, "w"},    {"AND16", 100, ""},   {"OR16", 101, ""},     {"XOR16", 102, ""},
    {"NOT16", 103, ""},   {"AND32", 104, ""},   {"OR32", 105, ""},     {"XOR32", 106, ""},
    {"NOT32", 107, ""},   {"DEG2RAD", 108, ""}, {"RAD2DEG", 109, ""},  {"SHL", 110, ""},
    {"SHR", 111, ""},     {"ROL", 112, ""},     {"ROR", 113, ""},      {"SHL32", 114, ""},
    {"SHR32", 115, ""},   {"ROL32", 116, ""},   {"ROR32", 117, ""},    {"ADD", 120, ""},
    {"SUB", 121, ""},     {"MUL", 122, ""},     {"DIV", 123, ""},      {"ADDD", 124, ""},
    {"SUBD", 125, ""},    {"MULD", 126, ""},    {"DIVD", 127, ""},     {"ADDR", 128, ""},
    {"SUBR", 129, ""},    {"MULR", 130, ""},    {"DIVR", 131, ""},     {"ABS", 140, ""},
    {"MOD", 141, ""},     {"SQRT", 142, ""},    {"ABSD", 143, ""},     {"MODD", 144, ""},
    {"SQRTD", 145, ""},   {"ABSR", 146, ""},    {"FMODR", 147, ""},    {"SQRTR", 148, ""},
    {"POWR", 149, ""},    {"LOG10R", 150, ""},  {"EXPR", 151, ""},     {"LNR", 152, ""},
    {"SINR", 153, ""},    {"COSR", 154, ""},    {"TANR", 155, ""},     {"ASINR", 156, ""},
    {"ACOSR", 157, ""},   {"ATANR", 158, ""},   {"EQ", 160, ""},       {"NE", 161, ""},
    {"LT", 162, ""},      {"GT", 163, ""},      {"LE", 164, ""},       {"GE", 165, ""},
    {"EQD", 166, ""},     {"NED", 167, ""},     {"LTD", 168, ""},      {"GTD", 169, ""},
    {"LED", 170, ""},     {"GED", 171, ""},     {"EQR", 172, ""},      {"NER", 173, ""},
    {"LTR", 174, ""},     {"GTR", 175, ""},     {"LER", 176, ""},      {"GER", 177, ""},
    {"RANGE", 192, ""},   {"RANGED", 193, ""},  {"RANGER", 194, ""},   {"MULU8", 260, ""},
    {"DIVU8", 261, ""},   {"MULU16", 262, ""},  {"DIVU16", 263, ""},   {"MULU32", 264, ""},
    {"DIVU32", 265, ""},  {"ADDS8", 266, ""},   {"SUBS8", 267, ""},    {"MULS8", 268, ""},
    {"DIVS8", 269, ""},   {"SHLU8", 270, ""},   {"SHRU8", 271, ""},    {"ROLU8", 272, ""},
    {"RORU8", 273, ""},   {"GTU8", 280, ""},    {"GEU8", 281, ""},     {"GTU16", 282, ""},
    {"GEU16", 283, ""},   {"GTU32", 284, ""},   {"GEU32", 285, ""},    {"EQS8", 286, ""},
    {"GTS8", 287, ""},    {"GES8", 288, ""},    {"ADDU", 289, "i"},    {"SUBU", 290, "i"},
    {"SQRTU", 291, "i"},  {"MODU", 292, "i"},   {"NOP", 66, ""},
    // Moves, fills, arrays, pointers.
    {"MOV", 90, "ww"},    {"MOVI", 92, "wi"},   {"FILL", 93, "wwi"},   {"FILLI", 94, "wii"},
    {"MOVD", 95, "ww"},   {"MOVID", 96, "wd"},  {"BMOV", 91, "wwi"},   {"AGET", 97, "wwi"},
    {"APUT", 98, "wwi"},  {"ACOPY", 99, "wwi"}, {"LDIX8", 342, "yx"},  {"STIX8", 343, "yx"},
    {"LDIX", 344, "wx"},  {"STIX", 345, "wx"},  {"LDIXD", 346, "wx"},  {"STIXD", 347, "wx"},
    {"PTR", 350, "wyi"},  {"PTRX", 359, "wyx"}, {"PLD8", 351, "wi"},   {"PLD", 352, "wi"},
    {"PLDD", 353, "wi"},  {"PLDB", 354, "wi"},  {"PST8", 355, "wi"},   {"PST", 356, "wi"},
    {"PSTD", 357, "wi"},  {"PSTB", 358, "wi"},  {"PMOV", 505, "wwi"},  {"PFILL", 506, "wwi"},
    {"PFILLI", 507, "wii"}, {"PMOV4", 508, "ww"}, {"PSTID", 509, "wd"},
    // Strings.
    {"STRCMP", 178, "iyy"}, {"STRMOV", 182, "iyy"}, {"STRVAL", 184, "wyi"}, {"NUMSTR", 187, "ywiiif"},
    {"STRLEN", 188, "wy"}, {"U64STR", 400, "yw"},  {"CSMOV", 511, "ww"},  {"CSCAT", 512, "ww"},
    {"CSEQ", 513, "ww"},  {"CSCMP", 514, "ww"},  {"CSGE", 515, "ww"},   {"CSVAL", 516, "wwi"},
    {"CSNUM", 517, "wwiiif"}, {"CSNUMC", 518, "wwiiif"}, {"PSTRVAL", 519, "wwi"},
    // Alarm list, steps, clock, network ID, serial transfer by mode.
    {"ALMLIST", 41, "iiibbbbbb"}, {"STEP", 360, "w"}, {"STEPBR", 361, "wOOOO"},
    {"CLKSET", 230, "w"}, {"CLKSETP", 520, "w"}, {"NETID", 544, "n"},
    // Multi-register shift and rotate: element code, then references.
    {"MSHIFT", 118, "ivvvvvv"}, {"MROT", 119, "ivvvv"}, {"MSHIFTP", 529, "ivvvvvv"},
    {"MROTP", 530, "ivvvv"},
};

// Operand kinds of the LREAL sub-operations (after the sub-operation).
const char* lrealKinds(int64_t sub) {
  // Sub-operation 39, for example, takes two references, two numbers and a format. A sub-operation
  // not listed gets an empty string and so accepts no operands.
  if (sub >= 32 && sub <= 37) return "r";
  if (sub == 38 || sub == 48) return "rr";
  if (sub == 39) return "rriif";
  if (sub == 49) return "riiii";
  return "";
}

// Conversions whose register operand is a byte operand.
bool byteConversion(unsigned op) { return (op >= 300 && op <= 304) || (op >= 324 && op <= 328); }

bool retentiveTimer(unsigned op) {
  // Clearing bit 0 joins the two forms of a timer: 212 takes its preset from a register, 213 as a
  // number, and both need a reset bit.
  unsigned p = op & ~1u;
  return p == 212 || p == 214 || p == 458 || p == 474 || p == 450 || p == 466 || p == 482 || p == 498;
}
// Each base opens a group of six opcodes, such as 450 to 455, whose number preset takes 32 bits
// instead of 16.
bool wideTimer(unsigned op) {
  for (unsigned base : {450u, 466u, 482u, 498u})
    if (op >= base && op < base + 6) return true;
  return false;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char above 127 may have.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A whole integer (decimal, -, 0x hex) that fits 64 bits.
bool parseInt(const std::string& s, int64_t* v) {
  // strtoll would skip leading blanks, and for an empty text it would return 0 with end at the
  // terminator, which would pass the check below as a valid number.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the base from the prefix, so 0x10 is 16 and a leading zero means octal: 010 is 8.
  long long x = std::strtoll(s.c_str(), &end, 0);
  // Trailing characters, as in 12a, and values outside 64 bits are both refused.
  if (*end || errno) return false;
  *v = x;
  return true;
}

// What an operand of each kind is, for messages.
const char* kindText(char kind) {
  switch (kind) {
    case 'b': return "a bit (%M1, %Q1, %R5.1 ...)";
    case 'i': return "a 16-bit number #n";
    case 'd': return "a 32-bit number #n or a REAL #1.5f";
    case 'o': case 'u': case 'O': return "a label";
    case 't': return "a quoted text";
    case 'f': return "a quoted format";
    case 'a': case 'n': case 'v': return "a register or a number #n";
    default: return "a register (%R1, %AI1 ...)";
  }
}

// The assembler's own forms, which name opcodes and tokens by number.
bool rawForm(const std::string& m) {
  // statement() refuses these names when the caller supplies its own register syntax.
  for (const char* r : {"OP", "TOK", "DW", "REF", "BIT", "CVT", "TIMER", "CTR", "CTR32", "TYPED", "BITSTR", "LREAL"})
    if (m == r) return true;
  return false;
}

// Readable timers: opcodes of TON, TOF and TMR (register preset) by time base.
struct TimerBase {
  const char* name;
  // Opcodes for a preset held in a register; the next higher opcode takes the preset as a number.
  int ton, tof, tmr;
};
const TimerBase kTimerBases[] = {
    {"1MS", 476, 478, 474}, {"10MS", 204, 206, 212}, {"100MS", 208, 210, 214}, {"1S", 460, 462, 458}};

// Turns source text into tokens in two passes over the same statements. run() cuts the text up,
// statement() picks the form, and operands() and operand() check and emit what follows the opcode.
// Every step reports failure by returning false with the message in error_, and the first failure
// ends the run.
class Assembler {
 public:
  Assembler(bool mode16, LadderImage* out, const LadderSyntax* syntax)
      : mode16_(mode16), out_(out), syntax_(syntax && syntax->reg ? syntax : nullptr) {
    out_->mode16 = mode16;
  }

  bool run(const std::string& source, std::string* error) {
    std::vector<std::string> lines;
    std::vector<int> lineOf;  // source line of each statement
    std::string line;
    int number = 1;
    bool quoted = false, escaped = false;
    for (char c : source) {
      if (quoted && !escaped && c == '\\') {
        escaped = true;
        line += c;
        continue;
      }
      if (c == '"' && !escaped) quoted = !quoted;
      escaped = false;
      // A semicolon inside quotes is text, but a newline ends the statement even there, and quoted
      // is reset so that a missing quote cannot swallow the following lines.
      if (c == '\n' || (c == ';' && !quoted)) {
        quoted = false;
        lines.push_back(line);
        lineOf.push_back(number);
        line.clear();
        if (c == '\n') ++number;
      } else {
        line += c;
      }
    }
    // The last statement needs no newline after it; an empty source still gives one empty
    // statement.
    lines.push_back(line);
    lineOf.push_back(number);
    // Two passes: the first finds the labels.
    for (int pass = 0; pass < 2; ++pass) {
      // Tokens and statements are built anew in the second pass, while the labels of the first are
      // kept so that forward jumps can be resolved.
      out_->tokens.clear();
      out_->statements.clear();
      for (size_t n = 0; n < lines.size(); ++n) {
        out_->statements.emplace_back();
        // Taken again for each statement, since emplace_back may move the vector's elements and
        // leave an older pointer dangling.
        statement_ = &out_->statements.back();
        statement_->first = static_cast<int>(out_->tokens.size());
        statement_->line = lineOf[n];
        std::string& text = statement_->text;
        text = lines[n];
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
        text.erase(0, text.find_first_not_of(" \t"));
        bool ok = statement(lines[n], pass);
        // Words emitted by this statement; 0 for a blank line, a comment or a label standing
        // alone.
        statement_->words = static_cast<int>(out_->tokens.size()) - statement_->first;
        if (!ok) {
          *error = "line " + std::to_string(lineOf[n]) + ": " + error_ + " in \"" + text + "\"";
          return false;
        }
      }
    }
    return true;
  }

 private:
  bool fail(const std::string& m) {
    error_ = m;
    return false;
  }
  // Keeps the low 16 bits, so an offset of -3 becomes 0xFFFD. Range checks have to come before the
  // call.
  void emit(uint32_t v) { out_->tokens.push_back(static_cast<uint16_t>(v)); }
  // The low word goes first: 0x12345678 gives 0x5678, then 0x1234.
  void emit32(uint32_t v) {
    emit(v & 0xFFFFu);
    emit(v >> 16);
  }

  // Words of a statement: separated by blanks and commas, a "quoted text"
  // (with \\, \" and \xHH escapes) is one word that keeps its quote in front;
  // "//" outside quotes starts a comment.
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::string w;
    bool inWord = false;
    for (size_t k = 0; k < text.size(); ++k) {
      char ch = text[k];
      if (ch == '"') {
        // The opening quote stays as a mark that this word is a text, and the closing one is
        // dropped. Even an empty text is therefore a word of one character, which lets callers
        // look at the first character of any word.
        std::string q = "\"";
        for (++k; k < text.size() && text[k] != '"'; ++k) {
          if (text[k] == '\\' && k + 1 < text.size()) {
            ++k;
            // \x41 gives the letter A. The index is left on the second digit because the loop
            // steps past it.
            if (text[k] == 'x' && k + 2 < text.size()) {
              q += static_cast<char>(std::strtol(text.substr(k + 1, 2).c_str(), nullptr, 16));
              k += 2;
              continue;
            }
          }
          // Any other escaped character stands for itself, so \n gives the letter n and not a line
          // break.
          q += text[k];
        }
        words.push_back(q);
        continue;
      }
      if (ch == '/' && k + 1 < text.size() && text[k + 1] == '/') break;
      if (ch == ' ' || ch == '\t' || ch == ',' || ch == '\r') {
        // A run of separators yields no empty words, so a missing operand shows up as a wrong
        // count.
        if (inWord) words.push_back(w);
        w.clear();
        inWord = false;
        continue;
      }
      w += ch;
      inWord = true;
    }
    if (inWord) words.push_back(w);
    return words;
  }

  bool statement(std::string text, int pass) {
    std::vector<std::string> words = split(text);
    if (words.empty()) return true;
    // A label may stand before an instruction on the same line. Its name keeps its case, unlike a
    // mnemonic.
    if (words[0].back() == ':') {
      std::string name = words[0].substr(0, words[0].size() - 1);
      // A label's place is the number of tokens before it in the first pass. It still holds in the
      // second only because each statement emits the same number of words in both, so an operand
      // whose length depended on a label's value would break jumps.
      if (pass == 0) {
        if (out_->label(name) >= 0) return fail("label " + name + " is defined twice");
        out_->labels.push_back({name, static_cast<int>(out_->tokens.size())});
      }
      words.erase(words.begin());
      if (words.empty()) return true;
    }
    std::string m = upper(words[0]);
    std::vector<std::string> args(words.begin() + 1, words.end());
    pass_ = pass;
    statement_->mnemonic = m;
    mnemonic_ = m;

    if (syntax_ && rawForm(m)) {
      if (m == "TIMER" || m == "CTR" || m == "CTR32") return fail(m + " is not available here: use TON, TOF, TMR, CTU or CTD");
      return fail("unknown instruction " + words[0]);
    }
    // This load has no opcode: the bit address is itself the token. R1 gives the single token
    // 1040. The opcodes in the table all lie below 1024, where bit addresses begin.
    if (m == "LD") {
      if (args.size() != 1) return fail(count(1, args.size()));
      uint32_t a;
      if (!address(args[0], 'b', &a)) return false;
      if (a < 1024 || a > 0xFFFF) return fail(beyondBit(args[0]));
      emit(a);
      return true;
    }
    if (m == "TON" || m == "TOF" || m == "TMR") {
      // TON|TOF base timer preset; TMR base reset timer preset.
      size_t n = m == "TMR" ? 4 : 3;
      if (args.size() != n)
        return fail(m == "TMR" ? "TMR takes a time base, a reset bit, a timer register and a preset"
                               : m + " takes a time base, a timer register and a preset");
      const TimerBase* base = nullptr;
      for (const TimerBase& b : kTimerBases)
        if (upper(args[0]) == b.name) base = &b;
      if (!base) return fail("time base " + args[0] + " is not one of 1ms, 10ms, 100ms, 1s");
      int op = m == "TON" ? base->ton : m == "TOF" ? base->tof : base->tmr;
      // A preset written with # selects the odd opcode. TON 10ms R100 #50 passes 205 to timer()
      // and, in 16-bit mode, emits 205, 2624, 50. The time base is dropped from the operands
      // because the opcode already expresses it.
      return timer(op + (args.back()[0] == '#' ? 1 : 0), std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (m == "CTU" || m == "CTD") {
      if (args.size() != 3) return fail(m + " takes a reset bit, a counter register and a preset");
      // The same choice by the low bit: CTU is 200 with a register preset and 201 with a number,
      // CTD 202 and 203.
      emit((m == "CTU" ? 200 : 202) + (args[2][0] == '#' ? 1 : 0));
      return operands(std::string("rw") + (args[2][0] == '#' ? "i" : "w"), args);
    }
    // Numbers go out as they are, with or without #. OP and TOK emit one word for each and DW two,
    // low word first; higher bits are cut off without an error.
    if (m == "OP" || m == "TOK" || m == "DW") {
      for (const auto& s : args) {
        int64_t v;
        if (!parseInt(s.front() == '#' ? s.substr(1) : s, &v)) return fail("bad number " + s);
        if (m == "DW") emit32(static_cast<uint32_t>(v));
        else emit(static_cast<uint32_t>(v));
      }
      return true;
    }
    // Emits operands without an opcode, to complete an instruction begun with OP. REF may use the
    // escape for far addresses, while BIT is held to the range of a bit operand in 16-bit mode.
    if (m == "REF" || m == "BIT") {
      for (const auto& s : args)
        if (!operand(m == "REF" ? 'r' : 'b', s)) return false;
      return true;
    }
    if (m == "CVT") {
      int64_t op;
      if (args.size() != 2 || !parseInt(args[0], &op)) return fail("CVT opcode operand");
      emit(static_cast<uint32_t>(op));
      return operand(byteConversion(static_cast<unsigned>(op)) ? 'y' : 'w', args[1]);
    }
    if (m == "TIMER") {
      int64_t op;
      if (args.empty() || !parseInt(args[0], &op)) return fail("TIMER opcode");
      return timer(static_cast<int>(op), std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (m == "CTR" || m == "CTR32") {
      int64_t op;
      if (args.empty() || !parseInt(args[0], &op)) return fail("counter opcode");
      bool wide = m == "CTR32";
      // The wide counter is led by token 199, with the counter opcode as the second word; its
      // number preset then takes two words.
      if (wide) {
        emit(199);
        emit(static_cast<uint32_t>(op));
      } else {
        emit(static_cast<uint32_t>(op));
      }
      std::string kinds = std::string("rw") + ((op & 1) ? (wide ? "d" : "i") : "w");
      return operands(kinds, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (m == "STRCMPI" || m == "STRMOVI") {  // L, X, inline text of L bytes
      if (args.size() != 2 || args[1].empty() || args[1][0] != '"') return fail(m + " takes a register and a quoted text");
      emit(m == "STRCMPI" ? 179 : 183);
      // The length leaves out the quote that split() kept. "ABC" gives length 3, then the register
      // operand, then the words 0x4241 and 0x0043.
      emit(static_cast<uint32_t>(args[1].size() - 1));
      return operand('y', args[0]) && operand('t', args[1]);
    }
    if (m == "TYPED") {  // TYPED op type flags dst src #count [index...]
      int64_t op, type, flags;
      // The comparison yields 1 or 0, so substr skips a leading # when there is one and type and
      // flags can be written either way.
      if (args.size() < 6 || !parseInt(args[0], &op) || !parseInt(args[1].substr(args[1][0] == '#'), &type) ||
          !parseInt(args[2].substr(args[2][0] == '#'), &flags))
        return fail("TYPED op type flags dst src #count [index...]");
      emit(static_cast<uint32_t>(op));
      emit(0);
      emit(0);
      emit(static_cast<uint32_t>(type));
      emit(static_cast<uint32_t>(flags));
      // Type 1 works on byte operands, the other types on words.
      std::string kinds = type == 1 ? "yyi" : "wwi";
      // Arguments past the sixth are index registers: with eight arguments the kinds become
      // "wwixx", matching the five that remain after op, type and flags.
      kinds.append(args.size() - 6, 'x');
      return operands(kinds, std::vector<std::string>(args.begin() + 3, args.end()));
    }
    if (m == "BITSTR") {  // BITSTR op flags A index length: the eight-word block
      int64_t op, flags;
      if (args.size() != 5 || !parseInt(args[0].substr(args[0][0] == '#'), &op) ||
          !parseInt(args[1].substr(args[1][0] == '#'), &flags))
        return fail("BITSTR op flags A index length");
      emit(384);
      emit(0);
      // Operation and flags share a word: operation 3 with flags 1 gives 0x0103. With the zero
      // before it and three two-word operands after it, this makes the eight words behind opcode
      // 384.
      emit(static_cast<uint32_t>(op | flags << 8));
      for (size_t k = 2; k < 5; ++k)
        if (!operand('a', args[k])) return false;
      return true;
    }
    if (m == "LREAL") {  // LREAL sub operands...
      int64_t sub;
      if (args.empty() || !parseInt(args[0].substr(args[0][0] == '#'), &sub)) return fail("LREAL sub-operation");
      emit(543);
      emit(static_cast<uint32_t>(sub));
      return operands(lrealKinds(sub), std::vector<std::string>(args.begin() + 1, args.end()));
    }
    for (const Mnemonic& mn : kMnemonics) {
      if (m != mn.name) continue;
      emit(mn.opcode);
      return operands(mn.kinds, args);
    }
    return fail("unknown instruction " + words[0]);
  }

  // A timer by opcode: [reset bit] timer register, preset.
  bool timer(int op, const std::vector<std::string>& args) {
    bool ret = retentiveTimer(static_cast<unsigned>(op)), wide = wideTimer(static_cast<unsigned>(op));
    // The kinds follow from the opcode alone: 205 gives "wi", 212 gives "rww" and 451 gives "rwd",
    // since it is retentive, wide and odd.
    std::string kinds = std::string(ret ? "r" : "") + "w" + ((op & 1) ? (wide ? "d" : "i") : "w");
    emit(static_cast<uint32_t>(op));
    return operands(kinds, args);
  }

  std::string count(size_t want, size_t given) {
    return mnemonic_ + " takes " + std::to_string(want) + (want == 1 ? " operand, " : " operands, ") +
           std::to_string(given) + (given == 1 ? " is" : " are") + " given";
  }

  bool operands(const std::string& kinds, const std::vector<std::string>& args) {
    // The count must match before the loop, which indexes args by the position in kinds. The
    // opcode is already emitted here, but a failure ends the whole run.
    if (kinds.size() != args.size()) {
      std::string what;
      for (size_t k = 0; k < kinds.size(); ++k) what += std::string(k ? ", " : "") + kindText(kinds[k]);
      return fail(count(kinds.size(), args.size()) + (what.empty() ? "" : " (" + what + ")"));
    }
    for (size_t k = 0; k < kinds.size(); ++k)
      if (!operand(kinds[k], args[k])) return false;
    return true;
  }

  std::string beyondBit(const std::string& s) {
    return s + " lies beyond what a bit operand reaches (bit addresses 1024 to 65535: up to %R2048.16)";
  }

  // Register bit address of an operand text. kind: 'b' a bit, 'w' a word or
  // byte, 'r' either.
  bool address(const std::string& s, char kind, uint32_t* a) {
    // Numbers and texts are refused before any register syntax is tried, so the message can say
    // what the instruction takes here.
    if (!s.empty() && s[0] == '#') return fail(s + " is a number; " + mnemonic_ + " takes " + kindText(kind) + " here");
    if (!s.empty() && s[0] == '"') return fail("a text; " + mnemonic_ + " takes " + kindText(kind) + " here");
    // A supplied syntax decides alone; the built-in names below are not tried when it refuses.
    if (syntax_) {
      std::string why;
      if (!syntax_->reg(s, kind, a, &why)) return fail(why);
      return true;
    }
    // Built-in names give bit addresses: R100.3 is 1024 + 1600 + 3 = 2627, SR1 is word 128 and so
    // 3072, SB1 is 1536, and Y94 is byte 94 at 1776. A followed by a number is the address itself.
    std::string u = upper(s);
    int64_t v;
    bool ok = false;
    if (u.rfind("SR", 0) == 0 && parseInt(u.substr(2), &v)) {
      *a = 1024u + 16u * static_cast<uint32_t>(127 + v);
      ok = true;
    } else if (u.rfind("SB", 0) == 0 && parseInt(u.substr(2), &v)) {
      *a = 1535u + static_cast<uint32_t>(v);
      ok = true;
    } else if (!u.empty() && u[0] == 'A' && parseInt(s.substr(1), &v)) {
      *a = static_cast<uint32_t>(v);
      ok = true;
    } else if (!u.empty() && u[0] == 'Y' && parseInt(u.substr(1), &v)) {
      *a = 1024u + 8u * static_cast<uint32_t>(v);
      ok = true;
    } else if (!u.empty() && u[0] == 'R') {
      size_t dot = u.find('.');
      int64_t bit = 0;
      // Without a dot the bit stays 0, so R5 is the address of the word's first bit.
      ok = parseInt(u.substr(1, dot == std::string::npos ? std::string::npos : dot - 1), &v) &&
           (dot == std::string::npos || parseInt(u.substr(dot + 1), &bit));
      if (ok) *a = 1024u + 16u * static_cast<uint32_t>(v) + static_cast<uint32_t>(bit);
    }
    if (!ok) return fail("bad register " + s);
    return true;
  }

  // Register reference: 16-bit mode one token or an escape and one word.
  bool reference(uint32_t a, const std::string& s) {
    if (!mode16_) {
      emit32(a);
      return true;
    }
    // These two values are the escape tokens used below, so as plain addresses they would be read
    // as the start of a longer reference. With the escape, address 70000 becomes 1776, 4464 and
    // 140000 becomes 1777, 8928.
    if (a == 1776 || a == 1777) return fail(s + ": address 1776/1777 has no 16-bit reference");
    if (a < 0x10000) emit(a);
    else if (a < 0x20000) emit(1776), emit(a - 0x10000);
    else if (a < 0x30000) emit(1777), emit(a - 0x20000);
    else return fail(s + " lies beyond what the program's operands reach (up to %R10240)");
    return true;
  }

  // An immediate "#v" of the given width in bits (16 or 32); REAL "#1.5f"
  // only in 32 bits.
  bool immediate(const std::string& s, int bits, uint32_t* out) {
    if (s.empty() || s[0] != '#') {
      int64_t x;
      // A bare number gets a message showing the missing #; anything else is told which kind of
      // operand belongs here.
      if (parseInt(s, &x)) return fail(s + " is not written as a number: write #" + s);
      return fail(mnemonic_ + " takes " + kindText(bits == 16 ? 'i' : 'd') + " here, not " + s);
    }
    std::string v = s.substr(1);
    // A final f means REAL except in hexadecimal, where it is a digit: #0x1f is 31.
    bool real = !v.empty() && (v.back() == 'f' || v.back() == 'F') && v.find("0x") == std::string::npos &&
                v.find("0X") == std::string::npos;
    if (real) {
      if (bits != 32) return fail(s + " is a REAL: " + mnemonic_ + " takes a 16-bit whole number here");
      std::string digits = v.substr(0, v.size() - 1);
      char* end = nullptr;
      errno = 0;
      float f = std::strtof(digits.c_str(), &end);
      if (digits.empty() || *end || errno || !std::isfinite(f)) return fail(s + " is not a REAL such as #1.5f (within +-3.4e38)");
      // The bit pattern is stored, not a rounded number: #1.5f becomes 0x3FC00000.
      std::memcpy(out, &f, 4);
      return true;
    }
    int64_t x;
    if (!parseInt(v, &x)) return fail(s + " is not a number");
    // Signed and unsigned spellings are both accepted, so #-1 and #65535 give the same 16-bit word
    // 0xFFFF.
    int64_t lo = bits == 16 ? -32768 : INT32_MIN, hi = bits == 16 ? 65535 : static_cast<int64_t>(UINT32_MAX);
    if (x < lo || x > hi)
      return fail(s + " does not fit in " + std::to_string(bits) + " bits (" + std::to_string(lo) + " to " +
                  std::to_string(hi) + ")");
    *out = static_cast<uint32_t>(x);
    return true;
  }

  // Checks one operand against its kind and emits its words. The number of words depends on mode,
  // kind, text and address, but not on whether a label is known yet.
  bool operand(char kind, const std::string& s) {
    if (kind == 't' || kind == 'f') {  // inline text, or a 20-byte NUL-padded format
      if (s.empty() || s[0] != '"') return fail(s + " is not a quoted text");
      std::string t = s.substr(1);
      if (kind == 'f') {
        if (t.size() > 20) return fail("the format \"" + t + "\" is longer than 20 characters");
        // Padding to 20 makes a format ten words long whatever its text.
        t.resize(20, '\0');
      }
      // Two characters share a word, the first in the low byte, so "AB" gives 0x4241; an odd last
      // character gets a zero high byte.
      for (size_t k = 0; k < t.size(); k += 2) {
        uint32_t lo = static_cast<uint8_t>(t[k]);
        uint32_t hi = k + 1 < t.size() ? static_cast<uint8_t>(t[k + 1]) : 0;
        emit(lo | hi << 8);
      }
      return true;
    }
    if (kind == 'a' || kind == 'n' || kind == 'v') {
      // a: a dword holding an address or a value; n: the same in the bit-operand
      // width without remap; v: a value written as a register reference.
      uint32_t a;
      if (!s.empty() && s[0] == '#') {
        if (!immediate(s, 32, &a)) return false;
      } else if (!address(s, 'r', &a)) {
        return false;
      }
      if (kind == 'a' || (kind == 'n' && !mode16_)) {
        emit32(a);
        return true;
      }
      if (kind == 'n') {
        // One word is all this kind has in 16-bit mode, and it has no escape. A negative number
        // fails as well, because it was read as a 32-bit value.
        if (a > 0xFFFF) return fail(s + " does not fit in 16 bits (0 to 65535)");
        emit(a);
        return true;
      }
      // A value written as a reference follows the rules of addresses, so in 16-bit mode #70000
      // takes an escape and #1776 is refused.
      return reference(a, s);
    }
    if (kind == 'i' || kind == 'd') {
      uint32_t bits;
      if (!immediate(s, kind == 'i' ? 16 : 32, &bits)) return false;
      if (kind == 'i') emit(bits);
      else emit32(bits);
      return true;
    }
    if (kind == 'o' || kind == 'u' || kind == 'O') {
      if (s.empty() || s[0] == '#' || s[0] == '"' || s[0] == '%') return fail(s + " is not a label");
      statement_->targets.push_back(s);
      int target = out_->label(s);
      // In the first pass a label further down is not known yet; an offset of 0 holds its place so
      // that the word count stays right.
      if (target < 0 && pass_ == 1) return fail("unknown label " + s);
      // Offsets count from the word after this operand. A JMP at token 10 has its offset at 11 and
      // counts from 12: a label at 20 gives 8, the JMP itself gives -2. With several offsets, as
      // in STEPBR, each counts from its own end.
      int after = static_cast<int>(out_->tokens.size()) + (kind == 'O' ? 2 : 1);
      int64_t off = target < 0 ? 0 : target - after;
      if (kind == 'u' && off < 0) return fail(mnemonic_ + " skips forward only: " + s + " lies before it");
      if (kind == 'u' && off > 65535) return fail(s + " lies more than 65535 words ahead");
      // Of the instructions in the table JMP and CALL use this kind, and both have a 32-bit form
      // with D added to the name, which the message suggests.
      if (kind == 'o' && (off < -32768 || off > 32767))
        return fail(s + " lies more than 32767 words away: use " + mnemonic_ + "D");
      if (kind == 'O') emit32(static_cast<uint32_t>(off));
      else emit(static_cast<uint32_t>(off));
      return true;
    }
    uint32_t a;
    // Word, byte and index operands are all read as 'w'; they differ only in how the address is
    // emitted.
    if (!address(s, kind == 'b' || kind == 'r' ? kind : 'w', &a)) return false;
    switch (kind) {
      case 'b':
        // A bit operand is one token here and has no escape, so its address must fit 16 bits; in
        // the other mode it takes two words.
        if (mode16_) {
          if (a < 1024 || a > 0xFFFF) return fail(beyondBit(s));
          emit(a);
        } else {
          emit32(a);
        }
        return true;
      case 'w':
      case 'y': {
        // Word 47 / byte 94 would start at 1776: use an address inside them.
        if (mode16_ && (a == 1776 || a == 1777)) a = 1778;
        return reference(a, s);
      }
      case 'x':
        if (mode16_) return reference(a == 1776 || a == 1777 ? 1778 : a, s);
        // The operand still takes two words in this mode, but its high word has to be zero.
        if (a > 0xFFFF) return fail(s + ": an index operand reaches only 16 bits of address");
        emit32(a);
        return true;
      default:  // 'r'
        return reference(a, s);
    }
  }

  bool mode16_;
  LadderImage* out_;
  const LadderSyntax* syntax_;
  // Points into out_->statements and is valid until the next statement is added.
  LadderStatement* statement_ = nullptr;
  std::string mnemonic_;
  int pass_ = 0;
  std::string error_;
};

}  // namespace

int LadderImage::label(const std::string& name) const {
  for (const auto& l : labels)
    if (l.first == name) return l.second;
  // No token position is negative, so -1 marks an unknown name.
  return -1;
}

std::vector<uint8_t> LadderImage::table() const { return tables::Block(tables::LadderBody(tokens, features())); }

// The image is emptied first, because labels are not cleared between passes and old ones would
// count as defined twice. After a failure it holds what was assembled up to the faulty statement.
bool LadderAssemble(const std::string& source, bool mode16, LadderImage* out, std::string* error,
                    const LadderSyntax* syntax) {
  *out = LadderImage();
  Assembler a(mode16, out, syntax);
  return a.run(source, error);
}
