// A protocol driver built for the host: a Modbus RTU master that reads
// holding registers through the host's serial port services. A read sends
// its request and yields; later calls gather the answer until it is whole
// (or, with config byte 0 bit 0, waits for it within the call). An answer
// from another station or for another function is a frame error; an
// exception answer ends the read with 0x80 plus its code.
#include <cstring>

#include "comm/pmgr.h"

namespace {

PmgrHostServices* g_host;
int g_port;
int g_timer;
bool g_waiting;
uint8_t g_rx[260];
int g_len;
uint8_t g_station;
const uint16_t kBuild = 7;
constexpr int ERR_TIMEOUT = 99;
constexpr int ERR_FRAME = 98;
constexpr int ERR_EXCEPTION = 0x80;  // plus the exception code

uint16_t crc16(const uint8_t* p, int n) {
  uint16_t c = 0xFFFF;
  for (int i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
  }
  return c;
}

int init(PmgrHostServices* h) {
  g_host = h;
  g_port = h->config[1];
  static const uint8_t rtu[6] = {5, 0, 3, 0, 0, 0x33};  // 9,600 8N1, RTU framing
  if (!h->Open || h->Open(g_port, rtu) != 1) return 1;
  g_timer = h->CreateTimer();
  g_waiting = false;
  return 0;
}
void stop() {}

void sendRequest(const uint8_t* r) {
  g_station = r[0];
  uint8_t q[8] = {r[0], 3, r[5], r[4], 0, r[3]};
  uint16_t c = crc16(q, 6);
  q[6] = static_cast<uint8_t>(c);
  q[7] = static_cast<uint8_t>(c >> 8);
  g_host->FlushRx(g_port);
  for (uint8_t b : q) g_host->PutTx(g_port, b);
  g_host->DoTx(g_port);
  g_host->WriteTimer(g_timer, 1000);
  g_len = 0;
}

bool exception() { return g_len >= 2 && g_rx[1] == (3 | 0x80); }
int answerLength(int count) { return exception() ? 5 : 5 + 2 * count; }

// Takes what has arrived; false while the answer is not whole.
bool gather(int count) {
  for (int b; g_len < static_cast<int>(sizeof g_rx) && (b = g_host->GetRx(g_port)) >= 0;) g_rx[g_len++] = static_cast<uint8_t>(b);
  return g_len >= answerLength(count);
}

int takeAnswer(int count, uint8_t* buffer) {
  const int want = answerLength(count);
  if (crc16(g_rx, want - 2) != (g_rx[want - 2] | g_rx[want - 1] << 8) || g_rx[0] != g_station) return ERR_FRAME;
  if (exception()) return ERR_EXCEPTION + g_rx[2];
  if (g_rx[1] != 3 || g_rx[2] != 2 * count) return ERR_FRAME;
  for (int k = 0; k < count; ++k) {
    buffer[2 * k] = g_rx[4 + 2 * k];
    buffer[2 * k + 1] = g_rx[3 + 2 * k];
  }
  return 0;
}

// Config byte 0 bit 0: the read waits for its answer inside the call, running
// the controller's passes through the host's Wait, instead of yielding.
int waitingRead(const uint8_t* r, uint8_t* buffer) {
  const int count = r[3];
  sendRequest(r);
  while (!gather(count)) {
    if (g_host->ReadTimer(g_timer) == 0) return ERR_TIMEOUT;
    g_host->Wait(0);
  }
  return takeAnswer(count, buffer);
}

int read(const uint8_t* r, uint8_t* buffer) {
  if (g_host->config[0] & 1) return waitingRead(r, buffer);
  const int count = r[3];
  if (!g_waiting) {
    sendRequest(r);
    g_waiting = true;
    g_host->flags.yield = 1;
    return 0;
  }
  if (!gather(count)) {
    if (g_host->ReadTimer(g_timer) != 0) return 0;  // still waiting (yield stays set)
    g_waiting = false;
    g_host->flags.yield = 0;
    return ERR_TIMEOUT;
  }
  g_waiting = false;
  g_host->flags.yield = 0;
  return takeAnswer(count, buffer);
}

int write(const uint8_t*, const uint8_t*) { return ERR_FRAME; }
int type(int, int) { return 2; }
void status(uint16_t* words) { words[0] = words[1] = 0; }
void statusReset() {}
int control(int, void*) { return 0; }

PmgrDrvHeader header = {PMGR_MAGIC, "Modbus RTU test master", nullptr, &kBuild, nullptr, init, stop, read, write,
                        type, status, statusReset, nullptr, control, nullptr};

}  // namespace

extern "C" PmgrDrvHeader* DRV_Header() { return &header; }
