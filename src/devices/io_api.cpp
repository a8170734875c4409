// Local I/O API. The I2C probes find no module until the bus and the module
// models exist, so both slots read as empty; every transfer goes through the
// message driver.
#include "devices/io_api.h"

#include <cstring>

#include "core/run/plc_scan.h"
#include "devices/io_driver.h"
#include "net/enet.h"

namespace {

// ID words of the identification table, in its fixed order.
constexpr uint16_t kIdentIds[] = {0x0100, 0xA60F, 0xA00F, 0xA40F, 0xA20F, 0x720F, 0x700F,
                                  0x7F0E, 0x7F0F, 0xBF0F, 0x3F0F, 0xDF0F, 0x5F0F, 0x9F0F,
                                  0xAE0F, 0xAC0F, 0x500F, 0x520F, 0x8F0F, 0x0F0F, 0x1F0F,
                                  0xDF0E, 0xEF0F, 0xEE0F, 0x6F0F, 0x6E0F, 0xAF0F, 0xAE0F};

struct SlotInfo {
  uint8_t cls;  // 255: no matching row
  uint16_t id;
};
SlotInfo g_slots[3];
IoMessage g_msg;

bool known(uint16_t id) {
  for (uint16_t k : kIdentIds)
    if (k == id) return true;
  return false;
}

void send(uint8_t type, int slot, uint16_t first, uint16_t count, uint8_t* data) {
  std::memset(&g_msg, 0, sizeof g_msg);
  g_msg.type = type;
  g_msg.slot = static_cast<uint8_t>(slot);
  g_msg.first = first;
  g_msg.count = count;
  g_msg.data = data;
  io_driver(&g_msg);
}

}  // namespace

int get_io_info(uint16_t* ids) {
  if (!ids) return 0;
  ids[0] = 0x00FF;
  ids[1] = 0x00FF;
  ids[2] = 64000;
  return 3;
}

int IoInit(const uint16_t* ids, int n) {
  int result = 0;
  if (n > 2) n = 2;
  for (int s = 0; s < n; ++s) {
    g_slots[s].id = ids[s];
    if (known(ids[s])) {
      g_slots[s].cls = 0;
    } else {
      g_slots[s].cls = 255;
      if (ids[s] != 0x00FF) result |= 1 << s;
    }
  }
  g_slots[2].cls = 0;
  return result;
}

int IoCfg(IoSlotCfg* rec, int slot) {
  if (!rec) return 0;
  const char* name = "";
  uint8_t status = 0;
  uint16_t counts[4] = {0, 0, 0, 0};
  if (slot == 2) {
    EtnConfp = rec->cfg;
    name = "KQM520";
  } else {
    send(4, slot, 0, 0, const_cast<uint8_t*>(rec->cfg));
    send(2, slot, 0, 0, nullptr);
    status = g_msg.status;
    if (status == 0) {
      if (g_msg.name) name = g_msg.name;
      counts[0] = g_msg.di;
      counts[1] = g_msg.dq;
      counts[2] = g_msg.ai;
      counts[3] = g_msg.aq;
    }
  }
  std::memset(rec->name, ' ', sizeof rec->name);
  for (int i = 0; i < 6 && name[i]; ++i) rec->name[5 + i] = name[i];
  rec->di = counts[0];
  rec->dq = counts[1];
  rec->ai = counts[2];
  rec->aq = counts[3];
  rec->status = status;
  rec->present = status == 0 ? 1 : 0;
  return 0;
}

int IoStop() {
  send(13, 0, 0, 0, nullptr);
  send(13, 1, 0, 0, nullptr);
  return 0;
}

void IoGetIs(uint8_t* dst, int slot, int firstBit, int bitCount) {
  if (slot >= 2) return;
  send(9, slot, static_cast<uint16_t>(firstBit / 8), static_cast<uint16_t>(bitCount / 8), dst);
}

void IoGetAIs(uint8_t* dst, int slot, int first, int n) {
  if (slot >= 2) return;
  send(11, slot, static_cast<uint16_t>(first), static_cast<uint16_t>(n), dst);
}

void IoPutQs(const uint8_t* src, int slot, int firstBit, int bitCount) {
  if (slot >= 2) return;
  send(10, slot, static_cast<uint16_t>(firstBit / 8), static_cast<uint16_t>(bitCount / 8),
       const_cast<uint8_t*>(src));
}

void IoPutAQs(const uint8_t* src, int slot, int first, int n) {
  if (slot >= 2) return;
  send(12, slot, static_cast<uint16_t>(first), static_cast<uint16_t>(n), const_cast<uint8_t*>(src));
}

void IoService(int slot) {
  if (slot >= 2) return;
  send(6, slot, 0, 0, nullptr);
}

int write_io_eeprom(int, uint32_t, const uint8_t*, int) { return 0; }

// No option board is identified, and boards that are not known are left alone.
int IoPutDTR(int, int) { return 0; }
int IoGetDCD(int) { return 0; }

// The request bytes go through the 64-byte calibration buffer: to the module
// of slot 0 or 1 (message type 8), or straight back for slot 2. A slot above
// 2, or one without an identified module, answers {1, 0x40}.
void IoCal(uint8_t* buf) {
  uint8_t slot = buf[2];
  if (slot > 2 || g_slots[slot].cls == 255) {
    buf[0] = 1;
    buf[1] = 0x40;
    return;
  }
  uint8_t cal[64] = {};
  uint8_t n = buf[0] >= 2 ? static_cast<uint8_t>(buf[0] - 2) : 0;
  if (n > sizeof cal) n = sizeof cal;
  std::memcpy(cal, buf + 3, n);
  uint8_t reply = n;
  if (slot < 2) {
    send(8, slot, 0, 0, cal);
    reply = g_msg.replyLength < sizeof cal ? g_msg.replyLength : sizeof cal;
  }
  buf[0] = reply;
  std::memcpy(buf + 1, cal, reply);
}
