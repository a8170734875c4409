// Register-level model of the SoC blocks on the simulated device.
#include "sim/soc_model.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "sim/fpga_sim.h"
#include "sim/io_sim.h"

namespace {

constexpr uint32_t kWindowBase = 0x80018000u;
constexpr uint32_t kWindowSize = 0x70000u;

// Window offsets.
constexpr uint32_t kPinctrlEnd = 0x2000;
constexpr uint32_t MUXSEL5 = 0x150, MUXSEL8 = 0x180, PULL2 = 0x620;
constexpr uint32_t DOUT2 = 0x720, DOUT4 = 0x740, DIN2 = 0x920, DOE2 = 0xB20, DOE4 = 0xB40;
constexpr uint32_t CLK_SSP1 = 0x28000 + 0xA0, CLK_SSP2 = 0x28000 + 0xB0;
constexpr uint32_t PXP = 0x12000, kPxpEnd = 0x13000;
constexpr uint32_t LRADC = 0x38000;

// Block control bits shared by the SSP and the pipeline.
constexpr uint32_t SFTRST = 1u << 31, CLKGATE = 1u << 30;

// Memory map.
struct MemRange {
  const uint8_t* start;
  size_t length;
};
constexpr int kRanges = 8;
// Slot i starts at kPhysBase + i * kPhysStride, so slot 2 is at 0x49000000. SimMem_Map refuses
// lengths above the stride, which keeps slots from overlapping, and no slot starts at 0, which
// leaves 0 free to mean failure.
constexpr uint32_t kPhysBase = 0x41000000u, kPhysStride = 0x04000000u;

// ---- SSP ----
constexpr uint32_t SSP1_BASE = 0x80012000u, SSP2_BASE = 0x80014000u;
constexpr uint32_t SSP_CTRL0 = 0x000, SSP_XFER_SIZE = 0x030, SSP_TIMING = 0x070, SSP_CTRL1 = 0x080;
constexpr uint32_t SSP_DATA = 0x090, SSP_STATUS = 0x100, SSP_VERSION = 0x130;
constexpr uint32_t RUN = 1u << 29, READ = 1u << 25, DATA_XFER = 1u << 24;
constexpr uint32_t FIFO_EMPTY = 1u << 5;

// One block's register page and its two byte queues. Data writes fill tx, a transfer empties it
// and fills rx, and data reads take from the front of rx.
struct Ssp {
  uint32_t regs[0x1000 / 4];
  uint8_t tx[8];
  int txCount;
  uint8_t rx[8];
  int rxCount;
};

// The mutex guards all of this. The helpers in this namespace take no lock themselves and rely on
// the caller holding Lock. The window is borrowed and may be null.
struct Model {
  std::mutex mutex;
  volatile uint8_t* window = nullptr;
  Ssp ssp[2];
  bool sspInit = false;
  // Pin levels seen last: FPGA selects, chain selects and clock.
  bool fpgaSel[2] = {false, false};
  bool chainSel[3] = {false, false, false};
  bool clock = false;
  // shift moves with the clock; latched takes its value when the select drops, so a half-sent word
  // never shows in the outputs.
  uint16_t shift[3] = {0, 0, 0};
  uint16_t latched[3] = {0, 0, 0};
  bool pxpHold = false;
  uint32_t composites = 0;
  MemRange ranges[kRanges] = {};
};

Model g;

uint32_t& wreg(volatile uint8_t* w, uint32_t offset) {
  return *reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(w) + offset);
}
uint32_t rw(uint32_t offset) { return g.window ? wreg(g.window, offset) : 0; }

// Stores a write, applying the SET/CLR/TOG aliases; returns the register's
// offset (the alias's base).
uint32_t store(uint32_t* regs, uint32_t offset, uint32_t value) {
  uint32_t base = offset & ~0xFu;
  // The low four bits pick the operation: with 0xC in the register at 0x720, writing 0x8 to 0x728
  // leaves 0x4 there.
  switch (offset & 0xFu) {
    case 0x4: regs[base / 4] |= value; break;
    case 0x8: regs[base / 4] &= ~value; break;
    case 0xC: regs[base / 4] ^= value; break;
    default: break;
  }
  regs[offset / 4] = value;
  return base;
}

