// Simulated I/O modules on the module bus.
#include "sim/io_sim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "platform/platform.h"
#include "sim/fpga_sim.h"

namespace {

// Module kinds: the identification rows whose hardware the model carries.
constexpr int kNone = -1;

// Rows, by the module's ID word (first match, as the controller looks them up).
const uint16_t kIds[] = {0x0100, 0xA60F, 0xA00F, 0xA40F, 0xA20F, 0x720F, 0x700F, 0x7F0E, 0x7F0F, 0xBF0F,
                         0x3F0F, 0xDF0F, 0x5F0F, 0x9F0F, 0xAE0F, 0xAC0F, 0x500F, 0x520F, 0x8F0F, 0x0F0F,
                         0x1F0F, 0xDF0E, 0xEF0F, 0xEE0F, 0x6F0F, 0x6E0F, 0xAF0F};

// The rest of the model compares these positions as plain numbers, so an ID inserted in the middle
// would shift the behaviour of those after it. 0xAE0F, for example, is row 14, a generic module.
int rowOf(uint16_t id) {
  for (int i = 0; i < static_cast<int>(sizeof kIds / sizeof kIds[0]); ++i)
    if (kIds[i] == id) return i;
  return kNone;
}

// Rows whose carrier detect is shown on the slot 1 expander.
bool cellular(int row) { return row == 9 || row == 11 || (row >= 22 && row <= 27); }
bool expanderLines(int row) { return cellular(row) || row == 8 || row == 10 || row == 12; }

constexpr int kMaxAi = 16;
constexpr uint32_t kIdMemSize = 4096;
constexpr uint32_t kCalMemSize = 2048;
constexpr uint32_t kGenMemSize = 256;
constexpr int kLogSize = 256;
constexpr uint32_t kTxnMax = 1024;  // bytes a register-level transaction collects

// A transaction of a register-level master, between its start and its end.
struct Txn {
  bool open = false;
  uint8_t addr = 0;
  bool read = false;
  uint32_t len = 0;  // bytes moved so far (the first kTxnMax kept)
  uint8_t data[kTxnMax];
};

// The fields down to the meter registers are mostly what the slot file shows to the controller;
// the driven side holds what the controller wrote. The two memories have no initialiser, so
// resetSlot() has to fill them.
struct Slot {
  bool present = false;
  // 0x00FF stands for an empty slot.
  uint16_t id = 0x00FF;
  int row = kNone;
  uint32_t di = 0;
  uint16_t ai[kMaxAi] = {};
  uint32_t cnt[4] = {};
  int32_t cj = 0;       // cold-junction sensor, 1/16 degree C
  bool cjPresent = false;
  uint8_t dcd = 0;      // carrier detect of a modem board (1 active)
  uint8_t state = 0xE0;  // fieldbus-slave state byte
  uint8_t gdi = 8, gai = 2, gdq = 8, gaq = 2, gspeed = 2;  // generic header
  int32_t meter[256] = {};
  // Driven side.
  uint8_t latch[2] = {0xFF, 0xFF};  // ID / line expander 0x4C or 0x4E
  uint16_t aq[8] = {};
  // Bit k is set once channel k was written; outText() lists only those channels.
  uint8_t aqWritten = 0;
  uint8_t idMem[kIdMemSize];
  uint32_t idPtr = 0;
  uint8_t genMem[kGenMemSize];
  uint8_t genPtr = 0;
  uint8_t genDq[16] = {};
  uint16_t genAq[112] = {};
  time_t mtime = 0;
  long mtimeNs = 0;
  // Minus one records that no slot file was there at the last load.
  off_t size = -1;
  // Text of the last output file put in place, kept so that an unchanged state is not written
  // again.
  std::string lastOut;
};

struct Bus {
  Slot slots[2];
  // Slot-0 base-module expanders 0x40, 0x42 (one port), 0x44; row 5/6 boards 0x70/0x72.
  uint8_t exp40[2] = {0xFF, 0xFF}, exp42 = 0xFF, exp44[2] = {0xFF, 0xFF}, exp7x = 0xFF;
  uint8_t calMem[kCalMemSize];
  // Eight bits wide, so it wraps within a 256-byte block of the calibration memory.
  uint8_t calPtr = 0;
  uint8_t adcCfg = 0;         // external converter configuration byte
  uint8_t lm92Ptr = 0;
  uint8_t lm92Cfg = 0;
  uint16_t ctl[256] = {};     // row-21 I/O controller registers written
  uint8_t ctlPtr = 0;
  uint8_t meterPtr = 0;
  uint32_t meterCommands = 0;
  SimI2cStats stats = {};
  SimI2cRecord log[kLogSize];
  // logHead is the oldest record, and the next one goes logCount places further on, modulo
  // kLogSize.
  int logHead = 0, logCount = 0;
  uint8_t failAddr = 0;
  int failCount = 0;
  Txn txn;
  bool loaded = false;
  std::chrono::steady_clock::time_point lastLook{};
};

Bus g;
// Held with the time slice deferred: the scan inside a slice reaches the
// model too, and must never wait for a lock its own thread holds.
std::mutex g_mutex;

void resetSlot(Slot& s) {
  s = Slot();
  std::memset(s.idMem, 0xFF, sizeof s.idMem);
  std::memset(s.genMem, 0, sizeof s.genMem);
}

// Clearing loaded makes the next transfer or service read the slot files again. The caller holds
// g_mutex.
void resetLocked() {
  for (Slot& s : g.slots) resetSlot(s);
  g.exp40[0] = g.exp40[1] = 0xFF;
  g.exp42 = 0xFF;
  g.exp44[0] = g.exp44[1] = 0xFF;
  g.exp7x = 0xFF;
  std::memset(g.calMem, 0xFF, sizeof g.calMem);
  g.calPtr = g.adcCfg = g.lm92Ptr = g.lm92Cfg = g.ctlPtr = g.meterPtr = 0;
  std::memset(g.ctl, 0, sizeof g.ctl);
  g.meterCommands = 0;
  g.stats = {};
  g.logHead = g.logCount = 0;
  g.failAddr = 0;
  g.failCount = 0;
  g.txn.open = false;
  g.txn.len = 0;
  g.loaded = false;
  g.lastLook = {};
}

// ---- slot files ----

std::string slotPath(int slot) { return PLAT_SimPath(slot ? "io/slot1" : "io/slot0"); }

bool parseNumber(const char* s, int64_t* out) {
  char* end = nullptr;
  while (*s == ' ' || *s == '\t') ++s;
  bool neg = *s == '-';
  if (neg) ++s;
  // Base 0 takes the usual C prefixes: "0x10" is 16 and "010" is 8. Text after the number is
  // ignored.
  long long v = std::strtoll(s, &end, 0);
  // Without digits the line counts as unreadable, and the caller leaves the value at its default.
  if (end == s) return false;
  *out = neg ? -v : v;
  return true;
}

void applyKey(Slot& s, const std::string& key, int64_t v) {
  if (key == "id") {
    s.id = static_cast<uint16_t>(v);
    s.present = s.id != 0x00FF;
  } else if (key == "di") {
    s.di = static_cast<uint32_t>(v);
  } else if (key.size() > 2 && key.compare(0, 2, "ai") == 0) {
    // File keys count from 1: ai1 fills element 0 and ai16 the last. Numbers outside that range
    // are ignored.
    int n = std::atoi(key.c_str() + 2);
    if (n >= 1 && n <= kMaxAi) s.ai[n - 1] = static_cast<uint16_t>(v);
  } else if (key.size() == 4 && key.compare(0, 3, "cnt") == 0) {
    int n = key[3] - '0';
    if (n >= 1 && n <= 4) s.cnt[n - 1] = static_cast<uint32_t>(v);
  } else if (key == "cj") {
    s.cj = static_cast<int32_t>(v);
    // The sensor answers on the bus only if the file names it, even with the value 0.
    s.cjPresent = true;
  } else if (key == "dcd") {
    s.dcd = v ? 1 : 0;
  } else if (key == "state") {
    s.state = static_cast<uint8_t>(v);
  } else if (key == "gdi") {
    s.gdi = static_cast<uint8_t>(v);
  } else if (key == "gai") {
    s.gai = static_cast<uint8_t>(v);
  } else if (key == "gdq") {
    s.gdq = static_cast<uint8_t>(v);
  } else if (key == "gaq") {
    s.gaq = static_cast<uint8_t>(v);
  } else if (key == "gspeed") {
    // Three bits are kept because setGenericHeader() adds the value to 0xE0, giving 0xE0 to 0xE7.
    s.gspeed = static_cast<uint8_t>(v & 7);
  } else {
    // Metering chip readings by name.
    static const struct { const char* name; uint8_t reg; } kMeter[] = {
        {"wa", 0x01}, {"wb", 0x02}, {"wc", 0x03}, {"qa", 0x04}, {"qb", 0x05}, {"qc", 0x06},
        {"ia", 0x0A}, {"ib", 0x0B}, {"ic", 0x0C}, {"va", 0x0D}, {"vb", 0x0E}, {"vc", 0x0F},
        {"freq", 0x10}, {"status", 0x19}, {"vpeak", 0x21}, {"ipeak", 0x22}};
    // A key that matches no name here either is dropped without an error.
    for (const auto& m : kMeter)
      if (key == m.name) s.meter[m.reg] = static_cast<int32_t>(v);
  }
}

// Puts what the module shows on chips outside the bus model (the FPGA's
// counter inputs and readings) in place.
void publishFpga(const Slot& s) {
  bool counters = s.row >= 0 && (s.row <= 4 || s.row == 21);
  // Input bits 8 to 11 arrive inverted: di = 0x100 gives 0x0E. Modules without counters leave all
  // four levels high.
  uint8_t levels = counters ? static_cast<uint8_t>(~(s.di >> 8) & 0x0F) : 0x0F;
  // This takes the FPGA model's lock while g_mutex is held. The FPGA model never calls back into
  // this one, and that order has to stay.
  SimFpga_SetReg(203, levels);
  // Readings go out least significant byte first. The second counter fills registers 248 to 251.
  for (int k = 0; k < 4; ++k)
    for (int b = 0; b < 4; ++b)
      SimFpga_SetReg(static_cast<uint16_t>(216 + 32 * k + b), static_cast<uint8_t>(s.cnt[k] >> (8 * b)));
}

void loadSlotLocked(int slot) {
  Slot& s = g.slots[slot];
  std::string path = slotPath(slot);
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  // Both the old ID and the old contents are taken before the reset, as they decide what is put
  // back below.
  uint16_t oldId = s.id;
  // Memories and driven outputs survive a reread while the module stays.
  Slot keep = s;
  resetSlot(s);
  // Without a file the slot stays as reset: empty, with size -1.
  if (exists) {
    s.mtime = st.st_mtim.tv_sec;
    s.mtimeNs = st.st_mtim.tv_nsec;
    s.size = st.st_size;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        char* eq = std::strchr(line, '=');
        // Lines without an equals sign are skipped, so they can serve as remarks.
        if (!eq) continue;
        std::string key(line, static_cast<size_t>(eq - line));
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        size_t lead = key.find_first_not_of(" \t");
        if (lead == std::string::npos) continue;
        key = key.substr(lead);
        int64_t v;
        if (parseNumber(eq + 1, &v)) applyKey(s, key, v);
      }
      std::fclose(f);
    }
  }
  // Looked up after the whole file is read, since the id line may stand anywhere in it.
  s.row = s.present ? rowOf(s.id) : kNone;
  // Only the same module keeps its memories and outputs; a changed ID starts from the reset state.
  // The memory pointers return to 0 in both cases.
  if (s.present && s.id == oldId) {
    std::memcpy(s.idMem, keep.idMem, sizeof s.idMem);
    std::memcpy(s.genMem, keep.genMem, sizeof s.genMem);
    std::memcpy(s.latch, keep.latch, sizeof s.latch);
    std::memcpy(s.aq, keep.aq, sizeof s.aq);
    s.aqWritten = keep.aqWritten;
    std::memcpy(s.genDq, keep.genDq, sizeof s.genDq);
    std::memcpy(s.genAq, keep.genAq, sizeof s.genAq);
    s.lastOut = keep.lastOut;
  }
  // Modules found through the ID memory carry their ID's high byte at offset 8.
  if (s.present) s.idMem[8] = static_cast<uint8_t>(s.id >> 8);
  // Set after the old memory is restored, so that the file's state byte wins over the kept one.
  if (s.present && (s.row == 13)) s.idMem[1] = s.state;
  // Only slot 0 feeds the FPGA's inputs.
  if (slot == 0) publishFpga(s);
}

