// AC metering module and the overcurrent protection of the mixed I/O module.
#include "devices/io_acm.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "devices/fpga.h"
#include "core/services/timer.h"
#include "devices/i2c_access.h"
#include "devices/io_analog.h"
#include "devices/io_driver.h"

namespace {

// Reads an AC metering chip through an I2C bridge, scales its readings to floats, and separately
// runs overcurrent trip logic on PLC registers. input_acm filters voltage, current and frequency,
// sums energy and derives power from it. io_acm_settings converts program values into chip units,
// using the ratios and frequency kept in the same Meter, g, so its phase settings wait until
// input_acm has read a high enough frequency. protect_relay keeps its own state in pr and must be
// called repeatedly, because it measures the time between passes.
constexpr double kVScale = 4.19504e-4, kIScale = 3.077192e-6, kEScale = 1.87729e-8;

struct Meter {
  double pt[3], ct[3];
  // Filtered readings in raw chip units; ratios and scales are applied only on output, so a new
  // ratio does not disturb the filter.
  int32_t v[3], i[3], f;
  uint16_t lastFreq;
  double wh[3], varh[3], whTotal;
  // Energy sums at the start of the current power window, which began at tMark. They mean nothing
  // until marked is set.
  double wMark[3], qMark[3];
  uint32_t tMark;
  bool marked;
  double p[3], q[3], pTotal, qTotal;
  // Settings written last (valid flags in `written`).
  int32_t last[10];
  // Bit n says that last[n] holds a value already sent. Without it, a first setting of 0 would
  // match the zeroed array and never reach the chip.
  uint16_t written;
  uint8_t fpgaLast[2];  // levels last written to FPGA registers 64 and 128
};

// A computed setting to an integer as the device's converter makes it:
// saturated at the type's ends, NaN as 0 (a plain cast of a value out of
// range is undefined and differs between the device and a PC).
int32_t toI32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d);
}
uint32_t toU32(double d) {
  // The negated test also catches NaN, for which d > 0 is false.
  if (!(d > 0)) return 0;
  if (d >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(d);
}

// Setting slots of `last`.
constexpr int S_PHASE = 0, S_ZC = 3, S_SAG = 4, S_SAG_CYCLES = 5, S_PEAK_CYCLES = 6, S_VPEAK = 7, S_IPEAK = 8;
// Ratios 1.0 and no setting written, at start and after a reset.
Meter freshMeter() {
  Meter m;
  std::memset(&m, 0, sizeof m);
  for (int k = 0; k < 3; ++k) m.pt[k] = m.ct[k] = 1.0;
  // Real levels are 0 or 1, so 0xFF makes the first io_acm_outputs call write both registers.
  m.fpgaLast[0] = m.fpgaLast[1] = 0xFF;
  return m;
}
Meter g = freshMeter();

uint8_t bridge(const IoSlotState& st) { return st.row == 17 ? 0x52 : 0x50; }

// Sends 0x01, the register, then the value high byte first. I2C_KIND_LEN sends one byte more than
// its high byte says, so bytes + 1 there puts bytes + 2 on the bus.
void chipWrite(const IoSlotState& st, uint8_t reg, uint32_t v, int bytes) {
  uint8_t b[4] = {0x01, reg, 0, 0};
  if (bytes == 1) b[2] = static_cast<uint8_t>(v);
  else {
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
  }
  I2C_write_io(bridge(st), b, I2C_KIND_LEN | ((bytes + 1) << 8));
}

// Reads a register of width bytes (signed); false when the bridge failed.
bool chipRead(const IoSlotState& st, uint8_t reg, int width, int32_t* out) {
  // The request is padded to width + 1 bytes and the answer has the same length, its first byte
  // being skipped. width must be 1 to 4: b holds five bytes, and a width of 0 would shift by 32
  // below.
  uint8_t b[5] = {0x01, reg, 0, 0, 0};
  int len = width + 1;
  if (I2C_write_io(bridge(st), b, I2C_KIND_LEN | ((len - 1) << 8)) != 0) return false;
  if (I2C_read_io(bridge(st), b, I2C_KIND_LEN | (len << 8)) != 0) return false;
  uint32_t v = 0;
  for (int k = 0; k < width; ++k) v = v << 8 | b[1 + k];
  int bits = 8 * width;
  // Shifting up and back extends the sign: width 2 with 0xFFFE becomes 0xFFFE0000, then -2.
  int32_t s = static_cast<int32_t>(v << (32 - bits)) >> (32 - bits);
  *out = s;
  return true;
}

// Voltage correction that grows with frequency: a lastFreq of 960 gives about 1.026, and 0, before
// any reading, gives exactly 1.
double kf() {
  double x = g.lastFreq * 0.000240385;
  return std::sqrt(1 + x * x);
}

// Moves old towards sample by 1/2^s of the gap: old 100, sample 200, s 2 gives (200 + 400 - 100)
// >> 2 = 125. The sum is 64-bit because old << s can exceed 32 bits. The shift rounds down, so a
// rising value can settle up to 2^s - 1 below a steady sample.
int32_t filt(int32_t old, int32_t sample, uint8_t s) {
  if (s == 0) return sample;
  if (s > 31) s = 31;
  return static_cast<int32_t>((static_cast<int64_t>(sample) + (static_cast<int64_t>(old) << s) - old) >> s);
}

// index counts floats and words counts 16-bit registers, so float 6 needs at least 14 words. A
// short or null destination drops the value, and callers can write without checking.
void putFloat(uint8_t* dst, int words, int index, double v) {
  if (!dst || 2 * index + 2 > words) return;
  float f = static_cast<float>(v);
  uint32_t raw;
  std::memcpy(&raw, &f, sizeof raw);
  UTIL_PutDword(dst + 4 * index, raw);
}

float getFloat(const uint8_t* src, int words, int index, bool* ok) {
  *ok = src && 2 * index + 2 <= words;
  if (!*ok) return 0;
  uint32_t raw = UTIL_GetDword(src + 4 * index);
  float f;
  std::memcpy(&f, &raw, sizeof f);
  return f;
}

// ---- protection ----

struct Protect {
  // 0 is idle, 1 is over pickup and timing, 2 is delay elapsed.
  int inst;
  uint32_t pickupTime;
  // Share of the inverse-time trip already used up: 0 is fully reset, 1 trips.
  double acc;
  bool tripped;
  uint32_t last;
  bool running;
  bool instOn, tocOn;  // the elements were enabled on the last pass
};
Protect pr;

// Indexed by the curve number in w[8]. With u = m^p - 1, the time to trip is dial * (a / u + b)
// thousand ticks.
const double ansi51p[7] = {2.0, 2.0, 0.02, 0.04, 0.02, 1.0, 2.0};
const double ansi51a[7] = {6.407, 2.885, 0.0086, 0.05, 0.14, 13.5, 80.0};
const double ansi51b[7] = {0.025, 0.0712, 0.0185, 0, 0, 0, 0};

}  // namespace

