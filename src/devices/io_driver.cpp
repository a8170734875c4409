// I/O module driver: messages, identification, configuration, digital I/O,
// generic and fieldbus-slave modules, and the calibration framing.
#include "devices/io_driver.h"

#include <cstring>

#include "core/base/bytes.h"
#include "core/base/cmd_state.h"  // crc_header
#include "core/regs/plc_reg.h"
#include "devices/fpga.h"
#include "devices/i2c_access.h"
#include "devices/io_acm.h"
#include "devices/io_analog.h"
#include "devices/io_api.h"
#include "devices/io_hsc.h"

// Serves the I/O modules of slots 0 and 1 through one entry point, io_driver, which dispatches on
// the message type. Identification turns ID words into rows of io_ident, and the row number kept
// in tbl then decides which bus accesses, sizes and bit layouts apply. Configure copies the slot's
// record into tbl and decodes it, and the later transfers work from that state, so identify has to
// come before configure and configure before the scan messages. Program outputs are held in the
// slot's dq image and put on the hardware by io_q_put, which stop also uses for its stop levels.
IoSlotState tbl[2];
uint8_t expansion_present;
bool io_pwm_run;
bool io_counter_run;

// Model names are this system's own.
const IoIdentRow io_ident[IO_ROWS] = {
    {0x0100, "BIO12A", 12, 24, 12, 0, 240, 2},  {0xA60F, "BIO12B", 12, 24, 12, 14, 241, 3},
    {0xA00F, "BIO32A", 32, 24, 12, 14, 242, 3}, {0xA40F, "BIO32B", 32, 24, 12, 14, 242, 3},
    {0xA20F, "BIO32T", 32, 24, 12, 14, 243, 3}, {0x720F, "OPTETH", 0, 0, 0, 0, 244, 0},
    {0x700F, "OPTMDM", 0, 0, 0, 0, 244, 0},     {0x7F0E, "MIX4P5", 4, 4, 5, 0, 243, 0},
    {0x7F0F, "OPTBRD", 0, 0, 0, 0, 244, 0},     {0xBF0F, "CELL2G", 0, 0, 0, 0, 244, 0},
    {0x3F0F, "OPTSER", 0, 0, 0, 0, 244, 0},     {0xDF0F, "CELL3G", 0, 0, 0, 0, 244, 0},
    {0x5F0F, "OPTAUX", 0, 0, 0, 0, 244, 0},     {0x9F0F, "FBSLAV", 8, 8, 108, 108, 246, 0},
    {0xAE0F, "GENMOD", 0, 0, 0, 0, 244, 0},     {0xAC0F, "GENMOB", 0, 0, 0, 0, 244, 0},
    {0x500F, "ACMTR1", 20, 8, 28, 28, 245, 0},  {0x520F, "ACMTR2", 20, 8, 28, 28, 245, 0},
    {0x8F0F, "AOUT4C", 0, 0, 0, 4, 243, 0},     {0x0F0F, "AOUT2C", 0, 0, 0, 2, 243, 0},
    {0x1F0F, "EXPBRD", 0, 0, 0, 0, 0, 0},       {0xDF0E, "BIOTCR", 32, 38, 12, 14, 243, 3},
    {0xEF0F, "CELL4G", 0, 0, 0, 0, 244, 0},     {0xEE0F, "CELL4E", 0, 0, 0, 0, 244, 0},
    {0x6F0F, "CELLLT", 0, 0, 0, 0, 244, 0},     {0x6E0F, "CELLLE", 0, 0, 0, 0, 244, 0},
    {0xAF0F, "CELLNB", 0, 0, 0, 0, 244, 0},     {0xAE0F, "CELLNC", 0, 0, 0, 0, 244, 0},
};

// Indexed by the same row number as io_ident, so both tables must keep the same order; query picks
// this one when crc_header[3] equals kOemAlias.
const char io_alias[IO_ROWS][18] = {
    "XB-12A", "XB-12B", "XB-32A", "XB-32B", "XB-32T", "XO-ETH", "XO-MDM", "XM-4P5", "XO-BRD", "XC-2G",
    "XO-SER", "XC-3G",  "XO-AUX", "XF-SLV", "XG-MOD", "XG-MOB", "XA-MT1", "XA-MT2", "XQ-4C",  "XQ-2C",
    "XE-BRD", "XB-TCR", "XC-4G",  "XC-4E",  "XC-LT",  "XC-LE",  "XC-NB",  "XC-NC"};

