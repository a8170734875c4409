// Runtime Modbus variable exchange: once per cycle the bindings copy between
// IEC variables and request data, and expose request and slave statistics.
#include <cmath>
#include <cstring>

#include "core/base/modbus_fn.h"
#include "iec/t5_cnv.h"
#include "ieclib/mb/t5_mb.h"
#include "ieclib/mb/t5_mbrec.h"

using namespace t5mb;

namespace {

// Walks the binding table of the Modbus block and, for each binding, moves data between one IEC
// variable and its request, picking the action by the binding's role number. Roles 0 and 19 go
// through inputRole, 1 and 20 through output and stringOut, 11 to 18 through slaveRole, and the
// others are handled in the loop itself. Outputs and command roles only raise a request's trigger
// byte here. Server requests with function 1 or 3 also keep change marks behind their data. They
// decide whether a remote write or the variable wins, and must survive until every binding has
// been visited.
enum class Side { All, Client, Server };

// Everything one binding needs during a pass. The pointers all lead into the database or its
// Modbus block, so a Ctx owns nothing and is built anew for each binding.
struct Ctx {
  uint8_t* db;
  uint8_t* b;
  uint8_t* bnd;
  uint8_t* r;
  uint8_t* var;
  uint16_t type;
};

// A binding with a zero mask, or with an index past the end of the lock table, counts as unlocked.
bool locked(const Ctx& x) {
  uint8_t mask = x.bnd[B_LOCKMASK];
  if (!mask) return false;
  uint16_t i = w16(x.bnd, B_LOCKIDX);
  return i < T5Db_Alloc(x.db, T5TB_LOCK) && (T5Db_Table(x.db, T5TB_LOCK)[i] & mask);
}

// A STRING gives 0, so clearVar and putReal leave string records untouched. The default of 4
// covers DINT, UDINT, TIME and REAL.
uint32_t varSize(uint16_t t) {
  switch (t) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    case T5C_STRING: return 0;
    default: return 4;
  }
}
void clearVar(const Ctx& x) { std::memset(x.var, 0, varSize(x.type)); }

bool isReal(uint16_t t) { return t == T5C_REAL; }
bool isLReal(uint16_t t) { return t == T5C_LREAL; }

// Stores an integer value converted to the variable's type (unsigned bits
// kept as given), unless the variable is locked.
void putInt(const Ctx& x, uint64_t v) {
  if (locked(x)) return;
  switch (x.type) {
    case T5C_BOOL: x.var[0] = v ? 1 : 0; break;
    case T5C_SINT: case T5C_USINT: x.var[0] = static_cast<uint8_t>(v); break;
    case T5C_INT: case T5C_UINT: p16(x.var, 0, static_cast<uint16_t>(v)); break;
    case T5C_DINT: case T5C_UDINT: case T5C_TIME: p32(x.var, 0, static_cast<uint32_t>(v)); break;
    case T5C_LINT: case T5C_ULINT: std::memcpy(x.var, &v, 8); break;
    case T5C_REAL: {
      float f = static_cast<float>(v);
      std::memcpy(x.var, &f, 4);
      break;
    }
    case T5C_LREAL: {
      double d = static_cast<double>(v);
      std::memcpy(x.var, &d, 8);
      break;
    }
    default: break;
  }
}

// Stores a REAL value converted by the runtime's conversion rules.
void putReal(const Ctx& x, float f) {
  if (locked(x) || x.type == T5C_STRING) return;
  // Eight bytes hold the widest type varSize reports; only the variable's own width is copied out,
  // so neighbouring variables are not overwritten.
  uint8_t out[8] = {};
  T5VMCnv_ConvBin(out, &f, x.type, T5C_REAL);
  std::memcpy(x.var, out, varSize(x.type));
}

