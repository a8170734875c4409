// SoC SPI and I2C register drivers and the serial mode chains.
//
// The SSP blocks, the clock control, the pin control and I2C0 are mapped and
// driven by polling (platform/soc_sim.h: /dev/mem on the device, the SoC model
// of sim/ on the simulated one).
#include "devices/soc_bus.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"

// Moves bytes over SPI, shift chains and I2C by writing SoC registers and polling status bits. The
// SPI and I2C register waits give up after a fixed number of polls, so dead hardware cannot hang
// the caller. spi_init claims a block by storing its port number there, and the select, transfer
// and close calls check that claim. The chains set up their pins on the first Ssp2_Xch and keep
// their output state in a kernel file between calls. i2c0_init chooses between direct registers
// and kernel calls, and the later I2C calls branch on that choice. State sits in plain module
// variables without a lock, so calls on one bus must not overlap.
volatile uint8_t* GPIOPtr;

namespace {

// Physical pages.
constexpr uint32_t SSP1_BASE = 0x80012000u, SSP2_BASE = 0x80014000u;
constexpr uint32_t CLKCTRL_BASE = 0x80040000u, PINCTRL_BASE = 0x80018000u;
// Ones written to a register's address plus SET set just those bits, and plus CLR clear them,
// leaving the others alone without a read first. SSP_CTRL0 + CLR is 0x008.
constexpr uint32_t SET = 4, CLR = 8;

// SSP registers and bits.
constexpr uint32_t SSP_CTRL0 = 0x000, SSP_XFER_SIZE = 0x030, SSP_TIMING = 0x070, SSP_CTRL1 = 0x080;
constexpr uint32_t SSP_DATA = 0x090, SSP_STATUS = 0x100, SSP_VERSION = 0x130;
constexpr uint32_t SFTRST = 1u << 31, CLKGATE = 1u << 30, RUN = 1u << 29, READ = 1u << 25, DATA_XFER = 1u << 24;
constexpr uint32_t STATUS_FIFO_EMPTY = 1u << 5;
// These limits count register reads, not time, so the length of a time-out depends on how fast a
// read is.
constexpr uint32_t kSspPolls = 10000, kResetPolls = 10;

// Clock control: per-port clock register (busy bit 29, gate bit 31, divider
// bits 0-8) and the clock-sequence register's SET alias (bypass bits).
constexpr uint32_t CLK_SSP1 = 0xA0, CLK_SSP2 = 0xB0, CLK_BUSY = 1u << 29, CLK_GATE = 1u << 31, CLK_DIV = 0x1FF;
constexpr uint32_t CLKSEQ_SET = 0x1D4;

// Pin control.
constexpr uint32_t MUXSEL4 = 0x140, MUXSEL5 = 0x150, MUXSEL8 = 0x180;
constexpr uint32_t DRIVE8 = 0x380, DRIVE9 = 0x390, DRIVE10 = 0x3A0, DRIVE16 = 0x400;
constexpr uint32_t PULL2 = 0x620, PULL4 = 0x640;
constexpr uint32_t DOUT2 = 0x720, DOUT4 = 0x740, DIN2 = 0x920, DOE2 = 0xB20, DOE4 = 0xB40;

// One SSP block (SSP1 for port 1, SSP2 for ports 2 and 3).
struct SspBlock {
  PlatRegPage regs;
  // Pin control is mapped beside the block's own registers because the chip selects are driven as
  // GPIO outputs, not by the block.
  PlatRegPage pins;
  uint8_t version;
  int port;  // the port that opened it, 0 when closed
};
SspBlock blocks[2];

bool validPort(int port) { return port >= 1 && port <= 3; }
SspBlock& blockOf(int port) { return blocks[port == 1 ? 0 : 1]; }
// Ports 2 and 3 share one block, so the stored number must match exactly: while port 2 holds it,
// calls for port 3 are refused.
bool portOpen(int port) { return validPort(port) && blockOf(port).port == port; }

// A chip select: its data-out register, pin and active level.
struct ChipSelect {
  uint32_t dout;
  uint32_t pin;
  bool activeHigh;
};

// Pairs not listed here return false and leave *cs untouched. Port 1 select 2 and port 3 select 1
// are the same pin, bank 2 pin 5.
bool chipSelect(const SpiUsage* u, ChipSelect* cs) {
  if (!u || !validPort(u->port)) return false;
  if (u->port == 1 && (u->cs == 1 || u->cs == 2)) *cs = {DOUT2, u->cs == 1 ? 15u : 5u, false};
  else if (u->port == 2 && (u->cs == 1 || u->cs == 3)) *cs = {DOUT2, u->cs == 1 ? 11u : 13u, false};
  else if (u->port == 2 && u->cs == 4) *cs = {DOUT4, 5, true};
  else if (u->port == 3 && u->cs == 1) *cs = {DOUT2, 5, false};
  else return false;
  return true;
}

uint32_t rd(const PlatRegPage& p, uint32_t reg) { return PLAT_RegRead(&p, reg); }
void wr(const PlatRegPage& p, uint32_t reg, uint32_t v) { PLAT_RegWrite(&p, reg, v); }

// Polls until (reg & mask) is set (or clear); false after polls reads.
bool waitReg(const PlatRegPage& p, uint32_t reg, uint32_t mask, bool set, uint32_t polls) {
  for (uint32_t i = 0; i < polls; ++i)
    if (((rd(p, reg) & mask) != 0) == set) return true;
  return false;
}

// TIMING values by divider index: clock divide in bits 8-15, rate in 0-7.
uint32_t timingFor(int divider) {
  // The bit rate is clock / (divide * (1 + rate)), so from 24 MHz the index reads as MHz: 1 gives
  // 24 / (3 * 8) = 1, 6 gives 24 / (2 * 2) = 6, 12 gives 24 / (2 * 1) = 12. An index not listed
  // gets 24 / (3 * 2) = 4 MHz.
  switch (divider) {
    case 1: return 0x0307;
    case 2: return 0x0303;
    case 6: return 0x0201;
    case 8: return 0x0300;
    case 12: return 0x0200;
    default: return 0x0301;
  }
}

// The block's clock from the 24 MHz crystal, ungated, divider 1.
bool clockUp(int port) {
  PlatRegPage clk;
  if (!PLAT_RegOpen(&clk, CLKCTRL_BASE)) return false;
  uint32_t reg = port == 1 ? CLK_SSP1 : CLK_SSP2;
  // An earlier divider change must settle before the register is written again. The result is not
  // used: set-up goes on after a time-out.
  waitReg(clk, reg, CLK_BUSY, false, kSspPolls);
  wr(clk, reg, (rd(clk, reg) & ~(CLK_GATE | CLK_DIV)) | 1u);
  PLAT_SleepNs(1000);
  wr(clk, CLKSEQ_SET, port == 1 ? 0x10u : 0x20u);
  PLAT_RegClose(&clk);
  return true;
}

// Soft reset and clock gate, as for every block of the SoC.
void blockReset(const PlatRegPage& p) {
  wr(p, SSP_CTRL0 + CLR, SFTRST);
  waitReg(p, SSP_CTRL0, SFTRST, false, kResetPolls);
  wr(p, SSP_CTRL0 + CLR, CLKGATE);
  waitReg(p, SSP_CTRL0, CLKGATE, false, kResetPolls);
  // The clock gate is not written here: the block gates itself when soft reset takes hold, so
  // CLKGATE reading as set shows that the reset happened.
  wr(p, SSP_CTRL0 + SET, SFTRST);
  waitReg(p, SSP_CTRL0, CLKGATE, true, kResetPolls);
  PLAT_SleepNs(100000);
  wr(p, SSP_CTRL0 + CLR, SFTRST);
  wr(p, SSP_CTRL0 + CLR, CLKGATE);
  PLAT_SleepNs(10000);
}

// Pins of the port; each chip select an output at its inactive level.
void pinsUp(const PlatRegPage& p, int port) {
  if (port == 1) {
    wr(p, MUXSEL4 + CLR, 0x3F000000);
    wr(p, MUXSEL4 + SET, 0xC0000000);
    wr(p, MUXSEL4 + SET, 0x00000C00);
    wr(p, DRIVE9 + CLR, 0x33330000);
    wr(p, DRIVE9 + SET, 0x44440000);
    wr(p, PULL2 + SET, 0xF000);
    // The output level is written before the output enable, here and for the other ports, so a
    // select never pulses active when its pin starts to drive.
    wr(p, DOUT2 + SET, 1u << 15 | 1u << 5);
    wr(p, DOE2 + SET, 1u << 15 | 1u << 5);
  } else if (port == 2) {
    wr(p, MUXSEL5 + CLR, 0x3F);
    wr(p, MUXSEL5 + SET, 0xCC0);
    wr(p, MUXSEL8 + SET, 0xC00);
    wr(p, DRIVE10 + CLR, 0x303333);
    wr(p, DRIVE10 + SET, 0x404444);
    wr(p, PULL2 + SET, 0x2F0000);
    wr(p, DRIVE16 + CLR, 0x300000);
    wr(p, DRIVE16 + SET, 0x400000);
    wr(p, PULL4 + SET, 0x20);
    wr(p, DOUT2 + SET, 1u << 11 | 1u << 13);
    wr(p, DOUT4 + CLR, 1u << 5);  // chip select 4 is active high
    wr(p, DOE2 + SET, 1u << 11 | 1u << 13);
    wr(p, DOE4 + SET, 1u << 5);
  } else {
    wr(p, MUXSEL4 + CLR, 0xFF00);
    wr(p, MUXSEL4 + SET, 0x5D00);
    wr(p, DOUT2 + SET, 1u << 5);
    wr(p, DOE2 + SET, 1u << 5);
    wr(p, DRIVE8 + CLR, 0x33330000);
    wr(p, DRIVE8 + SET, 0x44440000);
    wr(p, PULL2 + SET, 0xF0);
  }
}

int selectCs(const SpiUsage* u, bool active) {
  ChipSelect cs;
  if (!chipSelect(u, &cs) || !portOpen(u->port)) return 0;
  // The pin goes high when the wanted state equals the active level. Port 1 select 1 is active
  // low, so enabling it gives true == false, and bit 15 is written to the clear alias.
  bool high = active == cs.activeHigh;
  wr(blockOf(u->port).pins, cs.dout + (high ? SET : CLR), 1u << cs.pin);
  return 1;
}

// One byte through the block; false on a time-out.
bool transferByte(const PlatRegPage& p, uint8_t* b, bool read) {
  wr(p, SSP_XFER_SIZE, 1);
  wr(p, SSP_CTRL0 + (read ? SET : CLR), READ);
  wr(p, SSP_CTRL0 + SET, RUN);
  bool ok = waitReg(p, SSP_CTRL0, RUN, true, kSspPolls);
  if (ok) {
    wr(p, SSP_DATA, *b);
    wr(p, SSP_CTRL0 + SET, DATA_XFER);
    if (read) {
      // RUN being set does not mean that data has arrived; reading before the FIFO holds a word
      // would return a stale value.
      ok = waitReg(p, SSP_STATUS, STATUS_FIFO_EMPTY, false, kSspPolls);
      if (ok) *b = static_cast<uint8_t>(rd(p, SSP_DATA));
    }
    // The wait stands before "&& ok" so that it also runs after a FIFO time-out, giving the block
    // its chance to finish before the next byte.
    ok = waitReg(p, SSP_CTRL0, RUN, false, kSspPolls) && ok;
  }
  // Reached on the time-out paths too, so the next byte does not start with DATA_XFER still set.
  wr(p, SSP_CTRL0 + CLR, DATA_XFER);
  return ok;
}

}  // namespace

