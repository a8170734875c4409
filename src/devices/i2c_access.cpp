// I2C access layer of the local I/O.
#include "devices/i2c_access.h"

#include <cstring>

#include "devices/soc_bus.h"
#include "platform/platform.h"

namespace {

// Moves bytes between the controller and its I2C devices: short transfers of fixed length, memory
// reads and writes, and a temperature reading. The functions call I2C_init before their first
// transfer; it starts the bus once but sets the timing on every call, because users of different
// speeds share the bus. Memory calls first turn a packed address into device byte, offset and
// speed. Results run opposite ways: I2C_init and the bus calls beneath it give nonzero for
// success, the other functions here give 0.
constexpr int kFast = 400000;
constexpr int kStandard = 100000;
constexpr uint64_t kPaceNs = 500000;  // between memory-write attempts and bytes
constexpr int kWriteAttempts = 1000;
constexpr int kPollAttempts = 1002;
constexpr int kBlock = 100;
constexpr int kBlockLimit = 1024;

bool g_ready;
bool g_lm92Ready;

int lowKind(int kind) { return kind & 0xFF; }

struct MemTarget {
  int speed;
  uint8_t device;
  int offsetBytes;
};

// Address bits above the offset go into the device byte, so one memory can span several bus
// addresses. For I2C_MEM_A0_100K, memory 0x123 gives (0x123 >> 7) & 0x0E = 2, hence device 0xA2,
// and the caller sends offset 0x23.
MemTarget memTarget(uint32_t memory, int kind) {
  switch (lowKind(kind)) {
    case I2C_MEM_A0_100K: return {kStandard, static_cast<uint8_t>(0xA0 + ((memory >> 7) & 0x0E)), 1};
    case I2C_MEM_A0_WIDE: return {kFast, static_cast<uint8_t>(0xA0 + ((memory >> 15) & 0x0E)), 2};
    case I2C_MEM_BLOCK: return {kFast, static_cast<uint8_t>((memory >> 16) & 0xFF), 2};
    // The high byte of kind shifts the base rate: 0x504 gives 100,000 and 0x704 gives 400,000.
    // I2C_init takes only exactly 400,000 as fast, so the other shifts all run at standard timing.
    case I2C_MEM_PACED: return {3125 << ((kind >> 8) & 0xF), static_cast<uint8_t>((memory >> 7) & 0xFE), 1};
    default: return {kStandard, static_cast<uint8_t>((memory >> 7) & 0xFE), 1};
  }
}

int putOffset(uint8_t* b, const MemTarget& t, uint32_t offset) {
  if (t.offsetBytes == 2) {
    b[0] = static_cast<uint8_t>(offset >> 8);
    b[1] = static_cast<uint8_t>(offset);
    return 2;
  }
  b[0] = static_cast<uint8_t>(offset);
  return 1;
}

}  // namespace

int I2C_init(int speed) {
  // A failed start leaves g_ready false, so the next call tries again.
  if (!g_ready) {
    if (!i2c0_init()) return 0;
    g_ready = true;
  }
  i2c_timing(speed == kFast ? 2 : 1);
  return 1;
}

int I2C_query(uint8_t address) {
  // A bus that does not start reports 1 too, the same as an absent device.
  if (!I2C_init(kStandard)) return 1;
  return i2c0_query(address, 1) ? 0 : 1;
}

int I2C_write_io(uint8_t address, const uint8_t* buffer, int kind) {
  uint8_t b[260];
  int n;
  int speed = kFast;
  bool keep = kind > 0xFF;
  switch (lowKind(kind)) {
    case I2C_KIND_100K_1: n = 1; speed = kStandard; std::memcpy(b, buffer, 1); break;
    case I2C_KIND_2: n = 2; std::memcpy(b, buffer, 2); break;
    case I2C_KIND_SWAP: n = 1; std::memcpy(b, buffer, 1); break;
    case I2C_KIND_REV2:
      n = 2;
      b[0] = keep ? buffer[0] : buffer[1];
      b[1] = keep ? buffer[1] : buffer[0];
      break;
    // A high byte of 3 sends 4 bytes; 0xFF sends 256, which still fits b.
    case I2C_KIND_LEN: n = (kind >> 8) + 1; std::memcpy(b, buffer, static_cast<size_t>(n)); break;
    case I2C_KIND_REV3:
      n = 3;
      for (int i = 0; i < 3; ++i) b[i] = keep ? buffer[i] : buffer[2 - i];
      break;
    case I2C_KIND_1: n = 1; std::memcpy(b, buffer, 1); break;
    case I2C_KIND_3_2: n = 3; std::memcpy(b, buffer, 3); break;
    default: return 1;
  }
  if (!I2C_init(speed)) return 1;
  return i2c_data_write(address, b, n) ? 0 : 1;
}

