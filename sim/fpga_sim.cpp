// Simulated FPGA behind SSP1.
#include "sim/fpga_sim.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace {

// Models an FPGA on a serial bus, with a configuration port on chip select 1 and a register port
// on 2. Selecting starts a frame, the transfers deliver four header bytes and then data, and
// deselecting ends it. Register data acts byte by byte, whereas a configuration command takes
// effect only at the deselect. Bus calls and test calls share one state under one mutex, taken
// after the time slice is deferred. Calls that change the state set it up first if nothing has
// done so yet.
struct SimFpga {
  bool init = false;
  uint32_t jtagId;
  uint8_t regs[65536];
  int selected;          // active chip select, 0 = none
  uint8_t header[4];
  uint32_t count;        // bytes seen in the current frame
  uint32_t registerFrames, writeFrames, idReads;
  // Configuration port.
  bool enabled, done, configured;
  int busyPolls;
  uint32_t address, programmed, configBytes, erases;
  int corrupt;
  uint8_t frameIn[SIM_FPGA_FRAME_BYTES];
};

uint8_t g_frames[SIM_FPGA_FRAMES][SIM_FPGA_FRAME_BYTES];

SimFpga g;
// Held with the time slice deferred: the scan inside a slice reaches the
// model too, and must never wait for a lock its own thread holds.
std::mutex g_mutex;

// The caller holds g_mutex. Setting init here keeps a later ensure() from wiping the state again.
void resetLocked() {
  g.init = true;
  g.jtagId = 0x809409C2u;
  std::memset(g.regs, 0, sizeof g.regs);
  g.regs[1] = 1;
  g.regs[2] = SIM_FPGA_VERSION;
  g.selected = 0;
  g.count = 0;
  g.registerFrames = 0;
  g.writeFrames = 0;
  g.idReads = 0;
  g.enabled = g.done = g.configured = false;
  g.busyPolls = 0;
  g.address = g.programmed = g.configBytes = g.erases = 0;
  // Minus one matches no frame, since 0 is a valid index.
  g.corrupt = -1;
  std::memset(g_frames, 0xFF, sizeof g_frames);
}

// Inputs of the FPGA: counter input levels, counter status and readings,
// pulse channel status. Writes from the bus leave them.
bool readOnly(uint16_t reg) {
  if (reg == 203 || reg == 66 || reg == 130) return true;
  if (reg >= 192 && reg < 320) {
    // From 192 on, each counter has 32 registers, with its status at offset 10 and its readings at
    // 24 to 31. Register 234 gives 42 % 32 = 10, so it is read-only.
    uint16_t k = static_cast<uint16_t>((reg - 192) % 32);
    return k == 10 || (k >= 24 && k < 32);
  }
  return false;
}

// Erase takes a few status polls before the port reports ready.
constexpr int kErasePolls = 3;

// The frame bits arrive behind two padding bits; they are kept aligned.
void storeFrame() {
  // Outside configuration mode or past the last frame nothing is stored, and the address stays.
  if (!g.enabled || g.address >= SIM_FPGA_FRAMES) return;
  uint8_t* f = g_frames[g.address++];
  for (int i = 0; i < SIM_FPGA_FRAME_BYTES; ++i) {
    // Each stored byte takes six bits of its own input byte and the top two of the next: 0x3F
    // followed by 0xC0 becomes 0xFC | 0x03 = 0xFF.
    uint8_t next = i + 1 < SIM_FPGA_FRAME_BYTES ? g.frameIn[i + 1] : 0;
    f[i] = static_cast<uint8_t>(g.frameIn[i] << 2 | next >> 6);
  }
  ++g.programmed;
}