void io_acm_cal_load(IoSlotState& st) {
  uint8_t img[66];
  // Flipping 0x600 changes bits 2 and 3 of the device byte that memTarget forms, while the
  // one-byte offset stays the same.
  uint32_t at = io_eeaddr(st.row) ^ 0x600;
  if (I2C_read_mem(img, at, 66, I2C_MEM_DEV_100K) == 0 && UTIL_GetWord(img + 64) == IO_CAL_SIGNATURE) {
    for (int i = 0; i < 16; ++i) {
      st.gains[i] = UTIL_GetWord(img + 2 * i);
      st.offsets[i] = UTIL_GetWord(img + 32 + 2 * i);
    }
    // Sixteen words of each table are loaded, but the chip receives only 15 gains and 12 offsets.
    for (int k = 0; k < 15; ++k) chipWrite(st, static_cast<uint8_t>(0xA4 + k), st.gains[k], 2);
    for (int k = 0; k < 12; ++k) chipWrite(st, static_cast<uint8_t>(0xB3 + k), st.offsets[k], 2);
    st.flags |= IO_FLAG_CAL_VALID | IO_FLAG_CONFIGURED;
    return;
  }
  // Without a valid image the tables are zeroed but not sent to the chip. The slot still counts as
  // configured; only IO_FLAG_CAL_VALID tells the two cases apart.
  std::memset(st.gains, 0, 30);
  std::memset(st.offsets, 0, 30);
  st.flags = static_cast<uint16_t>((st.flags & ~IO_FLAG_CAL_VALID) | IO_FLAG_CONFIGURED);
}

