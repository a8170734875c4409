// FPGA configuration over slave SPI: the byte-code engine that runs the
// embedded programming algorithm on the image from the installer medium, and
// its hardware layer on SSP1.
#include "devices/fpga_config.h"

#include <cstring>

#include "core/base/bytes.h"
#include "devices/fpga.h"
#include "devices/soc_bus.h"
#include "platform/platform.h"

namespace {

#include "devices/fpga_algo.inc"

// Interprets a byte-code algorithm that programs the FPGA over SPI. SSPIEm_init checks the
// algorithm's header, opens the data stream and then the port; process then executes the opcodes,
// with transaction handling each bus transfer and loopBody cutting out the bodies of loops. Frames
// take their bytes from the image through dataByte, which also expands runs. SSPIEm walks the
// algorithm twice, first with dryRun set and then on the device. Positions, limits and stream
// state are file-level variables, so one run must end before another starts.
const SpiInit spi_init_s = {1, 0, 12, 1};
const SpiUsage spi_usage_s = {1, 1};

// Opcodes and markers of the algorithm.
constexpr uint8_t OP_TRANS = 0x10, OP_SDR = 0x12, OP_RDR = 0x13, OP_RUNCLOCK = 0x14, OP_END_TRANS = 0x1F;
constexpr uint8_t OP_MASK = 0x21, OP_DATA = 0x22, OP_DATA_ALT = 0x23, OP_STREAM = 0x25, OP_RESETDATA = 0x26;
constexpr uint8_t OP_WAIT = 0x40, OP_REPEAT = 0x41, OP_REPEAT_END = 0x42, OP_LOOP = 0x43, OP_LOOP_END = 0x44;
constexpr uint8_t OP_HEADER_END = 0x60, OP_ENDVME = 0x61;
constexpr uint8_t H_COMMENT = 0xA0, H_COMMENT_END = 0xA1, H_ID = 0xA2, H_VERSION = 0xA3, H_BUFFER = 0xA4;
constexpr uint8_t H_DEPTH = 0xA5, H_MASK = 0xA6, H_CHANNEL = 0xA7, H_CHECKSUM = 0xA8, H_COMPRESSION = 0xA9;

constexpr int kLoopBuffer = 50;
// Equals the 8 * 1024 bits that transaction accepts at most, so a decoded frame fits its buffer.
constexpr int kFrameMax = 1024;  // bytes of one data transfer
constexpr int kMaxDepth = 3;
constexpr int kDefaultSpin = 1000;
int spinCount = kDefaultSpin;  // iterations of the chip-select settling spin
// A dry run walks the algorithm over the data stream without the device (every
// transfer succeeds, nothing waits): an image whose data runs out or does not
// decode is refused before the algorithm erases the device.
bool dryRun;
constexpr uint8_t version[3] = {1, 0, 0};

const uint8_t* g_algo = g_pucAlgoArray;
int g_iAlgoSize = sizeof g_pucAlgoArray;
int algoPos;
int currentChannel;
int compression;
int depthLimit;
int bufferLimit;
uint8_t stack[kMaxDepth];
int depth;

// Data stream.
int32_t dataSize;
// Byte 0 of the stream is the compression flag, so a rewind sets this to 1, not 0.
int32_t dataPos;
int frameKind;      // compression byte of the current frame
uint8_t runByte;
// Copies of runByte still to be delivered before the stream is read again.
uint32_t runLeft;

void spin() {
  // The empty asm statement keeps the compiler from removing the loop.
  for (int i = 0; i < spinCount; ++i) asm volatile("");
}

// Where opcodes come from: the algorithm itself or a loop body.
struct Source {
  // A null pointer makes getByte advance the shared algoPos, so copies of such a Source all
  // continue at the same place. A loop body has its own position in each copy.
  const uint8_t* p;  // null: the algorithm
  const uint8_t* end;
};

bool algoGetByte(uint8_t* b) {
  if (algoPos >= g_iAlgoSize) return false;
  *b = g_algo[algoPos++];
  return true;
}

bool getByte(Source& s, uint8_t* b) {
  if (!s.p) return algoGetByte(b);
  if (s.p >= s.end) return false;
  *b = *s.p++;
  return true;
}

// Numbers: 7 bits per byte, least significant group first.
bool getNumber(Source& s, uint32_t* n) {
  *n = 0;
  // At most five groups are read, and a fifth that still has its top bit set is refused. The bytes
  // E8 07 give 0x68 + (7 << 7) = 1000.
  for (int shift = 0; shift < 35; shift += 7) {
    uint8_t b;
    if (!getByte(s, &b)) return false;
    *n |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool skipComment(Source& s) {
  uint8_t b;
  do {
    if (!getByte(s, &b)) return false;
  } while (b != H_COMMENT_END);
  return true;
}

// ---- data stream ----

bool rawData(uint8_t* b) {
  if (dataPos >= dataSize) return false;
  if (!fpgaImage_read(b, dataPos)) return false;
  ++dataPos;
  return true;
}

bool dataInit() {
  int32_t size = 0;
  uint8_t flag = 0xFF;
  if (!fpgaImage_size(&size) || size < 1) return false;
  dataSize = size;
  dataPos = 0;
  if (!rawData(&flag)) return false;
  runLeft = 0;
  // The image must be packed the way the algorithm's header announced: compression 1 with a first
  // byte of 0 is refused. On success dataPos is left at 1.
  return flag == compression;
}

// With compression 1 each frame opens with a byte of its own: 0 for plain data, 1 for runs of FF,
// 2 for runs of 00. A run never crosses into the next frame, because runLeft is cleared here.
bool frameStart() {
  runLeft = 0;
  frameKind = 0;
  if (compression != 1) return true;
  uint8_t k;
  if (!rawData(&k) || k > 2) return false;
  frameKind = k;
  runByte = k == 1 ? 0xFF : 0x00;
  return true;
}

bool dataByte(uint8_t* b) {
  if (frameKind == 0 && dataPos < dataSize) {
    ++dataPos;
    return fpgaImage_read(b, dataPos - 1) != 0;
  }
  if (runLeft) {
    --runLeft;
    *b = runByte;
    return true;
  }
  if (!rawData(b)) return false;
  // Only runByte is followed by a count, even when it occurs once. In a frame of kind 2, the bytes
  // 00 05 stand for five zeros: one is returned now and runLeft becomes 4.
  if (frameKind == 0 || *b != runByte) return true;
  // A run: the byte is followed by its count.
  uint32_t n = 0;
  for (int shift = 0; shift < 21; shift += 7) {
    uint8_t c;
    if (!rawData(&c)) return false;
    n |= static_cast<uint32_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) {
      // A count of 0 would wrap runLeft to its largest value.
      if (n == 0 || n > 0xFFFF) return false;
      runLeft = n - 1;
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- hardware layer ----

int SPI_init() { return spi_init(&spi_init_s); }

int SPI_final() {
  // The dry run reaches ENDVME too, and the port has to stay open for the real pass that follows.
  if (dryRun) return 1;
  spi_disable_cs(&spi_usage_s);
  return spi_close(&spi_usage_s);
}

void TRANS_starttranx() {
  spi_enable_cs(&spi_usage_s);
  spin();
}

void TRANS_endtranx() {
  spin();
  spi_disable_cs(&spi_usage_s);
}

int TRANS_runClk() {
  if (dryRun) return 1;
  spi_disable_cs(&spi_usage_s);
  // One byte sent with the chip select released gives the device eight clocks without addressing
  // it.
  uint8_t ff = 0xFF;
  int ok = spi_data_trans(spi_usage_s.port, &ff, 1, 0);
  spin();
  return ok;
}

int TRANS_cstoggle() {
  // Tested before dryRun, so an algorithm for another channel already fails in the dry run.
  if (currentChannel != 0) return 0;
  if (dryRun) return 1;
  spi_enable_cs(&spi_usage_s);
  spin();
  spi_disable_cs(&spi_usage_s);
  return 1;
}

int TRANS_transceive_stream(int cmdBits, const uint8_t* cmd, int dataBits, int mode, const uint8_t* given,
                            const uint8_t* mask) {
  int cmdBytes = (cmdBits + 7) / 8, n = (dataBits + 7) / 8, c = dataBits % 8;
  // Covers the valid bits of the last byte, which are its upper ones: 12 data bits give n = 2, c =
  // 4 and a mask of F0.
  uint8_t lastMask = c ? static_cast<uint8_t>(0xFF << (8 - c)) : 0xFF;
  if (dryRun) {
    // Only the data stream moves.
    if (mode != TRANS_STREAM && mode != TRANS_VERIFY) return 1;
    if (n > kFrameMax || !frameStart()) return 0;
    uint8_t d;
    for (int i = 0; i < n; ++i)
      if (!dataByte(&d)) return 0;
    return 1;
  }
  TRANS_starttranx();
  int ok = 1;
  for (int i = 0; i < cmdBytes && ok; ++i) {
    uint8_t b = cmd[i];
    ok = spi_data_trans(spi_usage_s.port, &b, 1, 0);
  }
  if (mode == TRANS_STREAM || mode == TRANS_VERIFY) {
    // The frame's bytes from the data stream, decoded first.
    uint8_t d[kFrameMax];
    // The whole frame is decoded before its first data byte is sent, so a decoding error sends no
    // part of it. The command bytes are already out by then.
    if (n > kFrameMax || !frameStart()) ok = 0;
    for (int i = 0; i < n && ok; ++i) ok = dataByte(&d[i]);
    for (int i = 0; i < n && ok; ++i) {
      uint8_t b;
      // The frame is shifted right so that its last bit ends on a byte boundary, with 8 - c ones
      // filling the front. For 12 bits, AB C0 goes out as FA BC.
      if (mode == TRANS_STREAM) {
        // Realigned: the first byte carries c leading ones.
        b = c == 0 ? d[i] : static_cast<uint8_t>((i == 0 ? 0xFF << c : d[i - 1] << c) + (d[i] >> (8 - c)));
        ok = spi_data_trans(spi_usage_s.port, &b, 1, 0);
      } else {
        ok = spi_data_trans(spi_usage_s.port, &b, 1, 1);
        uint8_t m = i == n - 1 ? lastMask : 0xFF;
        if (ok && (b & m) != (d[i] & m)) ok = 0;
      }
    }
  } else {
    for (int i = 0; i < n && ok; ++i) {
      uint8_t b = 0;
      if (mode == TRANS_SEND) {
        b = given[i];
        ok = spi_data_trans(spi_usage_s.port, &b, 1, 0);
      } else if (mode == TRANS_READ) {
        ok = spi_data_trans(spi_usage_s.port, &b, 1, 1);
        // The mask is applied to the received byte only, so the expected byte must have zeros
        // wherever the mask has them.
        uint8_t m = mask ? mask[i] : (i == n - 1 ? lastMask : 0xFF);
        if (ok && static_cast<uint8_t>(b & m) != given[i]) ok = 0;
      }
    }
  }
  // Reached after a failure as well, so the chip select is released in either case.
  TRANS_endtranx();
  return ok;
}

namespace {

// One TRANS opcode: its items up to the end marker.
bool transaction(Source& s) {
  uint8_t b;
  if (!getByte(s, &b)) return false;
  while (b == H_COMMENT) {
    if (!skipComment(s) || !getByte(s, &b)) return false;
  }
  // A transaction without items is just a pulse on the chip select.
  if (b == OP_END_TRANS) return TRANS_cstoggle() != 0;
  if (b != OP_SDR) return false;
  uint32_t cmdBits;
  // 64 bits fill the eight bytes of cmd.
  if (!getNumber(s, &cmdBits) || cmdBits == 0 || cmdBits > 64) return false;
  uint8_t kind;
  if (!getByte(s, &kind) || (kind != OP_DATA && kind != OP_DATA_ALT)) return false;
  uint8_t cmd[8];
  for (uint32_t i = 0; i < (cmdBits + 7) / 8; ++i)
    if (!getByte(s, &cmd[i])) return false;
  if (!getByte(s, &b)) return false;
  while (b == H_COMMENT) {
    if (!skipComment(s) || !getByte(s, &b)) return false;
  }
  if (b == OP_END_TRANS) return TRANS_transceive_stream(static_cast<int>(cmdBits), cmd, 0, TRANS_NONE, nullptr, nullptr) != 0;
  if (b != OP_SDR && b != OP_RDR) return false;
  bool reading = b == OP_RDR;
  uint32_t bits;
  if (!getNumber(s, &bits) || bits == 0 || bits > 8 * 1024) return false;
  uint32_t n = (bits + 7) / 8;
  uint8_t next;
  if (!getByte(s, &next)) return false;
  uint8_t mask[4];
  bool masked = false;
  if (reading && next == OP_MASK) {
    // A mask is limited to the four bytes of the buffer above.
    if (bits > 32) return false;
    for (uint32_t i = 0; i < n; ++i)
      if (!getByte(s, &mask[i])) return false;
    masked = true;
    if (!getByte(s, &next)) return false;
  }
  int result;
  if (next == OP_STREAM) {
    result = TRANS_transceive_stream(static_cast<int>(cmdBits), cmd, static_cast<int>(bits),
                                     reading ? TRANS_VERIFY : TRANS_STREAM, nullptr, nullptr);
  } else if (next == OP_DATA) {
    uint8_t given[128];
    // Data written in the algorithm itself is limited to 1024 bits; longer frames have to come
    // from the data stream.
    if (n > sizeof given) return false;
    for (uint32_t i = 0; i < n; ++i)
      if (!getByte(s, &given[i])) return false;
    result = TRANS_transceive_stream(static_cast<int>(cmdBits), cmd, static_cast<int>(bits),
                                     reading ? TRANS_READ : TRANS_SEND, given, masked ? mask : nullptr);
  } else {
    return false;
  }
  // The transfer has already taken place here, so a missing end marker fails the run but does not
  // undo it.
  if (!getByte(s, &b) || b != OP_END_TRANS) return false;
  return result != 0;
}

// Reads a loop body up to its end marker; from the algorithm it is copied
// into buf. Returns the body's bounds in *body.
bool loopBody(Source& s, uint8_t open, uint8_t* buf, Source* body) {
  if (depth >= kMaxDepth || depth >= depthLimit) return false;
  stack[depth++] = open;
  const uint8_t* start = s.p;
  int len = 0;
  // Nested loops are tracked in level, above this loop's own entry. With depth 1, an inner loop
  // raises level to 2 and its end brings it back to 1; this loop's end makes it 0, below depth,
  // and stops the scan.
  int level = depth;
  for (;;) {
    uint8_t b;
    if (!getByte(s, &b)) return false;
    if (b == OP_REPEAT || b == OP_LOOP) {
      if (level >= kMaxDepth || level >= depthLimit) return false;
      stack[level++] = b;
    } else if (b == OP_REPEAT_END || b == OP_LOOP_END) {
      uint8_t want = b == OP_REPEAT_END ? OP_REPEAT : OP_LOOP;
      if (stack[level - 1] != want) return false;
      --level;
      if (level < depth) break;
    }
    // The algorithm can't be read again from an earlier position, so its bytes are kept for the
    // repeats. A nested body already lies in the outer loop's buffer and is only pointed at.
    if (!s.p) {
      if (len >= kLoopBuffer || len >= bufferLimit) return false;
      buf[len] = b;
    }
    ++len;
  }
  // Dropped before the body runs: the scan has already checked the nesting of everything inside
  // it.
  --depth;
  if (!s.p) *body = {buf, buf + len};
  else *body = {start, start + len};
  return true;
}

// Returns 2 on success and 0 on failure. The Source is passed by value, so each pass over a loop
// body starts at its beginning.
int process(Source s) {
  uint8_t op;
  while (getByte(s, &op)) {
    switch (op) {
      case OP_TRANS:
        if (!transaction(s)) return 0;
        break;
      case OP_RUNCLOCK:
        if (!TRANS_runClk()) return 0;
        break;
      case OP_RESETDATA:
        dataPos = 1;
        runLeft = 0;
        break;
      case OP_WAIT: {
        uint32_t ms;
        if (!getNumber(s, &ms) || ms == 0) return 0;
        if (!dryRun) PLAT_SleepNs(static_cast<uint64_t>(ms) * 1000000u);
        break;
      }
      case OP_REPEAT:
      case OP_LOOP: {
        uint32_t n;
        if (!getNumber(s, &n) || n == 0) return 0;
        uint8_t buf[kLoopBuffer];
        Source body;
        if (!loopBody(s, op, buf, &body)) return 0;
        // A REPEAT needs all n passes to succeed and stops at the first failure. A LOOP needs one:
        // with n = 100 and a status read that first matches on the fourth pass, it ends after
        // four.
        bool ok = op == OP_LOOP ? false : true;
        for (uint32_t i = 0; i < n; ++i) {
          int r = process(body);
          if (op == OP_REPEAT && r != 2) {
            ok = false;
            break;
          }
          if (op == OP_LOOP && r == 2) {
            ok = true;
            break;
          }
        }
        if (!ok) return 0;
        break;
      }
      case OP_ENDVME:
        // Closes the port before reporting success, so SSPIEm calls SPI_final itself only for
        // other results.
        SPI_final();
        return 2;
      case H_COMMENT:
        if (!skipComment(s)) return 0;
        break;
      default:
        return 0;
    }
  }
  // A loop body that ran to its end succeeded; the algorithm needs ENDVME.
  return s.p ? 2 : 0;
}

}  // namespace

int SSPIEm_init(uint32_t algorithmId) {
  algoPos = 0;
  depth = 0;
  currentChannel = 0;
  compression = 0;
  depthLimit = kMaxDepth;
  bufferLimit = kLoopBuffer;
  uint16_t sum = 0;
  for (;;) {
    uint8_t b;
    if (!algoGetByte(&b)) return 0;
    if (b == OP_HEADER_END) break;
    if (b == H_CHECKSUM) {
      uint8_t hi, lo;
      if (!algoGetByte(&hi) || !algoGetByte(&lo)) return 0;
      // The checksum covers the header bytes read so far, without its own record. FF in either
      // place accepts any value there: for a sum of 0x1234, both 12 34 and 12 FF pass.
      if ((hi != 0xFF && hi != (sum >> 8)) || (lo != 0xFF && lo != (sum & 0xFF))) return 0;
      continue;
    }
    sum = static_cast<uint16_t>(sum + b);
    uint8_t v[4];
    switch (b) {
      case H_COMMENT:
        do {
          if (!algoGetByte(&v[0])) return 0;
          sum = static_cast<uint16_t>(sum + v[0]);
        } while (v[0] != H_COMMENT_END);
        break;
      case H_ID:
        for (uint8_t& x : v) {
          if (!algoGetByte(&x)) return 0;
          sum = static_cast<uint16_t>(sum + x);
        }
        if ((static_cast<uint32_t>(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3]) != algorithmId) return 0;
        break;
      // Compared from the first number down, so with the engine at 1.0.0 an algorithm of 0.9.9 is
      // accepted and one of 1.0.1 refused.
      case H_VERSION: {
        for (int i = 0; i < 3; ++i) {
          if (!algoGetByte(&v[i])) return 0;
          sum = static_cast<uint16_t>(sum + v[i]);
        }
        // Not newer than the engine.
        if (std::memcmp(v, version, 3) > 0) return 0;
        break;
      }
      case H_BUFFER:
      case H_DEPTH:
      case H_MASK:
      case H_CHANNEL:
      case H_COMPRESSION:
        if (!algoGetByte(&v[0])) return 0;
        sum = static_cast<uint16_t>(sum + v[0]);
        if (b == H_BUFFER) {
          if (v[0] > kLoopBuffer) return 0;
          bufferLimit = v[0];
        } else if (b == H_DEPTH) {
          if (v[0] > kMaxDepth) return 0;
          // A depth of 0 selects the engine's maximum, whereas a buffer size of 0 is taken as it
          // stands.
          depthLimit = v[0] ? v[0] : kMaxDepth;
        } else if (b == H_MASK) {
          if (v[0] > 32) return 0;
        } else if (b == H_CHANNEL) {
          currentChannel = v[0];
        } else {
          compression = v[0];
        }
        break;
      default:
        return 0;
    }
  }
  // Comes after the header, which sets the compression to compare with, and before the port is
  // opened.
  if (!dataInit()) return 0;
  return SPI_init();
}

int SSPIEm_process(const uint8_t* body, const uint8_t* end) { return process({body, end}); }

int SSPIEm(uint32_t algorithmId) {
  if (!SSPIEm_init(algorithmId)) {
    SPI_final();
    return 0;
  }
  // The whole algorithm first without the device: an image cut short or
  // damaged fails here, while the device keeps its configuration.
  int body = algoPos;
  dryRun = true;
  int dry = SSPIEm_process(nullptr, nullptr);
  // Cleared before SPI_final can be called below, since that does nothing to the port during a dry
  // run.
  dryRun = false;
  if (dry != 2) {
    SPI_final();
    return 0;
  }
  // Back to the first opcode after the header and the first byte after the compression flag;
  // neither the header nor the flag is checked again.
  algoPos = body;
  depth = 0;
  dataPos = 1;
  runLeft = 0;
  int r = SSPIEm_process(nullptr, nullptr);
  if (r != 2) SPI_final();
  return r;
}

// A negative count restores the default, and 0 switches the spin off.
void SSPIEm_SetSpin(int iterations) { spinCount = iterations < 0 ? kDefaultSpin : iterations; }

void SSPIEm_SetAlgorithm(const uint8_t* algo, int size) {
  // The caller's array is used in place, so it must outlive the runs. With null the size argument
  // is ignored.
  g_algo = algo ? algo : g_pucAlgoArray;
  g_iAlgoSize = algo ? size : static_cast<int>(sizeof g_pucAlgoArray);
}

// Opens the configuration port for one exchange and closes it again, so Fpga_Init can then set up
// its register channel. Returns 0 when the port does not open.
uint32_t FPGA_Get_JTAG_ID() {
  if (!SPI_init()) return 0;
  uint8_t cmd[4] = {0x98, 0x00, 0x00, 0x00};
  uint8_t id[4] = {0, 0, 0, 0};
  // The chip select stays active from the command to the end of the reply, which makes both one
  // transaction.
  spi_enable_cs(&spi_usage_s);
  spi_data_trans(spi_usage_s.port, cmd, 4, 0);
  spi_data_trans(spi_usage_s.port, id, 4, 1);
  spi_disable_cs(&spi_usage_s);
  SPI_final();
  return UTIL_GetDword(id);
}

// Runs are synchronous and close the configuration port at their end, so
// only the engine's variables and the settings tests change are left.
void FpgaConfig_ResetState() {
  spinCount = kDefaultSpin;
  dryRun = false;
  g_algo = g_pucAlgoArray;
  g_iAlgoSize = static_cast<int>(sizeof g_pucAlgoArray);
  algoPos = 0;
  currentChannel = 0;
  compression = 0;
  // With limits of 0 loopBody refuses every loop until SSPIEm_init sets them again.
  depthLimit = 0;
  bufferLimit = 0;
  std::memset(stack, 0, sizeof stack);
  depth = 0;
  dataSize = 0;
  dataPos = 0;
  frameKind = 0;
  runByte = 0;
  runLeft = 0;
}