// The configuration state as a test sees it from outside (sim/fpga.out),
// rewritten whole at each erase and refresh.
void publishLocked() {
  if (!PLAT_IsSimulated()) return;
  char text[96];
  std::snprintf(text, sizeof text, "configured = %d\nframes = %u\nerases = %u\n", g.configured ? 1 : 0,
                static_cast<unsigned>(g.programmed), static_cast<unsigned>(g.erases));
  // Writing beside the file and renaming keeps a reader from ever seeing half of the text.
  const std::string path = PLAT_SimPath("fpga.out"), tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(text, f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

// Runs at the deselect, when the frame's length is known. Erasing leaves the frame address alone;
// only 0x84 returns it to 0.
void configCommand() {
  switch (g.header[0]) {
    case 0xAC: g.enabled = true; break;
    case 0xC0:
      if (!g.enabled) break;
      std::memset(g_frames, 0xFF, sizeof g_frames);
      g.programmed = 0;
      g.done = g.configured = false;
      g.busyPolls = kErasePolls;
      ++g.erases;
      publishLocked();
      break;
    case 0x84: g.address = 0; break;
    case 0xE6:
      // Just a complete frame of 4 + 80 bytes is stored; any other length leaves the address where
      // it was.
      if (g.count == 4 + SIM_FPGA_FRAME_BYTES) storeFrame();
      break;
    // Read-back shares the address with programming, so 0x84 has to come between programming and
    // verifying.
    case 0x56: ++g.address; break;
    case 0xF4: if (g.enabled) g.done = true; break;
    case 0x78:
      g.configured = g.done && g.programmed == SIM_FPGA_FRAMES;
      publishLocked();
      break;
    case 0xC4: g.enabled = false; break;
    default: break;
  }
}

uint8_t configByte(uint32_t k, uint8_t out) {
  switch (g.header[0]) {
    // Least significant byte first: 0x809409C2 is read as C2, 09, 94, 80.
    case 0x98: return k < 4 ? static_cast<uint8_t>(g.jtagId >> (8 * k)) : 0xFF;
    case 0x4D: return g.busyPolls > 0 ? 0x80 : 0x00;
    case 0x4A:
      if (k) return 0xFF;
      // The first status byte of each frame uses up one busy poll. After an erase three polls read
      // 0x00 and the fourth 0x80; command 0x4D looks at the counter without lowering it.
      if (g.busyPolls > 0) {
        --g.busyPolls;
        return 0x00;
      }
      return 0x80;
    case 0xE6:
      if (k < SIM_FPGA_FRAME_BYTES) g.frameIn[k] = out;
      return 0xFF;
    case 0x56: {
      if (g.address >= SIM_FPGA_FRAMES || k >= SIM_FPGA_FRAME_BYTES) return 0xFF;
      uint8_t b = g_frames[g.address][k];
      // The flip touches only the byte sent out; the stored frame keeps its value.
      if (static_cast<int>(g.address) == g.corrupt && k == 10) b ^= 0x10;
      return b;
    }
    default: return 0xFF;
  }
}

void ensure() {
  if (!g.init) resetLocked();
}

}  // namespace

void SimFpga_Reset() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  resetLocked();
}

void SimFpga_SetJtagId(uint32_t id) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  ensure();
  g.jtagId = id;
}

// Skips the read-only test of the bus side, which is how the FPGA's inputs get their values.
void SimFpga_SetReg(uint16_t reg, uint8_t value) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  ensure();
  g.regs[reg] = value;
}

uint8_t SimFpga_GetReg(uint16_t reg) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  ensure();
  return g.regs[reg];
}

void SimFpga_Select(int cs, bool active) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  ensure();
  if (active) {
    g.selected = cs;
    g.count = 0;
    return;
  }
  // The counters are updated before configCommand() and before selected and count are cleared, as
  // they depend on both.
  if (g.selected == 2 && g.count >= 4) ++g.registerFrames;
  if (g.selected == 2 && g.count >= 4 && g.header[0] == 2) ++g.writeFrames;
  // Four header bytes and the four identifier bytes make a full read.
  if (g.selected == 1 && g.count >= 8 && g.header[0] == 0x98) ++g.idReads;
  if (g.selected == 1 && g.count >= 4) configCommand();
  g.selected = 0;
  g.count = 0;
}

uint8_t SimFpga_Transfer(uint8_t out) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  ensure();
  uint32_t i = g.count++;
  if (i < 4) {
    if (g.selected) g.header[i] = out;
    return 0xFF;
  }
  uint32_t k = i - 4;
  if (g.selected == 1) {
    ++g.configBytes;
    return configByte(k, out);
  }
  if (g.selected == 2) {
    // The sum is cut to 16 bits, so a transfer running past register 65535 continues at 0 and the
    // index stays inside regs.
    uint16_t reg = static_cast<uint16_t>((g.header[2] << 8 | g.header[3]) + k);
    // Bytes beyond the header's count read 0xFF and write nothing.
    if (k >= g.header[1]) return 0xFF;
    if (g.header[0] == 1) return g.regs[reg];
    if (g.header[0] == 2 && !readOnly(reg)) g.regs[reg] = out;
  }
  return 0xFF;
}

uint32_t SimFpga_RegisterFrames() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  return g.registerFrames;
}

uint32_t SimFpga_IdReads() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  return g.idReads;
}

uint32_t SimFpga_FramesProgrammed() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  return g.programmed;
}

bool SimFpga_Configured() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  return g.configured;
}

void SimFpga_Frame(uint32_t index, uint8_t* out) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  // An index past the end leaves out unchanged.
  if (index < SIM_FPGA_FRAMES) std::memcpy(out, g_frames[index], SIM_FPGA_FRAME_BYTES);
}

void SimFpga_CorruptFrame(int index) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  ensure();
  g.corrupt = index;
}

uint32_t SimFpga_ConfigBytes() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  return g.configBytes;
}

uint32_t SimFpga_WriteFrames() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  return g.writeFrames;
}