void io_acm_configure(IoSlotState& st) {
  const uint8_t xlea_cfg[2] = {0xF0, 0x04};
  I2C_write_io(0x50, xlea_cfg, I2C_KIND_2);
  chipWrite(st, 0x93, 0x04, 1);
  if (st.row == 17) chipWrite(st, 0xA3, 0x80, 1);
  chipWrite(st, 0x94, 0xFCu | (st.codes[0] & 3u), 1);
  // Just the lowest bit of codes[1] survives the one-byte write, as bit 7: 1 gives 0x80, 2 gives
  // 0.
  chipWrite(st, 0x96, static_cast<uint32_t>(st.codes[1]) << 7, 1);
  chipWrite(st, 0x94, 0x78, 1);
}

// Stores the 24-bit reading low byte first. When the read fails, in keeps its previous contents
// and ok is false.
void io_acm_inputs(IoSlotState& st, uint8_t* in, bool* ok) {
  int32_t v;
  *ok = chipRead(st, 0x19, 3, &v);
  if (!*ok) return;
  in[0] = static_cast<uint8_t>(v);
  in[1] = static_cast<uint8_t>(v >> 8);
  in[2] = static_cast<uint8_t>(v >> 16);
  in[3] = 0;
}

void io_acm_outputs(IoSlotState& st, uint8_t ctl) {
  uint8_t o1 = st.dq[0] & 1, en = ctl & 1;
  if (g.fpgaLast[0] != o1) spi_data_RD_nWR(g.fpgaLast[0] = o1, 64, 1, 0);
  if (g.fpgaLast[1] != en) spi_data_RD_nWR(g.fpgaLast[1] = en, 128, 1, 0);
  // Both command bits act by level: while one is held, its clear is repeated on each call.
  if (st.dq[0] & 0x40) {
    std::memset(g.wh, 0, sizeof g.wh);
    g.whTotal = 0;
  }
  if (st.dq[0] & 0x80) {
    uint8_t b[5] = {0x01, 0x1A, 0, 0, 0};
    I2C_write_io(bridge(st), b, I2C_KIND_LEN | (4 << 8));
  }
}

void input_acm(IoSlotState& st, uint8_t* dst, int words) {
  uint8_t s = st.filterShift;
  int32_t r;
  for (int k = 0; k < 3; ++k) {
    // A failed read skips the filter step, so the last good value is output again.
    if (chipRead(st, static_cast<uint8_t>(0x0D + k), 3, &r)) g.v[k] = filt(g.v[k], r, s);
    if (chipRead(st, static_cast<uint8_t>(0x0A + k), 3, &r)) g.i[k] = filt(g.i[k], r, s);
  }
  if (chipRead(st, 0x10, 2, &r)) {
    // The mask drops the upper four bits, including any sign extension from chipRead. Frequency
    // must be updated before the voltages are scaled, because kf() uses lastFreq.
    g.f = filt(g.f, r & 0x0FFF, s);
    g.lastFreq = static_cast<uint16_t>(g.f);
  }
  for (int k = 0; k < 3; ++k) {
    putFloat(dst, words, k, kf() * kVScale * g.pt[k] * g.v[k]);
    putFloat(dst, words, 3 + k, g.ct[k] * kIScale * g.i[k]);
  }
  putFloat(dst, words, 6, g.f * 0.0625);
  uint32_t now = FPGA_GetFrt();
  for (int k = 0; k < 3; ++k) {
    if (chipRead(st, static_cast<uint8_t>(0x01 + k), 2, &r)) {
      // Each reading is added as an increment, with the ratios in force now; a later ratio change
      // leaves energy already counted as it is.
      double inc = r * g.pt[k] * g.ct[k] * kEScale;
      g.wh[k] += inc;
      g.whTotal += inc;
    }
    if (chipRead(st, static_cast<uint8_t>(0x04 + k), 2, &r)) g.varh[k] += r * g.pt[k] * g.ct[k] * kEScale;
  }
  if (!g.marked) {
    g.marked = true;
    std::memcpy(g.wMark, g.wh, sizeof g.wMark);
    std::memcpy(g.qMark, g.varh, sizeof g.qMark);
    g.tMark = now;
  } else if (now - g.tMark >= 1000) {
    // Power is the energy gained over the time that really passed, so a late pass does not inflate
    // it. A gain of 0.001 over 1,000 ticks gives 0.001 * 3.6e10 / 1000 = 36,000. Between windows
    // the previous result stands.
    double dt = now - g.tMark;
    g.pTotal = g.qTotal = 0;
    for (int k = 0; k < 3; ++k) {
      g.p[k] = (g.wh[k] - g.wMark[k]) * 3.6e10 / dt;
      g.q[k] = (g.varh[k] - g.qMark[k]) * 3.6e10 / dt;
      g.pTotal += g.p[k];
      g.qTotal += g.q[k];
    }
    std::memcpy(g.wMark, g.wh, sizeof g.wMark);
    std::memcpy(g.qMark, g.varh, sizeof g.qMark);
    g.tMark = now;
  }
  // Both totals are 0 until the first window closes, hence the test for zero before the division
  // below.
  double sApp = std::sqrt(g.pTotal * g.pTotal + g.qTotal * g.qTotal);
  putFloat(dst, words, 7, g.pTotal);
  putFloat(dst, words, 8, sApp != 0 ? g.pTotal / sApp : 0);
  putFloat(dst, words, 9, sApp);
  putFloat(dst, words, 10, g.qTotal);
  putFloat(dst, words, 11, g.whTotal);
  // pt and ct have three entries, so a code of 3 or more falls back to the first.
  int c = st.codes[0] > 2 ? 0 : st.codes[0];
  // chipRead extends the sign even of one byte; the mask restores 0 to 255, so 0xF0 counts as 240
  // and not -16.
  if (chipRead(st, 0x21, 1, &r)) putFloat(dst, words, 12, kf() * 4.1947 * g.pt[c] * (r & 0xFF));
  if (chipRead(st, 0x22, 1, &r)) putFloat(dst, words, 13, g.ct[c] * 0.0345036 * (r & 0xFF));
}

