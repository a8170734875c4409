// Operand layouts of every ladder opcode, as its handler reads them.
#include "ladder/lad_layout.h"

#include <initializer_list>

#include "ladder/lad_flow.h"
#include "ladder/lad_string.h"

namespace {

constexpr uint16_t kEscape1 = 1776, kEscape2 = 1777;
constexpr uint16_t kExtension = 1023;  // optional trailing block of Modbus and key instructions
constexpr uint32_t kInlineNameLimit = 1024;

// Walks operands from just after a token; `ok` turns false on a read past the end.
struct Walk {
  LadderPos p;
  LadderPos end;
  bool m16;
  bool ok = true;

  bool room(uint32_t n) {
    if (!ok || static_cast<uint64_t>(end - p) < n) ok = false;
    return ok;
  }
  uint16_t T() {  // one token
    if (!room(1)) return 0;
    return *p++;
  }
  uint32_t D() {  // two tokens, low word first
    if (!room(2)) return 0;
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 16;
    p += 2;
    return v;
  }
  void N(uint32_t n) {
    if (room(n)) p += n;
  }
  void R16() {  // register reference, 16-bit form with its escapes
    uint16_t w = T();
    if (ok && (w == kEscape1 || w == kEscape2)) T();
  }
  void R() {  // register reference in the program's operand mode
    if (m16) R16();
    else N(2);
  }
  void B() { N(m16 ? 1 : 2); }  // bit operand: no escapes
  void X() { R(); }             // short index operand: as a reference in either mode
  void Name() {                 // file name: by register, inline, or by number
    uint32_t ref = D();
    if (!ok) return;
    if (ref == 0) N(2);
    else if (ref < kInlineNameLimit) N(ref);
  }
  void Format() { N(LAD_FORMAT_WORDS); }
};

bool isTimer32(unsigned op) {
  for (unsigned base : {450u, 466u, 482u, 498u})
    if (op >= base && op < base + 6) return true;
  return false;
}
bool isTimer16(unsigned op) {
  return (op >= 204 && op <= 215) || (op >= 458 && op <= 463) || (op >= 474 && op <= 479);
}
bool retentive16(unsigned op) { return (op >= 212 && op <= 215) || op == 458 || op == 459 || op == 474 || op == 475; }
bool retentive32(unsigned op) { return op == 450 || op == 451 || op == 466 || op == 467 || op == 482 || op == 483 || op == 498 || op == 499; }

// Typed header of 91 and 97-99: true (type, flags set) when the two leading words are 0.
bool typedHeader(Walk& w, uint16_t* type, uint16_t* flags) {
  if (!w.room(2)) return false;
  if (w.p[0] != 0 || w.p[1] != 0) return false;
  w.N(2);
  *type = w.T();
  *flags = w.T();
  return true;
}

void modbusExtension(Walk& w) {
  if (w.ok && w.p < w.end && *w.p == kExtension) {
    w.N(1);
    uint16_t n = w.T();
    if (n >= 1) w.N(2);  // forwarding-table length and a word not used
    if (n >= 2) w.R();   // forwarding table
    if (n >= 3) w.R();   // write-inhibit bit
    if (n > 3) w.N(n - 3u);
  }
}

void lreal(Walk& w) {
  uint16_t sub = w.T();
  switch (sub) {
    case 32: case 33: case 34: case 35: case 36: case 37: w.R(); break;
    case 38: case 48: w.R(); w.R(); break;
    case 39: w.R(); w.R(); w.T(); w.T(); w.Format(); break;
    case 49: w.R(); w.N(4); break;
    default: break;  // stack operations and unknown sub-operations
  }
}

void flow(Walk& w) {
  switch (w.T()) {
    case FLOW_ITS90_TO_68: w.R16(); w.T(); w.T(); w.R16(); break;
    case FLOW_CORRECTION: w.T(); w.R16(); w.T(); w.T(); w.R16(); break;
    case FLOW_LREAL_TO_REAL:
    case FLOW_REAL_TO_LREAL: w.R16(); w.R16(); break;
    case FLOW_DIVIDE:
    case FLOW_MULTIPLY:
    case FLOW_BASE_DENSITY: w.R16(); w.T(); w.T(); w.R16(); break;
    case FLOW_ROUND: w.R16(); w.T(); w.R16(); break;
    default: break;
  }
}

void canopen(Walk& w) {
  uint16_t head = w.T();
  unsigned sub = head & 0xFFu;
  if (sub >= 16 && sub <= 22) sub -= 16;
  if (!(head & 0x8000u)) {
    if (head & 0x10u) w.N(2);
    else w.N(4);
    return;
  }
  static const uint8_t dwords[] = {7, 7, 1, 2, 3, 3, 2};
  if (sub > 6) return;
  w.N(2u * dwords[sub]);
  if (sub <= 1) w.T();
}

// File instructions: the walk starts just after the opcode.
void file(Walk& w, unsigned op, LadderPos at) {
  switch (op) {
    case 248: {  // CSV items: a block whose length in bytes stands at word 18
      if (!w.room(19)) return;
      uint32_t length = at[18];
      if (length < 40 || static_cast<uint64_t>(w.end - at) < length / 2u) {
        w.ok = false;
        return;
      }
      w.p = at + length / 2u;
      if (w.p == at) w.ok = false;
      return;
    }
    case 249: w.T(); w.D(); w.N(2); w.Name(); w.Name(); return;
    case 250:
    case 251: w.N(11); w.Name(); return;
    case 252: w.T(); w.D(); w.Name(); w.Name(); return;
    case 253: w.T(); w.D(); w.Name(); return;
    default: w.T(); w.D(); return;  // 254
  }
}

void talkModem(Walk& w) {
  w.T();
  uint16_t function = w.T();
  if (!w.ok || function > 2) {
    w.ok = false;  // the instruction ends the scan
    return;
  }
  w.R();
  if (function == 0) {
    uint16_t length = w.T();
    if (w.ok && length < 1024) w.N((length + 1u) / 2u);
  } else if (function == 1) {
    w.T();
    uint16_t length = w.T();
    if (w.ok) w.N(length < 1024 ? (length + 1u) / 2u : 1u);
  } else {
    w.N(1);
  }
}

// Operands after the opcode; false for a token that is no instruction.
bool operands(Walk& w, unsigned op) {
  switch (op) {
    case 9: case 32: case 33: case 34: case 35: case 36: case 55: case 56:
    case 60: case 61: case 62: case 63: case 64: case 65: case 74:
    case 66: case 67: case 72: case 88: case 89: case 138: case 139: case 159:
    case 180: case 181: case 185: case 186:
      return true;
    case 31: case 38: case 50: case 51: case 52: case 53: case 54: w.B(); return true;
    case 39: case 40: case 48: w.T(); return true;
    case 41: w.N(3); w.B(); w.B(); w.B(); w.B(); w.B(); w.B(); return true;
    case 68: case 69: w.D(); return true;
    case 70: case 71: case 73: w.T(); return true;
    case 75: case 76: case 77: case 78: case 79: case 80: case 82: case 83: case 85: case 87:
    case 195: case 196: case 230: case 520: case 360: case 540: case 542:
      w.R(); return true;
    case 81: case 86: w.T(); return true;
    case 84: w.D(); return true;
    case 541: w.N(4); return true;
    case 90: case 95: case 188: case 400: case 508:
    case 511: case 512: case 513: case 514: case 515:
      w.R(); w.R(); return true;
    case 92: w.R(); w.T(); return true;
    case 93: case 350: case 505: case 506: case 184: w.R(); w.R(); w.T(); return true;
    case 94: case 507: w.R(); w.T(); w.T(); return true;
    case 96: case 509: w.R(); w.D(); return true;
    case 91: {
      uint16_t type, flags;
      if (typedHeader(w, &type, &flags) && (type < 1 || type > 4)) return true;
      w.R(); w.R(); w.T();
      return true;
    }
    case 97: case 98: case 99: {
      uint16_t type = 0, flags = 0;
      bool typed = typedHeader(w, &type, &flags);
      if (typed && (type < 1 || type > 5)) return true;
      w.R(); w.R(); w.T();
      if (typed) {
        bool always = type == 5;
        if ((op == 97 || op == 99) && (always || (flags & 0x4u))) w.X();
        if ((op == 98 || op == 99) && (always || (flags & 0x8u))) w.X();
      }
      return true;
    }
    case 118: case 529: w.T(); for (int k = 0; k < 6; ++k) w.R(); return true;
    case 119: case 530: w.T(); for (int k = 0; k < 4; ++k) w.R(); return true;
    case 132: w.N(4); return true;
    case 133: case 134: w.T(); w.R(); w.R(); w.R(); return true;
    case 135: w.T(); return true;
    case 136: talkModem(w); return true;
    case 137: w.T(); for (int k = 0; k < 5; ++k) w.R(); modbusExtension(w); return true;
    case 531:
      w.N(6);
      if (w.ok && w.p < w.end && *w.p == kExtension) {
        if (w.room(2)) w.N(2u + w.p[1]);
      }
      return true;
    case 394: {
      uint16_t m = w.T();
      if (w.ok && m <= 3) { w.T(); w.R(); w.R(); w.R(); }
      return true;
    }
    case 178: case 182: w.T(); w.R(); w.R(); return true;
    case 179: case 183: {
      uint16_t len = w.T();
      w.R();
      w.N((len + 1u) / 2u);
      return true;
    }
    case 187: w.R(); w.R(); w.T(); w.T(); w.T(); w.Format(); return true;
    case 516: case 519: w.R(); w.R(); w.T(); return true;
    case 517: case 518: w.R(); w.R(); w.T(); w.T(); w.T(); w.Format(); return true;
    case 199: {  // 32-bit counter: sub-code, reset, register, preset
      uint16_t sub = w.T();
      w.R(); w.R();
      if (sub & 1u) w.D();
      else w.R();
      return true;
    }
    case 240: case 241: case 242: case 243: case 523: case 524: case 525: case 526: {
      bool tune = op == 242 || op == 243 || op == 525 || op == 526;
      w.T();
      for (int k = 0; k < 6; ++k) w.R();
      if (tune) { w.R(); w.T(); }
      w.R();
      if (tune) w.R();
      return true;
    }
    case 244: w.R(); w.R(); w.X(); w.R(); w.R(); return true;
    case 340: case 341: w.T(); w.X(); return true;
    case 342: case 343: case 344: case 345: case 346: case 347:
    case 362: case 363: case 364: case 365: w.R(); w.X(); return true;
    case 351: case 352: case 353: case 354: case 355: case 356: case 357: case 358: w.R(); w.T(); return true;
    case 359: w.R(); w.R(); w.X(); return true;
    case 361: w.R(); w.N(8); return true;
    case 367: canopen(w); return true;
    case 368: {
      w.T();
      uint32_t flags = w.D();
      w.D(); w.D();
      uint32_t product = w.D();
      if (w.ok && !(flags & 1u) && product <= 32) w.N((product & ~1u) / 2u);
      return true;
    }
    case 370: for (int k = 0; k < 4; ++k) w.R(); return true;
    case 372: case 376: w.T(); return true;
    case 373: case 375: case 377: case 379: w.R(); return true;
    case 374: w.D(); return true;
    case 378: w.T(); w.T(); return true;
    case 381: flow(w); return true;
    case 384: w.N(8); return true;
    case 391:
      w.T(); w.B();
      if (w.ok && w.p < w.end && *w.p == kExtension) {
        w.N(1);
        uint16_t n = w.T();
        w.N(n);
      }
      return true;
    case 528: w.N(9); return true;
    case 543: lreal(w); return true;
    case 544: w.B(); return true;
    case 100: case 101: case 102: case 103: case 104: case 105: case 106: case 107: case 108: case 109:
    case 110: case 111: case 112: case 113: case 114: case 115: case 116: case 117:
      return true;
    default:
      break;
  }
  if ((op >= 120 && op <= 131) || (op >= 140 && op <= 158) || (op >= 160 && op <= 177) ||
      (op >= 192 && op <= 194) || (op >= 260 && op <= 273) || (op >= 280 && op <= 288))
    return true;
  if (op >= 289 && op <= 292) {
    w.T();
    return true;
  }
  if ((op >= 300 && op <= 321) || (op >= 324 && op <= 331)) {
    w.R();
    return true;
  }
  return false;
}

}  // namespace

