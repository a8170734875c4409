// Analogue inputs and outputs of the I/O modules and their calibration.
#include "devices/io_analog.h"

#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "devices/i2c_access.h"
#include "devices/io_acm.h"
#include "devices/io_driver.h"
#include "devices/io_hsc.h"
#include "devices/io_link.h"
#include "devices/io_tables.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"

namespace {

// Range codes.
constexpr uint8_t CODE_VOLT = 0, CODE_0_20 = 1, CODE_4_20 = 2, CODE_LOW_VOLT = 8, CODE_BIPOLAR = 9, CODE_OFF = 10;
// io_analog.cpp's thermocouple codes are used as indexes: code minus CODE_TC_FIRST picks both the
// table in tctbl and the correction in cjCorr. The codes must therefore stay eight in a row,
// matching the eight corrections that cj_comp fills.
constexpr uint8_t CODE_RTD = 16, CODE_TC_FIRST = 24, CODE_TC_LAST = 31;

// This is a byte address, not a page number: pages are 128 bytes apart, so page 12 lies at 12 x
// 128 = 0x600, as io_analog_cal works it out.
constexpr int kPage12 = 0x600;
// The image holds 16 gain words at bytes 0-31, 16 offset words at 32-63 and the signature word at
// 64, 66 bytes in all.
constexpr int kCalImage = 66;
constexpr int kPages = 16;
constexpr uint16_t OPT_STOP_REGS = 0x0800;
constexpr uint16_t OPT_PROTECTION = 0x8000;

// External converter of row 4 by range code: conversion time (100-us ticks),
// shift, limit, configuration byte.
struct Ad5t {
  uint16_t ticks;
  // The shift has two uses in row4Convert. Voltage and current codes shift the product right by 16
  // minus this value, so with 3 the limit 0x0FFFFFFF becomes 0x7FFF; thermocouple codes shift
  // right by the value itself.
  uint8_t shift;
  uint32_t limit;
  uint8_t config;
};
Ad5t ad5t(uint8_t code) {
  switch (code) {
    case 0: case 1: case 2: case 8: return {200, 3, 0x0FFFFFFF, 0x04};
    case 16: return {800, 1, 0x3FFFFFFF, 0x0C};
    case 24: case 25: case 26: return {800, 15, 0x3FFFFFFF, 0x0D};
    case 28: return {800, 15, 0x3FFFFFFF, 0x0C};
    case 27: case 29: case 30: case 31: return {800, 14, 0x3FFFFFFF, 0x0D};
    default: return {0, 0, 0, 0};
  }
}

const uint16_t DACSDEF[3] = {32752, 32752, 31868};
const uint8_t dac_addr[2] = {0x98, 0x9A};
const uint8_t DAC_dac_addr[2] = {0x20, 0x22};

// Pin control bank 3 data-out set/clear and the converter registers.
constexpr uint32_t PIN_DOUT3_SET = SOC_PINCTRL + 0x734, PIN_DOUT3_CLR = SOC_PINCTRL + 0x738;
constexpr uint32_t LRADC_CTRL0 = SOC_LRADC, LRADC_CTRL0_SET = SOC_LRADC + 0x4, LRADC_CH0 = SOC_LRADC + 0x50;
constexpr int kAdcPolls = 10000;

// The empty asm statement keeps the compiler from dropping the loop, which gives the multiplexer
// and the converter time to settle.
void spin() {
  for (int i = 0; i < 100; ++i) asm volatile("");
}

// One SoC conversion of a multiplexer input: 0 to 65,520.
int32_t socSample(int slot, int row, int ch) {
  // Two select lines address the multiplexer: input 0 clears both, input 1 sets only 0x20, input 2
  // sets only 0x10. Inputs 3 and 4 both set the two lines, so on row 7 input 4 is told apart by
  // the extra slot line raised below.
  PLAT_SocWrite32((ch == 0 || ch == 2) ? PIN_DOUT3_CLR : PIN_DOUT3_SET, 0x20);
  PLAT_SocWrite32((ch == 0 || ch == 1) ? PIN_DOUT3_CLR : PIN_DOUT3_SET, 0x10);
  PLAT_SocFlush(SOC_PINCTRL + 0x730, 4);
  spin();
  bool line = row == 7 && ch == 4;
  if (line) io_q_put(slot, 0x02);
  PLAT_SocWrite32(LRADC_CTRL0_SET, 1);
  // The poll count is bounded so that a converter that stays busy cannot hang the scan; when it
  // runs out, the result register is read as it stands.
  for (int i = 0; i < kAdcPolls && (PLAT_SocRead32(LRADC_CTRL0) & 1u); ++i) {
  }
  spin();
  int32_t v = static_cast<int32_t>((PLAT_SocRead32(LRADC_CH0) & 0xFFF) << 4);
  if (line) io_q_put(slot, 0);
  return v;
}

// Offsets are stored as unsigned words but are signed: 0xFFF0 stands for -16.
int16_t off(const IoSlotState& st, int i) { return static_cast<int16_t>(st.offsets[i]); }

// (offset + value) x gain, clamped to 0..0x7FFF after the shift by 14.
int32_t calibrate14(const IoSlotState& st, int p, int32_t value) {
  // The product needs 64 bits, since a raw value near 65,520 times a large gain passes 32 bits.
  // With offset 0, gain 0x2243 (8,771) and value 32,768 the result is 17,542. Products from
  // 0x20000000 up would shift to 0x8000 or more and turn negative in a signed word, hence the
  // clamp.
  int64_t v = (static_cast<int64_t>(off(st, p)) + value) * st.gains[p];
  if (v < 0) return 0;
  if (v >= 0x20000000) return 0x7FFF;
  return static_cast<int32_t>(v >> 14);
}

uint32_t frt() { return FPGA_GetFrt(); }

// Row 4's converter: one step of the two-channel state machine.
void row4Converter(IoSlotState& st) {
  auto cfgByte = [&](int ch) {
    return static_cast<uint8_t>(ad5t(st.codes[ch]).config | (ch ? 0xB0 : 0x90));
  };
  auto start = [&](int ch) {
    uint8_t b = cfgByte(ch);
    I2C_write_io(0x9C, &b, I2C_KIND_1);
    st.adDeadline = frt() + ad5t(st.codes[ch]).ticks;
    st.adState = static_cast<uint8_t>(ch + 1);
  };
  // State 0 means no conversion is running; state 1 or 2 means channel 0 or 1 is converting. Each
  // call does one step and returns without waiting for the converter.
  if (st.adState == 0) {
    start(0);
    return;
  }
  int ch = st.adState - 1;
  uint8_t r[3];
  // A sample counts only when the read succeeds and the top bit of the third byte is clear.
  // Otherwise adRaw and adNew stay as they are and the next call tries again until the deadline.
  if (I2C_read_io(0x9C, r, I2C_KIND_SWAP | 0x100) == 0 && !(r[2] & 0x80)) {
    st.adRaw[ch] = static_cast<uint16_t>(r[0] << 8 | r[1]);
    st.adNew[ch] = true;
    start(ch ^ 1);
  } else if (static_cast<int32_t>(frt() - st.adDeadline) >= 0) {
    // The signed difference keeps the deadline test right when the tick counter wraps. Going back
    // to state 0 makes the next call start again with channel 0.
    st.adState = 0;
  }
}

int32_t row4Convert(const IoSlotState& st, int k, int32_t value) {
  uint8_t code = st.codes[k];
  // Each channel owns a block of eight constants: 0 voltage, 1 current, 2 low voltage, 3 RTD and 4
  // thermocouple. Places 5 and 6 of the same block serve the analogue outputs in writeOutputs.
  int b = 8 * k;
  if (code == CODE_VOLT || code == CODE_0_20 || code == CODE_4_20) {
    int p = b + (code == CODE_VOLT ? 0 : 1);
    int64_t x = (static_cast<int64_t>(off(st, p)) + value) * st.gains[p];
    if (x < 0) x = 0;
    if (x > ad5t(code).limit) x = ad5t(code).limit;
    int32_t v = static_cast<int32_t>(x >> (16 - ad5t(code).shift));
    return code == CODE_4_20 ? io_map_4_20(v) : v;
  }
  if (code == CODE_LOW_VOLT) {
    int64_t x = (static_cast<int64_t>(off(st, b + 2)) + value) * st.gains[b + 2];
    // The value is limited before the high word is taken: x = 0x10000000 times 8 would be
    // 0x80000000 and read as negative, so it becomes 0x7FFFFFF8, whose high word is 0x7FFF.
    int64_t y = x < -0x0FFFFFFF ? -0x7FFFFFF8 : x >= 0x10000000 ? 0x7FFFFFF8 : 8 * x;
    return static_cast<int16_t>(static_cast<uint32_t>(y) >> 16);
  }
  if (code == CODE_RTD) {
    int64_t x = (static_cast<int64_t>(off(st, b + 3)) + value) * st.gains[b + 3];
    if (x < 0) x = 0;
    // The limit keeps the table reading at 0x3FFF or below, which rtd_table turns into segment
    // 255.
    if (x > 0x3FFFFFFF) x = 0x3FFFFFFF;
    return rtd_table(static_cast<int32_t>(x >> 16), pt100e_tab);
  }
  if (code >= CODE_TC_FIRST && code <= CODE_TC_LAST) {
    // The product is shifted first, then centred on 0x8000 so that negative thermocouple voltages
    // fit the table, and the cold-junction correction is added in the same units. The clamp that
    // follows keeps tc_table inside its table.
    int64_t x = ((static_cast<int64_t>(off(st, b + 4)) + value) * st.gains[b + 4] >> ad5t(code).shift) + 0x8000 +
                st.cjCorr[code - CODE_TC_FIRST];
    if (x < 0) x = 0;
    if (x > 0xFFFF) x = 0xFFFF;
    return tc_table(static_cast<int32_t>(x), tctbl[code - CODE_TC_FIRST]);
  }
  return 0;
}

constexpr uint32_t kColdJunctionTicks = 15000;

// Cold junction of row 4: the sensor at 0x96 or 0x9E, read every 1.5 s.
bool coldJunction(IoSlotState& st) {
  // The sensor is left alone unless at least one channel has a thermocouple code; the image word
  // for the junction temperature is then 0.
  if (st.codes[0] < CODE_TC_FIRST && st.codes[1] < CODE_TC_FIRST) return false;
  if (st.cjSensor == 0) {
    // cjSensor is 0 before the search, -1 when neither address answers, and otherwise the address
    // halved. Halving keeps it positive in a signed byte: 0x96 becomes 75, while 0x96 itself would
    // look like the not-found mark. The search is not repeated while the value is nonzero.
    st.cjSensor = I2C_query(0x96) == 0 ? static_cast<int8_t>(0x96 >> 1) : I2C_query(0x9E) == 0 ? static_cast<int8_t>(0x9E >> 1) : -1;
    // Setting the last reading one full period back makes the first temperature read happen in
    // this same call.
    st.cjLast = FPGA_GetFrt() - kColdJunctionTicks;
  }
  if (st.cjSensor < 0) return false;
  uint32_t now = FPGA_GetFrt();
  if (now - st.cjLast >= kColdJunctionTicks) {
    int16_t t;
    if (I2C_read_LM92(static_cast<uint8_t>(st.cjSensor << 1), &t) == 0) {
      // The time moves on only after a good read, so a failed one is tried again at the next pass
      // while the old temperature and corrections stay in use.
      st.cjLast = now;
      // A reading of 400 gives 1,000, which is 25 degrees C in the 1/40 degree steps that cj_comp
      // expects.
      st.cjTemp = static_cast<int16_t>(t * 5 / 2);
      cj_comp(st, st.cjTemp);
    }
  }
  return true;
}

void putWord(uint8_t* dst, int limit, int pos, int32_t v) {
  // Words past the message's count, or with no image at all, are dropped here, so the conversion
  // and its filter still run for them.
  if (dst && pos < limit) UTIL_PutWord(dst + 2 * pos, static_cast<uint16_t>(v));
}

// Converts the inputs of a slot into dst (limit words).
void convertInputs(int slot, IoSlotState& st, uint8_t* dst, int limit) {
  int row = st.row;
  // n is the number of channels converted and m the number of image words filled; words from n up
  // to m are written as 0.
  int n = 0, m = 0;
  switch (row) {
    case 0: n = 1; m = 4; break;
    case 1: n = 4; m = 4; break;
    case 2: case 3: case 4: n = 2; m = 4; break;
    case 7: n = 5; m = 5; break;
    case 21: n = 6; m = 6; break;
    default: return;
  }
  // The flag is set when constants are loaded or calibration mode starts, and input_ais clears it
  // after its pass, so the filter is seeded again whenever the ranges or constants may have
  // changed.
  bool restart = (st.flags & IO_FLAG_CONFIGURED) != 0;
  uint8_t f = st.filterShift > 31 ? 31 : st.filterShift;
  if (row == 21) {
    for (int k = 0; k < n; ++k) {
      uint8_t code = k < 4 ? st.codes[k] : static_cast<uint8_t>(io_cfg_word(&st, 120 + 2 * (k - 4)));
      if (code == CODE_OFF) continue;
      uint8_t reg = static_cast<uint8_t>(0x20 + k);
      uint8_t r[2];
      // When either transfer fails, the channel is skipped and its image words keep their former
      // value.
      if (I2C_write_io(0x40, &reg, I2C_KIND_1) != 0 || I2C_read_io(0x40, r, I2C_KIND_2) != 0) continue;
      int32_t v = r[0] + 256 * r[1];
      if (k < 4) putWord(dst, limit, k, v);
      // All six channels appear from word 32 on, while only the first four are also at words 0-3.
      // A short message simply loses the upper copy through putWord's limit.
      putWord(dst, limit, 32 + k, v);
    }
    // Diagnostics the program asks for in the first word of its block.
    uint32_t diag = io_cfg_dword(&st, 140);
    uint16_t request = 0;
    if (io_link_get_element(diag, 0, &request)) {
      static const uint8_t kDiag[7] = {0x13, 0x14, 0x15, 0x17, 0x18, 0x19, 0x1A};
      // Bit b of the request word selects register kDiag[b], and the answer goes to element 3 + b:
      // bit 0 fills element 3, bit 6 element 9. Elements 1 and 2 belong to io_row21_setup.
      for (int b = 0; b < 7; ++b) {
        if (!(request & (1u << b))) continue;
        uint8_t reg = kDiag[b], r[2];
        if (I2C_write_io(0x40, &reg, I2C_KIND_1) == 0 && I2C_read_io(0x40, r, I2C_KIND_2) == 0)
          io_link_set_element(diag, 3u + static_cast<uint32_t>(b), static_cast<uint16_t>(r[0] | r[1] << 8));
      }
    }
    return;
  }
  bool cj = false;
  if (row == 4) {
    cj = coldJunction(st);
    row4Converter(st);
  }
  for (int k = 0; k < n; ++k) {
    int32_t raw;
    bool fresh = true;
    if (row == 4) {
      raw = st.adRaw[k];
      fresh = st.adNew[k];
      // The mark is taken back once read, so that one slow conversion is not added to the filter
      // sum in several scans.
      st.adNew[k] = false;
    } else {
      raw = socSample(slot, row, k);
    }
    int32_t value;
    if (f == 0) {
      value = raw;
    } else if (restart) {
      // Seeding the sum with the raw value times 2^f makes the mean right from the first pass
      // instead of creeping up from zero: raw 1,000 with f = 3 gives 8,000.
      st.fsum[k] = static_cast<int64_t>(raw) << f;
      value = raw;
    } else if (fresh) {
      // One old mean leaves the sum and the new sample enters, so the mean moves by 1/2^f of the
      // difference. With f = 3, sum 8,000 and mean 1,000, a sample of 1,800 gives sum 8,800 and
      // mean 1,100.
      st.fsum[k] = st.fsum[k] - st.fval[k] + raw;
      value = static_cast<int32_t>(st.fsum[k] >> f);
    } else {
      value = st.fval[k];
    }
    st.fval[k] = value;
    int32_t out;
    if (row == 7) {
      out = calibrate14(st, k, value);
    } else if (row == 4) {
      out = row4Convert(st, k, value);
    } else {
      uint8_t code = st.codes[k];
      // These rows keep two constant pairs per channel, voltage at 2k and current at 2k + 1,
      // whereas row 7 above has a single pair per channel.
      out = calibrate14(st, code == CODE_VOLT ? 2 * k : 2 * k + 1, value);
      if (code == CODE_4_20) out = io_map_4_20(out);
    }
    putWord(dst, limit, k, out);
  }
  for (int k = n; k < m; ++k)
    if (!(row == 4 && k == 2)) putWord(dst, limit, k, 0);
  if (row == 4) putWord(dst, limit, 2, cj ? st.cjTemp : 0);
}

uint16_t clamp12(int32_t v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 0xFFF ? 0xFFF : v); }