// ---- pins ----

bool bit(uint32_t v, int n) { return (v >> n) & 1u; }
// Pin function of bank 2 or 4: 3 is GPIO.
uint32_t mux(uint32_t muxReg, int field) { return (rw(muxReg) >> (2 * field)) & 3u; }

void writeChains() {
  std::string path = PLAT_SimPath("ssp2_chains");
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    for (int c = 0; c < 3; ++c) std::fprintf(f, "chain %d = 0x%04X\n", c, g.latched[c]);
    std::fclose(f);
  }
}

// Follows the pins after a pin-control write: the FPGA's chip selects and the
// serial-mode chains.
void pinsChanged() {
  uint32_t d2 = rw(DOUT2), d4 = rw(DOUT4), e2 = rw(DOE2), e4 = rw(DOE4);
  // FPGA on SSP1: chip select 1 on pin 15, 2 on pin 5, active low outputs.
  bool sel[2] = {bit(e2, 15) && !bit(d2, 15), bit(e2, 5) && !bit(d2, 5)};
  // Releases are reported before selections, so one write that moves from one chip select to the
  // other never shows the FPGA both at once.
  for (int k = 0; k < 2; ++k)
    if (!sel[k] && g.fpgaSel[k]) SimFpga_Select(k + 1, false);
  for (int k = 0; k < 2; ++k)
    if (sel[k] && !g.fpgaSel[k]) SimFpga_Select(k + 1, true);
  g.fpgaSel[0] = sel[0];
  g.fpgaSel[1] = sel[1];

  // Serial-mode chains on GPIO pins.
  bool chain[3] = {mux(MUXSEL8, 5) == 3 && bit(e4, 5) && bit(d4, 5),
                   mux(MUXSEL5, 3) == 3 && bit(e2, 19) && !bit(d2, 19),
                   mux(MUXSEL5, 5) == 3 && bit(e2, 21) && !bit(d2, 21)};
  // A clock pin that is not a GPIO output counts as low, so taking it away while high is seen as a
  // falling edge.
  bool clockOut = mux(MUXSEL5, 0) == 3 && bit(e2, 16);
  bool dataOut = mux(MUXSEL5, 1) == 3 && bit(e2, 17);
  bool clock = clockOut && bit(d2, 16);
  uint16_t data = dataOut && bit(d2, 17) ? 1 : 0;
  if (clock != g.clock) {
    for (int c = 0; c < 3; ++c) {
      // A chain must have been selected before this write and still be selected; a write that
      // selects it and moves the clock together shifts nothing.
      if (!chain[c] || !g.chainSel[c]) continue;
      // Chains 0 and 1 take 16 bits on the falling edge, highest bit first: 1, 0, 1 into an empty
      // register gives 5.
      if (c < 2 && !clock) g.shift[c] = static_cast<uint16_t>(g.shift[c] << 1 | data);
      // Chain 2 takes 12 bits on the rising edge, lowest first. Each enters at bit 11, so after
      // twelve clocks the first one is at bit 0.
      if (c == 2 && clock) g.shift[c] = static_cast<uint16_t>((g.shift[c] >> 1 | data << 11) & 0x0FFF);
    }
    g.clock = clock;
  }
  bool latch = false;
  for (int c = 0; c < 3; ++c) {
    if (g.chainSel[c] && !chain[c]) {
      g.latched[c] = g.shift[c];
      latch = true;
    }
    g.chainSel[c] = chain[c];
  }
  // Pin 18 reads the selected chain's outgoing bit, or the pull-up.
  bool in = bit(rw(PULL2), 18);
  // Bit 15 is the next to be pushed out. It is read after the shift above, so the input already
  // shows the new bit after a falling edge. Chain 2 has no read-back and leaves the pull-up level.
  if (chain[0]) in = bit(g.shift[0], 15);
  else if (chain[1]) in = bit(g.shift[1], 15);
  uint32_t& din = wreg(g.window, DIN2);
  din = in ? din | (1u << 18) : din & ~(1u << 18);
  if (latch) writeChains();
}