// ---- devices ----

uint8_t pinsLow(uint8_t latch, uint8_t pulled) { return static_cast<uint8_t>(latch & ~pulled); }

// The high byte the ID probes of a slot present. The ID expander carries it on
// its second port unless the module is found another way.
enum class Probe { None, Expander, Memory, Address };

Probe probeOf(int slot, const Slot& s) {
  if (!s.present) return Probe::None;
  uint8_t hi = static_cast<uint8_t>(s.id >> 8);
  // Checked before the row tests, because these modules answer at an address equal to their ID's
  // high byte and must not show up on the ID expander as well.
  if (slot == 0 && (hi == 0xA6 || hi == 0xA0 || hi == 0xA4 || hi == 0xA2 || hi == 0x50 || hi == 0x52) &&
      (s.id & 0xFF) == 0x0F)
    return Probe::Address;
  if (slot == 1 && (hi == 0x72 || hi == 0x70) && (s.id & 0xFF) == 0x0F) return Probe::Address;
  if (s.row == 13 || s.row == 14 || s.row == 15) return Probe::Memory;
  return Probe::Expander;
}

void memWrite(uint8_t* mem, uint32_t size, uint32_t* ptr, const uint8_t* d, uint32_t n) {
  // The pointer itself runs on and is reduced at each access: after byte 4095 of an ID memory
  // comes byte 0.
  for (uint32_t i = 0; i < n; ++i) mem[(*ptr)++ % size] = d[i];
}