int spi_init(const SpiInit* init) {
  if (!init || !validPort(init->port)) return 0;
  SspBlock& b = blockOf(init->port);
  // A block opens once: a second open fails, even for the same port, until spi_close.
  if (b.port != 0) return 0;
  if (!clockUp(init->port)) return 0;
  if (!PLAT_RegOpen(&b.regs, init->port == 1 ? SSP1_BASE : SSP2_BASE)) return 0;
  if (!PLAT_RegOpen(&b.pins, PINCTRL_BASE)) {
    // Undoes the first mapping, since b.port is still 0 and spi_close would refuse to release it.
    PLAT_RegClose(&b.regs);
    return 0;
  }
  b.version = static_cast<uint8_t>(rd(b.regs, SSP_VERSION) >> 24);
  blockReset(b.regs);
  wr(b.regs, SSP_CTRL0 + CLR, 0x00300000);
  wr(b.regs, SSP_TIMING, timingFor(init->divider));
  // 8-bit words, SPI mode, clock polarity and phase from the mode bits.
  wr(b.regs, SSP_CTRL1 + CLR, 0xF0);
  wr(b.regs, SSP_CTRL1 + SET, 0x70);
  wr(b.regs, SSP_CTRL1 + CLR, 0x2000);
  wr(b.regs, SSP_CTRL1 + SET, 0x800);
  wr(b.regs, SSP_CTRL0 + CLR, 0x04000000);
  wr(b.regs, SSP_CTRL0 + SET, 0x08000000);
  wr(b.regs, SSP_CTRL1 + CLR, 0x600);
  // Line up the two mode bits at bits 9 and 10: mode 3 gives 0x600, mode 1 gives 0x200. Both were
  // cleared just before because the set alias can only add bits.
  wr(b.regs, SSP_CTRL1 + SET, static_cast<uint32_t>(init->mode & 3) << 9);
  wr(b.regs, SSP_CTRL1 + CLR, 0x10F);
  pinsUp(b.pins, init->port);
  // Set last, so that the other calls accept the port only once the block and its pins are ready.
  b.port = init->port;
  return 1;
}

