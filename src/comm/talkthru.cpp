// CAN talk-through: the programming tool sends and receives raw frames on CAN
// port 0 while the CANopen node stands still.
#include "comm/talkthru.h"

#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "devices/can.h"

namespace {

constexpr int kFilterIds = 50;
constexpr int kRecord = 14;
constexpr int kPerPoll = 4;
constexpr uint16_t kMaxId = 0x7FF;
// Parameter bytes of sub-commands 0 to 7: a request cut short is refused
// rather than completed with the bytes of an earlier one.
constexpr uint8_t kArgBytes[8] = {0, 8, 0, 4, kRecord, 9, 5, 0};

uint8_t OpenFlag;
uint8_t FilterFlag;
uint32_t CANIds[kFilterIds];
uint32_t CTR_talk;
uint32_t g_holdOffMs;
uint32_t g_holdOffStart;
bool g_holdOffRunning;

bool passes(uint32_t id) {
  bool any = false;
  for (uint32_t e : CANIds) {
    if (e) any = true;
    if (e == id) return true;
  }
  return !any;
}

int filter(const uint8_t* p) {
  uint8_t op = p[0];
  uint32_t first = UTIL_GetDword(p + 1);
  uint32_t last = UTIL_GetDword(p + 5);
  if (op == 3 || op == 4) {
    std::memset(CANIds, 0, sizeof CANIds);
    FilterFlag = op == 4;
    return 1;
  }
  if (op != 1 && op != 2) return 0;
  if (last - first >= static_cast<uint32_t>(kFilterIds)) return 0;
  uint64_t next = first;
  if (op == 1) {
    FilterFlag = 0;
    for (uint32_t& e : CANIds) {
      if (next > last) break;
      if (e == 0) e = static_cast<uint32_t>(next++);
    }
  } else {
    for (uint32_t& e : CANIds) {
      if (next > last) break;
      if (e == next) {
        e = 0;
        ++next;
      }
    }
  }
  return next > last ? 1 : 0;
}

}  // namespace

int CAN_Talkthrough() { return OpenFlag; }

void Talkthru_ResetState() {
  OpenFlag = FilterFlag = 0;
  std::memset(CANIds, 0, sizeof CANIds);
  CTR_talk = g_holdOffMs = g_holdOffStart = 0;
  g_holdOffRunning = false;
}

int CAN_TalkthruCMD(int subCommand, const uint8_t* p, uint32_t count) {
  if (subCommand >= 0 && subCommand < 8 && count < kArgBytes[subCommand]) return 0;
  switch (subCommand) {
    case 1:
      CTR_talk = UTIL_GetDword(p);
      g_holdOffMs = UTIL_GetDword(p + 4);
      g_holdOffRunning = false;
      OpenFlag = 1;
      return 1;
    case 2: OpenFlag = 0; return 1;
    case 3: {
      uint32_t code = UTIL_GetDword(p);
      if (!OpenFlag || code >= 4) return 0;
      uint16_t v = static_cast<uint16_t>(code);
      return PlcReg_Set(SR_ADDR(SR_NET_RATE), &v, 16) ? 1 : 0;
    }
    case 4: {
      // Port 0 runs 11-bit identifiers: a larger one would go out as its
      // low 11 bits, another node's frame.
      if (!OpenFlag || UTIL_GetWord(p) > kMaxId) return 0;
      CanFrame* f = _Can_NextTx(0);
      if (!f) return 0;
      *f = CanFrame{};
      f->identifier = UTIL_GetWord(p);
      f->length = p[2] > 8 ? 8 : p[2];
      f->remote = p[5] ? 1 : 0;
      if (!f->remote) std::memcpy(f->data, p + 6, 8);
      _Can_PutTx(0, f);
      return 1;
    }
    case 5: return filter(p);
    case 6:
      if (!OpenFlag) return 0;
      if (p[0] == 0) CTR_talk = UTIL_GetDword(p + 1);
      else g_holdOffMs = UTIL_GetDword(p + 1);
      return 1;
    case 7: _Can_FlushRx(0); return 1;
    default: return 0;
  }
}

int CAN_TalkthruRX(int receiveMode, uint8_t* out) {
  int count = 0;
  out[0] = 0;
  if (FilterFlag) {
    _Can_FlushRx(0);
    return 1;
  }
  while (count < kPerPoll) {
    const CanFrame* f = _Can_GetRx(0);
    if (!f) break;
    if (!passes(f->identifier)) {
      _Can_NextRx(0);
      continue;
    }
    uint8_t* r = out + 1 + kRecord * count;
    std::memset(r, 0, kRecord);
    r[0] = static_cast<uint8_t>(f->identifier);
    r[1] = static_cast<uint8_t>(f->identifier >> 8);
    // A length code above 8 still carries 8 bytes: the record's length
    // byte says how many of its 8 data bytes are the frame's.
    r[2] = f->length > 8 ? 8 : f->length;
    r[5] = f->remote;
    if (!f->remote) std::memcpy(r + 6, f->data, f->length > 8 ? 8 : f->length);
    _Can_NextRx(0);
    ++count;
  }
  out[0] = static_cast<uint8_t>(count);
  if (receiveMode == 1 && count == 0) {
    uint32_t now = FPGA_GetFrt();
    if (!g_holdOffRunning) {
      g_holdOffRunning = true;
      g_holdOffStart = now;
    }
    if (now - g_holdOffStart < uint64_t{g_holdOffMs} * 10u) return 0;
  }
  g_holdOffRunning = false;
  return 1 + kRecord * count;
}