void memRead(const uint8_t* mem, uint32_t size, uint32_t* ptr, uint8_t* d, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) d[i] = mem[(*ptr)++ % size];
}

// Generic-module memory: the header and a mailbox; reads of 0x10-0x1F give the
// inputs and of 0x20 on the analogue inputs, writes there take the outputs.
void genAccess(Slot& s, uint8_t* d, uint32_t n, bool read) {
  for (uint32_t i = 0; i < n; ++i) {
    // The offset has eight bits, so a long transfer goes from 0xFF on to 0x00.
    uint8_t off = s.genPtr++;
    // The four digital input bytes repeat through 0x10 to 0x1F, so 0x14 reads the same as 0x10.
    // Analogue inputs are words with the low byte first, and they repeat after 16.
    if (read) {
      if (off >= 0x10 && off < 0x20) d[i] = static_cast<uint8_t>(s.di >> (8 * ((off - 0x10) & 3)));
      else if (off >= 0x20) d[i] = static_cast<uint8_t>(s.ai[((off - 0x20) / 2) % kMaxAi] >> (8 * (off & 1)));
      else d[i] = s.genMem[off];
    } else {
      if (off >= 0x10 && off < 0x20) s.genDq[off - 0x10] = d[i];
      else if (off >= 0x20) {
        // The space from 0x20 to 0xFF holds 112 words, and each byte replaces one half of its
        // word. Offset 0x23 is the high byte of the second output.
        uint16_t& w = s.genAq[((off - 0x20) / 2) % 112];
        w = (off & 1) ? static_cast<uint16_t>((w & 0xFF) | d[i] << 8) : static_cast<uint16_t>((w & 0xFF00) | d[i]);
      } else {
        s.genMem[off] = d[i];
      }
    }
  }
}