int spi_enable_cs(const SpiUsage* usage) { return selectCs(usage, true); }
int spi_disable_cs(const SpiUsage* usage) { return selectCs(usage, false); }

int spi_data_trans(int port, uint8_t* buffer, int n, int read) {
  if (!portOpen(port) || !buffer || n < 0) return 0;
  const PlatRegPage& p = blockOf(port).regs;
  if (read) {
    // Reads have no length limit. On a time-out the bytes already received stay in the buffer,
    // though the call returns 0.
    for (int i = 0; i < n; ++i)
      if (!transferByte(p, buffer + i, true)) return 0;
    return 1;
  }
  // Written bytes are staged in a four-byte transmit buffer.
  uint8_t tx[4];
  // A longer write is refused before anything is sent, so callers split it: 10 bytes take calls of
  // 4, 4 and 2. Zero bytes succeed.
  if (n > 4) return 0;
  std::memcpy(tx, buffer, static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    if (!transferByte(p, tx + i, false)) return 0;
  return 1;
}

int spi_close(const SpiUsage* usage) {
  if (!usage || !portOpen(usage->port)) return 0;
  SspBlock& b = blockOf(usage->port);
  wr(b.regs, SSP_CTRL0 + CLR, 0x04000000);
  wr(b.regs, SSP_CTRL0 + CLR, 0x08000000);
  wr(b.regs, SSP_CTRL0 + SET, CLKGATE);
  waitReg(b.regs, SSP_CTRL0, CLKGATE, true, kResetPolls);
  PLAT_RegClose(&b.regs);
  PLAT_RegClose(&b.pins);
  // Frees the block for any port that uses it; after port 2 closes, port 3 may open it.
  b.port = 0;
  return 1;
}

// ---- Serial mode chains ----
//
// Bit-banged on SSP2's pins used as GPIO through the SoC window: clock bank 2
// pin 16, data pin 17, input pin 18; selects bank 4 pin 5 (chain 0, active
// high), bank 2 pins 19 (chain 1) and 21 (chain 2). The output images live in
// the kernel file /proc/Ssp2_Out_Data (three 32-bit words).

namespace {

constexpr uint32_t CLOCK = 1u << 16, DATA = 1u << 17, INPUT = 1u << 18;
constexpr uint32_t SEL1 = 1u << 19, SEL2 = 1u << 21, SEL0 = 1u << 5;
constexpr const char* kSsp2Image = "/proc/Ssp2_Out_Data";

bool chainsReady;

// Every write reaches the pins before the next one.
void pin(uint32_t reg, uint32_t value) {
  PLAT_SocWrite32(reg, value);
  // Masking the low four bits turns an alias back into its base register: DOUT2 + CLR is 0x728 and
  // flushes 0x720.
  PLAT_SocFlush(reg & ~0xFu, 4);
}

void chainsUp() {
  // Inactive levels go out before the outputs are enabled, so no chain sees a false select during
  // set-up.
  pin(DOUT4 + CLR, SEL0);
  pin(MUXSEL8 + SET, 3u << 10);
  pin(DOE4 + SET, SEL0);
  pin(DOUT2 + SET, SEL1 | SEL2);
  pin(MUXSEL5 + SET, 3u << 6 | 3u << 10);
  pin(DOE2 + SET, SEL1 | SEL2);
  pin(MUXSEL5 + SET, 3u << 4);
  pin(DOE2 + CLR, INPUT);
  pin(PULL2 + SET, INPUT);
  pin(DOUT2 + CLR, CLOCK);
  pin(MUXSEL5 + SET, 0x0F);
  pin(DOE2 + SET, CLOCK | DATA);
  chainsReady = true;
}

void chainSelect(int chain, bool active) {
  if (chain == 0) pin(DOUT4 + (active ? SET : CLR), SEL0);
  else pin(DOUT2 + (active ? CLR : SET), chain == 1 ? SEL1 : SEL2);
}

}  // namespace

uint16_t Ssp2_Xch(uint32_t set, uint32_t clear, int chain) {
  if (chain < 0 || chain > 2) return 0;
  if (!chainsReady) chainsUp();
  chainSelect(chain, true);
  uint8_t images[12] = {};
  PLAT_ReadFile(kSsp2Image, images, sizeof images);
  uint8_t* word = images + 4 * chain;
  // A bit in both masks ends up clear. Image 0x0005 with set 0x0002 and clear 0x0001 becomes
  // 0x0006. With both masks zero the stored image is sent again, which simply reads the inputs.
  uint32_t image = (UTIL_GetDword(word) | set) & ~clear;
  UTIL_PutDword(word, image);
  uint16_t in = 0;
  if (chain == 2) {
    // Chain 2 goes out lowest bit first, with data changing while the clock is low and the clock
    // rising after it.
    for (int i = 0; i < 12; ++i) {
      pin(DOUT2 + CLR, CLOCK);
      pin(DOUT2 + ((image >> i) & 1u ? SET : CLR), DATA);
      pin(DOUT2 + SET, CLOCK);
    }
  } else {
    // Chains 0 and 1 go out highest bit first. The input is sampled while the clock is high, so
    // the first bit read ends in bit 15 of the result.
    for (int i = 15; i >= 0; --i) {
      pin(DOUT2 + SET, CLOCK);
      in = static_cast<uint16_t>(in << 1 | ((PLAT_SocRead32(DIN2) & INPUT) ? 1 : 0));
      pin(DOUT2 + ((image >> i) & 1u ? SET : CLR), DATA);
      pin(DOUT2 + CLR, CLOCK);
    }
  }
  // Opening truncates the file, so all three words are written back, not just this chain's. The
  // select is still active here, and Ssp2_Busy reports 1 until the image is stored.
  int fd = PLAT_Open(kSsp2Image, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    PLAT_WriteAll(fd, images, sizeof images);
    PLAT_Close(fd);
  }
  chainSelect(chain, false);
  return in;
}

int Ssp2_Busy() {
  // Until chainsUp has run, a low output on the active-low selects would wrongly read as busy.
  if (!chainsReady) return 0;
  uint32_t d2 = PLAT_SocRead32(DOUT2), d4 = PLAT_SocRead32(DOUT4);
  return (d4 & SEL0) || !(d2 & SEL1) || !(d2 & SEL2) ? 1 : 0;
}

void SocBus_ResetState() { chainsReady = false; }

// ---- I2C0 ----

uint16_t KernelBuild;

namespace {

// Register offsets of I2C0 and the pin controller in the SoC window.
constexpr uint32_t I2C_CTRL0 = SOC_I2C0 + 0x00;
constexpr uint32_t I2C_TIMING0 = SOC_I2C0 + 0x10;
constexpr uint32_t I2C_TIMING1 = SOC_I2C0 + 0x20;
constexpr uint32_t I2C_TIMING2 = SOC_I2C0 + 0x30;
constexpr uint32_t I2C_CTRL1 = SOC_I2C0 + 0x40;
constexpr uint32_t I2C_STAT = SOC_I2C0 + 0x50;
constexpr uint32_t I2C_QUEUE1 = SOC_I2C0 + 0x68;
constexpr uint32_t I2C_QUEUE2 = SOC_I2C0 + 0x88;
constexpr uint32_t I2C_DATA = SOC_I2C0 + 0xA0;
constexpr uint32_t I2C_VERSION = SOC_I2C0 + 0xD0;
constexpr uint32_t PIN_MUXSEL7 = SOC_PINCTRL + 0x170;
constexpr uint32_t PIN_DRIVE15 = SOC_PINCTRL + 0x3F0;
constexpr uint32_t PIN_PULL3 = SOC_PINCTRL + 0x630;
constexpr uint32_t kI2cPolls = 0xFFFFF;

bool i2cReady;
bool i2cRegisters;  // driven through the register window
uint32_t i2cVersion;
uint32_t i2cTiming = 1;

bool waitBit(uint32_t reg, uint32_t mask, bool set, uint32_t polls) {
  for (uint32_t i = 0; i < polls; ++i)
    if (((PLAT_SocRead32(reg) & mask) != 0) == set) return true;
  return false;
}

void regTiming(int mode) {
  bool fast = mode == 2;
  PLAT_SocWrite32(I2C_TIMING0, fast ? 0x000F0007u : 0x00780030u);
  PLAT_SocWrite32(I2C_TIMING1, fast ? 0x001F000Fu : 0x00800030u);
  PLAT_SocWrite32(I2C_TIMING2, fast ? 0x0015000Du : 0x0032001Eu);
}

// Runs the queued command and waits for completion and an idle bus.
bool regRun() {
  PLAT_SocWrite32(I2C_CTRL0 + SET, 1u << 29);
  // The idle wait is skipped if completion times out. The completion flag 0x40 stays set here, and
  // the caller must clear it.
  bool ok = waitBit(I2C_CTRL1, 0x40, true, kI2cPolls) && waitBit(I2C_STAT, 1u << 9, false, kI2cPolls);
  return ok;
}

bool regAcked() {
  // Without this the next regRun would see the old completion flag and return before its own
  // transfer had finished.
  PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x40);
  if (!(PLAT_SocRead32(I2C_STAT) & (1u << 28))) return true;
  PLAT_SocWrite32(I2C_CTRL1 + SET, 1u << 28);
  if (PLAT_SocRead32(I2C_CTRL1) & 0x20) PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x20);
  return false;
}

