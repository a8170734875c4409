// The application description: sections of lines, turned into the ladder
// table, the I/O and network configurations and the screen tables.
#include "tools/appbuild/app_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "support/bytes.h"
#include "support/ladder_asm.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "tools/appbuild/iec_text.h"
#include "tools/appbuild/ladder_check.h"

namespace appbuild {

namespace {

// Turns the text of an application description into the numbered tables of an application: 0 for
// the program, 5 and 6 for I/O and network, and 7, 8 and 10 when screens are described.
// Parser::read sorts the lines by section into the parser's members, and Parser::build then checks
// them against each other and makes the tables. Screen objects wait as plain words until build,
// since they may name screens that are described later. Ladder operands and screen links both get
// their addresses from RegisterAddress. The first error ends the work and is reported as source,
// line and reason.
constexpr int kScreenWidth = 800, kScreenHeight = 480;
constexpr const char* kColours =
    "black, white, red, green, blue, yellow, cyan, magenta, grey, lightgrey, darkgrey, orange, navy, darkgreen "
    "or #rrggbb";
// White lacks the lowest green bit (0xFFDF), because 0xFFFF is taken in these tables to mean no
// colour.
constexpr uint16_t kWhite = 0xFFDF, kBlack = 0x0000, kFaceGrey = 0xC638;

// Object types of the screen program and the width codes of register links.
constexpr uint16_t TEXT = 1, EDIT = 2, BAR = 4, PAGE = 5, SWTCH = 6, LITE = 7;
// The low bits give the width in bits (1, 16 or 32) and 0x40 marks an unsigned value: 0x50 is 0x40
// plus 16, 0x60 is 0x40 plus 32.
constexpr uint8_t kBitWidth = 0x41, kSigned16 = 0x10, kUnsigned16 = 0x50, kSigned32 = 0x20, kUnsigned32 = 0x60;

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 are where
  // char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Brings register names to one spelling, so that %r1 and %R1 are the same register.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A decimal (or 0x hexadecimal) integer, all of the text.
bool integer(const std::string& s, long long* v) {
  // Without this test an empty text would pass as 0, since strtoll stops at once with *end at the
  // terminator.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so a value left by an earlier call would
  // look like a failure here.
  errno = 0;
  long long x = std::strtoll(s.c_str(), &end, 0);
  // A character left over or a value out of range fails, and *v then keeps its old value.
  if (*end || errno) return false;
  *v = x;
  return true;
}

bool dotted(const std::string& s, uint32_t* out) {
  uint32_t v = 0;
  int parts = 0;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, '.')) {
    long long x;
    // The digit test comes before integer(), which would also take 0x10 or +1 as a part. A fifth
    // part fails here, before it could shift the first one out.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || !integer(part, &x) ||
        x > 255 || ++parts > 4)
      return false;
    v = v << 8 | static_cast<uint32_t>(x);
  }
  // getline gives no empty part after a final dot, so "1.2.3.4." counts four parts and needs the
  // test of its last character. For an empty text the count is 0 and back() is not reached.
  if (parts != 4 || s.back() == '.') return false;
  *out = v;
  return true;
}

// Words of a line: blanks separate; "quoted text" (\" \\ \n escapes) is one
// word that keeps a leading quote so it can be told from a bare word; "//"
// outside quotes starts a comment.
bool words(const std::string& line, std::vector<std::string>* out, std::string* error) {
  out->clear();
  std::string w;
  bool in = false;
  for (size_t k = 0; k < line.size(); ++k) {
    char c = line[k];
    if (c == '"') {
      std::string q = "\"";
      for (++k; k < line.size() && line[k] != '"'; ++k) {
        // An escaped quote is consumed here and so does not end the loop. \n becomes a line break,
        // and another escaped character stands for itself. A backslash at the very end of the line
        // is kept as it is, and the text then counts as not closed.
        if (line[k] == '\\' && k + 1 < line.size()) {
          char e = line[++k];
          q += e == 'n' ? '\n' : e;
        } else {
          q += line[k];
        }
      }
      // The loop ended at the end of the line and not at a closing quote.
      if (k >= line.size()) {
        *error = "a quoted text is not closed";
        return false;
      }
      // A bare word that touches the quote is finished first, which keeps the order: ab"cd" gives
      // ab and then the quoted cd.
      if (in) out->push_back(w), w.clear(), in = false;
      out->push_back(q);
      continue;
    }
    // Quoted text is consumed above, so slashes inside it never get here. Two slashes end the line
    // even inside a bare word, while a single one stays part of it.
    if (c == '/' && k + 1 < line.size() && line[k + 1] == '/') break;
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in) out->push_back(w), w.clear(), in = false;
      continue;
    }
    w += c;
    in = true;
  }
  // The last word has no blank after it that would have pushed it.
  if (in) out->push_back(w);
  return true;
}

// Tells by the leading quote that words() keeps. An empty quoted text is therefore a word of one
// character, not an empty word.
bool quoted(const std::string& w) { return !w.empty() && w[0] == '"'; }

// One register area. Addresses count bits in word areas too, so a word register takes up 16 of
// them: the 32 words of AIG fill 2048 to 2559, and AQG starts at 2560.
struct RegType {
  const char* name;
  bool bit;        // a bit area (else 16-bit words)
  uint32_t base;   // address of number 1 (bit 1 for words)
  uint32_t count;  // highest number
};

// The register areas by name, as the web HMI's register form names them.
const RegType kRegTypes[] = {
    {"IG", true, 1024, 256},    {"QG", true, 1280, 256},    {"S", true, 1536, 256},
    {"K", true, 1792, 256},     {"AIG", false, 2048, 32},   {"AQG", false, 2560, 32},
    {"SR", false, 3072, 192},   {"I", true, 8192, 2048},    {"Q", true, 10240, 2048},
    {"T", true, 12288, 2048},   {"M", true, 14336, 2048},   {"AI", false, 0x4000, 512},
    {"AQ", false, 0x6000, 512}, {"R", false, 0x8000, 50240},
};

}  // namespace