void io_acm_settings(IoSlotState& st, const uint8_t* src, int words) {
  bool ok;
  for (int k = 0; k < 3; ++k) {
    float v = getFloat(src, words, k, &ok);
    if (ok) g.pt[k] = v;
    v = getFloat(src, words, 3 + k, &ok);
    if (ok) g.ct[k] = v;
  }
  int c = st.codes[0] > 2 ? 0 : st.codes[0];
  // Writes a setting only when it changed.
  auto setting = [&](int slot, uint8_t reg, int32_t v, int bytes) {
    if ((g.written & (1u << slot)) && g.last[slot] == v) return;
    g.written = static_cast<uint16_t>(g.written | 1u << slot);
    g.last[slot] = v;
    chipWrite(st, reg, static_cast<uint32_t>(v), bytes);
  };
  // The divisor below contains lastFreq, so this also keeps out the zero that stands before the
  // first reading. A frequency change can alter the result and cause a new write.
  if (g.lastFreq > 407) {
    for (int k = 0; k < 3; ++k) {
      float v = getFloat(src, words, 6 + k, &ok);
      if (!ok) continue;
      double x = v > 0 ? -0.5 * v : -v;
      double q = x / (g.lastFreq * 2.7e-5);
      // Rounds half away from zero, then limits to -64..63 as an 8-bit two's complement value.
      // With lastFreq 960 and v = 1, q is about -19.3, n is -19 and 0xED is sent.
      int32_t n = toI32(q >= 0 ? q + 0.5 : q - 0.5);
      if (n < -64) n = 0xC0;
      else if (n > 63) n = 63;
      else n &= 0xFF;
      setting(S_PHASE + k, static_cast<uint8_t>(0xBF + k), n, 1);
    }
  }
  float v = getFloat(src, words, 9, &ok);
  if (ok) {
    double q = v / 3.84e-5;
    double r = q >= 0 ? q + 0.5 : q - 0.5;
    // 0.01 / 3.84e-5 is about 260.4, so 260 is sent. Negative results become 0 and large ones stop
    // at 0xFFFF.
    int32_t n = toI32(r);
    n = n < 0 ? 0 : n > 0xFFFF ? 0xFFFF : n;
    setting(S_ZC, 0x9B, n, 2);
  }
  v = getFloat(src, words, 10, &ok);
  if (ok) {
    double n = std::fabs(v) * 0.23362815 / kf();
    if (g.pt[c] > 0.001) n /= g.pt[c];
    setting(S_SAG, 0x9E, static_cast<int32_t>(toU32(n) & 0xFF), 1);
  }
  // Words 22 and 23, where float 11 would lie, are two separate integers.
  if (src && words > 22) setting(S_SAG_CYCLES, 0x9D, UTIL_GetWord(src + 44) & 0xFF, 1);
  if (src && words > 23) setting(S_PEAK_CYCLES, 0x9C, UTIL_GetWord(src + 46), 2);
  v = getFloat(src, words, 12, &ok);
  if (ok) {
    // Undoes the scaling that input_acm applies to float 12. A ratio of 0.001 or less is left out
    // of the division, which avoids dividing by zero.
    double n = std::fabs(v) / 4.1947 / kf();
    if (g.pt[c] > 0.001) n /= g.pt[c];
    setting(S_VPEAK, 0x9F, static_cast<int32_t>(toU32(n) & 0xFF), 1);
  }
  v = getFloat(src, words, 13, &ok);
  if (ok) {
    double n = std::fabs(v) / 0.0345036;
    if (g.ct[c] > 0.001) n /= g.ct[c];
    setting(S_IPEAK, 0xA0, static_cast<int32_t>(toU32(n) & 0xFF), 1);
  }
}