// Runs before each access, so anything the controller wrote over these header fields is replaced
// by the slot file's values.
void setGenericHeader(Slot& s) {
  s.genMem[0] = s.genMem[0];
  s.genMem[1] = static_cast<uint8_t>(0xE0 + s.gspeed);
  s.genMem[4] = s.gdi;
  s.genMem[5] = s.gai;
  s.genMem[6] = s.gdq;
  s.genMem[7] = s.gaq;
  std::memcpy(s.genMem + 8, "GENERIC1", 8);
}

uint8_t byteOf(uint32_t v, int i) { return static_cast<uint8_t>(v >> (8 * i)); }

// Number of value bytes the metering chip sends for a register.
int meterWidth(uint8_t reg) {
  if ((reg >= 0x0A && reg <= 0x0F) || reg == 0x19) return 3;
  if (reg == 0x21 || reg == 0x22) return 1;
  return 2;
}

// One transfer to addr; false when no device acknowledges.
bool transferLocked(uint8_t addr, uint8_t* d, uint32_t n, bool read) {
  // Devices are tried in turn and the first match answers. An address probe comes with n = 0 and a
  // null d, so no branch may touch d before it has looked at n.
  Slot& s0 = g.slots[0];
  Slot& s1 = g.slots[1];
  uint8_t hi0 = static_cast<uint8_t>(s0.id >> 8);
  // Slot ID expanders (and line expanders of the same address).
  for (int slot = 0; slot < 2; ++slot) {
    Slot& s = g.slots[slot];
    if (addr != (slot ? 0x4E : 0x4C) || probeOf(slot, s) != Probe::Expander) continue;
    if (read) {
      // Inputs can only pull a pin low, and only where the latch is high. On row 7, di = 0x05 with
      // a latch of 0xFF reads 0xFA.
      uint8_t pulled0 = 0;
      if (slot == 0 && s.row == 7) pulled0 = static_cast<uint8_t>(s.di & 0x0F);
      if (slot == 0 && s.row == 21) pulled0 = 0x10;  // converter ready
      if (slot == 1 && cellular(s.row) && s.dcd) pulled0 = 0x20;
      // The second port shows the ID's high byte through the latch, so the full value appears only
      // while the latch bits are high.
      uint8_t pins[2] = {pinsLow(s.latch[0], pulled0), static_cast<uint8_t>(s.latch[1] & (s.id >> 8))};
      // Longer reads alternate between the two ports.
      for (uint32_t i = 0; i < n; ++i) d[i] = pins[i & 1];
    } else {
      for (uint32_t i = 0; i < n && i < 2; ++i) s.latch[i] = d[i];
    }
    return true;
  }
  // Slot ID memories, two-byte offsets.
  for (int slot = 0; slot < 2; ++slot) {
    Slot& s = g.slots[slot];
    if (addr != (slot ? 0x1E : 0x1C) || probeOf(slot, s) != Probe::Memory) continue;
    // A read goes on from the pointer left by the last access, so the controller first writes the
    // two offset bytes.
    if (read) {
      memRead(s.idMem, kIdMemSize, &s.idPtr, d, n);
    } else if (n >= 2) {
      // The offset arrives high byte first: 0x01, 0x20 selects 0x120. Any further bytes are stored
      // from there.
      s.idPtr = (static_cast<uint32_t>(d[0]) << 8 | d[1]) % kIdMemSize;
      memWrite(s.idMem, kIdMemSize, &s.idPtr, d + 2, n - 2);
    }
    return true;
  }
  // Presence addresses of modules found by their address.
  if (probeOf(0, s0) == Probe::Address && addr == hi0 && s0.row != 16 && s0.row != 17) return true;
  // Rows 5 and 6 use the address that proves their presence for their line expander too. Row 6
  // pulls bit 2 low while the carrier is present.
  if (probeOf(1, s1) == Probe::Address && addr == static_cast<uint8_t>(s1.id >> 8)) {
    if (read) for (uint32_t i = 0; i < n; ++i) d[i] = pinsLow(g.exp7x, s1.row == 6 && s1.dcd ? 0x04 : 0);
    else if (n) g.exp7x = d[0];
    return true;
  }
  // Generic-module memories.
  for (int slot = 0; slot < 2; ++slot) {
    Slot& s = g.slots[slot];
    uint8_t memAddr = s.row == 14 ? 0x0E : s.row == 15 ? 0x0C : 0;
    if (!memAddr || addr != memAddr) continue;
    setGenericHeader(s);
    if (read) {
      genAccess(s, d, n, true);
    } else if (n >= 1) {
      // The first byte sets the offset and the rest are written from it; a lone byte just prepares
      // a read.
      s.genPtr = d[0];
      genAccess(s, d + 1, n - 1, false);
    }
    return true;
  }
  int row0 = s0.row;
  bool base = row0 >= 0 && row0 <= 4;
  // Calibration memory of the modules that carry one (one-byte offsets, the
  // device address holds the upper offset bits).
  bool calMem = (row0 >= 0 && row0 <= 7) || row0 == 16 || row0 == 17 || s1.row == 5 || s1.row == 6 ||
                s1.row == 18 || s1.row == 19 || (s1.row >= 8 && s1.row <= 11);
  if (calMem && (addr & 0xF0) == 0xC0) {
    // Three address bits choose one of eight 256-byte blocks: 0xC4 gives block 2, which starts at
    // 0x200.
    uint32_t block = (addr & 0x0E) >> 1;
    if (read) {
      // The pointer wraps at 256, so a read never runs into the next block.
      for (uint32_t i = 0; i < n; ++i) d[i] = g.calMem[block * 256 + g.calPtr++];
    } else if (n >= 1) {
      g.calPtr = d[0];
      for (uint32_t i = 1; i < n; ++i) g.calMem[block * 256 + g.calPtr++] = d[i];
    }
    return true;
  }
  if (base) {
    if (addr == 0x40) {
      uint8_t pulled0 = static_cast<uint8_t>(s0.di & 0xFF);
      // Input bit 31 pulls down bit 1 of the port that otherwise carries outputs; dqOf() leaves
      // that bit out for rows 2 to 4.
      uint8_t pulled1 = (s0.di & 0x80000000u) ? 0x02 : 0;
      if (read) {
        uint8_t pins[2] = {pinsLow(g.exp40[0], pulled0), pinsLow(g.exp40[1], pulled1)};
        for (uint32_t i = 0; i < n; ++i) d[i] = pins[i & 1];
      } else {
        for (uint32_t i = 0; i < n && i < 2; ++i) g.exp40[i] = d[i];
      }
      return true;
    }
    if (addr == 0x42 && row0 >= 2) {
      if (read) for (uint32_t i = 0; i < n; ++i) d[i] = g.exp42;
      else if (n) g.exp42 = d[0];
      return true;
    }
    if (addr == 0x44 && row0 >= 2) {
      // Only row 3 has inputs here: di bits 12 to 19 on the first port and 20 to 23 on the second.
      uint8_t pulled0 = row0 == 3 ? static_cast<uint8_t>(s0.di >> 12) : 0;
      uint8_t pulled1 = row0 == 3 ? static_cast<uint8_t>((s0.di >> 20) & 0x0F) : 0;
      if (read) {
        uint8_t pins[2] = {pinsLow(g.exp44[0], pulled0), pinsLow(g.exp44[1], pulled1)};
        for (uint32_t i = 0; i < n; ++i) d[i] = pins[i & 1];
      } else {
        for (uint32_t i = 0; i < n && i < 2; ++i) g.exp44[i] = d[i];
      }
      return true;
    }
  }
  if (row0 == 4) {
    if (addr == 0x9C) {
      if (read) {
        // Bit 5 of the configuration byte chooses between the first and second analogue input. The
        // value goes out high byte first, followed by a zero byte.
        uint16_t v = s0.ai[(g.adcCfg >> 5) & 1];
        uint8_t r[3] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 0x00};
        for (uint32_t i = 0; i < n; ++i) d[i] = i < 3 ? r[i] : 0xFF;
      } else if (n) {
        g.adcCfg = d[0];
      }
      return true;
    }
    if (addr == 0x96 && s0.cjPresent) {
      if (read) {
        // The reading sits above three low bits: 25 degrees is 400 sixteenths, and 400 << 3 =
        // 0x0C80, sent as 0C, 80.
        uint16_t r = static_cast<uint16_t>(s0.cj << 3);
        if (g.lm92Ptr == 1) r = static_cast<uint16_t>(g.lm92Cfg << 8);
        for (uint32_t i = 0; i < n; ++i) d[i] = i == 0 ? static_cast<uint8_t>(r >> 8) : static_cast<uint8_t>(r);
      } else if (n) {
        g.lm92Ptr = d[0];
        if (n >= 2 && d[0] == 1) g.lm92Cfg = d[1];
      }
      return true;
    }
    // These addresses take writes only; a read falls through and goes unacknowledged.
    if ((addr == 0x98 || addr == 0x9A) && !read) {
      if (n >= 2) {
        // Address 0x98 drives the first output and 0x9A the second, each high byte first.
        int c = addr == 0x9A;
        s0.aq[c] = static_cast<uint16_t>(d[0] << 8 | d[1]);
        s0.aqWritten |= static_cast<uint8_t>(1 << c);
      }
      return true;
    }
  }
  // The same address as the base modules' expander, but on another row, so the two never compete.
  if (row0 == 21 && addr == 0x40) {
    if (read) {
      uint8_t p = g.ctlPtr;
      uint16_t v = g.ctl[p];
      // Reading register 0x40 gives the inverted inputs, while a write to it is kept in ctl and
      // shown as outputs by dqOf(). Neither disturbs the other.
      if (p == 0x40) {
        v = static_cast<uint16_t>((~s0.di & 0xFF) | ((~(s0.di >> 8) & 0x0F) << 8));
      } else if (p >= 0x20 && p < 0x26) {
        v = s0.ai[p - 0x20];
      } else if (p == 0x10) {
        v = 0x2101;
      } else if (p == 0x12) {
        v = 0x0003;
      }
      for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(v >> (8 * (i & 1)));
    } else if (n >= 1) {
      g.ctlPtr = d[0];
      if (n >= 2) {
        // Values come low byte first, and a missing high byte counts as 0. Writing 0x31, 0x34,
        // 0x12 stores 0x1234 and drives the second analogue output.
        uint16_t v = d[1];
        if (n >= 3) v = static_cast<uint16_t>(v | d[2] << 8);
        g.ctl[d[0]] = v;
        if (d[0] >= 0x30 && d[0] < 0x34) {
          s0.aq[d[0] - 0x30] = v;
          s0.aqWritten |= static_cast<uint8_t>(1 << (d[0] - 0x30));
        }
      }
    }
    return true;
  }
  if ((row0 == 16 && addr == 0x50) || (row0 == 17 && addr == 0x52) || ((row0 == 16 || row0 == 17) && addr == 0x50)) {
    if (row0 == 17 && addr == 0x50) return false;
    if (read) {
      uint8_t reg = g.meterPtr;
      int w = meterWidth(reg);
      int32_t v = s0.meter[reg];
      for (uint32_t i = 0; i < n; ++i) {
        // The reply starts with a 0x01 byte, then the value with its high byte first, then zeros.
        // Three-byte register 0x0A holding 0x123456 reads 01 12 34 56.
        int k = static_cast<int>(i) - 1;
        d[i] = i == 0 ? 0x01 : k < w ? byteOf(static_cast<uint32_t>(v), w - 1 - k) : 0;
      }
    } else if (n >= 2 && d[0] == 0x01) {
      // Writes without the leading 0x01 are acknowledged but change nothing.
      g.meterPtr = d[1];
      if (d[1] == 0x1A) ++g.meterCommands;
      // Only registers from 0x80 on take bus values, in one or two bytes; the lower ones keep what
      // the slot file gave them.
      if (d[1] >= 0x80 && n == 3) s0.meter[d[1]] = d[2];
      if (d[1] >= 0x80 && n >= 4) s0.meter[d[1]] = d[2] << 8 | d[3];
    }
    return true;
  }
  if (s1.row == 18 || s1.row == 19) {
    if ((addr == 0x20 || (addr == 0x22 && s1.row == 18)) && !read) {
      if (n >= 3) {
        // The address picks the pair of outputs and bit 0 of the first byte the one within it. At
        // 0x22, the bytes 0x01, 0x80, 0x00 set the fourth output to 0x800.
        int k = (addr == 0x22 ? 2 : 0) + (d[0] & 1);
        // The 12-bit value is left-aligned in the two bytes.
        s1.aq[k] = static_cast<uint16_t>((d[1] << 8 | d[2]) >> 4);
        s1.aqWritten |= static_cast<uint8_t>(1 << k);
      }
      return true;
    }
  }
  return false;
}