uint32_t Lad_InstructionWords(LadderPos at, LadderPos end, bool mode16) {
  if (at >= end) return 0;
  unsigned op = *at;
  if (op >= 1024) return 1;
  Walk w{at + 1, end, mode16};
  // Timers, counters and file instructions read their opcode themselves.
  if (op >= 200 && op <= 203) {
    w.R(); w.R();
    if (op & 1u) w.T();
    else w.R();
  } else if (isTimer16(op)) {
    if (retentive16(op)) w.R();
    w.R();
    if (op & 1u) w.T();
    else w.R();
  } else if (isTimer32(op)) {
    if (retentive32(op)) w.R();
    w.R();
    if (op & 1u) w.D();
    else w.R();
  } else if (op >= 248 && op <= 254) {
    file(w, op, at);
  } else if (!operands(w, op)) {
    return 0;
  }
  if (!w.ok) return 0;
  return static_cast<uint32_t>(w.p - at);
}

int Lad_JumpTargets(LadderPos at, uint32_t words, LadderPos start, LadderPos end, uint32_t targets[4]) {
  if (words == 0) return 0;
  const int64_t after = (at + words) - start, size = end - start;
  int64_t t[4];
  int n = 0;
  switch (*at) {
    case 68:
    case 69:
      t[n++] = after + static_cast<int32_t>(static_cast<uint32_t>(at[1]) | static_cast<uint32_t>(at[2]) << 16);
      break;
    case 70: t[n++] = after + at[1]; break;
    case 71:
    case 73: t[n++] = after + static_cast<int16_t>(at[1]); break;
    case 361:
      // Each offset counts from the position just after its own dword.
      for (int k = 0; k < 4; ++k) {
        LadderPos d = at + words - 8 + 2 * k;
        t[n++] = (d + 2 - start) + static_cast<int32_t>(static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 16);
      }
      break;
    default: return 0;
  }
  int kept = 0;
  for (int k = 0; k < n; ++k)
    if (t[k] >= 0 && t[k] <= size) targets[kept++] = static_cast<uint32_t>(t[k]);
  return kept;
}