// Scales a program value to a converter code: with offset 0, gain 32,752 and shift 18, the value
// 32,000 becomes 3,998 of 4,095.
int32_t dac(const IoSlotState& st, int p, int32_t v, int shift) {
  return off(st, p) + static_cast<int32_t>((static_cast<int64_t>(v) * st.gains[p]) >> shift);
}

void writeOutputs(int slot, IoSlotState& st, const uint8_t* src, int words) {
  int row = st.row;
  auto word = [&](int i) -> int32_t {
    return src && i < words ? static_cast<int16_t>(UTIL_GetWord(src + 2 * i)) : 0;
  };
  auto has = [&](int i) { return src && i < words; };
  if (row == 4) {
    for (int c = 0; c < 2; ++c) {
      // A word the message does not hold leaves its output at the last level; it is not driven to
      // 0.
      if (!has(8 + c)) continue;
      int32_t v = static_cast<uint16_t>(word(8 + c));
      // The program's value is kept before conversion so that io_analog_stop can send it through
      // the same path again.
      st.aoutWord[c] = static_cast<uint16_t>(v);
      uint8_t code = st.codes[2 + c];
      int32_t x;
      if (code == CODE_VOLT) x = dac(st, 5 + 8 * c, v, 18);
      else {
        // Moves 0..32,000 into the upper four fifths of the 0-20 mA scale: 0 becomes 6,400 (4 mA)
        // and 32,000 stays 32,000. io_map_4_20 does the reverse for inputs.
        if (code == CODE_4_20) v = 4 * v / 5 + 6400;
        x = dac(st, 6 + 8 * c, v, 18);
      }
      uint16_t val = clamp12(x);
      st.aout[c] = val;
      uint8_t b[2] = {static_cast<uint8_t>(val >> 8), static_cast<uint8_t>(val)};
      I2C_write_io(dac_addr[c], b, I2C_KIND_2);
    }
  } else if (row == 18 || row == 19) {
    int channels = row == 18 ? 4 : 2;
    const uint8_t* s = src;
    int sw = words;
    if (st.option & OPT_STOP_REGS) {
      // With this option the values come from the configured register block and the message's data
      // is ignored. If the block cannot be reached, the pointer is null and the outputs keep their
      // levels.
      s = io_link_ptr(io_cfg_dword(&st, 116), 2u * static_cast<uint32_t>(channels));
      sw = channels;
    }
    for (int k = 0; k < channels; ++k) {
      if (!s || k >= sw) continue;
      int32_t v = static_cast<int16_t>(UTIL_GetWord(s + 2 * k));
      st.aoutWord[k] = static_cast<uint16_t>(v);
      uint8_t code = st.codes[k];
      int32_t x;
      switch (code) {
        case CODE_VOLT: x = dac(st, 3 * k, v, 18); break;
        // Bipolar output is centred on code 0x800 and uses half the slope, hence shift 19. With
        // offset 0 and gain 32,752, the value 32,000 gives 4,047 and -32,000 gives 48.
        case CODE_BIPOLAR: x = off(st, 3 * k + 1) + 0x800 + static_cast<int32_t>((static_cast<int64_t>(v) * st.gains[3 * k + 1]) >> 19); break;
        case CODE_0_20: x = dac(st, 3 * k + 2, v, 18); break;
        case CODE_4_20: x = dac(st, 3 * k + 2, 4 * v / 5 + 6400, 18); break;
        default: x = v; break;
      }
      uint16_t val = clamp12(x);
      st.aout[k] = val;
      uint16_t sh = static_cast<uint16_t>(val << 4);
      // The 12-bit code is sent left-aligned, so 0x800 goes out as bytes 0x80 0x00. Bit 0 of k
      // picks the channel within a chip and k > 1 picks the chip.
      uint8_t b[3] = {static_cast<uint8_t>(0x30 + (k & 1)), static_cast<uint8_t>(sh >> 8), static_cast<uint8_t>(sh)};
      I2C_write_io(DAC_dac_addr[k > 1], b, I2C_KIND_3_2);
    }
  } else if (row == 21) {
    for (int k = 0; k < 4; ++k) {
      if (io_cfg_word(&st, 124 + 2 * k) == CODE_OFF || !has(8 + k)) continue;
      uint16_t v = static_cast<uint16_t>(word(8 + k));
      st.aout[k] = v;
      st.aoutWord[k] = v;
      uint8_t b[3] = {static_cast<uint8_t>(0x30 + k), static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
      I2C_write_io(0x40, b, I2C_KIND_3_2);
    }
  }
  (void)slot;
}

// The page is combined by exclusive or, not by addition, because some bases already have page bits
// set: for row 4, 0x6700 with page 0x600 gives 0x6100. Code that adds the two would reach another
// page.
uint32_t calAddress(const IoSlotState& st, uint32_t page) { return page ^ io_eeaddr(st.row); }

void putEeWord(int slot, uint16_t value, uint32_t offset, uint32_t page) {
  IoSlotState& st = tbl[slot];
  uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  // The slot line is raised only around the memory write and dropped straight after it, the same
  // bracket as in io_put_cal_const.
  io_q_put(slot, 1);
  I2C_write_mem(b, calAddress(st, page) + offset, 2, I2C_MEM_DEV_100K);
  io_q_put(slot, 0);
}

bool readImage(const IoSlotState& st, uint32_t page, uint8_t* img) {
  return I2C_read_mem(img, calAddress(st, page), kCalImage, I2C_MEM_DEV_100K) == 0 &&
         UTIL_GetWord(img + 64) == IO_CAL_SIGNATURE;
}

void takeImage(IoSlotState& st, const uint8_t* img) {
  for (int i = 0; i < 16; ++i) {
    st.gains[i] = UTIL_GetWord(img + 2 * i);
    st.offsets[i] = UTIL_GetWord(img + 32 + 2 * i);
  }
}

}  // namespace