void record(uint8_t addr, const uint8_t* d, uint32_t n, bool read, bool ack) {
  // In a full log this position is the oldest record, which is overwritten before the head moves
  // on.
  SimI2cRecord& r = g.log[(g.logHead + g.logCount) % kLogSize];
  if (g.logCount < kLogSize) ++g.logCount;
  else g.logHead = (g.logHead + 1) % kLogSize;
  r.addr = addr;
  r.read = read ? 1 : 0;
  r.ack = ack ? 1 : 0;
  r.len = static_cast<uint16_t>(n);
  std::memset(r.data, 0, sizeof r.data);
  // Only the first eight bytes are kept; len still tells how long the transfer was, within its 16
  // bits.
  if (d) std::memcpy(r.data, d, n < 8 ? n : 8);
}

void ensureLoaded() {
  if (g.loaded) return;
  g.loaded = true;
  loadSlotLocked(0);
  loadSlotLocked(1);
}

// The next transfer to addr8 goes unacknowledged when the test asked so.
bool failsNow(uint8_t addr8) {
  if (g.failCount <= 0 || g.failAddr != addr8) return false;
  // Only a transfer to the chosen address uses up a failure.
  --g.failCount;
  return true;
}

// Ends the open register-level transaction and records it; carryOut hands a
// write's collected bytes to the device (a read moved its bytes already).
void endTxnLocked(bool carryOut) {
  Txn& t = g.txn;
  if (!t.open) return;
  t.open = false;
  // A write reaches the device here in one piece, because the devices take the pointer and its
  // data from a single message. An abandoned transaction never gets there and is recorded as
  // unacknowledged.
  bool ack = carryOut && (t.read || transferLocked(t.addr, t.data, t.len, false));
  ++g.stats.transfers;
  if (ack) g.stats.bytes += t.len;
  record(t.addr, t.data, t.len, t.read, ack);
}