namespace {

constexpr uint16_t kProtocolVersion = 309;
// Matches no row of io_ident, so an identify message without data leaves both slots at
// IO_ROW_NONE.
constexpr uint16_t kEmptyId = 0x00FF;
constexpr uint8_t kOemAlias = 128;

// Option word bits.
constexpr uint16_t OPT_INVERT = 0x0080;
constexpr uint16_t OPT_STOP_REGS = 0x0800;

// Last levels written to the FPGA's direct outputs (registers 64 and 128).
uint8_t lastFpga[2] = {0xFF, 0xFF};
// Overwritten by input reads and output writes alike, so its contents hold only until the next
// transfer and must be used at once.
uint8_t xfer[8];  // shared transfer buffer

// The first match wins: 0xAE0F stands in rows 14 and 27 and gives 14. An unknown ID gives -1.
int rowOf(uint16_t id) {
  for (int i = 0; i < IO_ROWS; ++i)
    if (io_ident[i].id == id) return i;
  return -1;
}

// Sets the message status as well as answering, so callers just return on false. Slot 2 is
// answered before tbl is indexed, because tbl has entries for slots 0 and 1 only; keep that order
// in the condition.
bool slotOk(IoMessage* m) {
  if (m->slot > 2) {
    m->status = IO_BAD_SLOT;
    return false;
  }
  if (m->slot == 2 || tbl[m->slot].row == IO_ROW_NONE) {
    m->status = IO_NO_MODULE;
    return false;
  }
  m->status = IO_OK;
  return true;
}

// Row 21 is left out although it also has a branch of its own in getInputs and io_q_put: its
// transfers start with a register byte, which rows 0 to 4 do not use.
bool baseRow(int row) { return row >= 0 && row <= 4; }

// ---- generic modules ----

void genericRead(IoSlotState& st, uint8_t* dst, uint32_t offset, int n) {
  I2C_read_mem(dst, st.genBase | offset, n, st.genKind);
}

void genericWrite(IoSlotState& st, const uint8_t* src, uint32_t offset, int n) {
  I2C_write_mem(src, st.genBase | offset, n, st.genKind);
}

constexpr int kGenericTries = 10;

// Reads the header; false when the module never gave a valid speed byte.
bool genericConfigure(IoSlotState& st, int slot) {
  (void)slot;
  // The base address comes from three bits of the ID: 0xAE0F gives 0x0E00 >> 1 = 0x0700, and
  // 0xAC0F gives 0x0600. Reads and writes OR their offset into it, so offsets must stay below
  // 0x100.
  st.genBase = (io_ident[st.row].id & 0x0E00u) >> 1;
  int kind = I2C_MEM_PACED | (2 << 8);  // 12,500 Hz
  uint8_t h[2] = {0, 0};
  bool ok = false;
  for (int i = 0; i < kGenericTries && !ok; ++i) {
    // Cleared before each try so that a speed byte left by an earlier try cannot pass the range
    // check.
    h[1] = 0;
    if (I2C_read_mem(h, st.genBase, 2, kind) == 0 && h[1] >= 0xE0 && h[1] <= 0xE7) ok = true;
  }
  if (!ok) return false;
  // The low digit of the speed byte replaces the probing speed for later transfers: 0xE2 gives
  // code 2, the one used for probing, and 0xE5 gives code 5.
  st.genKind = I2C_MEM_PACED | ((h[1] & 0x0F) << 8);
  st.genHeader[0] = h[0];
  st.genHeader[1] = h[1];
  // The remaining 14 bytes are read at the module's own speed. Bytes 4 to 7 are the DI, AI, DQ and
  // AQ counts, and the name starts at byte 8.
  genericRead(st, st.genHeader + 2, 2, 14);
  return true;
}

void genericService(IoSlotState& st, int slot) {
  // A module that does not answer its address is not served this pass: each
  // of its paced memory writes would retry a thousand times, 500 us apart,
  // and hold the controller for seconds every scan. Its inputs keep their values.
  if (I2C_query(static_cast<uint8_t>((st.genBase >> 7) & 0xFE)) != 0) return;
  // The run byte at offset 0 is written on every served pass; stop writes 0 to the same place.
  uint8_t run = 1;
  genericWrite(st, &run, 0, 1);
  // The limits keep the areas apart: 128 points are 16 bytes, filling 0x10 to 0x1F, and 112 words
  // are 224 bytes, filling 0x20 to 0xFF. A larger count from the header would run past its area.
  int di = st.genHeader[4] > 128 ? 128 : st.genHeader[4];
  int ai = st.genHeader[5] > 112 ? 112 : st.genHeader[5];
  int dq = st.genHeader[6] > 128 ? 128 : st.genHeader[6];
  int aq = st.genHeader[7] > 112 ? 112 : st.genHeader[7];
  // The module's images sit one register below the slot's images.
  uint32_t s = static_cast<uint32_t>(slot);
  uint8_t* p;
  // A null pointer from PlcReg_Ptr skips just that transfer. Points are rounded up to whole bytes,
  // so 12 inputs move 2 bytes. Inputs are read and outputs written at the same offsets, 0x10 for
  // points and 0x20 for words.
  if (di && (p = PlcReg_Ptr(8191 + 256 * s, static_cast<uint32_t>(di)))) genericRead(st, p, 0x10, (di + 7) / 8);
  if (ai && (p = PlcReg_Ptr(16368 + 4096 * s, static_cast<uint32_t>(ai) * 16))) genericRead(st, p, 0x20, ai * 2);
  if (dq && (p = PlcReg_Ptr(10239 + 256 * s, static_cast<uint32_t>(dq)))) genericWrite(st, p, 0x10, (dq + 7) / 8);
  if (aq && (p = PlcReg_Ptr(24560 + 4096 * s, static_cast<uint32_t>(aq) * 16))) genericWrite(st, p, 0x20, aq * 2);
}

// ---- fieldbus-slave module ----

constexpr int kFbRow = 13;

// Slot 0 maps to 0x1C0000 and slot 1 to 0x1E0000, with the offset in the low 16 bits.
uint32_t fbMemory(int slot, uint32_t offset) { return (slot ? 0x1Eu : 0x1Cu) << 16 | offset; }

void fbWrite(int slot, uint32_t offset, const uint8_t* src, int n) {
  I2C_write_mem(src, fbMemory(slot, offset), n, I2C_MEM_BLOCK);
}

bool fbRead(int slot, uint32_t offset, uint8_t* dst, int n) {
  return I2C_read_mem(dst, fbMemory(slot, offset), n, I2C_MEM_BLOCK) == 0;
}

// Reads the state byte and copies the status word; true while data exchange runs.
bool fbActive(IoSlotState& st, int slot) {
  uint8_t state = 0;
  uint8_t status[2] = {0, 0};
  // Without the state byte the exchange counts as not running, so callers skip their data
  // transfer.
  if (!fbRead(slot, 1, &state, 1)) return false;
  if (fbRead(slot, 253, status, 2)) {
    // Configuration dword 36 names the register that receives the status word; 0 means none. The
    // copy is made whatever the state is, and a failed status read does not change the result.
    uint32_t reg = io_cfg_dword(&st, 36);
    if (reg) PlcReg_Set(reg, status, 16);
  }
  return (state & 0xF0) == 0xE0;
}

void fbStart(IoSlotState& st, int slot) {
  if (!st.hasCfg) return;
  // Sizes go out in the order DI, AI, DQ, AQ. Points are converted to bytes, rounded up, so 12
  // inputs become 2; the analogue values are sent as configured, cut to 8 bits.
  uint8_t sizes[4] = {static_cast<uint8_t>((io_cfg_dword(&st, 8) + 7) / 8),
                      static_cast<uint8_t>(io_cfg_dword(&st, 24)),
                      static_cast<uint8_t>((io_cfg_dword(&st, 16) + 7) / 8),
                      static_cast<uint8_t>(io_cfg_dword(&st, 32))};
  fbWrite(slot, 4, sizes, 4);
  uint32_t v = io_cfg_dword(&st, 0);
  // Values from 1025 up are register numbers, and the low byte of that register is used instead: a
  // register holding 0x0205 gives 5. Smaller values are taken literally.
  if (v >= 1025) {
    uint16_t w = 0;
    PlcReg_Get(&w, v, 16);
    v = w & 0xFFu;
  }
  uint8_t one = 1;
  // Below 128 the value is written only if it differs from the one the module holds, followed by a
  // 1 at offset 254. With 255 only that 1 is written; other values leave both offsets alone.
  if (v < 128) {
    uint8_t cur = 0;
    fbRead(slot, 252, &cur, 1);
    if (cur != v) {
      uint8_t b = static_cast<uint8_t>(v);
      fbWrite(slot, 252, &b, 1);
      fbWrite(slot, 254, &one, 1);
    }
  } else if (v == 255) {
    fbWrite(slot, 254, &one, 1);
  }
  uint8_t ident[2];
  uint32_t identReg = io_cfg_dword(&st, 40);
  if (identReg && fbRead(slot, 2, ident, 2)) PlcReg_Set(identReg, ident, 16);
  // The start byte goes last, after the sizes and the value at offset 252 are in place. Stop
  // clears the same byte.
  fbWrite(slot, 0, &one, 1);
}

// ---- digital I/O ----

void fpgaDirect(int which, uint8_t level) {
  // Skips the SPI write when the level is unchanged. The 0xFF set at reset equals neither 0 nor 1,
  // so the first write of either level goes out. Code that changes these registers elsewhere must
  // update lastFpga too, or a needed write is skipped.
  if (lastFpga[which] == level) return;
  lastFpga[which] = level;
  spi_data_RD_nWR(level, which ? 128 : 64, 1, 0);
}

// True when a pulse function owns direct output c, which io_q_put then leaves alone on rows 0 and
// 1. The third bit outranks the PWM bit: option 0x0110 with bit 0x20 set in configuration word 40
// gives false for channel 0.
bool pulseUseBase01(const IoSlotState& st, int c) {
  uint16_t pwmBit = c ? 0x0020 : 0x0010, thirdBit = c ? 0x0200 : 0x0100;
  if (!(st.option & (pwmBit | thirdBit))) return false;
  if (st.option & thirdBit) return !(io_cfg_word(&st, 40) & (c ? 0x40 : 0x20));
  return true;
}

void getInputs(IoMessage* m) {
  IoSlotState& st = tbl[m->slot];
  int row = st.row;
  bool invert = (st.option & OPT_INVERT) != 0;
  uint8_t in[4];
  int limit = m->count < 4 ? m->count : 4;
  std::memset(in, 0, sizeof in);
  bool ok = false;
  if (baseRow(row)) {
    uint8_t counters = static_cast<uint8_t>(spi_data_RD_nWR(0, 203, 1, 1) & 0x0F);
    if (invert) counters = static_cast<uint8_t>(~counters & 0x0F);
    // On a version mismatch the && skips the bus read, and ok stays false, so the caller's image
    // is kept.
    ok = FPGA_GetVer() == SysReg(SR_FPGA_VERSION) && I2C_read_io(0x40, xfer, I2C_KIND_2) == 0;
    if (ok) {
      uint8_t p0 = invert ? static_cast<uint8_t>(~xfer[0]) : xfer[0];
      uint8_t p1 = invert ? static_cast<uint8_t>(~xfer[1]) : xfer[1];
      in[0] = p0;
      in[1] = counters;
      in[3] = (p1 & 0x02) == 0 ? 0x80 : 0;
      if (row == 3) {
        uint8_t e[2];
        if (I2C_read_io(0x44, e, I2C_KIND_2) != 0) {
          ok = false;
        } else {
          if (invert) {
            e[0] = static_cast<uint8_t>(~e[0]);
            e[1] = static_cast<uint8_t>(~e[1]);
          }
          // Twelve further inputs are packed behind the four counter bits. With counters 0x2, e[0]
          // 0xA5 and e[1] 0x03, in[1] becomes 0x52 and in[2] becomes 0x3A.
          in[1] = static_cast<uint8_t>(counters | (e[0] & 0x0F) << 4);
          in[2] = static_cast<uint8_t>((e[0] >> 4) | (e[1] & 0x0F) << 4);
        }
      }
    }
  } else if (row == 7) {
    ok = I2C_read_io(0x4C, xfer, I2C_KIND_2) == 0;
    in[0] = xfer[0] & 0x0F;
  } else if (row == kFbRow) {
    // Data goes straight into the caller's buffer, with first as a byte offset and count in bytes,
    // so the four-byte limit below does not apply. While the exchange is not running the buffer is
    // untouched.
    if (fbActive(st, m->slot) && m->data) fbRead(m->slot, m->first, m->data, m->count);
    return;
  } else if (row == 16 || row == 17) {
    io_acm_inputs(st, in, &ok);
  } else if (row == 21) {
    uint8_t reg = 0x40;
    // Selects the register to read; both this write and the read after it get one retry. The
    // invert option is not applied to this row.
    ok = I2C_write_io(0x40, &reg, I2C_KIND_1) == 0 || I2C_write_io(0x40, &reg, I2C_KIND_1) == 0;
    if (ok) ok = I2C_read_io(0x40, xfer, I2C_KIND_2) == 0 || I2C_read_io(0x40, xfer, I2C_KIND_2) == 0;
    in[0] = xfer[0];
    in[1] = static_cast<uint8_t>(~xfer[1] & 0x0F);
  }
  // Only what the caller's image holds is written; a failed read keeps it.
  if (ok && m->data)
    for (int i = 0; i < limit; ++i) m->data[i] = in[i];
  // Runs even when the input read failed, since the counter status does not depend on it.
  if (io_ident[row].features & (IO_FEATURE_HSC | IO_FEATURE_PWM)) io_hsc_status(st);
}

}  // namespace

