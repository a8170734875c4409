// A protocol driver built for the host: a Modbus TCP master on an Ethernet
// virtual serial channel. It opens channel 0 of its port byte with the device
// address in register word 4000 (32 bits) and the port in word 4002, reads
// holding registers and yields while the answer is on its way. A device whose
// option byte has bit 0x10 is reached over UDP instead of TCP.
#include <cstring>

#include "comm/pmgr.h"

namespace {

PmgrHostServices* g_host;
int g_code;
int g_timer;
bool g_waiting;
uint16_t g_tid;
uint8_t g_rx[300];
int g_len;
const uint16_t kBuild = 3;
constexpr int ERR_TIMEOUT = 99;
constexpr int ERR_FRAME = 98;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

int init(PmgrHostServices* h) {
  g_host = h;
  g_code = h->config[1] << 8;
  // Settings of a driver of version 313 or later: a fixed address and port.
  const PmgrEthDevice* dev = PMGR_DevTable(h->config);
  if (!dev || dev->address == 0 || dev->marker != PMGR_DEVTABLE_MARKER) return 1;
  uint8_t s[24] = {};
  put32(s, dev->address);
  put32(s + 4, dev->port);
  put16(s + 12, (dev->option & 0x10) ? 1 : 0);
  put16(s + 20, 0);
  if (!h->Open || h->Open(g_code, s) != 1) return 1;
  g_timer = h->CreateTimer();
  g_waiting = false;
  return 0;
}
void stop() {}

int read(const uint8_t* r, uint8_t* buffer) {
  const bool coils = r[1] == 1;
  const int count = r[1] == 3 ? 2 * r[3] : r[3];
  const int bytes = coils ? (count + 7) / 8 : 2 * count;
  if (!g_waiting) {
    uint8_t q[12] = {static_cast<uint8_t>(++g_tid >> 8), static_cast<uint8_t>(g_tid), 0, 0, 0, 6, r[0],
                     static_cast<uint8_t>(coils ? 1 : 3), r[5], r[4], 0, static_cast<uint8_t>(count)};
    g_host->FlushRx(g_code);
    if (g_host->PutnTx(g_code, q, 12) != 12) {
      g_host->flags.yield = 1;  // not connected yet: asked again on the next pass
      return 0;
    }
    g_host->DoTx(g_code);
    g_host->WriteTimer(g_timer, 2000);
    g_len = 0;
    g_waiting = true;
    g_host->flags.yield = 1;
    return 0;
  }
  for (int b; g_len < static_cast<int>(sizeof g_rx) && (b = g_host->GetRx(g_code)) >= 0;)
    g_rx[g_len++] = static_cast<uint8_t>(b);
  const int want = 9 + bytes;
  if (g_len < want) {
    if (g_host->ReadTimer(g_timer) != 0) return 0;
    g_waiting = false;
    g_host->flags.yield = 0;
    return ERR_TIMEOUT;
  }
  g_waiting = false;
  g_host->flags.yield = 0;
  if (g_rx[7] != (coils ? 1 : 3) || g_rx[8] != bytes || (g_rx[0] << 8 | g_rx[1]) != g_tid) return ERR_FRAME;
  if (coils) {
    for (int k = 0; k < bytes; ++k) buffer[k] = g_rx[9 + k];
    return 0;
  }
  for (int k = 0; k < count; ++k) {
    buffer[2 * k] = g_rx[10 + 2 * k];
    buffer[2 * k + 1] = g_rx[9 + 2 * k];
  }
  return 0;
}

int write(const uint8_t*, const uint8_t*) { return ERR_FRAME; }
int type(int code, int) { return code == 1 ? 1 : 2; }
void status(uint16_t* words) { words[0] = words[1] = 0; }
void statusReset() {}
int control(int, void*) { return 0; }

PmgrDrvHeader header = {PMGR_MAGIC, "Modbus TCP test master", nullptr, &kBuild, nullptr, init, stop, read, write,
                        type, status, statusReset, nullptr, control, nullptr};

}  // namespace

extern "C" PmgrDrvHeader* DRV_Header() { return &header; }