// ---- SSP ----

void sspPowerOn(Ssp& s) {
  std::memset(s.regs, 0, sizeof s.regs);
  s.regs[SSP_CTRL0 / 4] = SFTRST | CLKGATE;
  s.regs[SSP_CTRL1 / 4] = 0x00000023;  // not SPI, not 8-bit words
  s.regs[SSP_TIMING / 4] = 0xFFFF0000;
  s.regs[SSP_STATUS / 4] = FIFO_EMPTY;
  s.regs[SSP_VERSION / 4] = 0x04010000;
  s.txCount = s.rxCount = 0;
}

// Power-on values are set at the first register access, and again at the first one after
// SimSoc_Reset clears the flag.
void sspInit() {
  if (g.sspInit) return;
  sspPowerOn(g.ssp[0]);
  sspPowerOn(g.ssp[1]);
  g.sspInit = true;
}

// The block transfers only when out of reset, with its clocks ungated, in SPI mode with 8-bit
// words (low byte of CTRL1 0x07) and a divider of at least 2. The power-on values fail several of
// these tests.
bool sspRuns(const Ssp& s, int block) {
  uint32_t c0 = s.regs[SSP_CTRL0 / 4], c1 = s.regs[SSP_CTRL1 / 4];
  uint32_t divide = (s.regs[SSP_TIMING / 4] >> 8) & 0xFF;
  bool clockOn = !bit(rw(block == 0 ? CLK_SSP1 : CLK_SSP2), 31);
  return !(c0 & (SFTRST | CLKGATE)) && clockOn && (c0 & 0x00C00000) == 0 && (c1 & 0xF) == 0 &&
         ((c1 >> 4) & 0xF) == 7 && divide >= 2;
}

// One byte on the wire: the device behind the block answers.
uint8_t sspByte(const Ssp& s, int block, uint8_t out) {
  bool mode0 = (s.regs[SSP_CTRL1 / 4] & 0x600) == 0;
  if (block != 0) return 0xFF;
  if (mode0) return SimFpga_Transfer(out);
  // In another SPI mode the bits are sampled one place off. Sending 0x9A gives the FPGA 0x35, and
  // an answer of 0x35 comes back as 0x9A.
  uint8_t in = SimFpga_Transfer(static_cast<uint8_t>(out << 1 | 1));
  return static_cast<uint8_t>(in >> 1 | 0x80);
}

void sspControl(Ssp& s, int block, uint32_t before) {
  uint32_t& c0 = s.regs[SSP_CTRL0 / 4];
  // Only the change of SFTRST from 0 to 1 resets. It also sets CLKGATE and empties both queues, so
  // the driver has to configure the block again.
  if ((c0 & SFTRST) && !(before & SFTRST)) {
    sspPowerOn(s);
    return;
  }
  if (!sspRuns(s, block)) {
    c0 &= ~RUN;
    return;
  }
  // A transfer starts when DATA_XFER goes from 0 to 1 with RUN set. DATA_XFER stays set
  // afterwards, so it must be cleared before the next transfer. Size and outgoing bytes must be in
  // place before this write.
  if (!(c0 & RUN) || !(c0 & DATA_XFER) || (before & DATA_XFER)) return;
  uint32_t n = s.regs[SSP_XFER_SIZE / 4];
  if (n > 8) n = 8;
  bool read = c0 & READ;
  for (uint32_t i = 0; i < n; ++i) {
    // Reads clock out 0xFF, and so does a write that runs short: size 4 with two bytes queued
    // sends those two, then 0xFF twice.
    uint8_t out = !read && static_cast<int>(i) < s.txCount ? s.tx[i] : 0xFF;
    uint8_t in = sspByte(s, block, out);
    // Bytes not yet read from an earlier transfer stay in front; what does not fit in the eight
    // places is dropped.
    if (read && s.rxCount < 8) s.rx[s.rxCount++] = in;
  }
  s.txCount = 0;
  c0 &= ~RUN;
}