// Here first and n count bytes. Nothing is moved unless the exchange runs, and the check also
// refreshes the status register through fbActive.
void io_fb_analog(IoSlotState& st, int slot, uint32_t first, uint8_t* data, int n, bool write) {
  if (!fbActive(st, slot) || !data || n <= 0) return;
  if (write) fbWrite(slot, first, data, n);
  else fbRead(slot, first, data, n);
}

// Offsets outside the stored record give 0, and configure clears the record before copying, so
// fields beyond a short record read as 0 too.
uint16_t io_cfg_word(const IoSlotState* st, int offset) {
  if (offset < 0 || offset + 2 > IO_CFG_BYTES) return 0;
  return UTIL_GetWord(st->cfg + offset);
}

uint32_t io_cfg_dword(const IoSlotState* st, int offset) {
  if (offset < 0 || offset + 4 > IO_CFG_BYTES) return 0;
  return UTIL_GetDword(st->cfg + offset);
}

void io_q_put(int slot, uint8_t ctl) {
  if (slot < 0 || slot > 1) return;
  IoSlotState& st = tbl[slot];
  int row = st.row;
  const uint8_t* q = st.dq;
  if (row == 0 || row == 1) {
    xfer[0] = 0xFF;
    // Outputs are active low, and bit 7 goes low when ctl bit 0 is set: q[0] 0x05 gives 0xFA with
    // ctl 0 and 0x7A with ctl 1.
    xfer[1] = static_cast<uint8_t>((~q[0] & 0x7F) | ((ctl & 1) ? 0 : 0x80));
    I2C_write_io(0x40, xfer, I2C_KIND_2);
    if (!pulseUseBase01(st, 0)) fpgaDirect(0, (q[3] >> 5) & 1);
    if (!pulseUseBase01(st, 1)) fpgaDirect(1, (q[3] >> 6) & 1);
  } else if (row >= 2 && row <= 4) {
    xfer[0] = 0xFF;
    // Bit 1 is held high because getInputs reads that same bit for in[3]; output 1 reaches the
    // hardware through the direct output below instead.
    xfer[1] = static_cast<uint8_t>(~q[0] | 0x02);
    I2C_write_io(0x40, xfer, I2C_KIND_2);
    xfer[0] = static_cast<uint8_t>(~q[1]);
    if (row == 4) xfer[0] = static_cast<uint8_t>((xfer[0] & 0x7F) | ((ctl & 1) ? 0 : 0x80));
    I2C_write_io(0x42, xfer, I2C_KIND_100K_1);
    // On rows 2 and 3 ctl has its own transfer, sent only on a change, which is why ctlLast is
    // stored after every pass. Only bit 7 of the second byte varies; the others stay high,
    // including those getInputs reads on row 3.
    if (row != 4 && ctl != st.ctlLast) {
      xfer[0] = 0xFF;
      xfer[1] = ctl ? 0x7F : 0xFF;
      I2C_write_io(0x44, xfer, I2C_KIND_2);
    }
    if (!(st.outAssign & 1)) fpgaDirect(0, q[0] & 1);
    if (!(st.outAssign & 2)) fpgaDirect(1, (q[0] >> 1) & 1);
  } else if (row == 7) {
    // Outputs sit inverted in the high four bits, while the low four, which getInputs reads, are
    // written as ones: q[0] 0x05 gives 0xAF.
    xfer[0] = static_cast<uint8_t>(((~q[0] & 0x0F) << 4) | 0x0F);
    xfer[1] = static_cast<uint8_t>(0xFF & ~((ctl & 1) ? 0x01 : 0) & ~((ctl & 2) ? 0x02 : 0));
    I2C_write_io(0x4C, xfer, I2C_KIND_2);
  } else if (row == 16 || row == 17) {
    io_acm_outputs(st, ctl);
  } else if (row == 18 || row == 19) {
    // These bits go out without inversion. Bits 7 and 2 are rebuilt from ctl on each call and the
    // result is stored back in dq[0], which program output messages never overwrite on these rows.
    uint8_t b = static_cast<uint8_t>(q[0] & 0x7B);
    if (!(ctl & 1)) b |= 0x80;
    if (ctl & 8) b |= 0x04;
    xfer[0] = b;
    xfer[1] = 0xFF;
    I2C_write_io(0x4E, xfer, I2C_KIND_2);
    st.dq[0] = b;
  } else if (row == 21) {
    xfer[0] = 0x40;
    xfer[1] = q[0];
    xfer[2] = q[1];
    I2C_write_io(0x40, xfer, I2C_KIND_3_2);
    if (!(st.outAssign & 1)) fpgaDirect(0, q[0] & 1);
    if (!(st.outAssign & 2)) fpgaDirect(1, (q[0] >> 1) & 1);
  }
  st.ctlLast = ctl;
  if (slot == 0 && row >= 0 && (io_ident[row].features & IO_FEATURE_HSC)) io_hsc_compare(st);
}

