// Local I/O API: slot probing, identification, configuration, per-scan
// transfers, calibration requests and the option board's lines.
#include "devices/io_api.h"

#include <cstring>

#include "core/base/bytes.h"
#include "devices/i2c_access.h"
#include "devices/io_driver.h"

uint16_t IoIdList[3] = {IO_EMPTY_ID, IO_EMPTY_ID, IO_ETHERNET_ID};

namespace {

IoApiHooks g_hooks;

// Entries 0 and 1 of io_api.cpp's slotinfo describe the module slots; entry 2 is the built-in
// Ethernet port with class 0. An entry of unknown class makes IoCal refuse the request.
struct IoSlotInfo {
  const uint8_t* ident;  // identify message, or null
  uint8_t cls;           // 255: no matching row
  uint16_t id;
};
IoSlotInfo slotinfo[3];
uint8_t ioenv[6];
// Configure and query have messages of their own because IoCfg needs the results of both at once;
// the shared g_msg is overwritten by each send.
IoMessage g_msg, g_cfgMsg, g_queryMsg, g_calMsg;
uint8_t g_calBuf[64];

constexpr int kCalBuffer = 64;

int rowOf(uint16_t id) {
  for (int i = 0; i < IO_ROWS; ++i)
    if (io_ident[i].id == id) return i;
  return -1;
}

void send(IoMessage& m, uint8_t type, int slot, uint16_t first, uint16_t count, uint8_t* data) {
  // Clearing the whole message also clears its reply fields, so a status or count from an earlier
  // request cannot be taken for a new answer.
  std::memset(&m, 0, sizeof m);
  m.type = type;
  m.slot = static_cast<uint8_t>(slot);
  m.first = first;
  m.count = count;
  m.data = data;
  io_driver(&m);
}

// Expander of a board's lines: address, bit, active low; 0 when the board has none.
struct Line {
  uint8_t expander;
  uint8_t bit;
  bool activeLow;
};

template <size_t N>
bool anyOf(uint16_t id, const uint16_t (&ids)[N]) {
  for (uint16_t i : ids)
    if (i == id) return true;
  return false;
}

// Boards with line expander 0x4E.
const uint16_t kCellAll[] = {0x6E0F, 0x6F0F, 0xAE0F, 0xAF0F, 0xBF0F, 0xDF0F, 0xEE0F, 0xEF0F};
// The list above without 0xBF0F and 0xDF0F, whose power and reset lines sit on other bits.
const uint16_t kCellNew[] = {0x6E0F, 0x6F0F, 0xAE0F, 0xAF0F, 0xEE0F, 0xEF0F};

int readLines(const Line& l, uint8_t* b) {
  // This expander is handled as two bytes, and the second is written back as it was read; the
  // others have one byte.
  if (l.expander == 0x4E) return I2C_read_io(l.expander, b, I2C_KIND_2);
  return I2C_read_io(l.expander, b, I2C_KIND_100K_1);
}

int writeLines(const Line& l, const uint8_t* b) {
  if (l.expander == 0x4E) return I2C_write_io(l.expander, b, I2C_KIND_2);
  return I2C_write_io(l.expander, b, I2C_KIND_100K_1);
}

int setLine(const Line& l, int on) {
  if (!l.expander) return 0;
  uint8_t b[2] = {0xFF, 0xFF};
  // The whole port is read first so that the other lines keep their levels, and nothing is written
  // if that read fails. For an active-low line, on clears the bit: 0xFF with bit 0x40 becomes
  // 0xBF. A board without the line returns 0, the same as success.
  if (readLines(l, b) != 0) return 1;
  bool high = l.activeLow ? !on : on;
  b[0] = high ? static_cast<uint8_t>(b[0] | l.bit) : static_cast<uint8_t>(b[0] & ~l.bit);
  return writeLines(l, b);
}

uint16_t slot1() { return slotinfo[1].id; }

}  // namespace

