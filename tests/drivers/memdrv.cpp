// A protocol driver built for the host, for the driver-manager tests: its
// "devices" are word and bit memories inside the image, and the test steers
// its results through memdrv_state().
#include <cstring>

#include "comm/pmgr.h"

struct MemDrv {
  uint16_t words[4][512];     // per device index
  uint8_t bits[4][256];
  int initResult;
  int readResult;             // forced result of reads (0 done)
  int writeResult;
  int controlResult[16];      // result of control(command)
  int reads, writes;
  int lastStart, lastCount;   // request of the last write
  uint16_t lastData[256];
  int yieldReads;             // reads that set the yield flag before finishing
  int statusResets;
  PmgrHostServices* host;
  int lastStation;            // station byte of the last read
  int inits;
  int waitReads;              // reads that run a pass through the host's Wait first
};

namespace {

MemDrv g;
const uint16_t kBuild = 42;

int init(PmgrHostServices* h) {
  g.host = h;
  ++g.inits;
  return g.initResult;
}
void stop() {}

uint16_t startOf(const uint8_t* r) { return static_cast<uint16_t>(r[4] | r[5] << 8); }

int read(const uint8_t* r, uint8_t* buffer) {
  if (g.yieldReads > 0) {
    --g.yieldReads;
    g.host->flags.yield = 1;
    return 0;
  }
  g.host->flags.yield = 0;
  if (g.waitReads > 0) {
    --g.waitReads;
    g.host->Wait(0);
  }
  ++g.reads;
  g.lastStation = r[0];
  if (g.readResult) return g.readResult;
  int dev = r[2] & 3, count = r[3], start = startOf(r);
  if (r[1] == 1) {
    std::memset(buffer, 0, (count + 7) / 8);
    for (int k = 0; k < count; ++k)
      if (g.bits[dev][(start + k) & 255]) buffer[k / 8] = static_cast<uint8_t>(buffer[k / 8] | 1 << (k % 8));
  } else {
    int words = r[1] == 3 ? 2 * count : count;
    for (int k = 0; k < words; ++k) std::memcpy(buffer + 2 * k, &g.words[dev][(start + k) & 511], 2);
  }
  return 0;
}

int write(const uint8_t* r, const uint8_t* buffer) {
  ++g.writes;
  if (g.writeResult) return g.writeResult;
  int dev = r[2] & 3, count = r[3], start = startOf(r);
  g.lastStart = start;
  g.lastCount = count;
  if (r[1] == 1) {
    for (int k = 0; k < count; ++k) {
      g.bits[dev][(start + k) & 255] = (buffer[k / 8] >> (k % 8)) & 1;
      g.lastData[k & 255] = g.bits[dev][(start + k) & 255];
    }
  } else {
    for (int k = 0; k < count; ++k) {
      std::memcpy(&g.words[dev][(start + k) & 511], buffer + 2 * k, 2);
      g.lastData[k & 255] = g.words[dev][(start + k) & 511];
    }
  }
  return 0;
}

int type(int code, int) { return code; }
void status(uint16_t* words) {
  words[0] = static_cast<uint16_t>(g.reads);
  words[1] = static_cast<uint16_t>(g.writes);
}
void statusReset() { ++g.statusResets; }
int control(int command, void*) { return command >= 0 && command < 16 ? g.controlResult[command] : 0; }
void optional() {}

PmgrDrvHeader header = {PMGR_MAGIC, "Memory test driver", nullptr, &kBuild, nullptr, init, stop, read, write,
                        type, status, statusReset, nullptr, control, optional};

}  // namespace

extern "C" PmgrDrvHeader* DRV_Header() { return &header; }
extern "C" MemDrv* memdrv_state() { return &g; }