// Sub-command 3: gain and offset pairs of the channels in the mask (the
// request holds at most 64 bytes).
void io_analog_cal_store(IoSlotState& st, const uint8_t* b) {
  // The pairs are packed, so only channels with a mask bit take space: mask 5 puts channel 0 at
  // byte 6 and channel 2 at byte 10. Channels from 16 up are not stored, but their four bytes are
  // still stepped over to keep later pairs in line.
  uint32_t mask = UTIL_GetWord(b + 2) | static_cast<uint32_t>(UTIL_GetWord(b + 4)) << 16;
  int pos = 6;
  for (int k = 0; k < 32 && pos + 4 <= 64; ++k) {
    if (!(mask & (1u << k))) continue;
    if (k < 16) {
      st.gains[k] = UTIL_GetWord(b + pos);
      st.offsets[k] = UTIL_GetWord(b + pos + 2);
    }
    pos += 4;
  }
}

const int32_t cjy[9] = {42352, 33204, 21696, 64822, 24611, 8921, 9100, 0, 0};
const int32_t cjysq[9] = {8143, 11383, 10518, 2366, 8646, 8038, 8906, 28093, 1};

int32_t tc_table(int32_t x, const uint16_t* t) {
  // Interpolates between points 128 apart, the added 64 rounding to the nearest step. A reading of
  // 0xFFFF uses entries 511 and 512, so a table needs 513 entries; a negative x is not allowed.
  int32_t i = x / 128, a = t[i], b = t[i + 1];
  return a + (((x % 128) * (b - a) + 64) >> 7) - IO_TEMP_OFFSET;
}