// The variable's value as a double and as integer bits.
double readReal(const Ctx& x) {
  switch (x.type) {
    case T5C_REAL: return f32(x.var, 0);
    case T5C_LREAL: {
      double d;
      std::memcpy(&d, x.var, 8);
      return d;
    }
    default: return 0;
  }
}
uint64_t readInt(const Ctx& x) {
  switch (x.type) {
    case T5C_BOOL: return x.var[0] ? 1 : 0;
    case T5C_SINT: case T5C_USINT: return x.var[0];
    case T5C_INT: case T5C_UINT: return w16(x.var, 0);
    case T5C_DINT: case T5C_UDINT: case T5C_TIME: return w32(x.var, 0);
    case T5C_LINT: case T5C_ULINT: {
      uint64_t v;
      std::memcpy(&v, x.var, 8);
      return v;
    }
    default: return 0;
  }
}

// Truncation toward zero, then the low 32 bits (NaN and overflows saturate).
uint32_t truncU(double d) {
  if (std::isnan(d)) return 0;
  // The limit lies just under 2^63, which keeps the cast to int64_t below defined. Going through a
  // signed 64-bit value lets negatives wrap: -1.5 becomes -1 and then 0xFFFFFFFF.
  if (d >= 9.2e18) return 0xFFFFFFFFu;
  if (d <= -9.2e18) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(d));
}

// The width word packs two things: its low four bits equal 2 for a two-register value, and bit 15
// puts the low word first. So 0x8002 is a 32-bit value with swapped words. For the string roles
// the same field is a plain register count.
bool wide(const uint8_t* bnd) { return (w16(bnd, B_WIDTH) & 0x0F) == 2; }
bool lowFirst(const uint8_t* bnd) { return (w16(bnd, B_WIDTH) & 0x8000) != 0; }
bool scaled(const uint8_t* bnd) { return bnd[B_KIND] == 5 || bnd[B_KIND] == 6; }

// Registers 0x1234 and 0x5678 give 0x12345678, or 0x56781234 when the low word comes first.
// writePair is the exact inverse.
uint32_t readPair(const uint8_t* d, const uint8_t* bnd) {
  uint16_t a = w16(d, 0), b = w16(d, 2);
  return lowFirst(bnd) ? (uint32_t{b} << 16 | a) : (uint32_t{a} << 16 | b);
}
void writePair(uint8_t* d, const uint8_t* bnd, uint32_t v) {
  uint16_t hi = static_cast<uint16_t>(v >> 16), lo = static_cast<uint16_t>(v);
  p16(d, 0, lowFirst(bnd) ? lo : hi);
  p16(d, 2, lowFirst(bnd) ? hi : lo);
}

