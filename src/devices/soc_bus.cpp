// SoC SPI register drivers and the serial mode chains.
//
// Until the SSP register sequences are built, the ports exist only on the
// simulated device, where SSP1 carries the simulated FPGA; on the real device
// every call fails.
#include "devices/soc_bus.h"

#include <cstdio>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "graphics/util.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"

namespace {

bool portOpen[4];

bool validPort(int port) { return port >= 1 && port <= 3; }

bool validCs(const SpiUsage* u) {
  if (!u || !validPort(u->port)) return false;
  if (u->port == 1) return u->cs == 1 || u->cs == 2;
  if (u->port == 2) return u->cs == 1 || u->cs == 3 || u->cs == 4;
  return u->cs == 1;
}

int selectCs(const SpiUsage* u, bool active) {
  if (!validCs(u) || !portOpen[u->port]) return 0;
  PLAT_SpiSelect(u->port, u->cs, active);
  return 1;
}

}  // namespace

int spi_init(const SpiInit* init) {
  if (!init || !validPort(init->port) || !PLAT_IsSimulated()) return 0;
  if (portOpen[init->port]) return 0;
  portOpen[init->port] = true;
  return 1;
}

int spi_enable_cs(const SpiUsage* usage) { return selectCs(usage, true); }
int spi_disable_cs(const SpiUsage* usage) { return selectCs(usage, false); }

int spi_data_trans(int port, uint8_t* buffer, int n, int read) {
  if (!validPort(port) || !portOpen[port] || !buffer || n < 0) return 0;
  if (!read && n > 4) return 0;
  for (int i = 0; i < n; ++i) {
    uint8_t in = PLAT_SpiTransfer(port, read ? 0xFF : buffer[i]);
    if (read) buffer[i] = in;
  }
  return 1;
}

int spi_close(const SpiUsage* usage) {
  if (!usage || !validPort(usage->port) || !portOpen[usage->port]) return 0;
  portOpen[usage->port] = false;
  return 1;
}

// The chains' output images live in the kernel file /proc/Ssp2_Out_Data (three
// 32-bit words). Until the pin-level shifting is built only the images are
// kept; nothing is shifted in.
uint16_t Ssp2_Xch(uint32_t set, uint32_t clear, int chain) {
  if (chain < 0 || chain > 2) return 0;
  uint8_t images[12] = {};
  if (FILE* f = PLAT_Fopen("/proc/Ssp2_Out_Data", "rb")) {
    size_t got = std::fread(images, 1, sizeof images, f);
    (void)got;
    std::fclose(f);
  }
  uint8_t* word = images + 4 * chain;
  UTIL_PutDword(word, (UTIL_GetDword(word) | set) & ~clear);
  if (FILE* f = PLAT_Fopen("/proc/Ssp2_Out_Data", "wb")) {
    std::fwrite(images, 1, sizeof images, f);
    std::fclose(f);
  }
  return 0;
}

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
constexpr uint32_t SET = 4, CLR = 8;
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
  bool ok = waitBit(I2C_CTRL1, 0x40, true, kI2cPolls) && waitBit(I2C_STAT, 1u << 9, false, kI2cPolls);
  return ok;
}

bool regAcked() {
  PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x40);
  if (!(PLAT_SocRead32(I2C_STAT) & (1u << 28))) return true;
  PLAT_SocWrite32(I2C_CTRL1 + SET, 1u << 28);
  if (PLAT_SocRead32(I2C_CTRL1) & 0x20) PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x20);
  return false;
}

bool regAddress(uint8_t address, bool probe) {
  PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x06000000);
  PLAT_SocWrite32(I2C_CTRL0 + SET, probe ? 0x00190001u : 0x00290001u);
  PLAT_SocWrite32(I2C_DATA, address);
  if (!regRun()) return false;
  return regAcked();
}

void regEnd() {
  PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x6000FFFF);
  PLAT_SocWrite32(I2C_CTRL0 + CLR, 0x00100000);
  PLAT_SocWrite32(I2C_CTRL1 + SET, 0x06000000);
}

bool regWrite(uint8_t address, const uint8_t* data, int n) {
  if (!regAddress(address & 0xFE, false)) return false;
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    bool last = i == n - 1;
    PLAT_SocWrite32(I2C_CTRL0 + CLR, 0x0069FFFF);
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
  // The simulated window has no I2C engine: its transfers take the kernel
  // call's road to the module bus model once the block is set up.
  if (!PLAT_IsSimulated()) {
    regReset();
    regTiming(1);
    PLAT_SocWrite32(I2C_CTRL0 + SET, 0x20000);
    PLAT_SocWrite32(I2C_CTRL1 + SET, 0x08000000);
    PLAT_SocWrite32(I2C_CTRL1 + CLR, 0x6000FFFF);
    PLAT_SocWrite32(I2C_QUEUE1, 0xFFFFFFFFu);
    PLAT_SocWrite32(I2C_QUEUE2, 0xFFFFFFFFu);
    i2cRegisters = true;
  }
  i2cReady = true;
  return 1;
}

int i2c_timing(int mode) {
  if (mode != 1 && mode != 2) return 0;
  i2cTiming = static_cast<uint32_t>(mode);
  if (i2cRegisters) regTiming(mode);
  return 1;
}

int i2c0_query(uint8_t address, int flag) {
  if (!i2cReady) return 0;
  if (i2cRegisters) {
    bool ok = regAddress(address, flag == 1);
    if (flag == 1) regEnd();
    return ok ? 1 : 0;
  }
  return PLAT_I2cCall(address, nullptr, 0, i2cTiming, 0) != 0 ? 1 : 0;
}

int i2c_data_write(uint8_t address, const uint8_t* data, int n) {
  if (!i2cReady || n <= 0 || !data) return 0;
  if (i2cRegisters) return regWrite(address, data, n) ? 1 : 0;
  uint8_t buf[128];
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
  if (i2cRegisters) PLAT_SocWrite32(I2C_CTRL0 + SET, 1u << 30);
  i2cReady = false;
  i2cRegisters = false;
  return 1;
}

void I2C0_ResetState() {
  i2cReady = false;
  i2cRegisters = false;
  i2cTiming = 1;
  KernelBuild = 0;
}