int32_t rtd_table(int32_t x, const uint16_t* t) {
  // The same method with points 64 apart: the top reading 0x3FFF uses entries 255 and 256, so the
  // table needs 257 entries.
  int32_t i = x >> 6, a = t[i], b = t[i + 1];
  return a + (((x % 64) * (b - a) + 32) >> 6) - IO_TEMP_OFFSET;
}

void cj_comp(IoSlotState& st, int32_t t) {
  for (int i = 0; i < 8; ++i) {
    int32_t c = cjy[i];
    // A linear and a square term are added, or the square alone where the linear factor is 0. For
    // type 0 at t = 1,000 (25 degrees C) this is 646 + 7 = 653.
    st.cjCorr[i] = c ? ((t * c) >> 16) + ((t * t) >> 4) / cjysq[i] : ((t * t) >> 6) / cjysq[i];
  }
}

int32_t io_map_4_20(int32_t v) {
  // Clamping comes first, so a reading below 0 ends at -8,000; 6,400, the 4 mA point, maps to 0.
  if (v < 0) v = 0;
  if (v > 32000) v = 32000;
  return (5 * v - 32000) / 4;
}

uint32_t io_eeaddr(int row) {
  switch (row) {
    case 0: return 0x6100;
    case 1: return 0x6500;
    case 2: return 0x6600;
    case 3: return 0x6400;
    case 4: return 0x6700;
    case 5: case 6: case 8: case 9: case 10: case 11: case 18: case 19: return 0x6200;
    case 7: case 16: case 17: return 0x6300;
    default: return 0;
  }
}