// Role 0: data into the variable.
void input(const Ctx& x, const uint8_t* d) {
  const uint8_t* bnd = x.bnd;
  if (w16(x.r, R_FC) == MbFn_Code(MbFn::SIXTEEN_SIX_BYTE_VALUES) && !x.r[R_SERVER]) {
    // The n-th 6-byte value as a LINT.
    const uint8_t* p = d - w32(bnd, B_OFF) + 2 + 6u * (w16(bnd, B_WORD3) - 1u);
    uint64_t v = 0;
    // The lowest byte comes first in the data, so the loop runs from the last byte down: 01 02 00
    // 00 00 00 gives 0x0201, or 513. Only 48 bits are filled, so the signed cast below never turns
    // negative.
    for (int i = 5; i >= 0; --i) v = v << 8 | p[i];
    if (isReal(x.type) || isLReal(x.type)) {
      int64_t s = static_cast<int64_t>(v);
      if (locked(x)) return;
      if (isReal(x.type)) {
        float f = static_cast<float>(s);
        std::memcpy(x.var, &f, 4);
      } else {
        double g = static_cast<double>(s);
        std::memcpy(x.var, &g, 8);
      }
      return;
    }
    return putInt(x, v);
  }
  uint32_t v;
  bool pair = false;
  if (bnd[B_BIT]) {
    // The masked bits are not shifted down: with mask 0x04 a set bit gives 4, which putInt stores
    // as 1 in a BOOL.
    v = d[0] & w16(bnd, B_MASK);
  } else if (wide(bnd)) {
    v = readPair(d, bnd);
    pair = true;
  } else {
    v = w16(d, 0) & w16(bnd, B_MASK);
  }
  if (scaled(bnd)) {
    float raw;
    // A register pair bound to a REAL or LREAL carries the bit pattern of a float, so the bits are
    // copied. In the other cases the data is an unsigned integer and is converted by value.
    if ((isReal(x.type) || isLReal(x.type)) && pair) std::memcpy(&raw, &v, 4);
    else raw = static_cast<float>(v);
    float gain = f32(bnd, B_GAIN), offset = f32(bnd, B_OFFSET);
    // The inverse of the scaling in output: with gain 10 and offset 5, data 105 becomes 10. A zero
    // gain would divide by zero, so the raw value then passes unscaled.
    if (gain != 0.0f) raw = (raw - offset) / gain;
    return putReal(x, raw);
  }
  if (isReal(x.type)) {
    if (locked(x)) return;
    float f;
    if (pair) std::memcpy(&f, &v, 4);
    else f = static_cast<float>(v);
    std::memcpy(x.var, &f, 4);
    return;
  }
  if (isLReal(x.type)) {
    if (locked(x)) return;
    double g;
    if (pair) {
      float f;
      std::memcpy(&f, &v, 4);
      g = f;
    } else {
      g = static_cast<double>(v);
    }
    std::memcpy(x.var, &g, 8);
    return;
  }
  putInt(x, v);
}

// Role 1: the variable into the data; true when the data changed.
bool output(const Ctx& x, uint8_t* d) {
  const uint8_t* bnd = x.bnd;
  bool real = isReal(x.type) || isLReal(x.type);
  if (bnd[B_BIT]) {
    uint64_t v = real ? (readReal(x) != 0) : readInt(x);
    uint8_t m = static_cast<uint8_t>(w16(bnd, B_MASK));
    uint8_t old = d[0];
    // Only the masked bits of the byte change; its other bits may belong to other bindings.
    d[0] = static_cast<uint8_t>(v ? old | m : old & ~m);
    return d[0] != old;
  }
  if (wide(bnd)) {
    uint32_t old = readPair(d, bnd), v;
    if (scaled(bnd)) {
      // Computed in double and narrowed to float afterwards. With gain 10 and offset 5 a variable
      // of 10 is sent as 105.
      double s = (real ? readReal(x) : static_cast<double>(readInt(x))) * f32(bnd, B_GAIN) + f32(bnd, B_OFFSET);
      if (real) {
        float f = static_cast<float>(s);
        std::memcpy(&v, &f, 4);
      } else {
        v = truncU(static_cast<float>(s));
      }
    } else if (real) {
      float f = static_cast<float>(readReal(x));
      std::memcpy(&v, &f, 4);
    } else {
      v = static_cast<uint32_t>(readInt(x));
    }
    writePair(d, bnd, v);
    return v != old;
  }
  uint32_t v;
  if (scaled(bnd)) {
    double s = (real ? readReal(x) : static_cast<double>(readInt(x))) * f32(bnd, B_GAIN) + f32(bnd, B_OFFSET);
    // A single register has no room for a float, so even real variables are truncated to an
    // integer here.
    v = truncU(static_cast<float>(s));
  } else if (x.type == T5C_BOOL) {
    v = x.var[0] ? 1 : 0;
  } else if (real) {
    v = truncU(readReal(x));
  } else {
    v = static_cast<uint32_t>(readInt(x));
  }
  uint16_t mask = w16(bnd, B_MASK);
  uint16_t old = w16(d, 0), val = static_cast<uint16_t>(v);
  uint16_t nw;
  // A full mask replaces the register. A partial mask merges: old 0x1234 with mask 0x00FF and
  // value 0x0056 gives 0x1256. A true BOOL sets every bit of the mask, while zero clears them all.
  if (mask == 0xFFFF) {
    nw = val;
  } else if (v != 0) {
    uint16_t bits = x.type == T5C_BOOL ? mask : static_cast<uint16_t>(val & mask);
    nw = static_cast<uint16_t>((old & ~mask) | bits);
  } else {
    nw = static_cast<uint16_t>(old & ~mask);
  }
  p16(d, 0, nw);
  return nw != old;
}

