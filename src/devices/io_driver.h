// I/O module driver: one message per call, answered in the same message.
#pragma once

#include <cstdint>

// Message types.
constexpr uint8_t IO_MSG_NOP = 0;
constexpr uint8_t IO_MSG_IDENTIFY = 1;
constexpr uint8_t IO_MSG_QUERY = 2;
constexpr uint8_t IO_MSG_IDENTIFY2 = 3;
constexpr uint8_t IO_MSG_CONFIGURE = 4;
constexpr uint8_t IO_MSG_CODES = 5;
constexpr uint8_t IO_MSG_SERVICE = 6;
constexpr uint8_t IO_MSG_CAL = 8;
constexpr uint8_t IO_MSG_GET_DI = 9;
constexpr uint8_t IO_MSG_PUT_DQ = 10;
constexpr uint8_t IO_MSG_GET_AI = 11;
constexpr uint8_t IO_MSG_PUT_AQ = 12;
constexpr uint8_t IO_MSG_STOP = 13;
constexpr uint8_t IO_MSG_START = 14;

// Message status.
constexpr uint8_t IO_OK = 0;
constexpr uint8_t IO_BAD_TYPE = 0x20;
constexpr uint8_t IO_NO_MODULE = 0x80;
constexpr uint8_t IO_BAD_SLOT = 0xC0;

struct IoMessage {
  uint8_t type;       // 0..14
  uint8_t slot;
  uint8_t status;     // 0 done, 0x20 type not served, 0x80 no module, 0xC0 slot above 2
  uint8_t replyLength;
  uint16_t first;     // byte offset (digital) or channel index (analogue)
  uint16_t count;     // bytes or channels; configure: the record's length
  uint16_t spare[2];
  uint8_t* data;
  // Query reply.
  const char* name;
  uint16_t di, dq, ai, aq;
};

// Slot state flags.
constexpr uint16_t IO_FLAG_CAL_VALID = 0x0001;
constexpr uint16_t IO_FLAG_CAL_MODE = 0x0002;
constexpr uint16_t IO_FLAG_CONFIGURED = 0x0004;  // also: filters restart

// Identification rows the driver treats apart.
constexpr uint16_t IO_ROW_NONE = 0xFFFF;
constexpr int IO_ROWS = 28;

// Bytes of a slot's configuration record kept by the driver; fields past the
// downloaded length read as 0.
constexpr int IO_CFG_BYTES = 192;

constexpr uint16_t IO_CAL_SIGNATURE = 0xF19E;

struct IoSlotState {
  uint16_t row = IO_ROW_NONE;  // no module until one is identified
  uint16_t gains[16];
  uint16_t offsets[16];
  uint16_t flags;
  // Analogue working fields.
  int64_t fsum[6];  // 2^shift times a 16-bit reading: past 32 bits from shift 16
  int32_t fval[6];
  uint16_t aout[6];      // converter code (or word) last written per output channel
  uint16_t aoutWord[6];  // the program's value behind it, held at a stop
  uint8_t codes[12];
  uint8_t filterShift;
  int16_t cjTemp;             // 1/40 degree C
  int32_t cjCorr[8];
  int8_t cjSensor;            // 0 unknown, -1 none, else the 8-bit address
  uint32_t cjLast;
  uint8_t adState;
  uint32_t adDeadline;
  uint16_t adRaw[2];
  bool adNew[2];
  uint16_t option;
  uint8_t dq[4];
  uint32_t outAssign;
  uint8_t stopMask;
  uint8_t ctlLast;
  bool hasCfg;
  uint16_t cfgLength;
  uint8_t cfg[IO_CFG_BYTES];
  // Counters and pulse outputs.
  uint32_t lastPre[4][3];
  bool preValid[4][3];
  uint32_t lastPulse[2][9];
  bool pulseValid[2][9];
  // Generic modules.
  uint8_t genHeader[16];
  uint32_t genBase;
  int genKind;
};

extern IoSlotState tbl[2];
extern uint8_t expansion_present;
// Set by the first digital-output write, cleared at stop.
extern bool io_pwm_run;
// Cleared at stop, set by the first analogue-input pass.
extern bool io_counter_run;

// The identification table's numbers (Part of the I/O API, shared here).
struct IoIdentRow {
  uint16_t id;
  char name[18];
  uint8_t di, dq, ai, aq;
  uint8_t cls;
  uint8_t features;  // bit 0 pulse outputs, bit 1 counters
};
extern const IoIdentRow io_ident[IO_ROWS];
extern const char io_alias[IO_ROWS][18];
constexpr uint8_t IO_FEATURE_PWM = 0x01;
constexpr uint8_t IO_FEATURE_HSC = 0x02;

void io_driver(IoMessage* msg);
// Forgets both slots and the module-wide state (tests and start-up).
void io_driver_reset();

// Configuration fields of a slot (0 past the record).
uint16_t io_cfg_word(const IoSlotState* st, int offset);
uint32_t io_cfg_dword(const IoSlotState* st, int offset);
// Writes the output image of a slot (ctl: module lines, bit 0 memory write enable).
void io_q_put(int slot, uint8_t ctl);
// The fieldbus-slave module's analogue data: n bytes at memory offset `first`
// read into `data` (or written from it) while the module exchanges data; the
// status word goes to its register first.
void io_fb_analog(IoSlotState& st, int slot, uint32_t first, uint8_t* data, int n, bool write);
