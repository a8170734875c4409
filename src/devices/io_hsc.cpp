// High-speed counters and pulse outputs of the base modules.
#include "devices/io_hsc.h"

#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "devices/fpga.h"
#include "devices/io_driver.h"
#include "devices/io_link.h"

namespace {

// Turns a slot's configuration record and register links into FPGA register traffic for up to four
// counters and two pulse channels. io_hsc_configure loads the modes and forgets the remembered
// values; the later passes move status and readings out through the links and set-points in,
// writing a preset or pulse value only when it differs from the last one sent. The shared flags
// io_counter_run and io_pwm_run tell these passes whether counters and outputs have started since
// the last stop.
constexpr uint32_t kBaseClock = 10000000;  // FPGA counts per second
constexpr uint32_t kPwmClock = 25000;

// FPGA registers.
constexpr uint16_t R_RUN = 3, R_POLARITY = 4, R_PWM_OPTION = 6, R_PWM_DIVISOR = 7, R_INPUTS = 203;
// A pulse channel has a window of 64 registers and a counter one of 32: chanReg(1, 4) is 132 and
// cntReg(2, 24) is 280.
uint16_t chanReg(int c, int off) { return static_cast<uint16_t>(64 + 64 * c + off); }
uint16_t cntReg(int k, int off) { return static_cast<uint16_t>(192 + 32 * k + off); }

// Option word bits per channel.
constexpr uint16_t OPT_PWM[2] = {0x0010, 0x0020};
constexpr uint16_t OPT_STEP[2] = {0x0040, 0x0400};
constexpr uint16_t OPT_THIRD[2] = {0x0100, 0x0200};
constexpr uint16_t OPT_INVERT = 0x0080;

void wr(uint32_t v, uint16_t reg, int n) { spi_data_RD_nWR(v, reg, n, 0); }
uint32_t rd(uint16_t reg, int n) { return spi_data_RD_nWR(0, reg, n, 1); }

bool enabled(const IoSlotState& st, int k) { return (st.option >> k) & 1u; }
// A record too short to reach offset 148 reads as 0 there and so gets two counters.
int counters(const IoSlotState& st) { return io_cfg_dword(&st, 148) == 2 ? 4 : 2; }

uint32_t settings(const IoSlotState& st, int k, int which) {
  static const int kOff[4] = {76, 84, 152, 160};
  return io_cfg_dword(&st, kOff[k] + 4 * which);
}

// The bytes of a register link that a pass moves (null: the link does not reach them).
uint8_t* link(const IoSlotState& st, int offset, uint32_t bytes) { return io_link_ptr(io_cfg_dword(&st, offset), bytes); }

float stopValue(const IoSlotState& st, int i) {
  uint32_t raw = io_cfg_dword(&st, 40 + 4 * i);
  float f;
  std::memcpy(&f, &raw, sizeof f);
  return f;
}

// Negative values and NaN fail the first test and give 0. As a float the limit rounds to 2^32, so
// whatever is below it fits the cast, which is undefined for larger values.
uint32_t toCount(float f) { return f > 0 ? (f >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(f)) : 0; }

// Writes a pulse register only when its value changed.
void pulse(IoSlotState& st, int c, int index, uint16_t reg, int n, uint32_t v) {
  // The flag counts as well as the value: a configure zeroes the registers, so an equal value
  // remembered from before must not hold back the write.
  if (st.pulseValid[c][index] && st.lastPulse[c][index] == v) return;
  st.pulseValid[c][index] = true;
  st.lastPulse[c][index] = v;
  wr(v, reg, n);
}

}  // namespace

// Spreads the period change s - r over n pulses; bit 15 of the fraction is set when the change is
// at least n. With s = 1000 and n = 250, r = 900 gives step 1 and fraction 4, while r = 400 gives
// step 1 and fraction 0x8001.
void io_hsc_ramp(uint32_t s, uint32_t r, uint32_t n, uint32_t* step, uint32_t* fraction) {
  *step = 0;
  *fraction = 0;
  // Only a start period longer than the run period makes a ramp. The test also keeps the
  // subtraction from wrapping and the divisors above 0.
  if (s == 0 || s <= r || n == 0) return;
  uint32_t diff = s - r;
  if (diff < n) {
    *step = n / diff - 1;
    *fraction = n % diff == 0 ? 0x7FFF : ((n / (n % diff)) - 1) & 0x7FFF;
  } else {
    *step = diff / n - 1;
    *fraction = diff % n == 0 ? 0xFFFF : ((((n / (diff % n)) - 1) & 0x7FFF) | 0x8000);
  }
}