void input_ais(IoSlotState* st, IoMessage* msg) {
  int slot = msg->slot;
  int row = st->row;
  if (row == 13) {
    io_fb_analog(*st, slot, msg->first, msg->data, (msg->count & 0x7FFF) * 2, false);
  } else if (row == 16 || row == 17) {
    input_acm(*st, msg->data, msg->count);
  } else {
    convertInputs(slot, *st, msg->data, msg->count);
  }
  if (slot == 0) io_hsc_readings(*st);
  // The protection works on the image words just converted, so it has to follow convertInputs.
  // Words beyond the message's count are passed as 0.
  if (row == 7 && (st->option & OPT_PROTECTION) && msg->data) {
    int32_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = i < msg->count ? static_cast<int16_t>(UTIL_GetWord(msg->data + 2 * i)) : 0;
    protect_relay(v, 4, 15, io_cfg_dword(st, 60), true);
  }
  // Cleared last, because convertInputs reads it to restart the filter. Calibration sub-command 1
  // calls convertInputs directly and so leaves the flag set.
  st->flags &= static_cast<uint16_t>(~IO_FLAG_CONFIGURED);
}

void output_aqx(IoSlotState* st, IoMessage* msg) {
  if (msg->slot == 0) io_hsc_setpoints(*st);
  if (st->row == 13) {
    io_fb_analog(*st, msg->slot, msg->first, msg->data, (msg->count & 0x7FFF) * 2, true);
    return;
  }
  if (st->row == 16 || st->row == 17) {
    io_acm_settings(*st, msg->data, msg->count);
    return;
  }
  writeOutputs(msg->slot, *st, msg->data, msg->count);
}