int io_acm_cal(IoSlotState& st, uint8_t* b, int sub) {
  switch (sub) {
    // Fills b[1] to b[51] and returns the length including b[0], which is left alone. Voltages and
    // currents go out as raw filtered values, powers as floats.
    case 1: {
      std::memset(b + 1, 0, 51);
      for (int k = 0; k < 3; ++k) {
        UTIL_PutDword(b + 4 + 4 * k, static_cast<uint32_t>(g.v[k]));
        UTIL_PutDword(b + 16 + 4 * k, static_cast<uint32_t>(g.i[k]));
        putFloat(b + 28, 6, k, g.p[k]);
        putFloat(b + 40, 6, k, g.q[k]);
      }
      return 52;
    }
    case 2: {
      bool ok;
      for (int k = 0; k < 3; ++k) {
        // Six words hold exactly three floats, so ok is true for each index and needs no test.
        g.pt[k] = getFloat(b + 8, 6, k, &ok);
        g.ct[k] = getFloat(b + 20, 6, k, &ok);
      }
      return 1;
    }
    case 3:
      for (int k = 0; k < 15; ++k) chipWrite(st, static_cast<uint8_t>(0xA4 + k), st.gains[k], 2);
      for (int k = 0; k < 12; ++k) chipWrite(st, static_cast<uint8_t>(0xB3 + k), st.offsets[k], 2);
      return 1;
    case 15: {
      std::memset(b + 1, 0, 49);
      for (int k = 0; k < 12; ++k) UTIL_PutWord(b + 2 + 2 * k, st.offsets[k]);
      static const double kScale[4] = {kVScale, kIScale, kEScale, kEScale};
      for (int k = 0; k < 4; ++k) putFloat(b + 28, 8, k, kScale[k]);
      putFloat(b + 44, 2, 0, kf());
      UTIL_PutWord(b + 48, g.lastFreq);
      return 50;
    }
    default:
      return -1;
  }
}

void io_acm_reset() {
  g = freshMeter();
}