bool regAddress(uint8_t address, bool probe) {
  PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x06000000);
  // Both words carry a count of 1 in the low half. They differ in bit 20, which ends with a stop,
  // and bit 21, which holds the clock for the data phase.
  PLAT_SocWrite32(I2C_CTRL0 + SET, probe ? 0x00190001u : 0x00290001u);
  PLAT_SocWrite32(I2C_DATA, address);
  if (!regRun()) return false;
  return regAcked();
}

void regEnd() {
  PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x6000FFFF);
  // Drops the stop bit, since the set alias would otherwise carry it into the next address phase.
  PLAT_SocWrite32(I2C_CTRL0 + CLR, 0x00100000);
  PLAT_SocWrite32(I2C_CTRL1 + SET, 0x06000000);
}

bool regWrite(uint8_t address, const uint8_t* data, int n) {
  if (!regAddress(address & 0xFE, false)) return false;
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    bool last = i == n - 1;
    // The old count has to go first because the set alias only adds bits: a 4 set over a leftover
    // 1 would read as 5.
    PLAT_SocWrite32(I2C_CTRL0 + CLR, 0x0069FFFF);
    // Each byte is its own command. The clock is held between bytes, and the stop follows the last
    // one.
    PLAT_SocWrite32(I2C_CTRL0 + SET, (last ? 0x00110001u : 0x00210001u));
    PLAT_SocWrite32(I2C_DATA, data[i]);
    ok = regRun() && regAcked();
  }
  regEnd();
  return ok;
}