namespace {

void configure(IoMessage* m) {
  int slot = m->slot;
  IoSlotState& st = tbl[slot];
  // In calibration mode the whole message is ignored, so the slot keeps its earlier configuration
  // until sub-command 7 or a new identification clears the flag.
  if (st.flags & IO_FLAG_CAL_MODE) return;
  st.flags = static_cast<uint16_t>((st.flags & ~0x0300u) | ((m->status & 3u) << 8));
  std::memset(st.cfg, 0, sizeof st.cfg);
  st.hasCfg = m->data != nullptr && m->count > 0;
  // Keeps the length as sent, even when the copy below is cut to IO_CFG_BYTES.
  st.cfgLength = st.hasCfg ? m->count : 0;
  if (st.hasCfg) std::memcpy(st.cfg, m->data, st.cfgLength < IO_CFG_BYTES ? st.cfgLength : IO_CFG_BYTES);
  int row = st.row;
  if (row == 14 || row == 15) {
    if (!genericConfigure(st, slot)) m->status = IO_NO_MODULE;
    return;
  }
  // Loaded before the record is checked, so a slot without a configuration gets its calibration
  // constants too.
  io_get_cal_const(slot);
  if (!st.hasCfg) return;
  if (slot == 1 && row == 5) {
    IoPutRESET(slot, 0);
    return;
  }
  st.flags |= IO_FLAG_CONFIGURED;
  // The four codes are the even bytes 0, 2, 4 and 6 of the record.
  for (int i = 0; i < 4; ++i) st.codes[i] = st.cfg[2 * i];
  st.filterShift = st.cfg[8];
  st.option = io_cfg_word(&st, 9);
  st.outAssign = io_cfg_dword(&st, 32);
  st.stopMask = st.cfg[36];
  if (slot == 0) {
    if (row == 21) io_row21_setup(slot);
    if (io_ident[row].features & (IO_FEATURE_HSC | IO_FEATURE_PWM)) {
      io_hsc_configure(st);
      // Both direct outputs now read 0: the next output pass writes the
      // program's levels again.
      lastFpga[0] = lastFpga[1] = 0;
    }
  } else if (row == 18 || row == 19) {
    io_aout_setup(slot);
  }
  if (row == 16 || row == 17) io_acm_configure(st);
}

void query(IoMessage* m) {
  m->replyLength = 0;
  if (!slotOk(m)) return;
  IoSlotState& st = tbl[m->slot];
  int row = st.row;
  if (row == 14 || row == 15) {
    // Points into the slot's header or a static table, not at a copy; a later configure can change
    // the header bytes under it.
    m->name = reinterpret_cast<const char*>(st.genHeader + 8);
    m->di = st.genHeader[4];
    m->dq = st.genHeader[6];
    m->ai = st.genHeader[5];
    m->aq = st.genHeader[7];
    return;
  }
  m->name = crc_header[3] == kOemAlias ? io_alias[row] : io_ident[row].name;
  m->di = io_ident[row].di;
  m->dq = io_ident[row].dq;
  m->ai = io_ident[row].ai;
  m->aq = io_ident[row].aq;
  if (row == kFbRow) {
    // The sizes of this row come from its record instead of the table, so they are 0 until a
    // configuration arrives.
    bool c = st.hasCfg;
    m->di = c ? static_cast<uint16_t>(io_cfg_dword(&st, 8)) : 0;
    m->dq = c ? static_cast<uint16_t>(io_cfg_dword(&st, 16)) : 0;
    m->ai = c ? static_cast<uint16_t>(io_cfg_dword(&st, 24)) : 0;
    m->aq = c ? static_cast<uint16_t>(io_cfg_dword(&st, 32)) : 0;
  } else if (row == 1 && expansion_present) {
    m->di = 32;
    m->dq = 32;
    m->aq = 14;
  }
}

void stop(IoMessage* m) {
  int slot = m->slot;
  // This call and the next two precede the slot check, so they take effect even for an empty slot
  // or slot 2, which passes null.
  io_hsc_stop(slot <= 1 ? &tbl[slot] : nullptr);
  io_counter_run = false;
  io_protect_reset();
  if (slot <= 1 && tbl[slot].row == kFbRow) {
    uint8_t zero = 0;
    fbWrite(slot, 0, &zero, 1);
    m->status = IO_OK;
    return;
  }
  if (!slotOk(m)) return;
  IoSlotState& st = tbl[slot];
  int row = st.row;
  if (row == 14 || row == 15) {
    uint8_t zero = 0;
    genericWrite(st, &zero, 0, 1);
  }
  if (slot == 0) {
    // The low word of outAssign selects outputs and the high word gives their stop levels;
    // unselected ones keep their last state. With outAssign 0x00010003 and dq[0] 0xFE, the result
    // is 0xFD.
    uint16_t sel = static_cast<uint16_t>(st.outAssign), lvl = static_cast<uint16_t>(st.outAssign >> 16);
    st.dq[0] = static_cast<uint8_t>((st.dq[0] & ~sel) | (lvl & sel));
    st.dq[1] = static_cast<uint8_t>((st.dq[1] & ~(sel >> 8)) | ((lvl & sel) >> 8));
    io_q_put(slot, 0);
  }
  // A stepper channel's direct output is cleared, and remembered as cleared.
  if (st.option & 0x0040) spi_data_RD_nWR(lastFpga[0] = 0, 64, 1, 0);
  if (st.option & 0x0400) spi_data_RD_nWR(lastFpga[1] = 0, 128, 1, 0);
  io_pwm_run = false;
  io_analog_stop(slot);
  // The next run writes the presets again, whatever the stop's pass wrote.
  std::memset(st.preValid, 0, sizeof st.preValid);
}

// Calibration framing; sub-commands of the analogue side answer there.
void calibrate(IoMessage* m) {
  uint8_t* b = m->data;
  if (!b) return;
  // Taken out first because the reply is built in the same buffer and overwrites b[0].
  uint8_t sub = b[0];
  bool ok = slotOk(m);
  int slot = m->slot;
  if (sub == 0) {
    if (ok) {
      const IoSlotState& st = tbl[slot];
      std::memset(b, 0, 26);
      b[0] = m->status;
      UTIL_PutWord(b + 2, st.flags);
      UTIL_PutWord(b + 4, kProtocolVersion);
      UTIL_PutWord(b + 6, io_ident[st.row].id);
      // Copies exactly six characters, the length of the names in io_ident, and b[14] ends the
      // string.
      std::memcpy(b + 8, io_ident[st.row].name, 6);
      b[14] = 0;
      std::memcpy(b + 20, st.codes, 4);
      b[24] = st.filterShift;
      b[25] = static_cast<uint8_t>(st.option);
      m->replyLength = 26;
    } else {
      // An empty slot still answers this sub-command, with its status, the protocol version and
      // the empty ID. Other sub-commands return the status byte alone.
      std::memset(b, 0, 9);
      b[0] = m->status;
      UTIL_PutWord(b + 4, kProtocolVersion);
      UTIL_PutWord(b + 6, kEmptyId);
      m->replyLength = 9;
    }
    return;
  }
  if (!ok) {
    b[0] = m->status;
    m->replyLength = 1;
    return;
  }
  IoSlotState& st = tbl[slot];
  if (sub == 7 || sub == 14 || sub == 27) b[0] = IO_OK;
  switch (sub) {
    case 7:
      st.flags &= static_cast<uint16_t>(~IO_FLAG_CAL_MODE);
      m->replyLength = 1;
      return;
    case 14:
      // Sixteen gains from offset 2 fill bytes 2 to 33, hence the reply length of 34; the buffer
      // has to hold that many whatever the request's length.
      for (int i = 0; i < 16; ++i) UTIL_PutWord(b + 2 + 2 * i, st.gains[i]);
      b[1] = 0;
      m->replyLength = 34;
      return;
    case 27:
      m->replyLength = 1;
      return;
    default:
      m->replyLength = static_cast<uint8_t>(io_analog_cal(slot, b));
      return;
  }
}

}  // namespace