void io_get_cal_const(int slot) {
  IoSlotState& st = tbl[slot];
  int row = st.row;
  uint8_t img[kCalImage];
  if (row <= 4 || row == 7) {
    if (readImage(st, kPage12, img)) {
      takeImage(st, img);
      st.flags |= IO_FLAG_CAL_VALID | IO_FLAG_CONFIGURED;
      return;
    }
    std::memset(st.gains, 0, sizeof st.gains);
    std::memset(st.offsets, 0, sizeof st.offsets);
    if (row <= 3) {
      for (int i = 0; i < 8; ++i) {
        // The defaults follow the order convertInputs reads: even places voltage gain, odd places
        // current gain.
        st.gains[2 * i] = 0x2243;
        st.gains[2 * i + 1] = 0x339D;
      }
    } else if (row == 7) {
      for (int i = 0; i < 5; ++i) st.gains[i] = 0x2243;
    } else {
      // The order matches a channel's block: five input gains, then the output gains for voltage
      // and current. The eighth place keeps the 0 written above.
      static const uint16_t kRow4[7] = {0x993A, 0x800F, 0x995C, 0x77E7, 0x7AC2, 0x8021, 0x7F4A};
      for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 7; ++i) st.gains[8 * c + i] = kRow4[i];
    }
    st.flags = static_cast<uint16_t>((st.flags & ~IO_FLAG_CAL_VALID) | IO_FLAG_CONFIGURED);
  } else if (row == 16 || row == 17) {
    io_acm_cal_load(st);
  } else if (row == 18 || row == 19) {
    // Output modules keep their constants on page 0, not page 12. The configured flag is not
    // raised here, as there is no input filter to restart.
    if (readImage(st, 0, img)) {
      takeImage(st, img);
      st.flags |= IO_FLAG_CAL_VALID;
      return;
    }
    int channels = row == 18 ? 4 : 2;
    for (int k = 0; k < channels; ++k)
      for (int i = 0; i < 3; ++i) {
        st.gains[3 * k + i] = DACSDEF[i];
        st.offsets[3 * k + i] = 0;
      }
    st.flags &= static_cast<uint16_t>(~IO_FLAG_CAL_VALID);
  }
}

void io_put_cal_const(int slot, uint32_t page) {
  if (slot < 0 || slot > 1) return;
  IoSlotState& st = tbl[slot];
  uint16_t old = st.flags;
  uint8_t img[kCalImage];
  for (int i = 0; i < 16; ++i) {
    UTIL_PutWord(img + 2 * i, st.gains[i]);
    UTIL_PutWord(img + 32 + 2 * i, st.offsets[i]);
  }
  UTIL_PutWord(img + 64, IO_CAL_SIGNATURE);
  io_q_put(slot, 1);
  I2C_write_mem(img, calAddress(st, page), kCalImage, I2C_MEM_DEV_100K);
  io_q_put(slot, 0);
  st.flags = static_cast<uint16_t>(old | IO_FLAG_CAL_VALID);
}