bool regRead(uint8_t address, uint8_t* buffer, int n) {
  if (!regAddress(address | 1, false)) return false;
  PLAT_SocWrite32(I2C_CTRL0 + CLR, 0x0069FFFF);
  PLAT_SocWrite32(I2C_CTRL0 + SET, 0x06100000u | static_cast<uint32_t>(n & 0xFFFF));
  if (!regRun()) {
    regEnd();
    return false;
  }
  // Data arrives as 32-bit words, lowest byte first. For n = 6 two words are read: four bytes come
  // from the first and two from the second.
  for (int i = 0; i < n; i += 4) {
    uint32_t word = PLAT_SocRead32(I2C_DATA);
    for (int k = 0; k < 4 && i + k < n; ++k) buffer[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x40);
  waitBit(I2C_STAT, 1u << 11, false, kI2cPolls);
  PLAT_SocWrite32(I2C_CTRL1 + SET, 0x80);
  waitBit(I2C_STAT, 1u << 10, false, kI2cPolls);
  PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x6000FFFF);
  PLAT_SocWrite32(I2C_CTRL0 + CLR, 0x0610FFFF);
  PLAT_SocWrite32(I2C_CTRL1 + SET, 0x06000000);
  return true;
}

// Block reset as for the SSP blocks: soft reset and clock gate.
void regReset() {
  PLAT_SocWrite32(I2C_CTRL0 + CLR, 1u << 31);
  waitBit(I2C_CTRL0, 1u << 31, false, 10);
  PLAT_SocWrite32(I2C_CTRL0 + CLR, 1u << 30);
  waitBit(I2C_CTRL0, 1u << 30, false, 10);
  PLAT_SocWrite32(I2C_CTRL0 + SET, 1u << 31);
  waitBit(I2C_CTRL0, 1u << 30, true, 10);
  PLAT_SleepNs(100000);
  PLAT_SocWrite32(I2C_CTRL0 + CLR, 1u << 31);
  PLAT_SocWrite32(I2C_CTRL0 + CLR, 1u << 30);
  PLAT_SleepNs(10000);
}

}  // namespace