void io_driver(IoMessage* msg) {
  if (!msg) return;
  switch (msg->type) {
    case IO_MSG_NOP:
      msg->status = IO_OK;
      return;
    case IO_MSG_IDENTIFY:
    case IO_MSG_IDENTIFY2:
      for (int s = 0; s < 2; ++s) {
        const uint8_t* ids = msg->data;
        uint16_t id = ids ? UTIL_GetWord(ids + 2 * s) : kEmptyId;
        int row = rowOf(id);
        tbl[s].row = row < 0 ? IO_ROW_NONE : static_cast<uint16_t>(row);
        // Flags are cleared only when a known module is found, which also ends calibration mode
        // and drops the configured mark.
        if (row >= 0) tbl[s].flags = 0;
      }
      msg->status = IO_OK;
      return;
    case IO_MSG_QUERY:
      query(msg);
      return;
    case IO_MSG_CONFIGURE:
      if (slotOk(msg)) configure(msg);
      return;
    case IO_MSG_CODES:
      if (!slotOk(msg)) return;
      // Writes twelve words, so the caller's buffer needs 24 bytes. The replyLength field carries
      // the filter shift here, not a length.
      for (int i = 0; i < 12 && msg->data; ++i) UTIL_PutWord(msg->data + 2 * i, tbl[msg->slot].codes[i]);
      msg->replyLength = tbl[msg->slot].filterShift;
      return;
    case IO_MSG_SERVICE:
      if (!slotOk(msg)) return;
      if (tbl[msg->slot].row == 14 || tbl[msg->slot].row == 15) genericService(tbl[msg->slot], msg->slot);
      return;
    case IO_MSG_CAL:
      calibrate(msg);
      return;
    case IO_MSG_GET_DI:
      if (slotOk(msg)) getInputs(msg);
      return;
    case IO_MSG_PUT_DQ:
      // Set before the slot check, so an output message to an empty slot sets it too; stop clears
      // it.
      io_pwm_run = true;
      if (!slotOk(msg)) return;
      if (tbl[msg->slot].row == kFbRow) {
        if (fbActive(tbl[msg->slot], msg->slot) && msg->data) fbWrite(msg->slot, msg->first, msg->data, msg->count);
        return;
      }
      if (tbl[msg->slot].row == 18 || tbl[msg->slot].row == 19) return;
      if (msg->data) {
        int n = msg->count < 4 ? msg->count : 4;
        // A message shorter than four bytes leaves the rest of the dq image as it was, and
        // io_q_put still writes from the whole image.
        std::memcpy(tbl[msg->slot].dq, msg->data, static_cast<size_t>(n));
      }
      io_q_put(msg->slot, 0);
      return;
    case IO_MSG_GET_AI:
      if (!slotOk(msg)) return;
      // In calibration mode the message still returns IO_OK but no values are moved, so the
      // caller's buffer stays as it was.
      if (!(tbl[msg->slot].flags & IO_FLAG_CAL_MODE)) input_ais(&tbl[msg->slot], msg);
      return;
    case IO_MSG_PUT_AQ:
      if (!slotOk(msg)) return;
      if (!(tbl[msg->slot].flags & IO_FLAG_CAL_MODE)) output_aqx(&tbl[msg->slot], msg);
      return;
    case IO_MSG_STOP:
      stop(msg);
      return;
    case IO_MSG_START:
      // Only the fieldbus-slave row has a start action; other slots, empty ones included, just get
      // IO_OK.
      if (msg->slot <= 1 && tbl[msg->slot].row == kFbRow) fbStart(tbl[msg->slot], msg->slot);
      msg->status = IO_OK;
      return;
    default:
      msg->status = IO_BAD_TYPE;
      return;
  }
}

void io_driver_reset() {
  tbl[0] = IoSlotState{};
  tbl[1] = IoSlotState{};
  expansion_present = 0;
  io_pwm_run = false;
  io_counter_run = false;
  // Matches no output level, so the first write to each direct output after a reset is really
  // sent.
  lastFpga[0] = lastFpga[1] = 0xFF;
  io_analog_reset();
}