int sspBlock(uint32_t phys) {
  uint32_t page = phys & ~0xFFFu;
  return page == SSP1_BASE ? 0 : page == SSP2_BASE ? 1 : -1;
}

// ---- memory map ----

uint8_t* physLocked(uint32_t phys, size_t length) {
  for (int i = 0; i < kRanges; ++i) {
    const MemRange& r = g.ranges[i];
    uint32_t base = kPhysBase + static_cast<uint32_t>(i) * kPhysStride;
    if (!r.start || phys < base) continue;
    size_t off = phys - base;
    // Comparing with the remaining length avoids overflow in the sum. In a range of 0x1000 bytes,
    // 0x100 bytes at offset 0xF00 just fit and 0x101 do not.
    if (off < r.length && length <= r.length - off) return const_cast<uint8_t*>(r.start) + off;
  }
  return nullptr;
}

// ---- pixel pipeline ----

constexpr uint32_t PXP_CTRL = 0x000, PXP_OUT = 0x020, PXP_OUTSIZE = 0x040, PXP_S0 = 0x050, PXP_S0SIZE = 0x080;
constexpr uint32_t PXP_S0BG = 0x090, PXP_S0CROP = 0x0A0, PXP_S0SCALE = 0x0B0;
constexpr uint32_t PXP_S0KEYLOW = 0x180, PXP_S0KEYHIGH = 0x190, PXP_OLKEYLOW = 0x1A0, PXP_OLKEYHIGH = 0x1B0;
constexpr uint32_t PXP_RUN = 1u, PXP_BG_OUTPUT = 0x00200000u;

uint32_t pr(uint32_t reg) { return rw(PXP + reg); }

// The top bits are repeated below, so full scale stays full scale: 0x1F becomes 0xFF and 0x10
// becomes 0x84. pack565 gets the same 16-bit value back.
uint32_t expand565(uint16_t p) {
  uint32_t r = (p >> 11) & 0x1F, gr = (p >> 5) & 0x3F, b = p & 0x1F;
  return (r << 3 | r >> 2) << 16 | (gr << 2 | gr >> 4) << 8 | (b << 3 | b >> 2);
}

uint16_t pack565(uint32_t c) {
  return static_cast<uint16_t>((c >> 19 & 0x1F) << 11 | (c >> 10 & 0x3F) << 5 | (c >> 3 & 0x1F));
}

// The colour is compared as one 24-bit number, not channel by channel: a key from 0x100000 to
// 0x200000 also matches 0x10FFFF. Both ends count.
bool inKey(uint32_t c, uint32_t low, uint32_t high) {
  c &= 0xFFFFFF;
  return c >= (low & 0xFFFFFF) && c <= (high & 0xFFFFFF);
}

// Rows are packed, w pixels each with no padding. The memory is borrowed, and layerPixel checks no
// bounds, so callers keep x and y inside.
struct Layer {
  const uint8_t* mem;
  bool wide;  // 32-bit pixels (else RGB565)
  bool key;
  uint32_t w, h;
};

uint32_t layerPixel(const Layer& l, uint32_t x, uint32_t y) {
  size_t i = static_cast<size_t>(y) * l.w + x;
  if (l.wide) {
    uint32_t v;
    std::memcpy(&v, l.mem + 4 * i, 4);
    return v & 0xFFFFFF;
  }
  uint16_t v;
  std::memcpy(&v, l.mem + 2 * i, 2);
  return expand565(v);
}