void io_row21_setup(int slot) {
  IoSlotState& st = tbl[slot];
  uint8_t e[2];
  // If the expander does not answer, the converter is left untouched and nothing below is sent.
  if (I2C_read_io(0x4C, e, I2C_KIND_2) != 0) return;
  e[0] &= static_cast<uint8_t>(~0x04);
  I2C_write_io(0x4C, e, I2C_KIND_2);
  e[0] |= 0x14;
  I2C_write_io(0x4C, e, I2C_KIND_2);
  uint32_t start = FPGA_GetFrt();
  // Waits up to 100 ticks (10 ms) for bit 0x10 to read low, polling every 0.1 ms; set-up goes on
  // when the time is over.
  while (FPGA_GetFrt() - start < 100) {
    if (I2C_read_io(0x4C, e, I2C_KIND_2) != 0 || !(e[0] & 0x10)) break;
    PLAT_SleepNs(100000);
  }
  uint8_t reg = 0x10, id[2] = {0, 0};
  I2C_write_io(0x40, &reg, I2C_KIND_1);
  I2C_read_io(0x40, id, I2C_KIND_2);
  uint8_t m1 = 0, m2 = 0;
  for (int k = 0; k < 6; ++k) {
    uint16_t w = k < 4 ? io_cfg_word(&st, 2 * k) : io_cfg_word(&st, 120 + 2 * (k - 4));
    uint8_t b[3] = {static_cast<uint8_t>(2 + k), static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
    I2C_write_io(0x40, b, I2C_KIND_3_2);
    // Builds one enable bit per channel in use: inputs 0 and 2 alone give m1 = 5. The masks go out
    // only after the channel ranges have been written.
    if ((w & 0xFF) != CODE_OFF) m1 = static_cast<uint8_t>(m1 | 1 << k);
  }
  for (int k = 0; k < 4; ++k) {
    uint16_t w = io_cfg_word(&st, 124 + 2 * k);
    uint8_t b[3] = {static_cast<uint8_t>(8 + k), static_cast<uint8_t>(w), 0};
    I2C_write_io(0x40, b, I2C_KIND_3_2);
    if ((w & 0xFF) != CODE_OFF) m2 = static_cast<uint8_t>(m2 | 1 << k);
  }
  uint8_t masks[3] = {1, m1, m2};
  I2C_write_io(0x40, masks, I2C_KIND_3_2);
  uint8_t mode = 1;
  if (io_cfg_word(&st, 134) & 1) mode |= 8;
  if (st.option & 0x0080) mode |= 2;
  uint8_t b[3] = {0, mode, 0};
  I2C_write_io(0x40, b, I2C_KIND_3_2);
  uint32_t diag = io_cfg_dword(&st, 140);
  if (io_link_set_element(diag, 1, static_cast<uint16_t>(id[0] | id[1] << 8))) {
    reg = 0x12;
    uint8_t id2[2] = {0, 0};
    I2C_write_io(0x40, &reg, I2C_KIND_1);
    I2C_read_io(0x40, id2, I2C_KIND_2);
    io_link_set_element(diag, 2, static_cast<uint16_t>(id2[0] | id2[1] << 8));
  }
}

void io_aout_setup(int slot) {
  IoSlotState& st = tbl[slot];
  int channels = st.row == 18 ? 4 : 2;
  bool raised = false;
  for (int k = 0; k < channels; ++k) {
    if (st.codes[k] != CODE_BIPOLAR) continue;
    if (!raised) {
      io_q_put(slot, 0x04);
      raised = true;
    }
    // Bytes 0x80 0x00 are code 0x800, the middle of the scale, which writeOutputs uses for a
    // bipolar value of 0 before its offset. Other ranges are left alone.
    uint8_t b[3] = {static_cast<uint8_t>(0x30 + (k & 1)), 0x80, 0x00};
    I2C_write_io(DAC_dac_addr[k > 1], b, I2C_KIND_3_2);
  }
}

// The outputs at a stop: the configured stop words, else the program's last
// values (converted again as the run converts them, so the codes hold).
void io_analog_stop(int slot) {
  if (slot < 0 || slot > 1) return;
  IoSlotState& st = tbl[slot];
  // Twelve words in the layout output_aqx takes: four double words of set-points in words 0-7, the
  // analogue outputs in 8 and 9, and row 21's two further outputs in 10 and 11.
  uint8_t img[2 * 12] = {};
  // A metering module's output words are its settings (transformer ratios,
  // sag and peak levels), not outputs to bring to a safe state: a stop keeps
  // them, or the next start would convert its first readings with zero ratios.
  if (st.row == 16 || st.row == 17) return;
  if (slot == 0) {
    for (int i = 0; i < 4; ++i)
      UTIL_PutDword(img + 4 * i, (st.stopMask & (1u << i)) ? io_cfg_dword(&st, 40 + 4 * i) : 0);
    for (int i = 0; i < 2; ++i)
      UTIL_PutWord(img + 2 * (8 + i), st.cfg[38 + i] ? io_cfg_word(&st, 56 + 2 * i) : st.aoutWord[i]);
    if (st.row == 21)
      for (int i = 0; i < 2; ++i)
        UTIL_PutWord(img + 2 * (10 + i), st.cfg[132 + i] ? io_cfg_word(&st, 136 + 2 * i) : st.aoutWord[2 + i]);
    IoMessage m = {};
    m.slot = 0;
    m.count = 12;
    m.data = img;
    output_aqx(&st, &m);
  } else if (st.row == 18 || st.row == 19) {
    // Only the module's own channels: the registers behind a 2-channel
    // module's block belong to the program.
    int channels = st.row == 18 ? 4 : 2;
    uint32_t bytes = 2u * static_cast<uint32_t>(channels);
    for (int k = 0; k < channels; ++k)
      UTIL_PutWord(img + 2 * k, st.cfg[64 + k] ? io_cfg_word(&st, 68 + 2 * k) : st.aoutWord[k]);
    // The stop words must be in the register block before output_aqx runs, because writeOutputs
    // reads that block and not the message when this option is set.
    if (st.option & OPT_STOP_REGS) {
      uint32_t a = io_cfg_dword(&st, 116);
      if (!io_link_iec(a)) {
        if (a) PlcReg_Set(a, img, 8 * bytes);
      } else if (uint8_t* p = io_link_ptr(a, bytes)) {
        std::memcpy(p, img, bytes);
      }
    }
    IoMessage m = {};
    m.slot = 1;
    m.count = static_cast<uint16_t>(channels);
    m.data = img;
    output_aqx(&st, &m);
  }
}

int io_analog_cal(int slot, uint8_t* b) {
  IoSlotState& st = tbl[slot];
  // Byte 0 carries the sub-command in and the status out, so it is saved before being overwritten.
  uint8_t sub = b[0];
  b[0] = IO_OK;
  int row = st.row;
  bool meter = row == 16 || row == 17;
  if (sub == 2) st.flags |= IO_FLAG_CAL_MODE | IO_FLAG_CONFIGURED;
  // Stored before io_acm_cal runs, since that call may answer the sub-command and end the
  // function.
  if (meter && sub == 3) io_analog_cal_store(st, b);
  if (meter) {
    int r = io_acm_cal(st, b, sub);
    if (r >= 0) return r;
  }
  switch (sub) {
    case 1: {
      if (slot == 0) {
        uint8_t scratch[2 * 12] = {};
        convertInputs(slot, st, scratch, 12);
        std::memset(b + 1, 0, 45);
        // The reply has the twelve input words from byte 2 and the two output codes at bytes 42
        // and 44; the bytes between stay 0.
        std::memcpy(b + 2, scratch, sizeof scratch);
        UTIL_PutWord(b + 42, st.aout[0]);
        UTIL_PutWord(b + 44, st.aout[1]);
        return 46;
      }
      int channels = row == 18 ? 4 : row == 19 ? 2 : 0;
      if (!channels) return 1;
      b[1] = 0;
      for (int k = 0; k < channels; ++k) UTIL_PutWord(b + 2 + 2 * k, st.aout[k]);
      return 2 + 2 * channels;
    }
    case 2: {
      uint8_t test[20];
      IoMessage m = {};
      m.slot = static_cast<uint8_t>(slot);
      if (slot == 0) {
        if (row == 16 || row == 17) return 1;
        std::memcpy(st.codes, b + 1, 4);
        st.filterShift = b[5];
        st.option = static_cast<uint16_t>((st.option & 0xFF00) | b[6]);
        std::memcpy(test, b + 8, 20);
        m.count = 10;
      } else {
        int channels = row == 18 ? 4 : 2;
        std::memcpy(st.codes, b + 1, static_cast<size_t>(channels));
        std::memcpy(test, b + 1 + channels, static_cast<size_t>(2 * channels));
        // Clearing the options also switches off the register-block source, so writeOutputs uses
        // the test words from the request.
        st.option = 0;
        st.filterShift = 0;
        m.count = static_cast<uint16_t>(channels);
      }
      m.data = test;
      // Called directly instead of through output_aqx, so a calibration test does not touch the
      // counter and pulse set-points.
      writeOutputs(slot, st, test, m.count);
      return 1;
    }
    case 3:
      io_analog_cal_store(st, b);
      return 1;
    case 4:
    case 5:
    case 6: {
      uint8_t page = b[1];
      // Pages past the calibration memory would address other devices.
      if (page >= kPages) return 1;
      uint32_t at = static_cast<uint32_t>(page) * 128;
      if (sub == 4) {
        io_put_cal_const(slot, at);
      } else {
        // Only the signature word at byte 64 changes: sub-command 5 makes the page valid and 6
        // voids it, while the stored gains and offsets stay.
        putEeWord(slot, sub == 5 ? IO_CAL_SIGNATURE : 0, 64, at);
        if (sub == 5) st.flags |= IO_FLAG_CAL_VALID;
        else st.flags &= static_cast<uint16_t>(~IO_FLAG_CAL_VALID);
      }
      return 1;
    }
    case 15:
      b[1] = 0;
      for (int i = 0; i < 16; ++i) UTIL_PutWord(b + 2 + 2 * i, st.offsets[i]);
      return 34;
    default:
      return 1;
  }
}

void io_analog_reset() {
  io_acm_reset();
  io_protect_reset();
}