// ---- output files ----

uint32_t dqOf(const Slot& s, int slot) {
  uint32_t dq = 0;
  // Bit 0 of registers 64 and 128 gives the state of two outputs driven by the FPGA, and most base
  // modules merge them into their word.
  uint8_t f64 = SimFpga_GetReg(64) & 1, f128 = SimFpga_GetReg(128) & 1;
  int row = s.row;
  if (slot == 0 && (row == 0 || row == 1)) {
    // Outputs are active low on the expander, so a port value of 0xFB reads as 0x04. The FPGA's
    // two outputs appear at bits 29 and 30.
    dq = static_cast<uint8_t>(~g.exp40[1]) & 0x7Fu;
    dq |= static_cast<uint32_t>(f64) << 29 | static_cast<uint32_t>(f128) << 30;
  } else if (slot == 0 && row >= 2 && row <= 4) {
    // Bit 1 of the port is left out here, and the second FPGA output takes its place in the word.
    dq = static_cast<uint8_t>(~g.exp40[1]) & 0xFDu;
    dq |= static_cast<uint32_t>(static_cast<uint8_t>(~g.exp42)) << 8;
    dq |= f64 | static_cast<uint32_t>(f128) << 1;
  } else if (slot == 0 && row == 7) {
    dq = (static_cast<uint8_t>(~s.latch[0]) >> 4) & 0x0Fu;
  } else if (slot == 0 && row == 21) {
    dq = g.ctl[0x40] | f64 | static_cast<uint32_t>(f128) << 1;
  } else if (slot == 0 && (row == 16 || row == 17)) {
    dq = f64;
  } else if (row == 14 || row == 15) {
    for (int i = 0; i < 4; ++i) dq |= static_cast<uint32_t>(s.genDq[i]) << (8 * i);
  }
  return dq;
}