void io_hsc_configure(IoSlotState& st) {
  uint8_t opt = st.cfg[172];
  uint16_t freq = io_cfg_word(&st, 174);
  bool clock = (opt & 0x0F) && freq;
  wr(clock ? opt : 0, R_PWM_OPTION, 1);
  // Past 25,000 the quotient is 0: the fastest clock, not a divisor wrapped to 0xFFFF.
  uint32_t quotient = clock ? kPwmClock / freq : 0;
  wr(quotient ? quotient - 1 : 0, R_PWM_DIVISOR, 2);
  for (uint16_t r = 192; r <= 212; r += 4) wr(0, r, 4);
  for (uint16_t r = 224; r <= 244; r += 4) wr(0, r, 4);
  for (uint16_t r = 64; r <= 96; r += 4) wr(0, r, 4);
  for (uint16_t r = 128; r <= 160; r += 4) wr(0, r, 4);
  for (int k = 0; k < counters(st); ++k) {
    if (!enabled(st, k)) continue;
    // The low byte goes out as 0xFF for now; the first io_hsc_readings pass after a stop replaces
    // it with the record's own low byte, and io_hsc_stop writes 0 there.
    wr(settings(st, k, 0) | 0xFF, cntReg(k, 2), 4);
    wr(settings(st, k, 1), cntReg(k, 6), 4);
  }
  for (int c = 0; c < 2; ++c) {
    // With several bits set, PWM wins over step. io_hsc_status and io_hsc_setpoints rank these two
    // the same way, so a change here must be made there too.
    uint8_t mode = (st.option & OPT_PWM[c]) ? 0x11 : (st.option & OPT_STEP[c]) ? 0x12 : (st.option & OPT_THIRD[c]) ? 0x03 : 0;
    if (mode) wr(mode, chanReg(c, 1), 1);
  }
  wr((st.option & OPT_INVERT) ? 0 : 1, R_POLARITY, 1);
  std::memset(st.preValid, 0, sizeof st.preValid);
  std::memset(st.pulseValid, 0, sizeof st.pulseValid);
}

void io_hsc_status(IoSlotState& st) {
  if (st.row >= IO_ROWS) return;
  if (io_ident[st.row].features & IO_FEATURE_HSC) {
    if (uint32_t a = io_cfg_dword(&st, 92)) {
      for (int k = 0; k < counters(st); ++k) {
        if (!enabled(st, k)) continue;
        io_link_put_bits(a, static_cast<uint32_t>(k), 4, static_cast<uint8_t>(rd(cntReg(k, 10), 1) & 0x0F));
      }
    }
  }
  if (io_ident[st.row].features & IO_FEATURE_PWM) {
    if (uint32_t a = io_cfg_dword(&st, 112)) {
      for (int c = 0; c < 2; ++c) {
        if (!(st.option & OPT_STEP[c]) || (st.option & OPT_PWM[c])) continue;
        io_link_put_bits(a, static_cast<uint32_t>(c), 2, static_cast<uint8_t>(rd(chanReg(c, 2), 1) & 3));
      }
    }
  }
}

void io_hsc_readings(IoSlotState& st) {
  if (st.row >= IO_ROWS || !(io_ident[st.row].features & IO_FEATURE_HSC)) return;
  if (!io_counter_run) {
    io_counter_run = true;
    wr(1, R_RUN, 1);
    for (int k = 0; k < counters(st); ++k)
      if (enabled(st, k)) wr(settings(st, k, 0) & 0xFF, cntReg(k, 2), 1);
  }
  for (int k = 0; k < counters(st); ++k) {
    if (!enabled(st, k)) continue;
    // Four words a counter: first reading, second reading.
    uint8_t* p = link(st, 100, 8u * static_cast<uint32_t>(k) + 8);
    // The size asked for grows with k, so a link with only 8 bytes behind it still serves counter
    // 0 and just counter 1 is skipped.
    if (!p) continue;
    UTIL_PutDword(p + 8 * k, rd(cntReg(k, 24), 4));
    UTIL_PutDword(p + 8 * k + 4, rd(cntReg(k, 28), 4));
  }
}