// Bits of mask select the channels that can enable an element; v holds count channel values.
// Registers w[0] to w[5] belong to the definite-time element, w[6] to w[13] to the inverse-time
// one. A null register pointer returns before pr is touched.
void protect_relay(const int32_t* v, int count, int mask, uint32_t base, bool running) {
  if (base > 9900) base = 9900;
  // Sixteen registers from register n (bit address 16 x (n + 2047)).
  uint16_t* w = reinterpret_cast<uint16_t*>(PlcReg_Ptr(16 * (base + 2047), 256));
  if (!w) return;
  uint32_t now = FPGA_GetFrt();
  // Runs on every stopped pass and on the first running one. While stopped, each pass restarts
  // from idle with no elapsed time, so neither element can trip.
  if (!pr.running || !running) {
    pr.inst = 0;
    pr.pickupTime = now;
    pr.acc = 0;
    pr.tripped = false;
    pr.last = now;
    // The elements start reset: no trip output stands from before a stop
    // (the latched trip bits stay for the program).
    if (w[0] & mask) w[5] = 0;
    if (w[6] & mask) w[13] = 0;
  }
  pr.running = running;
  // A switched-off element counts no time: switched on again, it starts from
  // its own pickup and its own time, not from before it was switched off.
  bool instOn = (w[0] & mask) != 0, tocOn = (w[6] & mask) != 0;
  if (instOn && !pr.instOn) pr.inst = 0;
  // Only the time spent switched off is dropped; the share already in pr.acc is kept.
  if (tocOn && !pr.tocOn) pr.last = now;
  pr.instOn = instOn;
  pr.tocOn = tocOn;
  if (w[0] & mask) {
    int32_t pickup = static_cast<int16_t>(w[1]) < 0 ? 0 : static_cast<int16_t>(w[1]);
    int32_t d = static_cast<int16_t>(w[2]) < 0 ? 0 : static_cast<int16_t>(w[2]);
    if (d > 10000) d = 10000;
    uint16_t bits = 0;
    for (int i = 0; i < count; ++i)
      if ((w[0] & (1 << i)) && v[i] > pickup) bits = static_cast<uint16_t>(bits | 1 << i);
    uint16_t report = 0, out = 0;
    // The first pass over pickup only starts the element. A delay of 5 then needs 50 ticks with at
    // least one channel still over; a delay of 0 goes straight to state 2, which sets the output
    // on the next pass.
    if (pr.inst == 0) {
      if (bits) {
        pr.pickupTime = now;
        pr.inst = d > 0 ? 1 : 2;
      }
    } else if (pr.inst == 1) {
      if (!bits) pr.inst = 0;
      else if (now - pr.pickupTime >= 10u * static_cast<uint32_t>(d)) {
        pr.inst = 2;
        out = 1;
        report = bits;
      }
    } else {
      if (bits) {
        out = 1;
        report = bits;
      } else {
        pr.inst = 0;
      }
    }
    w[5] = out;
    // w[4] gathers the channels of each trip and is never cleared here, unlike w[5], which follows
    // the present state.
    w[4] = static_cast<uint16_t>(w[4] | report);
  }
  if (w[6] & mask) {
    // The lower limits of 1 on h, dial and reset prevent division by zero, and the curve limits
    // keep the table index within 0..6.
    int32_t h = static_cast<int16_t>(w[7]) <= 0 ? 1 : static_cast<int16_t>(w[7]);
    int curve = static_cast<int16_t>(w[8]) < 0 ? 0 : w[8] > 6 ? 6 : w[8];
    int32_t dial = static_cast<int16_t>(w[9]) <= 0 ? 1 : w[9] > 998 ? 999 : w[9];
    int32_t reset = static_cast<int16_t>(w[10]) <= 0 ? 1 : static_cast<int16_t>(w[10]);
    uint16_t bits = 0;
    int32_t largest = 0;
    for (int i = 0; i < count; ++i) {
      if (!(w[6] & (1 << i))) continue;
      if (v[i] > h) bits = static_cast<uint16_t>(bits | 1 << i);
      // The highest enabled channel alone drives the shared accumulator. Starting from 0 means
      // negative values count as no load.
      if (v[i] > largest) largest = v[i];
    }
    double m = static_cast<double>(largest) / h;
    double delta = now - pr.last;
    pr.last = now;
    // At or below pickup the share runs down, faster at lower load: with m = 0 a full share is
    // gone after 1000 * reset ticks, while at m = 1 it stands still.
    if (m <= 1) {
      if (pr.acc > 0) {
        pr.acc += delta * 0.001 * (m * m - 1) / reset;
        if (pr.acc < 0) pr.acc = 0;
      }
    } else if (pr.acc < 1) {
      // Curve 0 with m = 2 and dial 1: u = 3, t = 6.407 + 0.025 * 3 = 6.482, so acc gains about
      // 0.463 per 1,000 ticks and trips after about 2,161. Growth stops at 1, which keeps the
      // later run-down short.
      double u = std::pow(m, ansi51p[curve]) - 1;
      double t = ansi51a[curve] + ansi51b[curve] * u;
      pr.acc += delta * 0.001 * u / (t * dial);
    }
    // A trip holds until the share has run down to 0, not merely until the current drops below
    // pickup.
    if (pr.tripped) {
      if (pr.acc <= 0) {
        pr.tripped = false;
        w[13] = 0;
      }
    } else if (pr.acc >= 1) {
      pr.tripped = true;
      w[13] = 1;
      w[12] = static_cast<uint16_t>(w[12] | bits);
    }
  }
}

// Clearing running makes the next protect_relay call take its restart branch, which sets the time
// marks anew.
void io_protect_reset() { std::memset(&pr, 0, sizeof pr); }
