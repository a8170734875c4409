// Simulated FPGA behind SSP1.
#include "sim/fpga_sim.h"

#include <cstring>
#include <mutex>

namespace {

struct SimFpga {
  bool init = false;
  uint32_t jtagId;
  uint8_t regs[65536];
  int selected;          // active chip select, 0 = none
  uint8_t header[4];
  uint32_t count;        // bytes seen in the current frame
  uint32_t registerFrames, idReads;
};

SimFpga g;
std::mutex g_mutex;

void resetLocked() {
  g.init = true;
  g.jtagId = 0x809409C2u;
  std::memset(g.regs, 0, sizeof g.regs);
  g.regs[1] = 1;
  g.regs[2] = SIM_FPGA_VERSION;
  g.selected = 0;
  g.count = 0;
  g.registerFrames = 0;
  g.idReads = 0;
}

void ensure() {
  if (!g.init) resetLocked();
}

}  // namespace

void SimFpga_Reset() {
  std::lock_guard<std::mutex> l(g_mutex);
  resetLocked();
}

void SimFpga_SetJtagId(uint32_t id) {
  std::lock_guard<std::mutex> l(g_mutex);
  ensure();
  g.jtagId = id;
}

void SimFpga_SetReg(uint16_t reg, uint8_t value) {
  std::lock_guard<std::mutex> l(g_mutex);
  ensure();
  g.regs[reg] = value;
}

uint8_t SimFpga_GetReg(uint16_t reg) {
  std::lock_guard<std::mutex> l(g_mutex);
  ensure();
  return g.regs[reg];
}

void SimFpga_Select(int cs, bool active) {
  std::lock_guard<std::mutex> l(g_mutex);
  ensure();
  if (active) {
    g.selected = cs;
    g.count = 0;
    return;
  }
  if (g.selected == 2 && g.count >= 4) ++g.registerFrames;
  if (g.selected == 1 && g.count >= 8 && g.header[0] == 0x98) ++g.idReads;
  g.selected = 0;
  g.count = 0;
}

uint8_t SimFpga_Transfer(uint8_t out) {
  std::lock_guard<std::mutex> l(g_mutex);
  ensure();
  uint32_t i = g.count++;
  if (i < 4) {
    if (g.selected) g.header[i] = out;
    return 0xFF;
  }
  uint32_t k = i - 4;
  if (g.selected == 1) {
    if (g.header[0] == 0x98 && k < 4) return static_cast<uint8_t>(g.jtagId >> (8 * k));
    return 0xFF;
  }
  if (g.selected == 2) {
    uint16_t reg = static_cast<uint16_t>((g.header[2] << 8 | g.header[3]) + k);
    if (k >= g.header[1]) return 0xFF;
    if (g.header[0] == 1) return g.regs[reg];
    if (g.header[0] == 2) g.regs[reg] = out;
  }
  return 0xFF;
}

uint32_t SimFpga_RegisterFrames() {
  std::lock_guard<std::mutex> l(g_mutex);
  return g.registerFrames;
}

uint32_t SimFpga_IdReads() {
  std::lock_guard<std::mutex> l(g_mutex);
  return g.idReads;
}