void io_hsc_setpoints(IoSlotState& st) {
  if (st.row >= IO_ROWS) return;
  uint8_t features = io_ident[st.row].features;
  if ((features & IO_FEATURE_HSC)) {
    for (int k = 0; k < counters(st); ++k) {
      if (!enabled(st, k)) continue;
      const uint8_t* p = link(st, 104, 12u * static_cast<uint32_t>(k) + 12);
      if (!p) continue;
      for (int i = 0; i < 3; ++i) {
        uint32_t v = UTIL_GetDword(p + 12 * k + 4 * i);
        if (st.preValid[k][i] && st.lastPre[k][i] == v) continue;
        st.preValid[k][i] = true;
        st.lastPre[k][i] = v;
        wr(v, cntReg(k, 12 + 4 * i), 4);
      }
    }
  }
  if (!(features & IO_FEATURE_PWM) || !(st.option & (0x0010 | 0x0020 | 0x0040 | 0x0400))) return;
  for (int c = 0; c < 2; ++c) {
    const uint8_t* p = link(st, 108, 20u * static_cast<uint32_t>(c) + 20);
    if (!p) continue;
    const uint8_t* w = p + 20 * c;
    uint32_t a = UTIL_GetDword(w), b = UTIL_GetDword(w + 4);
    uint32_t nAcc = UTIL_GetDword(w + 8), nRun = UTIL_GetDword(w + 12), nDec = UTIL_GetDword(w + 16);
    // Until the outputs run, the mask picks which values the record's stop values replace: 0x09
    // replaces a of channel 0 and b of channel 1, and the rest still come from the link.
    if (!io_pwm_run) {
      if (st.stopMask & (1u << c)) a = toCount(stopValue(st, c));
      if (st.stopMask & (4u << c)) b = toCount(stopValue(st, 2 + c));
    }
    if (st.option & OPT_PWM[c]) {
      // Here b is the frequency and a the duty in 1/32,000. With b = 1000 and a = 8000 the period
      // is 10,000 counts and the on-time 2,500, written less one as 9,999 and 2,499.
      uint32_t period = b ? kBaseClock / b : 0;
      // A duty past 32,000 keeps the output on: the on-time stops at the
      // period (it would pass it, and wrap in its 24-bit register).
      uint64_t onTime = a ? static_cast<uint64_t>(a) * period / 32000u : 0;
      uint32_t on = static_cast<uint32_t>(onTime < period ? onTime : period);
      pulse(st, c, 0, chanReg(c, 4), 3, on ? on - 1 : 0);
      pulse(st, c, 1, chanReg(c, 8), 3, period ? period - 1 : 0);
    } else if (st.option & OPT_STEP[c]) {
      uint32_t s = a ? kBaseClock / a : 0, r = b ? kBaseClock / b : 0;
      uint32_t accStep, accFrac, decStep, decFrac;
      io_hsc_ramp(s, r, nAcc, &accStep, &accFrac);
      io_hsc_ramp(s, r, nDec, &decStep, &decFrac);
      pulse(st, c, 2, chanReg(c, 12), 4, nAcc);
      pulse(st, c, 3, chanReg(c, 16), 4, nRun);
      pulse(st, c, 4, chanReg(c, 20), 4, nDec);
      pulse(st, c, 5, chanReg(c, 24), 2, accFrac);
      pulse(st, c, 6, chanReg(c, 26), 2, decFrac);
      pulse(st, c, 7, chanReg(c, 28), 4, accStep);
      pulse(st, c, 8, chanReg(c, 32), 4, decStep);
      // Indexes 0 and 1 are shared with the PWM branch because both modes write the same two
      // registers.
      pulse(st, c, 0, chanReg(c, 4), 3, s ? s - 1 : 0);
      pulse(st, c, 1, chanReg(c, 8), 3, r ? r - 1 : 0);
    }
  }
}

void io_hsc_compare(IoSlotState& st) {
  uint32_t a = io_cfg_dword(&st, 96);
  if (!a) return;
  for (int k = 0; k < 4; ++k) {
    if (enabled(st, k)) continue;
    uint16_t w = 0;
    if (io_link_get_packed(a, static_cast<uint32_t>(k), &w)) wr(w, cntReg(k, 0), 2);
  }
}

void io_hsc_stop(IoSlotState* st) {
  wr(0, R_RUN, 1);
  // The first two counters are halted without asking the option word, so this works with no slot
  // state; the other two need it.
  wr(0, cntReg(0, 2), 1);
  wr(0, cntReg(1, 2), 1);
  if (st && (st->option & 0x04)) wr(0, cntReg(2, 2), 1);
  if (st && (st->option & 0x08)) wr(0, cntReg(3, 2), 1);
  if (st) std::memset(st->preValid, 0, sizeof st->preValid);
}

uint8_t io_get_hscbits() { return static_cast<uint8_t>(rd(R_INPUTS, 1) & 0x0F); }