// Roles 19 and 20: a STRING over registers, two characters each, the
// first in the high byte.
void stringIn(const Ctx& x, const uint8_t* d) {
  if (locked(x)) return;
  uint16_t regs = w16(x.bnd, B_WIDTH);
  uint8_t text[254];
  uint32_t n = 0;
  // The text ends at the first zero character or after the last register, whichever comes first.
  for (uint32_t i = 0; i < 2u * regs; ++i) {
    uint16_t reg = w16(d, 2 * (i / 2));
    uint8_t ch = static_cast<uint8_t>(i % 2 == 0 ? reg >> 8 : reg);
    if (!ch) break;
    text[n++] = ch;
  }
  // A string record holds its capacity in byte 0, its length in byte 1 and the text from byte 2.
  // Longer text is cut to the capacity before the copy, and a terminating zero follows it.
  uint8_t max = x.var[0];
  if (n > max) n = max;
  std::memcpy(x.var + 2, text, n);
  x.var[1] = static_cast<uint8_t>(n);
  x.var[2 + n] = 0;
}

bool stringOut(const Ctx& x, uint8_t* d) {
  uint16_t regs = w16(x.bnd, B_WIDTH);
  // A length above the capacity is cut, so stale bytes past the record's text area are not sent.
  uint8_t len = x.var[1] > x.var[0] ? x.var[0] : x.var[1];
  bool changed = false;
  for (uint32_t i = 0; i < regs; ++i) {
    // Registers past the text are written as zero, which erases an older, longer string and gives
    // stringIn its end. "ABC" over three registers becomes 0x4142, 0x4300, 0x0000.
    uint8_t hi = 2 * i < len ? x.var[2 + 2 * i] : 0;
    uint8_t lo = 2 * i + 1 < len ? x.var[3 + 2 * i] : 0;
    uint16_t v = static_cast<uint16_t>(hi << 8 | lo);
    if (w16(d, 2 * i) != v) {
      p16(d, 2 * i, v);
      changed = true;
    }
  }
  return changed;
}

// A zero offset means the binding has no status record. Otherwise only the error bit of the dword
// at 4 changes, and the request's two stamps are copied behind it.
void setVsi(const Ctx& x, bool error) {
  uint32_t off = w32(x.bnd, B_VSI);
  if (!off) return;
  uint8_t* vsi = x.db + off;
  uint32_t low = w32(vsi, 4);
  p32(vsi, 4, error ? (low | 0x40000u) : (low & ~0x40000u));
  p32(vsi, 8, w32(x.r, R_ADATE));
  p32(vsi, 12, w32(x.r, R_ATIME));
}

// Marks lie byte for byte parallel to the data, so the tested span must match what the binding
// reads: two bytes per register for a string, the masked bits for a bit, otherwise two or four
// bytes.
bool anyMark(const uint8_t* marks, const uint8_t* bnd) {
  if (bnd[B_ROLE] == 19) {
    for (uint32_t i = 0; i < 2u * w16(bnd, B_WIDTH); ++i)
      if (marks[i]) return true;
    return false;
  }
  if (bnd[B_BIT]) return (marks[0] & w16(bnd, B_MASK)) != 0;
  uint32_t n = wide(bnd) ? 4 : 2;
  for (uint32_t i = 0; i < n; ++i)
    if (marks[i]) return true;
  return false;
}