// One composite from the registers: background (the source buffer, or the
// output buffer itself with bit 21), then the enabled overlays 0 to 7 in
// order, each over the last; key-coloured pixels are transparent.
void compose() {
  // Counted before the checks, so a composite dropped for its format or an unmapped output buffer
  // counts too.
  ++g.composites;
  uint32_t ctrl = pr(PXP_CTRL), outSize = pr(PXP_OUTSIZE);
  // For example 0xFF1400F0 means alpha 0xFF, width 320 and height 240.
  uint32_t w = (outSize >> 12) & 0xFFF, h = outSize & 0xFFF, alpha = outSize >> 24;
  uint32_t format = (ctrl >> 4) & 0xF;
  if (format != 0 && format != 4) return;
  bool wideOut = format == 0;
  uint8_t* out = physLocked(pr(PXP_OUT), static_cast<size_t>(w) * h * (wideOut ? 4 : 2));
  if (!out) return;

  bool bgOutput = ctrl & PXP_BG_OUTPUT;
  // Source and overlay sizes count blocks of 8 pixels: 0x281E is 320 by 240.
  uint32_t s0 = pr(PXP_S0SIZE), sw = ((s0 >> 8) & 0xFF) * 8, sh = (s0 & 0xFF) * 8;
  const uint8_t* src = bgOutput ? nullptr : physLocked(pr(PXP_S0), static_cast<size_t>(sw) * sh * 4);
  uint32_t bgColour = pr(PXP_S0BG) & 0xFFFFFF, scale = pr(PXP_S0SCALE), crop = pr(PXP_S0CROP);
  // The scale has 12 fraction bits: 0x1000 is one to one, and 0x0800 reads source column 5 for
  // output column 10, doubling the picture. The crop offset is added after scaling.
  uint32_t xs = scale & 0xFFFF, ys = scale >> 16, cx = (crop >> 24) * 8, cy = ((crop >> 16) & 0xFF) * 8;
  uint32_t skLow = pr(PXP_S0KEYLOW), skHigh = pr(PXP_S0KEYHIGH);
  uint32_t okLow = pr(PXP_OLKEYLOW), okHigh = pr(PXP_OLKEYHIGH);
  Layer src0 = {src, true, false, sw, sh};
  Layer outLayer = {out, wideOut, false, w, h};

  Layer layers[8];
  int nLayers = 0;
  for (uint32_t n = 0; n < 8; ++n) {
    uint32_t param = pr(0x220 + 0x40 * n), size = pr(0x210 + 0x40 * n);
    uint32_t f = (param >> 4) & 0xF;
    if (!(param & 1) || (f != 0 && f != 4)) continue;
    uint32_t ow = ((size >> 8) & 0xFF) * 8, oh = (size & 0xFF) * 8;
    const uint8_t* mem = physLocked(pr(0x200 + 0x40 * n), static_cast<size_t>(ow) * oh * (f == 0 ? 4 : 2));
    // An overlay whose buffer does not lie wholly in one mapped range is left out, and the others
    // are still drawn.
    if (mem) layers[nLayers++] = {mem, f == 0, (param & 8) != 0, ow, oh};
  }

  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t c = bgColour;
      if (bgOutput) {
        // Reading the output buffer while writing it works because each pixel is read at its own
        // position just before it is replaced.
        c = layerPixel(outLayer, x, y);
      } else if (src) {
        uint32_t sx = ((x * xs) >> 12) + cx, sy = ((y * ys) >> 12) + cy;
        // Positions beyond the source keep the background colour, as does the whole picture when
        // the source is not mapped.
        if (sx < sw && sy < sh) {
          c = layerPixel(src0, sx, sy);
          if (inKey(c, skLow, skHigh)) c = bgColour;
        }
      }
      for (int k = 0; k < nLayers; ++k) {
        const Layer& l = layers[k];
        // Overlays start at the top left corner of the output, so a smaller one covers only that
        // corner.
        if (x >= l.w || y >= l.h) continue;
        uint32_t p = layerPixel(l, x, y);
        if (l.key && inKey(p, okLow, okHigh)) continue;
        c = p;
      }
      size_t i = static_cast<size_t>(y) * w + x;
      if (wideOut) {
        uint32_t v = alpha << 24 | c;
        std::memcpy(out + 4 * i, &v, 4);
      } else {
        uint16_t v = pack565(c);
        std::memcpy(out + 2 * i, &v, 2);
      }
    }
  }
}