std::string outText(int slot) {
  const Slot& s = g.slots[slot];
  char buf[96];
  std::string t;
  std::snprintf(buf, sizeof buf, "dq = 0x%08X\n", dqOf(s, slot));
  t += buf;
  for (int k = 0; k < 8; ++k) {
    // Channels never written stay out of the file, so a missing line differs from a written 0.
    if (!(s.aqWritten & (1 << k))) continue;
    std::snprintf(buf, sizeof buf, "aq%d = %u\n", k + 1, s.aq[k]);
    t += buf;
  }
  if (s.row == 14 || s.row == 15)
    for (int k = 0; k < s.gaq && k < 112; ++k) {
      std::snprintf(buf, sizeof buf, "aq%d = %u\n", k + 1, s.genAq[k]);
      t += buf;
    }
  // The FPGA's pulse channels once one has a mode: on-time and period counts
  // less one (registers 68 / 72 + 64 c, three bytes) and the clock divisor (7).
  if (slot == 0 && (SimFpga_GetReg(65) || SimFpga_GetReg(129))) {
    // Joins n consecutive registers, least significant byte first.
    auto reg = [](int r, int n) {
      uint32_t v = 0;
      for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(SimFpga_GetReg(static_cast<uint16_t>(r + i))) << (8 * i);
      return v;
    };
    for (int c = 0; c < 2; ++c) {
      std::snprintf(buf, sizeof buf, "pwm%d_on = %u\npwm%d_period = %u\n", c + 1, reg(68 + 64 * c, 3), c + 1,
                    reg(72 + 64 * c, 3));
      t += buf;
    }
    std::snprintf(buf, sizeof buf, "pwm_divisor = %u\n", reg(7, 2));
    t += buf;
  }
  if (slot == 1 && (expanderLines(s.row) || s.row == 18 || s.row == 19)) {
    std::snprintf(buf, sizeof buf, "lines = 0x%02X\n", s.latch[0]);
    t += buf;
  } else if (slot == 1 && (s.row == 5 || s.row == 6)) {
    std::snprintf(buf, sizeof buf, "lines = 0x%02X\n", g.exp7x);
    t += buf;
  }
  return t;
}

void writeOutLocked(int slot) {
  Slot& s = g.slots[slot];
  std::string text = outText(slot);
  // Spares a file write on each service call while nothing has changed.
  if (text == s.lastOut) return;
  std::string path = slotPath(slot) + ".out";
  std::string tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    // The text is remembered only after a successful rename, so a failed write is tried again at
    // the next service.
    if (std::rename(tmp.c_str(), path.c_str()) == 0) s.lastOut = text;
  }
}

// The slot files are looked at only when the main loop's change watch says
// they may have changed (always while no main-loop wait runs).
int g_slotWatch[2] = {-1, -1};

bool fileChanged(int slot) {
  // The watch is registered at first use and kept for the process, across resets of the model.
  if (g_slotWatch[slot] < 0) g_slotWatch[slot] = PLAT_ChangeWatch(slot ? "/sim/io/slot1" : "/sim/io/slot0", 1000);
  if (!PLAT_ChangeSeen(g_slotWatch[slot])) return false;
  const Slot& s = g.slots[slot];
  struct stat st;
  // A file that has gone counts as a change once; the reload then sets size to -1.
  if (::stat(slotPath(slot).c_str(), &st) != 0) return s.size != -1;
  // Any difference counts, including an older time, and the size catches an edit that leaves the
  // time as it was.
  return st.st_mtim.tv_sec != s.mtime || st.st_mtim.tv_nsec != s.mtimeNs || st.st_size != s.size;
}

}  // namespace

int SimI2c_Transfer(uint8_t addr8, uint8_t* data, uint32_t len, int read) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  if (!g.loaded) {
    // The first transfer comes from start-up's identification, outside the
    // time slice; later rereads happen in the main-loop service.
    ensureLoaded();
  }
  // Bit 0 of an address byte is the direction on the bus, and the device table holds even
  // addresses only.
  addr8 &= 0xFE;
  // A forced failure stops the transfer before the device sees it, so no pointer or memory moves.
  bool ack = !failsNow(addr8) && transferLocked(addr8, data, len, read != 0);
  ++g.stats.transfers;
  if (ack) g.stats.bytes += len;
  record(addr8, data, len, read != 0, ack);
  return ack ? 1 : 0;
}

int SimI2c_Start(uint8_t addressByte) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  ensureLoaded();
  // A repeated start first finishes the open transaction, so an offset just written reaches the
  // device before the read that follows.
  endTxnLocked(true);
  Txn& t = g.txn;
  t.open = true;
  t.addr = addressByte & 0xFE;
  t.read = (addressByte & 1) != 0;
  t.len = 0;
  // The address alone moves nothing: a device answers it or not.
  bool ack = !failsNow(t.addr) && transferLocked(t.addr, nullptr, 0, t.read);
  // A refused address is logged at once as a transfer of no bytes, and nothing stays open.
  if (!ack) endTxnLocked(false);
  return ack ? 1 : 0;
}