void slaveRole(const Ctx& x, uint8_t role) {
  uint16_t si = w16(x.r, R_SLVREC);
  // A request without a valid slave record leaves the variable as it was.
  if (si == kNone || si >= NbSlv(x.b)) return;
  uint8_t* s = Slv(x.b, si);
  switch (role) {
    case 11: return putInt(x, w16(s, S_ERR));
    case 12: return putInt(x, w32(s, S_EDATE));
    case 13: return putInt(x, w32(s, S_ETIME));
    case 14: return putInt(x, w32(s, S_RDATE));
    case 15: return putInt(x, w32(s, S_RTIME));
    case 16: return putInt(x, w32(s, S_EXCH));
    case 17: return putInt(x, w32(s, S_ERRS));
    case 18: {
      uint8_t on = isReal(x.type) || isLReal(x.type) ? static_cast<uint8_t>(truncU(readReal(x)))
                                                     : static_cast<uint8_t>(readInt(x));
      // The reset acts only on a nonzero variable; a REAL is truncated first, so 0.5 does nothing.
      // Clearing the variable at the end makes one command reset the statistics once.
      if (!on) return;
      p16(s, S_ERR, 0);
      p32(s, S_EDATE, 0);
      p32(s, S_ETIME, 0);
      p32(s, S_EXCH, 0);
      p32(s, S_ERRS, 0);
      uint32_t date = 0, time = 0;
      Stamp(&date, &time);
      p32(s, S_RDATE, date);
      p32(s, S_RTIME, time);
      clearVar(x);
      return;
    }
    default: return;
  }
}

// Roles 0 and 19: true when the data was copied into the variable.
bool inputRole(const Ctx& x, uint8_t* d, uint16_t status, uint8_t role, bool server) {
  if (status != 0) return false;
  // Role 19 requires a STRING and role 0 refuses one; a mismatch copies nothing.
  if (x.type == T5C_STRING ? role != 19 : role == 19) return false;
  if (server && (w16(x.r, R_FC) == 1 || w16(x.r, R_FC) == 3)) {
    // The marks start one data length after the data, so adding that length to the binding's data
    // pointer gives its own marks.
    const uint8_t* marks = d + w16(x.r, R_DLEN);
    if (!anyMark(marks, x.bnd)) {
      // No remote write: the variable stays the master value.
      if (role == 19) stringOut(x, d);
      else output(x, d);
      return false;
    }
  }
  if (role == 19) stringIn(x, d);
  else input(x, d);
  return true;
}