bool pxpRuns() { return !(pr(PXP_CTRL) & (SFTRST | CLKGATE)); }

// After a write to the control register.
void pxpControl(uint32_t before) {
  uint32_t& ctrl = wreg(g.window, PXP + PXP_CTRL);
  if ((ctrl & SFTRST) && !(before & SFTRST)) {
    for (uint32_t r = 0; r < kPxpEnd - PXP; r += 4) wreg(g.window, PXP + r) = 0;
    wreg(g.window, PXP + PXP_CTRL) = SFTRST | CLKGATE;
    return;
  }
  // While held, RUN stays set as if the pipeline were still busy; SimPxp_Hold does the work on
  // release.
  if (!(ctrl & PXP_RUN) || !pxpRuns() || g.pxpHold) return;
  compose();
  // The composite is finished before the register write returns, so a driver polling RUN finds it
  // clear at once.
  wreg(g.window, PXP + PXP_CTRL) &= ~PXP_RUN;
}

void powerOn(volatile uint8_t* w) {
  wreg(w, CLK_SSP1) = 0x80000001u;
  wreg(w, CLK_SSP2) = 0x80000001u;
  wreg(w, PXP + PXP_CTRL) = SFTRST | CLKGATE;
}

// Member order matters: slices are deferred before the mutex is taken and allowed again only after
// it is released. The mutex is not recursive, so code running under a Lock must use helpers such
// as physLocked, not the public functions.
class Lock {
 public:
  Lock() : guard_(g.mutex) {}

 private:
  // Held with the time slice deferred: the scan inside a slice reaches the
  // model too, and must never wait for a lock its own thread holds.
  PLAT_NoSlice noSlice_;
  std::lock_guard<std::mutex> guard_;
};

}  // namespace

void SimSoc_WindowMapped(volatile uint8_t* window, bool fresh) {
  Lock l;
  g.window = window;
  if (!window) return;
  // A window that is not fresh keeps its register contents. The pin history is dropped either way,
  // so a select still active is reported to the FPGA again at the next pin write.
  if (fresh) powerOn(window);
  for (bool& s : g.fpgaSel) s = false;
  for (bool& s : g.chainSel) s = false;
  g.clock = false;
  for (int c = 0; c < 3; ++c) g.shift[c] = g.latched[c] = 0;
}

void SimSoc_WindowWrite(volatile uint8_t* window, uint32_t offset, uint32_t value) {
  Lock l;
  uint32_t* regs = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(window));
  uint32_t base = offset & ~0xFu;
  uint32_t before = regs[base / 4];
  store(regs, offset, value);
  // Writes to a window other than the attached one are stored but have no side effects.
  if (window != g.window) return;
  if (offset < kPinctrlEnd) {
    pinsChanged();
  } else if (base == PXP + PXP_CTRL) {
    // Only a write through the SET alias with bit 0 starts a conversion. The request bit is
    // cleared after the sample is in place.
    pxpControl(before);
  } else if (offset == LRADC + 0x4 && (value & 1u)) {
    // The converter completes a conversion of channel 0 at once: the sample of
    // the multiplexer input that bank 3's pins select.
    regs[(LRADC + 0x50) / 4] = SimIo_AdcSample(regs[0x730 / 4]);
    regs[LRADC / 4] &= ~1u;
  }
}

bool SimSoc_HasPage(uint32_t phys) { return sspBlock(phys) >= 0; }