// Splits a name into type, number and optional bit, and looks the type up in kRegTypes. %M1 gives
// 14336, %R1 gives 32768, and %R5.3 gives 32768 + 4 * 16 + 2 = 32834 with *isBit true. The address
// and *isBit are set only on success, *error only on failure.
bool RegisterAddress(const std::string& name, uint32_t* address, bool* isBit, std::string* error) {
  // The shortest name has three characters: the percent sign, one letter and one digit.
  if (name.size() < 3 || name[0] != '%') {
    *error = "\"" + name + "\" is not a register (write %R1, %M1, %I1 ...)";
    return false;
  }
  std::string u = upper(name.substr(1));
  // The first digit divides type from number, so %AI12 is type AI with number 12. A digit directly
  // after the percent sign means that the type is missing.
  size_t digits = u.find_first_of("0123456789");
  if (digits == std::string::npos || digits == 0) {
    *error = "\"" + name + "\" has no register number";
    return false;
  }
  std::string type = u.substr(0, digits), rest = u.substr(digits);
  std::string number = rest, bitText;
  if (size_t dot = rest.find('.'); dot != std::string::npos) {
    number = rest.substr(0, dot);
    bitText = rest.substr(dot + 1);
  }
  for (const RegType& t : kRegTypes) {
    // The whole type must match, so %AI1 is not taken for a register of area I.
    if (type != t.name) continue;
    long long n, b = 0;
    // Digits are checked before integer() is asked, since it would accept 0x10. The range test
    // also ensures that n - 1 below does not go under 0.
    if (number.find_first_not_of("0123456789") != std::string::npos || !integer(number, &n) || n < 1 ||
        n > t.count) {
      *error = "\"" + name + "\": %" + t.name + " numbers run from 1 to " + std::to_string(t.count);
      return false;
    }
    if (!bitText.empty()) {
      // A bit register cannot be divided further, so %M1.2 is refused while %R1.2 is good.
      if (t.bit) {
        *error = "\"" + name + "\": %" + t.name + " is already a bit; only word registers take .bit";
        return false;
      }
      if (bitText.find_first_not_of("0123456789") != std::string::npos || !integer(bitText, &b) || b < 1 ||
          b > 16) {
        *error = "\"" + name + "\": bits of a word are numbered 1 to 16";
        return false;
      }
    }
    // Numbers start at 1 and addresses at the base: %M17 is 14336 + 16 = 14352, and %AI2 is 16384
    // + 16 = 16400.
    uint32_t a = t.bit ? t.base + static_cast<uint32_t>(n - 1) : t.base + 16 * static_cast<uint32_t>(n - 1);
    // b stays 0 when no bit was given. Bits count from 1 as well, so %R5.16 is 32832 + 15 = 32847.
    if (b > 0) a += static_cast<uint32_t>(b - 1);
    *address = a;
    *isBit = t.bit || b > 0;
    return true;
  }
  *error = "\"" + name + "\": unknown register type %" + type +
           " (types: I Q M T S K IG QG AI AQ AIG AQG R SR)";
  return false;
}