void exchange(uint8_t* db, Side side) {
  uint8_t* b = Block(db);
  if (!b) return;
  for (uint32_t i = 0; i < NbBnd(b); ++i) {
    uint8_t* bnd = Bnd(b, i);
    uint16_t ri = w16(bnd, B_REQ);
    uint32_t voff = w32(bnd, B_VAR);
    uint8_t role = bnd[B_ROLE];
    // A binding without a valid request, without a variable or with an unknown role is passed over
    // before any pointer is formed from it.
    if (ri == kNone || ri >= NbReq(b) || !voff || role > 20) continue;
    uint8_t* r = Req(b, ri);
    bool server = r[R_SERVER] != 0;
    if ((side == Side::Client && server) || (side == Side::Server && !server)) continue;
    // Only the low seven bits of the type word select the type.
    Ctx x{db, b, bnd, r, db + voff, static_cast<uint16_t>(w16(bnd, B_TYPE) & 0x7F)};
    uint16_t status = w16(r, R_STATUS);
    bool all = side == Side::All;
    uint8_t* d = Data(b, r) + w32(bnd, B_OFF);
    bool trigOnChange = w16(r, R_MODE) == 3;
    switch (role) {
      case 0:
      case 19: {
        bool copied = inputRole(x, d, status, role, server);
        // Client inputs carry their request's error and answer stamps every
        // pass; server inputs only when a value really came in.
        if (server ? copied : w16(r, R_FC) != MbFn_Code(MbFn::SIXTEEN_SIX_BYTE_VALUES)) setVsi(x, w16(r, R_ERROR) != 0);
        break;
      }
      case 1: {
        // The full pass also refreshes the data of a request that ended in error or has its
        // R_NEVER byte set. The one-sided passes write only while the status is 0.
        bool ok = all ? (status == 0 || status == T5MB_ERROR || r[R_NEVER]) : status == 0;
        if (!ok || x.type == T5C_STRING) break;
        if (output(x, d) && trigOnChange) r[R_TRIG] = 1;
        break;
      }
      case 20: {
        bool ok = all ? (status == 0 || status == T5MB_ERROR) : status == 0;
        if (!ok || x.type != T5C_STRING) break;
        if (stringOut(x, d) && trigOnChange) r[R_TRIG] = 1;
        break;
      }
      case 2: putInt(x, w16(r, R_ERROR)); break;
      case 10:
        // Unlike role 2, a zero error is not copied, so the last error stays visible until the
        // program clears it.
        if (w16(r, R_ERROR)) putInt(x, w16(r, R_ERROR));
        break;
      case 4: putInt(x, w16(r, R_RETRY)); break;
      case 6: putInt(x, w16(r, R_OK)); break;
      case 7: putInt(x, w16(r, R_FAIL)); break;
      case 9: putInt(x, status == T5MB_SENDING || status == T5MB_WAITING); break;
      case 3:
        // The variable is not cleared, so the request is triggered again on every pass that finds
        // it free while the variable stays nonzero.
        if ((status == 0 || status == T5MB_ERROR) && readInt(x)) r[R_TRIG] = 1;
        break;
      case 5:
        if (status != 0 && status != T5MB_ERROR) break;
        // A one-shot command: a nonzero variable moves the request from idle to pending. Once the
        // state reads ended, it returns to idle and the variable is cleared, which tells the
        // program that the request is done. The variable must not be cleared earlier.
        if (r[R_EXEC] == kExecEnded) {
          r[R_EXEC] = kExecIdle;
          clearVar(x);
        } else if (r[R_EXEC] == kExecIdle && readInt(x)) {
          r[R_TRIG] = 1;
          r[R_EXEC] = kExecPending;
        }
        break;
      case 8:
        if (status != 0 && status != T5MB_ERROR) break;
        if (readInt(x)) {
          p16(r, R_OK, 0);
          p16(r, R_FAIL, 0);
          clearVar(x);
        }
        break;
      default:
        if (role >= 11 && role <= 18 && !server && side != Side::Server) slaveRole(x, role);
        break;
    }
  }
  // A client pass does not look at server bindings, so it must leave their marks for the pass that
  // does.
  if (side == Side::Client) return;
  // Change marks of the writable windows are cleared after the pass.
  for (uint32_t i = 0; i < NbReq(b); ++i) {
    uint8_t* r = Req(b, i);
    if (!r[R_SERVER] || w16(r, R_CNX) == kNone || (w16(r, R_FC) != 1 && w16(r, R_FC) != 3)) continue;
    // Clearing inside the binding loop would hide a remote write from later bindings on the same
    // data. The marks are as long as the data they follow.
    std::memset(Data(b, r) + w16(r, R_DLEN), 0, w16(r, R_DLEN));
  }
}

}  // namespace

// Handles both sides in one pass. Calling the two one-sided functions in turn is not equivalent,
// because those do not write outputs into a request whose status is an error.
void T5MB_Exchange(uint8_t* db) { exchange(db, Side::All); }
void T5MB_ExchangeClientOnly(uint8_t* db) { exchange(db, Side::Client); }
void T5MB_ExchangeServerOnly(uint8_t* db) { exchange(db, Side::Server); }