int I2C_read_io(uint8_t address, uint8_t* buffer, int kind) {
  int n;
  int speed = kFast;
  switch (lowKind(kind)) {
    case I2C_KIND_100K_1: n = 1; speed = kStandard; break;
    case I2C_KIND_2: n = 2; break;
    case I2C_KIND_SWAP: n = 3; break;
    case I2C_KIND_LEN: n = kind >> 8; break;
    case I2C_KIND_3_2: n = 2; break;
    default: return 1;
  }
  // I2C_KIND_LEN with a zero high byte ends here.
  if (n <= 0) return 1;
  if (!I2C_init(speed)) return 1;
  if (!i2c_data_read(address, buffer, n)) return 1;
  if (lowKind(kind) == I2C_KIND_SWAP && kind <= 0xFF) {
    uint8_t t = buffer[0];
    buffer[0] = buffer[1];
    buffer[1] = t;
  }
  return 0;
}

int I2C_write_mem(const uint8_t* source, uint32_t memory, int n, int kind) {
  if (n <= 0) return I2C_MEM_OK;
  MemTarget t = memTarget(memory, kind);
  uint32_t offset = t.offsetBytes == 2 ? (memory & 0xFFFF) : (memory & 0xFF);
  if (lowKind(kind) == I2C_MEM_BLOCK) {
    // A count the block buffer cannot take is refused, not reported done.
    if (n >= kBlockLimit) return I2C_MEM_BLOCK_FAILED;
    uint8_t b[2 + kBlock];
    // 1,023 bytes go as ten blocks of 100 and one of 23, each led by its own offset. The device
    // byte stays that of the start address; only the offset moves on.
    while (n > 0) {
      int len = n < kBlock ? n : kBlock;
      int h = putOffset(b, t, offset);
      std::memcpy(b + h, source, static_cast<size_t>(len));
      if (!I2C_init(t.speed) || !i2c_data_write(t.device, b, h + len)) return I2C_MEM_BLOCK_FAILED;
      offset += static_cast<uint32_t>(len);
      source += len;
      n -= len;
    }
    return I2C_MEM_OK;
  }
  for (int i = 0; i < n; ++i) {
    uint8_t b[3];
    // The byte's own device and offset: one-byte-offset memories carry the
    // offset's upper bits in the device address.
    uint32_t at = memory + static_cast<uint32_t>(i);
    MemTarget bt = memTarget(at, kind);
    int h = putOffset(b, bt, bt.offsetBytes == 2 ? (at & 0xFFFF) : (at & 0xFF));
    b[h] = source[i];
    int attempts = 0;
    // A pause precedes each attempt and another follows success, so a byte takes at least 1 ms.
    // The 1,001st failure ends the write, with the earlier bytes already sent.
    for (;;) {
      PLAT_SleepNs(kPaceNs);
      if (I2C_init(bt.speed) && i2c_data_write(bt.device, b, h + 1)) break;
      if (++attempts > kWriteAttempts) return I2C_MEM_NOT_WRITTEN;
    }
    PLAT_SleepNs(kPaceNs);
  }
  // Completion: the memory answers again once its write cycle ends.
  uint8_t probe;
  for (int i = 0; i < kPollAttempts; ++i)
    if (i2c_data_read(t.device, &probe, 1)) return I2C_MEM_OK;
  return I2C_MEM_NOT_WRITTEN;
}

int I2C_read_mem(uint8_t* destination, uint32_t memory, int n, int kind) {
  int done = 0;
  // Device and offset are sent afresh for each group of up to four bytes, so 66 bytes take 17
  // rounds. After a failure the groups already read stay in destination.
  while (done < n) {
    uint32_t at = memory + static_cast<uint32_t>(done);
    MemTarget t = memTarget(at, kind);
    uint8_t b[2];
    int h = putOffset(b, t, t.offsetBytes == 2 ? (at & 0xFFFF) : (at & 0xFF));
    if (!I2C_init(t.speed) || !i2c_data_write(t.device, b, h)) return 1;
    int len = n - done < 4 ? n - done : 4;
    if (!i2c_data_read(t.device, destination + done, len)) return 1;
    done += len;
  }
  return 0;
}

int I2C_read_LM92(uint8_t address, int16_t* out) {
  if (!I2C_init(kFast)) return 1;
  if (address == 0x9E && !g_lm92Ready) {
    const uint8_t config[2] = {0x01, 0x60};
    const uint8_t temp[1] = {0x00};
    if (!i2c_data_write(address, config, 2) || !i2c_data_write(address, temp, 1)) return 1;
    // Set only after both writes succeed, so a failed set-up is repeated on the next call. The
    // second write selects register 0, which the read below relies on, as it sends no register
    // number.
    g_lm92Ready = true;
  }
  uint8_t b[2];
  if (!i2c_data_read(address, b, 2)) return 1;
  // The value arrives high byte first and signed. 25 degrees is 0x1900 from 0x9E (6400 >> 4 = 400)
  // and 0x0C80 from other addresses (3200 >> 3 = 400).
  int16_t r = static_cast<int16_t>(b[0] << 8 | b[1]);
  *out = static_cast<int16_t>(address == 0x9E ? r >> 4 : r >> 3);
  return 0;
}

void I2C_ResetState() {
  g_ready = false;
  g_lm92Ready = false;
  I2C0_ResetState();
}