int get_io_info(uint16_t* ids) {
  if (!ids) return 0;
  static const uint8_t kIdExpander[2] = {0x4C, 0x4E}, kGeneric[2] = {0x08, 0x0A}, kIdMemory[2] = {0x1C, 0x1E};
  static const uint8_t kList0[] = {0xA6, 0xA0, 0xA4, 0xA2, 0x50, 0x52}, kList1[] = {0x72, 0x70};
  ids[0] = ids[1] = IO_EMPTY_ID;
  expansion_present = 0;
  for (int slot = 0; slot < 2; ++slot) {
    uint16_t suffix = slot ? 0x0F : 0x0E;
    uint16_t& id = ids[slot];
    id = IO_EMPTY_ID;
    // The probes run in a fixed order and the first device that answers decides the id: expander,
    // generic address, id memory, then the address list. If a device answers but its read fails,
    // the slot stays empty.
    if (I2C_query(kIdExpander[slot]) == 0) {
      uint8_t b[2] = {0xFF, 0xFF};
      I2C_write_io(kIdExpander[slot], b, I2C_KIND_2);
      // The expander's second byte becomes the high byte and the slot's suffix the low one: 0x6E
      // in slot 1 gives 0x6E0F.
      if (I2C_read_io(kIdExpander[slot], b, I2C_KIND_2) == 0) id = static_cast<uint16_t>(b[1] << 8 | suffix);
      if (slot == 1 && id == 0x1F0F) {
        expansion_present = 1;
        break;
      }
    } else if (I2C_query(kGeneric[slot]) == 0) {
      id = static_cast<uint16_t>(kGeneric[slot] << 8 | 0x0F);
    } else if (I2C_query(kIdMemory[slot]) == 0) {
      uint8_t b = 0xFF;
      if (I2C_read_mem(&b, static_cast<uint32_t>(kIdMemory[slot]) << 16 | 8, 1, I2C_MEM_BLOCK) == 0)
        id = static_cast<uint16_t>(b << 8 | suffix);
    } else {
      const uint8_t* list = slot ? kList1 : kList0;
      int n = slot ? sizeof kList1 : sizeof kList0;
      for (int i = 0; i < n; ++i) {
        if (I2C_query(list[i]) == 0) {
          // Here the id is made from the address that answered, with 0x0F in either slot: 0xA6
          // gives 0xA60F.
          id = static_cast<uint16_t>(list[i] << 8 | 0x0F);
          break;
        }
      }
    }
  }
  ids[2] = IO_ETHERNET_ID;
  return 3;
}

int IoInit(const uint16_t* ids, int n) {
  int result = 0;
  // Callers may pass all three ids from get_io_info; the third is dropped because entry 2 is set
  // to fixed values below.
  if (n > 2) n = 2;
  if (n < 0) n = 0;
  for (int s = 0; s < n; ++s) {
    int row = rowOf(ids[s]);
    slotinfo[s].id = ids[s];
    if (row >= 0) {
      slotinfo[s].cls = io_ident[row].cls;
      slotinfo[s].ident = ioenv;
    } else {
      slotinfo[s].cls = IO_CLASS_UNKNOWN;
      slotinfo[s].ident = nullptr;
      // The result is a bit mask of slots holding an id that no row matches: an unknown module in
      // slot 1 alone gives 2. An empty slot is not an error.
      if (ids[s] != IO_EMPTY_ID) result |= 1 << s;
    }
  }
  ioenv[0] = IO_MSG_IDENTIFY;
  ioenv[1] = 0;
  UTIL_PutWord(ioenv + 2, slotinfo[0].id);
  UTIL_PutWord(ioenv + 4, slotinfo[1].id);
  // The driver is told of both ids in one message, and only if at least one slot holds a known
  // module.
  if (slotinfo[0].cls != IO_CLASS_UNKNOWN || slotinfo[1].cls != IO_CLASS_UNKNOWN)
    send(g_msg, IO_MSG_IDENTIFY, 0, 0, 0, ioenv + 2);
  slotinfo[2].cls = 0;
  slotinfo[2].id = IO_ETHERNET_ID;
  return result;
}

void IoApi_SetHooks(const IoApiHooks& hooks) { g_hooks = hooks; }