int i2c0_init() {
  int tens = (plc_reg[REGW_KERNEL_REV + 3] >> 8) - '0';
  int units = plc_reg[REGW_KERNEL_REV + 4] - '0';
  // The digits are characters: '2' and '8' give 10 * 2 + 8 = 28, which selects the register
  // window, while '3' and '2' give 32, which selects kernel calls.
  KernelBuild = static_cast<uint16_t>(10 * tens + units);
  i2cRegisters = false;
  if (KernelBuild >= 32) {
    i2cReady = true;
    return 1;
  }
  if (!PLAT_SocMap()) return 0;
  PLAT_SocWrite32(PIN_MUXSEL7 + CLR, 0xF0000);
  PLAT_SocWrite32(PIN_DRIVE15 + CLR, 0x33);
  PLAT_SocWrite32(PIN_DRIVE15 + SET, 0x44);
  PLAT_SocWrite32(PIN_PULL3 + SET, 0x3000000);
  i2cVersion = PLAT_SocRead32(I2C_VERSION);
  regReset();
  regTiming(1);
  PLAT_SocWrite32(I2C_CTRL0 + SET, 0x20000);
  PLAT_SocWrite32(I2C_CTRL1 + SET, 0x08000000);
  PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x6000FFFF);
  PLAT_SocWrite32(I2C_QUEUE1, 0xFFFFFFFFu);
  PLAT_SocWrite32(I2C_QUEUE2, 0xFFFFFFFFu);
  i2cRegisters = true;
  i2cReady = true;
  return 1;
}