int SimI2c_Write(const uint8_t* data, uint32_t len) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  Txn& t = g.txn;
  // Bytes that would not fit are refused as a whole. A write's len never passes kTxnMax, so the
  // subtraction cannot wrap.
  if (!t.open || t.read || len > kTxnMax - t.len) return 0;
  if (len) std::memcpy(t.data + t.len, data, len);
  t.len += len;
  return 1;
}

int SimI2c_Read(uint8_t* data, uint32_t len) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  Txn& t = g.txn;
  if (!t.open || !t.read || !transferLocked(t.addr, data, len, true)) {
    // A failed read hands back 0xFF bytes instead of leaving the caller's buffer as it was.
    if (len) std::memset(data, 0xFF, len);
    return 0;
  }
  // Copying stops at the buffer's end, while len goes on counting all the bytes moved for the
  // statistics.
  for (uint32_t i = 0; i < len && t.len + i < kTxnMax; ++i) t.data[t.len + i] = data[i];
  t.len += len;
  return 1;
}

void SimI2c_Stop() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  endTxnLocked(true);
}

// Unlike SimI2c_Stop(), drops the collected bytes of a write without handing them to the device.
void SimI2c_Abandon() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  endTxnLocked(false);
}

void SimIo_Reset() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  resetLocked();
}

// Rereads both slots even if the files look unchanged; a module whose ID stays keeps its memories.
void SimIo_Load() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  g.loaded = true;
  loadSlotLocked(0);
  loadSlotLocked(1);
}

void SimIo_Service(bool force) {
  if (!PLAT_IsSimulated()) return;
  auto now = std::chrono::steady_clock::now();
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  // Unforced calls look at the files at most once every 20 ms, so the main loop may call this as
  // often as it likes.
  if (!force && now - g.lastLook < std::chrono::milliseconds(20)) return;
  g.lastLook = now;
  if (!g.loaded) {
    ::mkdir(PLAT_SimPath("io").c_str(), 0755);
    g.loaded = true;
    loadSlotLocked(0);
    loadSlotLocked(1);
  }
  // Files are read before any output is written, so the output belongs to the module now in the
  // slot. An empty slot's output file is left alone.
  for (int slot = 0; slot < 2; ++slot)
    if (fileChanged(slot)) loadSlotLocked(slot);
  for (int slot = 0; slot < 2; ++slot)
    if (g.slots[slot].present) writeOutLocked(slot);
}

uint16_t SimIo_AdcSample(uint32_t bank3Pins) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  ensureLoaded();
  const Slot& s = g.slots[0];
  // Pin 5 gives the low channel bit and pin 4 the high one: 0x20 selects the second input and 0x10
  // the third.
  int ch = ((bank3Pins >> 5) & 1) | (((bank3Pins >> 4) & 1) << 1);
  // The small mixed module routes its fifth input while its line is raised.
  if (s.row == 7 && !(s.latch[1] & 0x02)) ch = 4;
  // Samples have 12 bits; higher bits of the file's value are cut off.
  return static_cast<uint16_t>(s.ai[ch] & 0x0FFF);
}

SimI2cStats SimI2c_Stats() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  return g.stats;
}

int SimI2c_Log(SimI2cRecord* out, int max) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  int n = g.logCount < max ? g.logCount : max;
  // Returns the newest records, oldest of them first: with 10 logged and room for 4, the first 6
  // are skipped.
  int skip = g.logCount - n;
  for (int i = 0; i < n; ++i) out[i] = g.log[(g.logHead + skip + i) % kLogSize];
  return n;
}

void SimI2c_ClearLog() {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  g.logHead = g.logCount = 0;
}

// Replaces any earlier request. SimI2c_Start()'s address probe counts as one of the n transfers.
void SimI2c_FailNext(uint8_t addr8, int n) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  g.failAddr = addr8 & 0xFE;
  g.failCount = n;
}

uint8_t SimIo_MemByte(uint8_t addr8, uint32_t offset) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  // Each address step of 2 moves on by 256 bytes: 0xC2 with offset 5 is byte 261.
  if ((addr8 & 0xF0) == 0xC0) return g.calMem[(((addr8 & 0x0E) >> 1) * 256 + offset) % kCalMemSize];
  if (addr8 == 0x1C || addr8 == 0x1E) return g.slots[addr8 == 0x1E].idMem[offset % kIdMemSize];
  for (Slot& s : g.slots)
    if ((s.row == 14 && addr8 == 0x0E) || (s.row == 15 && addr8 == 0x0C)) return s.genMem[offset % kGenMemSize];
  return 0xFF;
}

void SimIo_SetMemByte(uint8_t addr8, uint32_t offset, uint8_t value) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  // Loading first matters: a later first load would reset the ID memory and lose the byte set
  // here.
  ensureLoaded();
  if ((addr8 & 0xF0) == 0xC0) g.calMem[(((addr8 & 0x0E) >> 1) * 256 + offset) % kCalMemSize] = value;
  else if (addr8 == 0x1C || addr8 == 0x1E) g.slots[addr8 == 0x1E].idMem[offset % kIdMemSize] = value;
}

int32_t SimIo_MeterReg(uint8_t reg) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  return g.slots[0].meter[reg];
}

// Gives the last value written, not what a bus read would show for input registers such as 0x40.
uint16_t SimIo_CtlReg(uint8_t reg) {
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> l(g_mutex);
  return g.ctl[reg];
}