int IoCfg(IoSlotCfg* rec, int slot) {
  if (!rec) return 0;
  const char* name = "";
  uint8_t status = 0;
  uint16_t counts[4] = {0, 0, 0, 0};
  if (slot == 2) {
    if (g_hooks.ethernetConfig) g_hooks.ethernetConfig(rec->cfg);
    name = "KQM520";
  } else {
    send(g_cfgMsg, IO_MSG_CONFIGURE, slot, 0, rec->cfg ? rec->cfgLen : 0, const_cast<uint8_t*>(rec->cfg));
    send(g_queryMsg, IO_MSG_QUERY, slot, 0, 0, nullptr);
    // An error from the configure request takes precedence over one from the query. The function
    // itself returns 0 either way, so callers must look at the record's status.
    status = g_cfgMsg.status ? g_cfgMsg.status : g_queryMsg.status;
    if (status == 0) {
      if (g_queryMsg.name) name = g_queryMsg.name;
      counts[0] = g_queryMsg.di;
      counts[1] = g_queryMsg.dq;
      counts[2] = g_queryMsg.ai;
      counts[3] = g_queryMsg.aq;
    }
  }
  std::memset(rec->name, ' ', sizeof rec->name);
  // The name goes in from position 5, at most six characters, with spaces around it and no
  // terminating zero.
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
  send(g_msg, IO_MSG_STOP, 0, 0, 0, nullptr);
  send(g_msg, IO_MSG_STOP, 1, 0, 0, nullptr);
  return 0;
}

void IoGetIs(uint8_t* dst, int slot, int firstBit, int bitCount) {
  if (slot < 0 || slot >= 2) return;
  // Bit positions are passed on as whole bytes: first bit 16 with 8 bits becomes byte 2, count 1.
  // Remainders are dropped, so both should be multiples of 8.
  send(g_msg, IO_MSG_GET_DI, slot, static_cast<uint16_t>(firstBit / 8), static_cast<uint16_t>(bitCount / 8), dst);
}

void IoGetAIs(uint8_t* dst, int slot, int first, int n) {
  if (slot < 0 || slot >= 2) return;
  send(g_msg, IO_MSG_GET_AI, slot, static_cast<uint16_t>(first), static_cast<uint16_t>(n), dst);
}

void IoPutQs(const uint8_t* src, int slot, int firstBit, int bitCount) {
  if (slot < 0 || slot >= 2) return;
  send(g_msg, IO_MSG_PUT_DQ, slot, static_cast<uint16_t>(firstBit / 8), static_cast<uint16_t>(bitCount / 8),
       const_cast<uint8_t*>(src));
}

void IoPutAQs(const uint8_t* src, int slot, int first, int n) {
  if (slot < 0 || slot >= 2) return;
  send(g_msg, IO_MSG_PUT_AQ, slot, static_cast<uint16_t>(first), static_cast<uint16_t>(n), const_cast<uint8_t*>(src));
}

void IoService(int slot) {
  if (slot < 0 || slot >= 2) return;
  send(g_msg, IO_MSG_SERVICE, slot, 0, 0, nullptr);
}

int get_ident(uint16_t id) {
  int row = rowOf(id);
  return row < 0 ? -1 : io_ident[row].cls;
}

int IoIdentIndex(uint16_t id) { return rowOf(id); }

int write_io_eeprom(int slot, uint32_t offset, const uint8_t* data, int n) {
  if (slot < 0 || slot > 1 || !data) return 0;
  // The device address sits above the 16-bit offset: slot 1 with offset 0x40 gives 0x1E0040. The
  // result is 1 for success, the reverse of the I2C calls, which return 0.
  uint32_t memory = static_cast<uint32_t>(slot ? 0x1E : 0x1C) << 16 | (offset & 0xFFFF);
  return I2C_write_mem(data, memory, n, I2C_MEM_BLOCK) == 0 ? 1 : 0;
}

int read_io_eeprom(int slot, uint32_t offset, uint8_t* data, int n) {
  if (slot < 0 || slot > 1 || !data) return 0;
  uint32_t memory = static_cast<uint32_t>(slot ? 0x1E : 0x1C) << 16 | (offset & 0xFFFF);
  return I2C_read_mem(data, memory, n, I2C_MEM_BLOCK) == 0 ? 1 : 0;
}

int IoPutDTR(int, int on) {
  uint16_t id = slot1();
  if (anyOf(id, kCellAll)) return setLine({0x4E, 0x40, true}, on);
  if (id == 0x700F) return setLine({0x70, 0x08, true}, on);
  return 0;
}