int i2c_timing(int mode) {
  if (mode != 1 && mode != 2) return 0;
  i2cTiming = static_cast<uint32_t>(mode);
  // The register path applies a new mode at once; the kernel path passes it with each call. Call
  // this after i2c0_init, which loads standard timing into the registers.
  if (i2cRegisters) regTiming(mode);
  return 1;
}

int i2c0_query(uint8_t address, int flag) {
  if (!i2cReady) return 0;
  if (i2cRegisters) {
    bool ok = regAddress(address, flag == 1);
    // With any other flag the clock stays held, so a data phase has to follow.
    if (flag == 1) regEnd();
    return ok ? 1 : 0;
  }
  return PLAT_I2cCall(address, nullptr, 0, i2cTiming, 0) != 0 ? 1 : 0;
}

int i2c_data_write(uint8_t address, const uint8_t* data, int n) {
  if (!i2cReady || n <= 0 || !data) return 0;
  if (i2cRegisters) return regWrite(address, data, n) ? 1 : 0;
  uint8_t buf[128];
  // This limit applies to the kernel path alone; the register path has returned already.
  if (n > static_cast<int>(sizeof buf)) return 0;
  std::memcpy(buf, data, static_cast<size_t>(n));
  return PLAT_I2cCall(address & 0xFE, buf, static_cast<uint32_t>(n), i2cTiming, 0) == 0 ? 1 : 0;
}

int i2c_data_read(uint8_t address, uint8_t* buffer, int n) {
  if (!i2cReady || n <= 0 || !buffer) return 0;
  if (i2cRegisters) return regRead(address, buffer, n) ? 1 : 0;
  return PLAT_I2cCall(address | 1, buffer, static_cast<uint32_t>(n), i2cTiming, 1) == 0 ? 1 : 0;
}

int i2c0_close() {
  // Gates the block's clock only if this driver ran it; on the kernel path the registers are left
  // alone.
  if (i2cRegisters) PLAT_SocWrite32(I2C_CTRL0 + SET, 1u << 30);
  i2cReady = false;
  i2cRegisters = false;
  return 1;
}

void I2C0_ResetState() {
  // Only variables are reset and no register is touched, so i2c0_init must run again before the
  // next transfer.
  i2cReady = false;
  i2cRegisters = false;
  i2cTiming = 1;
  KernelBuild = 0;
}