// Takes a colour name in upper or lower case, or #rrggbb. Only the name "none" yields 0xFFFF, so a
// caller that needs a real colour tests for that value after a true return.
bool Colour(const std::string& text, uint16_t* out) {
  static const std::map<std::string, uint16_t> names = {
      {"black", 0x0000}, {"white", kWhite},   {"red", 0xF800},    {"green", 0x07E0},  {"blue", 0x001F},
      {"yellow", 0xFFE0}, {"cyan", 0x07FF},   {"magenta", 0xF81F}, {"grey", 0x8410},   {"gray", 0x8410},
      {"lightgrey", kFaceGrey}, {"lightgray", kFaceGrey}, {"darkgrey", 0x4208}, {"darkgray", 0x4208},
      {"orange", 0xFD20}, {"navy", 0x0010},
      {"darkgreen", 0x03E0},    {"none", 0xFFFF}};
  auto it = names.find(lower(text));
  if (it != names.end()) {
    *out = it->second;
    return true;
  }
  if (text.size() != 7 || text[0] != '#' || text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
    return false;
  uint32_t rgb = static_cast<uint32_t>(std::strtoul(text.c_str() + 1, nullptr, 16));
  // Keeps the top 5, 6 and 5 bits of red, green and blue: #FF8000 gives 0x1F, 0x20 and 0, which is
  // 0xFC00.
  uint16_t c = static_cast<uint16_t>((rgb >> 19 & 0x1F) << 11 | (rgb >> 10 & 0x3F) << 5 | (rgb >> 3 & 0x1F));
  // 0xFFFF means "no colour" and 1 the video key colour in the screen
  // program: the nearest plain colours stand in for them.
  if (c == 0xFFFF) c = kWhite;
  // #000008 would come out as 0x0001 and so becomes black.
  if (c == 0x0001) c = 0x0000;
  *out = c;
  return true;
}

// Has tables::Block wrap the body and returns the first eight bytes of the result. It relies on a
// block being at least that long, even for an empty body.
std::vector<uint8_t> Header(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> block = tables::Block(body);
  return std::vector<uint8_t>(block.begin(), block.begin() + 8);
}

namespace {

// A register operand of the ladder program, by its name in the description.
// kind: 'b' a bit is wanted, 'w' a word (or byte), 'r' either.
bool ResolveRegister(const std::string& w, char kind, uint32_t* address, std::string* why) {
  // Without the percent sign the operand fails in any case; the rest only picks the most helpful
  // message. 100 is answered with #100, R5 with %R5, and anything else with the general hint.
  if (w.empty() || w[0] != '%') {
    long long v;
    std::string u = upper(w);
    size_t d = u.find_first_of("0123456789");
    // With no digit d is npos and head is the whole word. The branch below tests d before it uses
    // head.
    std::string head = u.substr(0, d);
    if (integer(w, &v)) {
      *why = "\"" + w + "\" is not a register (write %R1, %M1 ...); a number is written #" + w;
    } else if (d != std::string::npos && d > 0 && u.find_first_not_of("0123456789.", d) == std::string::npos &&
               (head == "R" || head == "Y" || head == "A" || head == "SR" || head == "SB" || head == "M" ||
                head == "I" || head == "Q" || head == "T" || head == "S" || head == "AI" || head == "AQ" || head == "K")) {
      // A raw address of the assembler would silently mean something else.
      *why = "\"" + w + "\": registers are written with % (%" + u + ")";
    } else {
      *why = "\"" + w + "\" is not a register (write %R1, %M1, %I1 ...)";
    }
    return false;
  }
  bool bit;
  if (!RegisterAddress(w, address, &bit, why)) return false;
  // RegisterAddress reports a bit for %M3 and for %R5.3 alike. The dot tells them apart, because a
  // bit register may stand for a word below and a bit of a word may not.
  bool wordBit = bit && w.find('.') != std::string::npos;  // %R5.3
  if (kind == 'b' && !bit) {
    *why = w + " is a word register; a bit of it is written " + w + ".1 to " + w + ".16";
    return false;
  }
  if (kind == 'w' && wordBit) {
    *why = w + " is a bit; a word register is wanted here (" + w.substr(0, w.find('.')) + ")";
    return false;
  }
  // A bit register can serve as a word if it begins a group of 16. The bit areas start at 1024 or
  // a multiple of 16 above it, so one remainder serves them all: %M17 at 14352 passes, %M2 at
  // 14337 does not.
  if (kind == 'w' && bit && (*address - 1024) % 16 != 0) {
    // Cuts out the letters between the percent sign and the first digit, to name the allowed
    // starts of that same area.
    std::string area = upper(w.substr(1, w.find_first_of("0123456789") - 1));
    *why = w + " is a bit; a word of %" + area + " bits starts at %" + area + "1, %" + area + "17, %" + area + "33 ...";
    return false;
  }
  return true;
}

// One object line's settings after its kind and rectangle.
struct Settings {
  // Keyed by the setting's name in lower case; the values keep the spelling of the description.
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::string text;
  // Kept apart from the text, because an empty quoted text is a text that was given.
  bool hasText = false;
};

// An object line split into words. The number of its line is kept because it is checked only after
// the whole description has been read, and errors must still point to it.
struct Line {
  int number;
  std::vector<std::string> words;
};

struct Screen {
  int number = 0;
  int line = 0;
  // Also the default background of the screen's text, switch and lamp objects.
  uint16_t background = kWhite;
  std::vector<Line> objects;
};

// What the [ethernet] section says. Nothing is written from it until buildIo, and the Modbus
// windows pass through the IEC application first.
struct EthernetConfig {
  bool present = false;
  // Address 0 means that none was given, which buildIo refuses. The mask starts as 255.255.255.0.
  uint32_t address = 0, mask = 0xFFFFFF00u, gateway = 0;
  std::set<std::string> services;
  // Modbus windows of an IEC application: line, kind, variables.
  struct Window {
    // kind is 0 for holding, 1 for input, 2 for coils and 3 for discrete, as ethernet() assigns
    // them.
    int line, kind;
    std::vector<std::string> names;
  };
  std::vector<Window> windows;
  std::vector<uint32_t> modbusMap;  // filled when the IEC application is built
};

// Holds the state of one run. The members fill up during read() and are not cleared, so each
// description needs a parser of its own.
class Parser {
 public:
  Parser(const std::string& source) : source_(source) {}

  // build() runs only after the whole text was read without error. If it fails part way, *out may
  // already hold some tables, so the result counts only when this returns true.
  bool run(const std::string& text, Application* out, std::string* error) {
    if (!read(text) || !build(out)) {
      *error = error_;
      return false;
    }
    return true;
  }

 private:
  // Returns false so that a check can report and leave in one statement. The line is counted from
  // 1 in the whole description, not in its section.
  bool fail(int line, const std::string& what) {
    error_ = source_ + ":" + std::to_string(line) + ": " + what;
    return false;
  }

  // Splits the text into sections.
  bool read(const std::string& text) {
    std::istringstream in(text);
    std::string raw, section;
    int n = 0;
    // Points into screens_, and adding a screen may move the elements. It is therefore set anew at
    // each screen heading and dropped at any other.
    Screen* screen = nullptr;
    std::set<std::string> seen;
    while (std::getline(in, raw)) {
      ++n;
      std::string trimmed = raw;
      while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == ' ' || trimmed.back() == '\t'))
        trimmed.pop_back();
      size_t first = trimmed.find_first_not_of(" \t");
      if (first == std::string::npos) {
        // Blank and comment lines of the ladder section stay as empty lines. Without them the
        // assembler's line numbers would no longer lead back to the description.
        if (section == "ladder") ladder_ += "\n";
        continue;
      }
      trimmed = trimmed.substr(first);
      if (trimmed.rfind("//", 0) == 0) {
        if (section == "ladder") ladder_ += "\n";
        continue;
      }
      // This comes before the section is looked at, so a ladder line cannot begin with [ either.
      if (trimmed[0] == '[') {
        // A comment after the heading on the same line is refused too. The test also guarantees
        // two characters, which the substr below needs.
        if (trimmed.back() != ']') return fail(n, "a section heading ends with ]");
        std::vector<std::string> w;
        std::string e;
        if (!words(trimmed.substr(1, trimmed.size() - 2), &w, &e) || w.empty())
          return fail(n, "empty or bad section heading");
        section = lower(w[0]);
        screen = nullptr;
        if (section == "screen") {
          long long number;
          if (w.size() != 2 || !integer(w[1], &number) || number < 1 || number > 1022)
            return fail(n, "[screen N] takes a screen number from 1 to 1022");
          for (const Screen& s : screens_)
            if (s.number == number) return fail(n, "screen " + w[1] + " is described twice");
          // The heading's own line is stored, then the pointer is taken after push_back, when the
          // element has its place.
          screens_.push_back(Screen{static_cast<int>(number), n, kWhite, {}});
          screen = &screens_.back();
          continue;
        }
        // Leaves before the test for repeated sections, so a description may hold several
        // programs.
        if (section == "program") {
          std::string e2;
          if (w.size() != 2 || !iec_.program(w[1], &e2))
            return fail(n, w.size() != 2 ? "[program NAME] takes the program's name" : e2);
          // Keeps the first line of the IEC part, the place to report when an IEC error comes
          // without a line.
          if (!iecLine_) iecLine_ = n;
          continue;
        }
        if (section != "application" && section != "ladder" && section != "ethernet" && section != "iec" &&
            section != "variables")
          return fail(n, "unknown section [" + w[0] +
                             "] (sections: application, ladder, ethernet, screen N; iec, variables, program NAME)");
        if (w.size() != 1) return fail(n, "[" + w[0] + "] takes no argument");
        // Screen and program headings have left the loop pass by now, so this once-only rule
        // covers the remaining sections.
        if (!seen.insert(section).second) return fail(n, "[" + section + "] appears twice");
        if (section == "ladder") ladderLine_ = n + 1;
        if ((section == "iec" || section == "variables") && !iecLine_) iecLine_ = n;
        // The heading alone makes this an IEC application, even when no line follows it.
        if (section == "iec" || section == "variables") iec_.markPresent();
        if (section == "ethernet") ethernet_.present = true, ethernetLine_ = n;
        continue;
      }
      if (section.empty()) return fail(n, "text before the first [section]");
      if (section == "ladder") {
        // The assembler counts lines from the section's first line.
        ladder_ += raw + "\n";
        continue;
      }
      std::vector<std::string> w;
      std::string e;
      if (!words(trimmed, &w, &e)) return fail(n, e);
      if (w.empty()) continue;
      if (section == "application" && !application(n, w)) return false;
      if (section == "ethernet" && !ethernet(n, w)) return false;
      if (section == "iec" && !iec_.setting(w, &e)) return fail(n, e);
      if (section == "variables" && !iec_.variable(n, w, &e)) return fail(n, e);
      if (section == "program") {
        // Commas separate operands as blanks do.
        std::vector<std::string> split;
        for (const std::string& word : w) {
          // Quoted words go through whole, so a comma inside a text does not split it.
          if (quoted(word)) {
            split.push_back(word);
            continue;
          }
          std::stringstream parts(word);
          std::string part;
          // A,B gives two operands. Empty pieces are dropped, so "A, B" and "A ,B" give the same
          // two.
          while (std::getline(parts, part, ','))
            if (!part.empty()) split.push_back(part);
        }
        if (!split.empty()) iec_.instruction(n, split);
      }
      if (section == "screen") {
        if (lower(w[0]) == "background") {
          if (w.size() != 2) return fail(n, "background takes one colour: " + std::string(kColours));
          // Colour() accepts "none", but a screen's background must be a real colour.
          if (!Colour(w[1], &screen->background) || screen->background == 0xFFFF)
            return fail(n, "background: \"" + w[1] + "\" is not a colour (" + kColours + ")");
          continue;
        }
        // Only stored here. A background line further down therefore still applies to the objects
        // above it, and a button may lead to a screen that comes later.
        screen->objects.push_back({n, w});
      }
    }
    return true;
  }

  bool application(int n, const std::vector<std::string>& w) {
    long long v;
    if (lower(w[0]) == "first-screen") {
      if (w.size() != 2 || !integer(w[1], &v) || v < 1 || v > 1022)
        return fail(n, "first-screen takes a screen number from 1 to 1022");
      // Whether that screen exists can be told only after reading, so buildScreens checks it and
      // uses the line kept here for its message.
      firstScreen_ = static_cast<int>(v);
      firstScreenLine_ = n;
      return true;
    }
    return fail(n, "unknown setting " + w[0] + " (first-screen)");
  }

  bool ethernet(int n, const std::vector<std::string>& w) {
    std::string key = lower(w[0]);
    if (key == "address" || key == "mask" || key == "gateway") {
      uint32_t v;
      if (w.size() != 2 || !dotted(w[1], &v)) return fail(n, key + " takes a dotted address such as 192.168.1.10");
      (key == "address" ? ethernet_.address : key == "mask" ? ethernet_.mask : ethernet_.gateway) = v;
      return true;
    }
    if (key == "services") {
      static const std::set<std::string> known = {"modbus", "srtp", "egd", "ping", "eip", "ftp", "http", "ascii"};
      // Names add up over several services lines, and a repeated name changes nothing. What is not
      // named is turned off in buildIo.
      for (size_t i = 1; i < w.size(); ++i) {
        std::string s = lower(w[i]);
        if (!known.count(s))
          return fail(n, "unknown service " + w[i] + " (modbus srtp egd ping eip ftp http ascii)");
        ethernet_.services.insert(s);
      }
      return true;
    }
    if (key == "modbus") {
      static const std::map<std::string, int> kinds = {{"holding", 0}, {"input", 1}, {"coils", 2}, {"discrete", 3}};
      // The size is tested before w[1] is touched. A found kind thus proves that there are two
      // words, which makes w.begin() + 2 valid below.
      auto it = w.size() >= 2 ? kinds.find(lower(w[1])) : kinds.end();
      if (it == kinds.end())
        return fail(n, "modbus takes a window (holding, input, coils or discrete) and its IEC variables");
      ethernet_.windows.push_back({n, it->second, std::vector<std::string>(w.begin() + 2, w.end())});
      return true;
    }
    return fail(n, "unknown setting " + w[0] + " (address, mask, gateway, services, modbus)");
  }

  // ---- building ----

  bool build(Application* out) {
    // The tables are then appended in rising order of their numbers, with the screen tables last.
    out->tables.clear();
    out->ladder.clear();
    std::vector<uint8_t> ladder;
    if (iec_.present()) {
      // The ladder table carries the IEC application: its code image, then
      // the table binding its variables to registers.
      if (ladderLine_)
        return fail(ladderLine_ - 1, "a description holds a [ladder] program or an IEC application ([iec], "
                                     "[variables], [program NAME]), not both");
      int line;
      std::string e;
      // The windows must be known to the IEC application before it is built, because build() fills
      // the Modbus map that buildIo writes later.
      for (const EthernetConfig::Window& w : ethernet_.windows)
        if (!iec_.modbusWindow(w.kind, w.line, w.names, &e)) return fail(w.line, e);
      if (!ethernet_.windows.empty() && !ethernet_.services.count("modbus"))
        return fail(ethernet_.windows.front().line, "Modbus windows need the Modbus server: services modbus");
      // The error may come without a line, as 0; the first IEC heading is then reported instead.
      if (!iec_.build(&out->iecCode, &out->iecBindings, &ethernet_.modbusMap, &line, &e))
        return fail(line ? line : iecLine_, e);
      out->iecName = iec_.name();
      ladder = tables::IecBody(out->iecCode, out->iecBindings);
    } else {
      if (!ethernet_.windows.empty())
        return fail(ethernet_.windows.front().line,
                    "Modbus windows belong to an IEC application; a ladder application's Modbus map is fixed "
                    "(docs/user/registers.md)");
      if (!buildLadder(&ladder, &out->ladder)) return false;
    }
    // Table 0 holds either the assembled ladder or the IEC body, never both.
    out->tables.push_back({0, "00-ladder", ladder});
    std::vector<uint8_t> io;
    if (!buildIo(&io)) return false;
    out->tables.push_back({5, "05-io", io});
    // A new I/O configuration clears the network configuration: it always follows.
    out->tables.push_back({6, "06-network", tables::App().net});
    // Without a screen section tables 7, 8 and 10 are left out altogether. buildScreens may
    // therefore count on at least one screen.
    if (!screens_.empty()) {
      std::vector<uint8_t> program, strings;
      if (!buildScreens(&program, &strings)) return false;
      out->tables.push_back({7, "07-screens", program});
      out->tables.push_back({8, "08-strings", strings});
      out->tables.push_back({10, "10-texts", tables::App::Empty()});
    }
    return true;
  }

  // The ladder program: assembled with the description's register names,
  // then its logic stack followed along every way through it.
  bool buildLadder(std::vector<uint8_t>* body, std::vector<LadderPlace>* places) {
    if (ladderLine_ == 0) return fail(1, "no [ladder] section: an application needs a program (END at least)");
    LadderSyntax syntax;
    // Has the assembler resolve operands through ResolveRegister, so the ladder uses the same
    // names and ranges as the screens.
    syntax.reg = ResolveRegister;
    LadderImage image;
    std::string e;
    if (!LadderAssemble(ladder_, true, &image, &e, &syntax)) {
      long long k = 0;
      size_t colon = e.find(':');
      if (e.rfind("line ", 0) == 0 && colon != std::string::npos) integer(e.substr(5, colon - 5), &k);
      return fail(k >= 1 ? ladderLine_ - 1 + static_cast<int>(k) : ladderLine_ - 1,
                  colon != std::string::npos ? e.substr(colon + 2) : e);
    }
    bool sawEnd = false;
    for (const LadderStatement& st : image.statements) sawEnd |= st.mnemonic == "END";
    if (!sawEnd) return fail(ladderLine_ - 1, "the [ladder] program has no END");
    int bad;
    if (!CheckLogicStack(image, &bad, &e)) {
      // bad is the index of the statement where the stack check failed, and is used only after
      // that failure.
      const LadderStatement& st = image.statements[static_cast<size_t>(bad)];
      return fail(ladderLine_ - 1 + st.line, e + " in \"" + st.text + "\"");
    }
    // Keeps where each statement's words lie and which line it came from, for LadderErrorPlace.
    // Statements without words are left out, since no position can fall inside them.
    for (const LadderStatement& st : image.statements)
      if (st.words > 0) places->push_back({st.first, st.words, ladderLine_ - 1 + st.line, st.text});
    *body = tables::LadderBody(image.tokens, image.features());
    return true;
  }

  // Both module slots empty, the Ethernet module with its settings.
  bool buildIo(std::vector<uint8_t>* body) {
    Bytes io;
    io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
    if (!ethernet_.present) {
      io.u16(64000).u16(0);
    } else {
      if (ethernet_.address == 0) return fail(ethernetLine_, "[ethernet] needs an address");
      // Options: a set bit turns a service off (bit 3 Modbus, 1 SRTP ...).
      static const std::map<std::string, uint32_t> off = {{"srtp", 1u << 1}, {"modbus", 1u << 3}, {"egd", 1u << 4},
                                                          {"ping", 1u << 5}, {"eip", 1u << 6},    {"ftp", 1u << 7},
                                                          {"http", 1u << 8}, {"ascii", 1u << 10}};
      // Starts with nothing turned off and adds the bit of each service that was not named:
      // "services modbus http" leaves 2 + 16 + 32 + 64 + 128 + 1024 = 0x4F2.
      uint32_t options = 0;
      for (const auto& [name, bit] : off)
        if (!ethernet_.services.count(name)) options |= bit;
      Bytes rec;
      // Options record: kind, spare, options, gateway, spare, version and
      // status registers (none), then the two words after every record.
      for (uint32_t word : {0x20000000u, 0u, options, ethernet_.gateway, 0u, 0u, 16u, 0u, 16u, 0u, 0u, 0u, 0u})
        rec.u32(word);
      // An IEC application's Modbus server: its port and the windows of its
      // map (start variables, then sizes), no write-inhibit bit; then the
      // two words after every record.
      if (iec_.present() && ethernet_.services.count("modbus")) {
        // 502 is the standard port of Modbus TCP.
        rec.u32(0x01000000u).u32(0x40000u).u32(0).u32(502).u32(0);
        std::vector<uint32_t> map = ethernet_.modbusMap;
        // The record has room for exactly eight map words, so a shorter map is filled up with
        // zeros.
        map.resize(8, 0);
        for (uint32_t word : map) rec.u32(word);
        rec.u32(0).u32(0);
      }
      Bytes block;
      // The length counts itself, the address and the mask, which are the 12 bytes before the
      // records. The 13 option words alone make 12 + 52 = 64; the 15 words of the Modbus record
      // bring it to 124.
      block.u32(static_cast<uint32_t>(12 + rec.size())).u32(ethernet_.address).u32(ethernet_.mask).raw(rec.vec());
      io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block.vec());
    }
    io.u16(0xFFFF).u16(0xFFFF);
    *body = io.vec();
    return true;
  }

  // ---- screens ----

  bool rect(const Line& l, screens::Rect* r) {
    // Word 0 is the kind and words 1 to 4 are the corners. settings() starts at word 5 and so
    // depends on this check having passed.
    if (l.words.size() < 5) return fail(l.number, l.words[0] + " needs a rectangle: left top right bottom");
    long long v[4];
    for (int i = 0; i < 4; ++i)
      if (!integer(l.words[1 + i], &v[i])) return fail(l.number, "\"" + l.words[1 + i] + "\" is not a coordinate");
    // The right and bottom edges belong to the rectangle, so 799 and 479 are the largest values.
    // Checking here, before the casts, also ensures that each value fits in 16 bits.
    if (v[0] < 0 || v[1] < 0 || v[2] >= kScreenWidth || v[3] >= kScreenHeight || v[0] >= v[2] || v[1] >= v[3])
      return fail(l.number, "the rectangle must lie within 0 0 799 479 with left < right and top < bottom");
    *r = {static_cast<int16_t>(v[0]), static_cast<int16_t>(v[1]), static_cast<int16_t>(v[2]), static_cast<int16_t>(v[3])};
    return true;
  }

  // Settings after the rectangle: "key value" pairs, flags, one quoted text.
  bool settings(const Line& l, const std::set<std::string>& keys, const std::set<std::string>& flags, Settings* s) {
    for (size_t i = 5; i < l.words.size(); ++i) {
      const std::string& w = l.words[i];
      if (quoted(w)) {
        // A second text is refused rather than replacing the first.
        if (s->hasText) return fail(l.number, "one text per object");
        s->text = w.substr(1);
        s->hasText = true;
        continue;
      }
      std::string k = lower(w);
      // Flags stand alone and take no value. Giving one twice does no harm, as they are kept in a
      // set.
      if (flags.count(k)) {
        s->flags.insert(k);
        continue;
      }
      if (!keys.count(k)) {
        std::string all;
        for (const std::string& x : keys) all += " " + x;
        for (const std::string& x : flags) all += " " + x;
        return fail(l.number, "unknown setting \"" + w + "\" for " + l.words[0] + " (settings:" + all + ")");
      }
      // A quoted word cannot be a value, because it is always the object's text.
      if (i + 1 >= l.words.size() || quoted(l.words[i + 1])) return fail(l.number, k + " needs a value");
      // ++i steps over the value, so it is not read as a setting in the next pass. emplace leaves
      // an existing entry alone and thereby shows that the key was repeated.
      if (!s->values.emplace(k, l.words[++i]).second) return fail(l.number, k + " is given twice");
    }
    return true;
  }

  bool colourOf(const Line& l, const Settings& s, const std::string& key, uint16_t fallback, uint16_t* out,
                bool noneAllowed = false) {
    auto it = s.values.find(key);
    if (it == s.values.end()) {
      *out = fallback;
      return true;
    }
    // "none" comes back from Colour() as 0xFFFF and is refused unless the caller allows it.
    if (!Colour(it->second, out) || (*out == 0xFFFF && !noneAllowed))
      return fail(l.number, key + ": \"" + it->second + "\" is not a colour (" + kColours + ")");
    return true;
  }

  // Both limits are allowed values. The fallback is handed back without a range check, so callers
  // must pass one that suits them.
  bool numberOf(const Line& l, const Settings& s, const std::string& key, long long lo, long long hi,
                long long fallback, long long* out) {
    auto it = s.values.find(key);
    if (it == s.values.end()) {
      *out = fallback;
      return true;
    }
    if (!integer(it->second, out) || *out < lo || *out > hi)
      return fail(l.number, key + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return true;
  }

  bool fontOf(const Line& l, const Settings& s, long long fallback, uint8_t* out) {
    long long f;
    if (!numberOf(l, s, "font", 0, 32, fallback, &f)) return false;
    // numberOf has already limited the value to 0 to 32; this takes out the gap from 8 to 31.
    if (f > 7 && f != 32) return fail(l.number, "font: the built-in fonts are 0 to 7 and 32");
    *out = static_cast<uint8_t>(f);
    return true;
  }

  // A register link of a screen object: one 16-bit word in the definition.
  bool linkOf(const Line& l, const Settings& s, const std::string& key, bool wantBit, uint16_t* out) {
    auto it = s.values.find(key);
    if (it == s.values.end()) return fail(l.number, l.words[0] + " needs " + key + " %...");
    uint32_t a;
    bool bit;
    std::string e;
    if (!RegisterAddress(it->second, &a, &bit, &e)) return fail(l.number, e);
    // A word register must be narrowed to one bit for a switch or lamp, and the reverse holds for
    // an entry or bar. Here %R1 fails and %R1.1 passes.
    if (wantBit && !bit) return fail(l.number, key + " takes a bit: %M1, %Q1, %R1.1 ...");
    if (!wantBit && bit) return fail(l.number, key + " takes a word register: %R1, %AI1 ...");
    // The link has 16 bits. %R2048 lies at 32768 + 2047 * 16 = 65520 and fits, while %R2049 at
    // 65536 does not.
    if (a > 0xFFFF)
      return fail(l.number, it->second + " lies beyond what a screen object reaches (registers up to %R2048)");
    *out = static_cast<uint16_t>(a);
    return true;
  }

  // Returns the index of the text in texts_ and stores equal texts once. Indexes stay valid
  // because texts are only added at the end.
  uint32_t text(const std::string& t) {
    for (size_t i = 0; i < texts_.size(); ++i)
      if (texts_[i] == t) return static_cast<uint32_t>(i);
    texts_.push_back(t);
    return static_cast<uint32_t>(texts_.size() - 1);
  }

  // Definitions whose text offsets are still indexes into texts_.
  struct Pending {
    // Not complete until buildScreens has written the text offsets into it.
    screens::Def def;
    std::vector<std::pair<size_t, uint32_t>> texts;  // definition offset, text index
  };

  bool object(const Screen& screen, const Line& l, Pending* out) {
    std::string kind = lower(l.words[0]);
    screens::Rect r;
    // The kind is checked before the rectangle, so a misspelt object is reported as such and not
    // as a bad coordinate. It also means that what is left at the end can only be a button.
    if (kind != "text" && kind != "switch" && kind != "lamp" && kind != "entry" && kind != "bar" &&
        kind != "button")
      return fail(l.number, "unknown object \"" + l.words[0] + "\" (text, switch, lamp, entry, bar, button)");
    if (!rect(l, &r)) return false;
    Settings s;
    uint16_t fg, bg;
    uint8_t font;
    if (kind == "text") {
      if (!settings(l, {"font", "colour", "background", "align"}, {}, &s)) return false;
      if (!s.hasText) return fail(l.number, "text needs its \"text\"");
      // Centred unless align says otherwise; the other two codes differ only in their low bits.
      uint8_t align = 0x24;
      if (auto a = s.values.find("align"); a != s.values.end()) {
        std::string v = lower(a->second);
        if (v == "left") align = 0x21;
        else if (v == "right") align = 0x22;
        else if (v != "centre" && v != "center") return fail(l.number, "align: \"" + a->second + "\" is not one of left, centre, right");
      }
      if (!colourOf(l, s, "colour", kBlack, &fg) || !colourOf(l, s, "background", screen.background, &bg) ||
          !fontOf(l, s, 2, &font))
        return false;
      out->def = screens::Text(r, 0, bg, fg, 0x801, align, font);
      // Asks for the text's index now. Its offset in the string table goes to byte 22 of the
      // definition later, when all texts are known.
      out->texts = {{22, text(s.text)}};
      return true;
    }
    if (kind == "switch") {
      if (!settings(l, {"bit", "action", "style", "on", "off", "font", "colour", "background"}, {}, &s)) return false;
      uint16_t reg, on, off;
      // The checks run from left to right and stop at the first failure, so a missing register is
      // reported before a bad colour or font.
      if (!linkOf(l, s, "bit", true, &reg) || !colourOf(l, s, "on", 0x07E0, &on) ||
          !colourOf(l, s, "off", 0xF800, &off) || !colourOf(l, s, "colour", kBlack, &fg) ||
          !colourOf(l, s, "background", screen.background, &bg) || !fontOf(l, s, 1, &font))
        return false;
      static const std::map<std::string, uint16_t> actions = {
          {"momentary", 0}, {"set", 1}, {"reset", 2}, {"toggle", 3}};
      static const std::map<std::string, uint16_t> styles = {
          {"round", 0x0000}, {"square", 0x0010}, {"rectangle", 0x0040}, {"lever", 0x0020}};
      // A switch without these settings toggles its bit and is square.
      uint16_t action = 3, style = 0x0010;
      if (auto a = s.values.find("action"); a != s.values.end()) {
        auto it = actions.find(lower(a->second));
        if (it == actions.end())
          return fail(l.number, "action: \"" + a->second + "\" is not one of toggle, momentary, set, reset");
        action = it->second;
      }
      if (auto a = s.values.find("style"); a != s.values.end()) {
        auto it = styles.find(lower(a->second));
        if (it == styles.end())
          return fail(l.number, "style: \"" + a->second + "\" is not one of round, square, rectangle, lever");
        style = it->second;
      }
      // Visible, enabled, drawn as a switch, touch events; with a label
      // the label sits to the right of the button.
      uint32_t attr = 0x4019 | (s.hasText ? 0x0800 : 0);
      // Action and style share one word: the action takes the low two bits and the style bits 4 to
      // 6, so set with rectangle is 0x0041.
      out->def = screens::Def(SWTCH, attr, r)
                     .u16(18, bg).u16(20, fg).u8(26, 0x24).u8(27, font).u16(32, on).u16(34, off)
                     .u16(40, static_cast<uint16_t>(action | style)).u16(42, reg).u8(44, kBitWidth);
      if (s.hasText) out->texts = {{22, text(s.text)}};
      return true;
    }
    if (kind == "lamp") {
      if (!settings(l, {"bit", "style", "on", "off", "font", "colour", "background"}, {}, &s)) return false;
      uint16_t reg, on, off;
      if (!linkOf(l, s, "bit", true, &reg) || !colourOf(l, s, "on", 0x07E0, &on) ||
          !colourOf(l, s, "off", 0x8410, &off) || !colourOf(l, s, "colour", kBlack, &fg) ||
          !colourOf(l, s, "background", screen.background, &bg) || !fontOf(l, s, 1, &font))
        return false;
      static const std::map<std::string, uint16_t> styles = {{"round", 0}, {"square", 1}, {"bulb", 2},
                                                             {"round-led", 3}, {"cross", 4}, {"square-led", 5}};
      // A lamp without a style is drawn as round-led.
      uint16_t style = 3;
      if (auto a = s.values.find("style"); a != s.values.end()) {
        auto it = styles.find(lower(a->second));
        if (it == styles.end())
          return fail(l.number, "style: \"" + a->second +
                                  "\" is not one of round, square, bulb, round-led, cross, square-led");
        style = it->second;
      }
      // 0x0800 is set whenever an object has a label, and the label's text is then filled in at
      // byte 22.
      uint32_t attr = 0x0001 | (s.hasText ? 0x0800 : 0);
      out->def = screens::Def(LITE, attr, r)
                     .u16(18, bg).u16(20, fg).u8(26, 0x24).u8(27, font).u16(32, on).u16(34, off)
                     .u16(36, reg).u8(38, kBitWidth).u16(40, style);
      if (s.hasText) out->texts = {{22, text(s.text)}};
      return true;
    }
    if (kind == "entry") {
      if (!settings(l, {"register", "digits", "min", "max", "font", "colour", "background"},
                    {"signed", "double", "readonly"}, &s))
        return false;
      uint16_t reg;
      long long digits;
      bool sgn = s.flags.count("signed"), wide = s.flags.count("double");
      // The limits follow the value's width and sign: 0 to 65535 by default, -32768 to 32767 with
      // signed. long long holds both the lowest signed and the highest unsigned 32-bit value.
      long long lo = sgn ? (wide ? INT32_MIN : INT16_MIN) : 0;
      long long hi = sgn ? (wide ? INT32_MAX : INT16_MAX) : (wide ? UINT32_MAX : UINT16_MAX);
      long long mn, mx;
      if (!linkOf(l, s, "register", false, &reg) || !numberOf(l, s, "digits", 1, 10, 5, &digits) ||
          !numberOf(l, s, "min", lo, hi, lo, &mn) || !numberOf(l, s, "max", lo, hi, hi, &mx) ||
          !colourOf(l, s, "colour", kBlack, &fg) || !colourOf(l, s, "background", kWhite, &bg) ||
          !fontOf(l, s, 2, &font))
        return false;
      if (mn > mx) return fail(l.number, "min is above max");
      // Visible, framed; selectable unless read-only. A caption goes to
      // the left of the value box.
      uint32_t attr = 0x0005 | (s.flags.count("readonly") ? 0 : 0x0100) | (s.hasText ? 0x0800 : 0);
      // Negative limits are stored as two's complement, so a min of -1 is written as 0xFFFFFFFF.
      // The sign shows in the width code at byte 36.
      out->def = screens::Def(EDIT, attr, r)
                     .u16(18, bg).u16(20, fg).u8(26, 0x21).u8(27, font).u16(32, fg).u16(34, reg)
                     .u8(36, wide ? (sgn ? kSigned32 : kUnsigned32) : (sgn ? kSigned16 : kUnsigned16))
                     .u32(40, static_cast<uint32_t>(mn)).u32(44, static_cast<uint32_t>(mx))
                     .u16(56, sgn ? 2 : 1).u8(59, static_cast<uint8_t>(digits)).u8(61, font);
      if (s.hasText) out->texts = {{22, text(s.text)}};
      return true;
    }
    if (kind == "bar") {
      if (!settings(l, {"register", "min", "max", "fill", "ticks", "font", "colour", "background"}, {"numbers"}, &s))
        return false;
      uint16_t reg, fill;
      long long mn, mx, ticks;
      // A bar reads its register as a signed 16-bit value, and the limits for min and max match
      // that.
      if (!linkOf(l, s, "register", false, &reg) || !numberOf(l, s, "min", INT16_MIN, INT16_MAX, 0, &mn) ||
          !numberOf(l, s, "max", INT16_MIN, INT16_MAX, 100, &mx) || !numberOf(l, s, "ticks", 0, 255, 0, &ticks) ||
          !colourOf(l, s, "fill", 0x001F, &fill) || !colourOf(l, s, "colour", kBlack, &fg) ||
          !colourOf(l, s, "background", kWhite, &bg) || !fontOf(l, s, 1, &font))
        return false;
      // Equal ends would leave the bar no range to show. A min above max is accepted here, unlike
      // in an entry.
      if (mn == mx) return fail(l.number, "min and max of a bar must differ");
      uint32_t attr = 0x0001 | (s.flags.count("numbers") ? 0x0010 : 0) | (s.hasText ? 0x0800 : 0);
      out->def = screens::Def(BAR, attr, r)
                     .u16(18, bg).u16(20, fg).u8(26, 0x21).u8(27, font).u8(29, static_cast<uint8_t>(ticks))
                     .u16(32, fill).u16(34, reg).u8(36, 16).u8(37, font)
                     .u32(40, static_cast<uint32_t>(mn)).u32(44, static_cast<uint32_t>(mx));
      if (s.hasText) out->texts = {{22, text(s.text)}};
      return true;
    }
    // button
    if (!settings(l, {"screen", "font", "colour", "face"}, {"back"}, &s)) return false;
    long long target = 0;
    bool back = s.flags.count("back");
    // The two sides are equal when both or neither were given, and both cases are wrong.
    if (back == (s.values.count("screen") > 0)) return fail(l.number, "a button takes either screen N or back");
    if (!back) {
      if (!numberOf(l, s, "screen", 1, 1022, 1, &target)) return false;
      // The screen may be described further down, so the number is kept with its line and checked
      // after all objects are built.
      targets_.push_back({l.number, static_cast<int>(target)});
    }
    uint16_t face;
    if (!colourOf(l, s, "face", kFaceGrey, &face) || !colourOf(l, s, "colour", kBlack, &fg) ||
        !fontOf(l, s, 2, &font))
      return false;
    // Visible, framed, active, touch events; a forward button keeps the
    // screen it leaves in the history, so that a back button returns to it.
    uint32_t attr = 0x400D | (back ? 0x0080 : 0x0040) | (s.hasText ? 0x0800 : 0);
    // For a back button the target stays 0, since it names no screen.
    out->def = screens::Def(PAGE, attr, r).u16(18, face).u16(20, fg).u8(26, 0x24).u8(27, font)
                   .u16(36, static_cast<uint16_t>(target));
    if (s.hasText) out->texts = {{22, text(s.text)}};
    return true;
  }

  // The order of steps counts: sort the screens, build their objects, which collects texts and
  // targets, check the targets, and only then make the string table and write its offsets.
  bool buildScreens(std::vector<uint8_t>* program, std::vector<uint8_t>* strings) {
    // Sorted before pages is filled, because both lists are matched by position below.
    std::sort(screens_.begin(), screens_.end(), [](const Screen& a, const Screen& b) { return a.number < b.number; });
    std::vector<std::vector<Pending>> pages;
    for (const Screen& s : screens_) {
      pages.emplace_back();
      for (const Line& l : s.objects) {
        // An empty definition is added first, and object() then replaces it in place.
        pages.back().push_back({screens::Def(0, 0, {0, 0, 0, 0}), {}});
        if (!object(s, l, &pages.back().back())) return false;
      }
    }
    for (const auto& [line, target] : targets_) {
      bool found = false;
      for (const Screen& s : screens_) found |= s.number == target;
      if (!found) return fail(line, "screen " + std::to_string(target) + " is not described");
    }
    // Without a first-screen setting the lowest number is shown first, which after the sort is the
    // front one.
    int first = firstScreen_ ? firstScreen_ : screens_.front().number;
    bool found = false;
    for (const Screen& s : screens_) found |= s.number == first;
    if (!found) return fail(firstScreenLine_, "first-screen " + std::to_string(first) + " is not described");

    // When no object has a text, the table is still made, with one empty string in it.
    screens::StringTable table = screens::Strings({texts_.empty() ? std::vector<std::string>{""} : texts_});
    screens::Program p;
    p.firstScreen = static_cast<uint16_t>(first);
    for (size_t i = 0; i < screens_.size(); ++i) {
      screens::Page page;
      // Pages are counted from 0 and screens from 1, so screen 1 has index 0. The first screen and
      // the button targets keep the number as it was written.
      page.index = static_cast<uint16_t>(screens_[i].number - 1);
      page.colour = screens_[i].background;
      for (Pending& o : pages[i]) {
        // Replaces each text index with the text's offset in the finished table. This must come
        // before the definition is copied into the page.
        for (const auto& [offset, index] : o.texts) o.def.u32(offset, table.offsets[index]);
        page.objects.push_back(o.def);
      }
      p.pages.push_back(page);
    }
    *program = screens::Build(p);
    *strings = table.body;
    return true;
  }

  std::string source_;
  std::string error_;
  std::string ladder_;
  // 0 in ladderLine_ or iecLine_ means that no such part was seen. build() uses this to refuse a
  // description that holds both.
  int ladderLine_ = 0, ethernetLine_ = 1, iecLine_ = 0;
  IecApp iec_;
  int firstScreen_ = 0, firstScreenLine_ = 1;
  EthernetConfig ethernet_;
  std::vector<Screen> screens_;
  std::vector<std::string> texts_;
  // Pairs of source line and screen number, one for each button with a screen setting.
  std::vector<std::pair<int, int>> targets_;
};

}  // namespace

// Each call uses a fresh parser. The source name is stored in *out even when parsing fails.
bool Parse(const std::string& text, const std::string& source, Application* out, std::string* error) {
  Parser p(source);
  out->source = source;
  return p.run(text, out, error);
}

// Finds the statement that a reported position belongs to, or null when none covers it. A
// statement with first 10 and 3 words answers to 11, 12 and 13; position 10 belongs to the
// statement that ends there. The pointer leads into app.ladder and is good only while that list is
// unchanged.
const LadderPlace* LadderErrorPlace(const Application& app, uint32_t position) {
  // The controller reports the word after the failing instruction's opcode,
  // after its operands, or (a call nested too deep) after its offset: a
  // position inside the instruction or just past it.
  for (const LadderPlace& p : app.ladder)
    if (position > static_cast<uint32_t>(p.first) && position <= static_cast<uint32_t>(p.first + p.words))
      return &p;
  return nullptr;
}

}  // namespace appbuild