int IoGetDCD(int) {
  uint16_t id = slot1();
  uint8_t b[2] = {0xFF, 0xFF};
  if (anyOf(id, kCellAll)) {
    // The pin is released (written high) before it is read; the other lines
    // keep their levels.
    Line l = {0x4E, 0x20, true};
    if (readLines(l, b) != 0) return 0;
    b[0] |= 0x20;
    writeLines(l, b);
    if (readLines(l, b) != 0) return 0;
    // The input is active low, so a low pin reports 1. A failed transfer above reports 0, as if no
    // carrier were present.
    return (b[0] & 0x20) ? 0 : 1;
  }
  if (id == 0x700F) {
    if (I2C_read_io(0x70, b, I2C_KIND_100K_1) != 0) return 0;
    return (b[0] & 0x04) ? 0 : 1;
  }
  return 0;
}

int IoCommShdn(int, int on) {
  return anyOf(slot1(), kCellNew) ? setLine({0x4E, 0x08, false}, on) : 0;
}

int IoCommOnOf(int, int on) {
  return anyOf(slot1(), kCellNew) ? setLine({0x4E, 0x04, false}, on) : 0;
}

int IoCommPwr(int, int on) {
  uint16_t id = slot1();
  if (anyOf(id, kCellNew)) return setLine({0x4E, 0x02, true}, on);
  // On these two boards power is bit 0x08, which IoCommShdn drives on the boards of kCellNew, so
  // the two groups must not be mixed.
  if (id == 0xBF0F || id == 0xDF0F) return setLine({0x4E, 0x08, true}, on);
  return 0;
}

int IoCommReset(int, int on) {
  uint16_t id = slot1();
  if (id == 0x3F0F) return setLine({0x4E, 0x80, false}, on);
  if (id == 0x7F0F) return setLine({0x4E, 0x20, false}, on);
  if (id == 0xBF0F || id == 0xDF0F) return setLine({0x4E, 0x04, false}, on);
  if (id == 0x700F) return setLine({0x70, 0x40, false}, on);
  if (id == 0x720F) return setLine({0x72, 0x40, false}, on);
  return 0;
}

void IoPutRESET(int slot, int on) {
  if (slot != 1) return;
  // The board is chosen by the row the driver holds for slot 1, not by the probed id that
  // IoCommReset uses.
  int row = tbl[1].row;
  if (row == 5) setLine({0x72, 0x40, false}, on);
  else if (row == 6) setLine({0x70, 0x40, false}, on);
}

void IoCal(uint8_t* buf) {
  uint8_t n = buf[0];
  uint8_t slot = buf[2];
  // The request must fit the 64-byte calibration buffer and name a module.
  if (n < 3 || n - 2 > kCalBuffer || slot > 2 || slotinfo[slot].cls == IO_CLASS_UNKNOWN) {
    buf[0] = 1;
    buf[1] = 0x40;
    return;
  }
  int len = n - 2;
  // Calibration handlers read fixed positions that may lie past a short request, so bytes of the
  // previous one must not remain.
  std::memset(g_calBuf, 0, sizeof g_calBuf);
  std::memcpy(g_calBuf, buf + 3, static_cast<size_t>(len));
  int reply = len;
  if (slot < 2) {
    send(g_calMsg, IO_MSG_CAL, slot, 0, 0, g_calBuf);
    // The reply length is capped at the buffer size before copying. For slot 2 no message is sent
    // and the request's data is returned unchanged.
    reply = g_calMsg.replyLength < kCalBuffer ? g_calMsg.replyLength : kCalBuffer;
  }
  buf[0] = static_cast<uint8_t>(reply);
  std::memcpy(buf + 1, g_calBuf, static_cast<size_t>(reply));
}

void IoApi_ResetState() {
  IoIdList[0] = IoIdList[1] = IO_EMPTY_ID;
  IoIdList[2] = IO_ETHERNET_ID;
  std::memset(slotinfo, 0, sizeof slotinfo);
  for (IoSlotInfo& s : slotinfo) {
    // The zero fill alone would leave class 0, which counts as a known module, so the unknown
    // class is set explicitly before entry 2 gets its fixed values.
    s.cls = IO_CLASS_UNKNOWN;
    s.id = IO_EMPTY_ID;
  }
  slotinfo[2].cls = 0;
  slotinfo[2].id = IO_ETHERNET_ID;
  io_driver_reset();
  I2C_ResetState();
}