uint32_t SimSoc_Read(uint32_t phys) {
  Lock l;
  int b = sspBlock(phys);
  if (b < 0) return 0;
  sspInit();
  Ssp& s = g.ssp[b];
  uint32_t offset = phys & 0xFFCu;
  if (offset == SSP_DATA) {
    if (s.rxCount == 0) return s.regs[SSP_DATA / 4];
    uint32_t v = s.rx[0];
    // The count is lowered first, so exactly the remaining bytes move down; each read takes one
    // byte.
    std::memmove(s.rx, s.rx + 1, static_cast<size_t>(--s.rxCount));
    return v;
  }
  // The empty flag comes from the queue at the time of the read, not from the stored word.
  if (offset == SSP_STATUS) return s.rxCount ? s.regs[offset / 4] & ~FIFO_EMPTY : s.regs[offset / 4] | FIFO_EMPTY;
  return s.regs[offset / 4];
}

void SimSoc_Write(uint32_t phys, uint32_t value) {
  Lock l;
  int b = sspBlock(phys);
  if (b < 0) return;
  sspInit();
  Ssp& s = g.ssp[b];
  uint32_t offset = phys & 0xFFCu;
  if (offset == SSP_DATA) {
    if (s.txCount < 8) s.tx[s.txCount++] = static_cast<uint8_t>(value);
    return;
  }
  if (offset == SSP_STATUS || offset == SSP_VERSION) return;
  // Taken from the base register, since an alias write changes that one; sspControl compares it
  // with the new value to find edges.
  uint32_t before = s.regs[(offset & ~0xFu) / 4];
  uint32_t reg = store(s.regs, offset, value);
  if (reg == SSP_CTRL0) sspControl(s, b, before);
}

uint16_t SimSoc_ChainOutputs(int chain) {
  Lock l;
  return chain >= 0 && chain < 3 ? g.latched[chain] : 0;
}

// The window, its registers and the memory ranges stay as they are.
void SimSoc_Reset() {
  Lock l;
  g.sspInit = false;
  g.pxpHold = false;
  g.composites = 0;
  for (int c = 0; c < 3; ++c) g.shift[c] = g.latched[c] = 0;
}

void SimPxp_Hold(bool hold) {
  Lock l;
  g.pxpHold = hold;
  if (hold || !g.window) return;
  uint32_t& ctrl = wreg(g.window, PXP + PXP_CTRL);
  // However often RUN was written during the hold, the release makes one composite, from the
  // registers as they are now.
  if ((ctrl & PXP_RUN) && pxpRuns()) {
    compose();
    ctrl &= ~PXP_RUN;
  }
}

uint32_t SimPxp_Composites() {
  Lock l;
  return g.composites;
}

uint32_t SimMem_Map(const void* address, size_t length) {
  Lock l;
  if (!address || length == 0 || length > kPhysStride) return 0;
  for (int i = 0; i < kRanges; ++i) {
    // The first free slot is used, and 0 is returned when all are taken. The memory is not copied,
    // so it must stay valid until SimMem_Unmap.
    if (g.ranges[i].start) continue;
    g.ranges[i] = {static_cast<const uint8_t*>(address), length};
    return kPhysBase + static_cast<uint32_t>(i) * kPhysStride;
  }
  return 0;
}

void SimMem_Unmap(const void* address) {
  Lock l;
  for (MemRange& r : g.ranges)
    if (r.start == address) r = {};
}

uint64_t SimMem_PageEntry(const void* address, size_t pageSize) {
  Lock l;
  const uint8_t* a = static_cast<const uint8_t*>(address);
  for (int i = 0; i < kRanges; ++i) {
    const MemRange& r = g.ranges[i];
    if (!r.start || a < r.start || a >= r.start + r.length) continue;
    // The range starts on a page of its own (it is a mapping).
    uint64_t phys = kPhysBase + static_cast<uint64_t>(i) * kPhysStride + static_cast<uint64_t>(a - r.start);
    // Laid out like a Linux pagemap entry: bit 63 for present, the page number below. With
    // 4096-byte pages, offset 0x2010 in slot 0 gives page 0x41002.
    return 1ull << 63 | phys / pageSize;
  }
  return 0;
}

// The lock covers only the lookup; the pointer is good for as long as the caller's mapping lives.
uint8_t* SimMem_Phys(uint32_t phys, size_t length) {
  Lock l;
  return physLocked(phys, length);
}
