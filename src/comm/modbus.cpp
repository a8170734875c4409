// Serial Modbus engine: framing, check bytes, master requests and responses,
// slave request processing.
#include "comm/modbus.h"

#include <cstring>

#include "comm/modapi.h"
#include "comm/ocb.h"
#include "core/base/modbus_fn.h"
#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "devices/vcomm.h"

// One record per port, holding a single frame buffer that reception and transmission share. An
// answer is built over its request, so a handler must read the request fields it needs before it
// writes.
ModbusPortCtl pcb[MOD_PORTS];
// One framing state for all ports: flag bits 3 and 4 hold the number of the port that uses it, so
// at most one port is framed at a time.
ModbusTcpState ModbusTCP_St;

namespace {

uint8_t sys_stat;   // exception status byte answered to function 7
uint16_t sys_diag;  // diagnostic register answered to function 8/2

// States of ctx->line, which the receiver and the transmitter share. The RTU receiver uses
// FUNCTION and DATA and the RTU transmitter the two CRC states, while the ASCII states from HI to
// LF serve both directions.
constexpr uint8_t LINE_RTU_FUNCTION = 1;
constexpr uint8_t LINE_RTU_DATA = 2;
constexpr uint8_t LINE_RTU_CRC_LO = 3;
constexpr uint8_t LINE_RTU_CRC_HI = 4;
constexpr uint8_t LINE_ASCII_HI = 6;
constexpr uint8_t LINE_ASCII_LO = 7;
constexpr uint8_t LINE_ASCII_LRC_HI = 8;
constexpr uint8_t LINE_ASCII_LRC_LO = 9;
constexpr uint8_t LINE_ASCII_CR = 10;
constexpr uint8_t LINE_ASCII_LF = 11;

// Exception codes as they go on the line. MAP_FAIL has the same number as EXC_VALUE, so a map's
// return code can be answered unchanged.
constexpr uint8_t EXC_FUNCTION = 1;
constexpr uint8_t EXC_ADDRESS = 2;
constexpr uint8_t EXC_VALUE = 3;

// Counters stick at 65535 instead of wrapping to 0.
void bump(ModbusPortCtl* ctx, int counter) {
  if (ctx->counters[counter] != 0xFFFF) ++ctx->counters[counter];
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Bytes of the address in front of the function code.
int addressBytes(const ModbusPortCtl* ctx) {
  // A slave with station 247 or above has a two-byte address, high byte first: station 300 is 0x01
  // 0x2C. A master's frames keep one byte. Every offset behind the address must therefore be taken
  // from this result.
  return (!(ctx->mode & MOD_MODE_MASTER) && ctx->station >= 247) ? 2 : 1;
}

bool tcpFraming(const ModbusPortCtl* ctx) {
  return (ModbusTCP_St.flags & MODTCP_ON) && ((ModbusTCP_St.flags >> 3) & 3u) == ctx->port;
}

// The frame bit is ORed in, so result bits already set survive a line error.
void frameError(ModbusPortCtl* ctx) {
  bump(ctx, MOD_CNT_COMM_ERR);
  ctx->result = static_cast<uint16_t>(ctx->result | MOD_RESULT_FRAME);
}

// The role comes from the mode and the IEC variant from the request record. The handler may send
// its answer before it returns, so callers must have put the line state back to idle first.
void dispatch(ModbusPortCtl* ctx) {
  const bool iec = ctx->request.iec;
  if (ctx->mode & MOD_MODE_MASTER) iec ? T5_MOD_RspProcess(ctx) : MOD_RspProcess(ctx);
  else iec ? T5_MOD_ReqProcess(ctx) : MOD_ReqProcess(ctx);
}

uint8_t hexDigit(uint16_t c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;  // anything else reads as 0
}

// The mask lets callers pass a whole byte to get its low digit.
char hexChar(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

// Resolves an expected end once its byte count has arrived: -k names the
// count byte k positions after the function code.
void resolveEnd(ModbusPortCtl* ctx, int16_t* end, int i) {
  // Ends that are fixed, or were resolved by an earlier byte, are left alone.
  if (*end >= 0) return;
  // With one address byte and -1 the count byte is at index 2. If it holds 4, the end becomes 2 +
  // 4 + 2 = 8, the index of the last CRC byte in a nine-byte response.
  int countAt = addressBytes(ctx) + (-*end);
  if (i == countAt) *end = static_cast<int16_t>(countAt + ctx->frame[countAt] + 2);
}

// A Modbus/TCP-framed message: header checked, then unit and PDU to the
// front of the buffer and dispatched without a CRC.
void endTcp(ModbusPortCtl* ctx, int count) {
  uint8_t* f = ctx->frame;
  // The length field in bytes 4 and 5 must equal what follows the header, and that must be at
  // least a unit and a function code.
  if (count < MOD_TCP_HEADER + 2 || be16(f + 4) != count - MOD_TCP_HEADER) {
    frameError(ctx);
    return;
  }
  uint16_t transaction = be16(f);
  const bool waiting = ModbusTCP_St.flags & MODTCP_WAITING;
  // While a request is out, only an answer with its transaction number is accepted. The number
  // then moves on, so a late duplicate of the answer no longer matches the next request.
  if (transaction == ModbusTCP_St.transaction) {
    if (waiting) {
      ++ModbusTCP_St.transaction;
      ModbusTCP_St.flags = static_cast<uint8_t>(ModbusTCP_St.flags & ~MODTCP_WAITING);
    }
  } else if (waiting) {
    frameError(ctx);  // an answer to another request
    return;
  } else {
    // With no request out this is a client's request: its number is kept because tcpHeader puts it
    // in front of the answer.
    ModbusTCP_St.transaction = transaction;
  }
  ctx->length = static_cast<uint16_t>(count - MOD_TCP_HEADER);
  std::memmove(f, f + MOD_TCP_HEADER, ctx->length);
  dispatch(ctx);
}

// Takes one byte, or the end-of-frame mark. Bytes only collect and update the running checks;
// acceptance and dispatch happen at the mark.
void rxRtu(ModbusPortCtl* ctx, uint16_t c) {
  if (c == MOD_END_OF_FRAME && tcpFraming(ctx)) {
    uint8_t line = ctx->line;
    ctx->line = MOD_LINE_RTU_IDLE;
    // An idle line has no frame to end, and a dropped frame was already counted when it overran.
    if (line == MOD_LINE_DROP || line == MOD_LINE_RTU_IDLE) return;
    endTcp(ctx, ctx->index);
    return;
  }
  if (c == MOD_END_OF_FRAME) {
    uint8_t line = ctx->line;
    // Idle is set before the dispatch below, because an answer is sent from within it and the
    // transmitter starts from this state.
    ctx->line = MOD_LINE_RTU_IDLE;
    if (line == MOD_LINE_DROP || line == MOD_LINE_RTU_IDLE) return;
    int count = ctx->index;
    // Address, function and two CRC bytes are the minimum; this also keeps the CRC positions below
    // inside the frame.
    if (count < 4) {
      frameError(ctx);
      return;
    }
    uint16_t crc = crc16(ctx->frame, static_cast<uint32_t>(count - 2));
    // The CRC arrives low byte first.
    if (crc == (ctx->frame[count - 2] | ctx->frame[count - 1] << 8)) {
      ctx->length = static_cast<uint16_t>(count - 2);
    } else if (ctx->reqComplete && ctx->reqEnd < count) {
      // reqEnd is the index of the last CRC byte, so one less is the length without the CRC: a
      // read request ending at index 7 has 6 bytes to process.
      ctx->length = static_cast<uint16_t>(ctx->reqEnd - 1);  // trailing bytes after a whole frame
    } else if (ctx->rspComplete && ctx->rspEnd < count) {
      ctx->length = static_cast<uint16_t>(ctx->rspEnd - 1);
    } else {
      frameError(ctx);
      return;
    }
    dispatch(ctx);
    return;
  }
  if (ctx->line == MOD_LINE_DROP) return;
  // A byte in a state other than the two receiving ones opens a new frame, so the CRC and the
  // completion marks of the previous one are cleared here.
  if (ctx->line != LINE_RTU_FUNCTION && ctx->line != LINE_RTU_DATA) {
    ctx->crc = 0xFFFF;
    ctx->reqComplete = ctx->rspComplete = 0;
    ctx->index = 0;
    ctx->line = LINE_RTU_FUNCTION;
  }
  int i = ctx->index;
  // The check comes before the store, so an overlong frame cannot write past the limit. The error
  // is counted once, since later bytes meet MOD_LINE_DROP until the end mark.
  if (i >= (tcpFraming(ctx) ? MOD_MAX_TCP_FRAME : MOD_MAX_FRAME)) {  // overrun: the rest of the frame is dropped
    frameError(ctx);
    ctx->line = MOD_LINE_DROP;
    return;
  }
  ctx->frame[i] = static_cast<uint8_t>(c);
  ctx->index = static_cast<uint16_t>(i + 1);
  // The CRC runs two bytes behind reception. At index i it covers bytes 0 to i - 2, so it can be
  // compared with bytes i - 1 and i as if they were the CRC.
  if (i >= 2) ctx->crc = crc16_next(&ctx->frame[i - 2], 1, ctx->crc);
  int a = addressBytes(ctx);
  if (ctx->line == LINE_RTU_FUNCTION) {
    // Address bytes are stored, but the state waits for the function code, which stands at index
    // a.
    if (i < a) return;
    ExpectedSize(ctx->frame[i], &ctx->reqEnd, &ctx->rspEnd);
    // ExpectedSize assumes one address byte, so a two-byte address moves a fixed end up by one.
    // Negative ends stay as they are, since resolveEnd adds the address bytes itself.
    if (ctx->reqEnd >= 0) ctx->reqEnd = static_cast<int16_t>(ctx->reqEnd + a - 1);
    if (ctx->rspEnd >= 0) ctx->rspEnd = static_cast<int16_t>(ctx->rspEnd + a - 1);
    ctx->line = LINE_RTU_DATA;
    return;
  }
  resolveEnd(ctx, &ctx->reqEnd, i);
  resolveEnd(ctx, &ctx->rspEnd, i);
  uint16_t check = static_cast<uint16_t>(ctx->frame[i - 1] | ctx->frame[i] << 8);
  // Both layouts are tracked because the same function code has different lengths in a request and
  // a response. A match is only remembered; the end mark decides whether it is needed.
  if (i == ctx->reqEnd && ctx->crc == check) ctx->reqComplete = 1;
  if (i == ctx->rspEnd && ctx->crc == check) ctx->rspComplete = 1;
}

// Takes one character. Unlike RTU, the frame is accepted at its line feed and not at the
// end-of-frame mark.
void rxAscii(ModbusPortCtl* ctx, uint16_t c) {
  // The mark abandons a partial frame without counting an error.
  if (c == MOD_END_OF_FRAME) {
    ctx->line = MOD_LINE_ASCII_IDLE;
    return;
  }
  if (c == ':') {
    // A colon restarts reception even in the middle of a frame; the unfinished one counts as an
    // error.
    if (ctx->line == LINE_ASCII_HI || ctx->line == LINE_ASCII_LO) frameError(ctx);
    ctx->index = 0;
    ctx->lrc = 0;
    ctx->line = LINE_ASCII_HI;
    return;
  }
  if (c == '\r') {
    // Only a frame in progress ends here; a stray CR between frames is noise.
    if (ctx->line == LINE_ASCII_HI || ctx->line == LINE_ASCII_LO) ctx->line = LINE_ASCII_LF;
    return;
  }
  switch (ctx->line) {
    case LINE_ASCII_HI:
      ctx->asciiChar = static_cast<uint8_t>(hexDigit(c) << 4);
      ctx->line = LINE_ASCII_LO;
      break;
    case LINE_ASCII_LO: {
      uint8_t b = static_cast<uint8_t>(ctx->asciiChar | hexDigit(c));
      // The limit is checked once per decoded byte, before the store. After an overrun the idle
      // state ignores characters until the next colon.
      if (ctx->index >= MOD_MAX_FRAME) {
        frameError(ctx);
        ctx->line = MOD_LINE_ASCII_IDLE;
        break;
      }
      ctx->frame[ctx->index++] = b;
      ctx->lrc = static_cast<uint8_t>(ctx->lrc + b);
      ctx->line = LINE_ASCII_HI;
      break;
    }
    case LINE_ASCII_LF:
      ctx->line = MOD_LINE_ASCII_IDLE;
      // The sum includes the received LRC byte, so a good frame adds up to 0 modulo 256: 0x11 +
      // 0x07 + 0xE8 = 0x100. Three bytes are the minimum: address, function and LRC, which the
      // length then leaves out.
      if (c == '\n' && ctx->lrc == 0 && ctx->index >= 3) {
        ctx->length = static_cast<uint16_t>(ctx->index - 1);
        dispatch(ctx);
      } else {
        frameError(ctx);
      }
      break;
    // In the remaining states characters are ignored, so noise before a colon has no effect.
    default:
      break;
  }
}

// Queues the buffer's frame with the port's framing and starts it.
void sendFrame(ModbusPortCtl* ctx) {
  // ctx->length must already be set and excludes the check bytes. The CRC is computed here in one
  // go, while the LRC is summed as the characters go out.
  VcommDrv& d = Vcomm_Drv[ctx->port];
  ctx->index = 0;
  if (ctx->mode & MOD_MODE_ASCII) {
    ctx->line = MOD_LINE_ASCII_IDLE;
    ctx->lrc = 0;
  } else {
    ctx->crc = crc16(ctx->frame, ctx->length);
    ctx->line = MOD_LINE_RTU_IDLE;
  }
  if (d.FlushTx) d.FlushTx(ctx->port);
  ctx->transmitting = 1;
  // Runs the transmitter until it clears transmitting. The guard covers the longest case, ASCII,
  // with two characters per byte plus the colon, LRC, CR and LF, and ends the loop if the machine
  // does not finish.
  for (int guard = 0; ctx->transmitting == 1 && guard < 2 * MOD_FRAME_BYTES + 16; ++guard) MOD_TxMachine(ctx);
  ctx->transmitting = 255;
}

void putTx(ModbusPortCtl* ctx, uint8_t b) {
  VcommDrv& d = Vcomm_Drv[ctx->port];
  // A port whose driver has no PutTx discards the byte, and the state machine still runs to its
  // end.
  if (d.PutTx) d.PutTx(ctx->port, b);
}

void endTx(ModbusPortCtl* ctx) {
  VcommDrv& d = Vcomm_Drv[ctx->port];
  ctx->transmitting = 0;
  if (d.RtuTx) d.RtuTx(ctx->port);
}

bool writeInhibited(const ModbusPortCtl* ctx) {
  uint32_t a = ctx->request.inhibitAddr;
  // Address 0 means no inhibit bit is configured. Otherwise the low three bits of the address pick
  // the bit within the byte, and an address that maps to nothing does not inhibit.
  if (a == 0) return false;
  uint8_t* p = PlcReg_Ptr(a, 1);
  return p && (*p >> (a & 7)) & 1u;
}

// Packs or unpacks the master's bit areas.
int moveError(int e) { return 16 << (e - 1); }

}  // namespace

// Gives the index of the last CRC byte for a one-byte address. A read request has 1 + 1 + 4 + 2 =
// 8 bytes, so its end is 7. A negative value -k means the length depends on the count byte k
// places after the function code.
void ExpectedSize(int function, int16_t* requestEnd, int16_t* responseEnd) {
  using enum MbFn;
  // Codes without a name or a known layout keep this default, a frame with one byte between
  // function code and CRC.
  int16_t rq = 4, rs = 4;
  MbFn fn;
  if (MbFn_Of(function, &fn)) {
    switch (fn) {
      case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS:
        rq = 7;
        rs = -1;
        break;
      case WRITE_SINGLE_COIL: case WRITE_SINGLE_REGISTER: case DIAGNOSTICS: rq = 7; rs = 7; break;
      case READ_EXCEPTION_STATUS: case IDENTIFICATION_BYTE: rq = 3; rs = 4; break;
      case WRITE_MULTIPLE_COILS: case WRITE_MULTIPLE_REGISTERS: rq = -5; rs = 7; break;
      case MASK_WRITE_REGISTER: rq = 9; rs = 9; break;
      case READ_WRITE_MULTIPLE_REGISTERS: rq = -9; rs = -1; break;
      case REPORT_SERVER_ID: case ENCAPSULATED_INTERFACE: case SIXTEEN_SIX_BYTE_VALUES: break;
    }
  }
  *requestEnd = rq;
  *responseEnd = rs;
}

// Station 0 makes the port a master, any other value a slave, and 7 data bits select ASCII. An
// unanswered request is forgotten, so a late answer to it is taken as noise.
int MOD_Init(ModbusPortCtl* ctx, int port, int station, int dataBits, int) {
  ctx->port = static_cast<uint16_t>(port);
  ctx->station = static_cast<uint16_t>(station);
  ctx->mode = 0;
  if (dataBits == 7) {
    ctx->mode |= MOD_MODE_ASCII;
    ctx->line = MOD_LINE_ASCII_IDLE;
  } else {
    ctx->line = MOD_LINE_RTU_IDLE;
  }
  if (station == 0) ctx->mode |= MOD_MODE_MASTER;
  ctx->result = 0;
  std::memset(ctx->counters, 0, sizeof ctx->counters);
  ctx->index = 0;
  ctx->length = 0;
  ctx->reqComplete = ctx->rspComplete = 0;
  ctx->requestOut = 0;
  ctx->one = 1;
  return 1;
}

void MOD_RxMachine(ModbusPortCtl* ctx, uint16_t c) {
  // Modbus/TCP framing overrides the ASCII mode, because its messages are binary and end with the
  // end-of-frame mark.
  if ((ctx->mode & MOD_MODE_ASCII) && !tcpFraming(ctx)) rxAscii(ctx, c);
  else rxRtu(ctx, c);
}

namespace {

// The header of a Modbus/TCP-framed message of n bytes.
void tcpHeader(uint8_t* h, int n) {
  putBe16(h, ModbusTCP_St.transaction);
  putBe16(h + 2, ModbusTCP_St.protocol);
  putBe16(h + 4, static_cast<uint16_t>(n));
}

// First call of a framed message: the header, or on a connected modem socket
// the whole message at once. False when the message is already out.
bool tcpStart(ModbusPortCtl* ctx) {
  // Set before the header goes out, so the next MOD_TxMachine call continues with the body instead
  // of sending a second header.
  ModbusTCP_St.flags |= MODTCP_SENDING;
  uint8_t out[MOD_TCP_HEADER + MOD_FRAME_BYTES];
  tcpHeader(out, ctx->length);
  if (IsModemSocketActive(ctx->port, 0) == 0) {
    std::memcpy(out + MOD_TCP_HEADER, ctx->frame, ctx->length);
    ModemDataSend(0, out, MOD_TCP_HEADER + ctx->length, 1);
    ModbusTCP_St.flags = static_cast<uint8_t>(ModbusTCP_St.flags & ~MODTCP_SENDING);
    // The message bypasses the byte states, so their end step is not reached. Clearing this here
    // stops the loop in sendFrame.
    ctx->transmitting = 0;
    return false;
  }
  for (int k = 0; k < MOD_TCP_HEADER; ++k) putTx(ctx, out[k]);
  return true;
}

}  // namespace

void MOD_SendFrame(ModbusPortCtl* ctx) { sendFrame(ctx); }

// RTU frames only: the line's silence ends every one of them, while an ASCII
// frame left without its CR LF would hold the line until the next ':'.
bool MOD_Receiving(const ModbusPortCtl* ctx) {
  return ctx->line == LINE_RTU_FUNCTION || ctx->line == LINE_RTU_DATA;
}

// Returns the previous on state. Switching on again changes nothing, not even the port, so a
// transaction in progress keeps its number; to move the framing to another port it must be
// switched off first.
int MOD_TCPInit(int on, int port) {
  const bool was = ModbusTCP_St.flags & MODTCP_ON;
  if (!on) {
    ModbusTCP_St.flags = static_cast<uint8_t>(ModbusTCP_St.flags & ~MODTCP_ON);
  } else if (!was) {
    ModbusTCP_St.flags = static_cast<uint8_t>(MODTCP_ON | (port & 3) << 3);
    ModbusTCP_St.transaction = 1;
    ModbusTCP_St.protocol = 0;
  }
  return was ? 1 : 0;
}

// Sends at most one body byte or check character per call and moves ctx->line on. A framed message
// adds its header in the first call.
void MOD_TxMachine(ModbusPortCtl* ctx) {
  const bool tcp = tcpFraming(ctx);
  // A framed port set to ASCII starts in the ASCII state but has to send binary bytes.
  if (tcp && ctx->line == MOD_LINE_ASCII_IDLE) ctx->line = MOD_LINE_RTU_IDLE;
  switch (ctx->line) {
    case MOD_LINE_RTU_IDLE:
      if (tcp && !(ModbusTCP_St.flags & MODTCP_SENDING) && !tcpStart(ctx)) break;
      if (ctx->index < ctx->length) putTx(ctx, ctx->frame[ctx->index++]);
      // The last byte moves the state on in the same call, and an empty frame goes straight to its
      // check bytes.
      if (ctx->index >= ctx->length) ctx->line = LINE_RTU_CRC_LO;
      break;
    case LINE_RTU_CRC_LO:
      // Framed messages carry no CRC, so this state only ends them and lets the next message send
      // a header again.
      if (tcp) {
        ModbusTCP_St.flags = static_cast<uint8_t>(ModbusTCP_St.flags & ~MODTCP_SENDING);
        ctx->line = MOD_LINE_RTU_IDLE;
        endTx(ctx);
        break;
      }
      putTx(ctx, static_cast<uint8_t>(ctx->crc));
      ctx->line = LINE_RTU_CRC_HI;
      break;
    case LINE_RTU_CRC_HI:
      putTx(ctx, static_cast<uint8_t>(ctx->crc >> 8));
      ctx->line = MOD_LINE_RTU_IDLE;
      endTx(ctx);
      break;
    case MOD_LINE_ASCII_IDLE:
      putTx(ctx, ':');
      // An empty frame skips the data states, which would otherwise read one byte before checking
      // the length.
      ctx->line = ctx->length ? LINE_ASCII_HI : LINE_ASCII_LRC_HI;
      break;
    case LINE_ASCII_HI:
      putTx(ctx, static_cast<uint8_t>(hexChar(ctx->frame[ctx->index] >> 4)));
      ctx->line = LINE_ASCII_LO;
      break;
    case LINE_ASCII_LO: {
      uint8_t b = ctx->frame[ctx->index++];
      putTx(ctx, static_cast<uint8_t>(hexChar(b)));
      ctx->lrc = static_cast<uint8_t>(ctx->lrc + b);
      ctx->line = ctx->index >= ctx->length ? LINE_ASCII_LRC_HI : LINE_ASCII_HI;
      break;
    }
    case LINE_ASCII_LRC_HI:
      // The LRC is the two's complement of the byte sum. A sum of 0x18 gives 0xE8, sent as E and
      // then 8.
      putTx(ctx, static_cast<uint8_t>(hexChar(static_cast<uint8_t>(-ctx->lrc) >> 4)));
      ctx->line = LINE_ASCII_LRC_LO;
      break;
    case LINE_ASCII_LRC_LO:
      putTx(ctx, static_cast<uint8_t>(hexChar(static_cast<uint8_t>(-ctx->lrc))));
      ctx->line = LINE_ASCII_CR;
      break;
    case LINE_ASCII_CR:
      putTx(ctx, '\r');
      ctx->line = LINE_ASCII_LF;
      break;
    case LINE_ASCII_LF:
      putTx(ctx, '\n');
      ctx->line = MOD_LINE_ASCII_IDLE;
      endTx(ctx);
      break;
    default:  // a receiver state: nothing to send
      ctx->line = (ctx->mode & MOD_MODE_ASCII) ? MOD_LINE_ASCII_IDLE : MOD_LINE_RTU_IDLE;
      break;
  }
}

// With a null frame the buffer is sent as it stands, using the length already set. The limit
// leaves room for two CRC bytes, and a length outside it sends nothing.
void MOD_SendException(ModbusPortCtl* ctx, const uint8_t* frame, int length) {
  if (frame) {
    if (length < 0 || length > MOD_MAX_FRAME - 2) return;
    // The source may overlap the port's own buffer, hence memmove.
    std::memmove(ctx->frame, frame, static_cast<size_t>(length));
    ctx->length = static_cast<uint16_t>(length);
  }
  sendFrame(ctx);
}

int MOD_ReqBuild(ModbusPortCtl* ctx, const uint16_t* command) {
  // Cleared first, so a command that fails below leaves no request open and a late answer to the
  // previous one is not written anywhere.
  ctx->requestOut = 0;
  const uint16_t station = command[0], function = command[1], address = command[2], count = command[3];
  const int type = command[4];
  const uint32_t index = command[5];
  if (station > 247) return MOD_ERR_STATION;
  uint8_t* f = ctx->frame;
  f[0] = static_cast<uint8_t>(station);
  f[1] = static_cast<uint8_t>(function);
  uint8_t* area = nullptr;
  uint8_t bit = 0;
  int r = 0;
  int length = 6;
  using enum MbFn;
  MbFn fn;
  if (!MbFn_Of(function, &fn)) return MOD_ERR_FUNCTION;
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS: {
      if (count == 0) return MOD_ERR_COUNT;
      bool bits = MbFn_Bits(fn);
      // The local area is resolved before anything is sent, so a bad type, index or count fails
      // here with the map's code and no traffic.
      r = map_plc_ref(&area, &bit, type, index, count, bits ? MAP_BIT_DEST : MAP_WORD_DEST);
      if (r) return r;
      putBe16(f + 2, address);
      putBe16(f + 4, count);
      break;
    }
    case WRITE_SINGLE_COIL: {
      r = map_plc_ref(&area, &bit, type, index, 1, MAP_BIT_SOURCE);
      if (r) return r;
      putBe16(f + 2, address);
      // A coil travels as a whole word, 0xFF00 for on and 0x0000 for off.
      putBe16(f + 4, (*area >> bit) & 1u ? 0xFF00 : 0x0000);
      break;
    }
    case WRITE_SINGLE_REGISTER: {
      r = map_plc_ref(&area, &bit, type, index, 1, MAP_WORD_SOURCE);
      if (r) return r;
      putBe16(f + 2, address);
      int e = get_input_words(f + 4, reinterpret_cast<const uint16_t*>(area), 1);
      if (e) return moveError(e);
      break;
    }
    case READ_EXCEPTION_STATUS:
      if (count != 8) return MOD_ERR_COUNT;
      r = map_plc_ref(&area, &bit, type, index, 8, MAP_BIT_DEST);
      if (r) return r;
      length = 2;
      break;
    case DIAGNOSTICS: {
      if (count != 1) return MOD_ERR_COUNT;
      r = map_plc_ref(&area, &bit, type, index, 1, MAP_WORD_DEST);
      if (r) return r;
      putBe16(f + 2, address);
      uint16_t data = 0;
      // Only these subfunctions take their data word from the local area; the others send 0. The
      // answer's data word comes back to the same place.
      if (address == 0 || address == 1 || address == 3) std::memcpy(&data, area, 2);
      putBe16(f + 4, data);
      break;
    }
    case WRITE_MULTIPLE_COILS: case WRITE_MULTIPLE_REGISTERS: {
      bool bits = MbFn_Bits(fn);
      if (count == 0) return MOD_ERR_COUNT;
      r = map_plc_ref(&area, &bit, type, index, count, bits ? MAP_BIT_SOURCE : MAP_WORD_SOURCE);
      if (r) return r;
      // Bits are rounded up to whole bytes: 10 coils need 2 bytes, while 3 registers need 6.
      uint32_t bytes = bits ? (count + 7u) / 8u : 2u * count;
      putBe16(f + 2, address);
      putBe16(f + 4, count);
      f[6] = static_cast<uint8_t>(bytes);
      int e = bits ? get_input_bits(f + 7, area, bit, count)
                   : get_input_words(f + 7, reinterpret_cast<const uint16_t*>(area), count);
      if (e) return moveError(e);
      length = static_cast<int>(7 + bytes);
      break;
    }
    case IDENTIFICATION_BYTE:
      r = map_plc_ref(&area, &bit, type, index, 1, MAP_WORD_DEST);
      if (r) return r;
      f[0] = 0;
      length = 2;
      break;
    case REPORT_SERVER_ID: case MASK_WRITE_REGISTER: case READ_WRITE_MULTIPLE_REGISTERS: case ENCAPSULATED_INTERFACE:
    case SIXTEEN_SIX_BYTE_VALUES:
      return MOD_ERR_FUNCTION;
  }
  // The command and its local area go together: an answer is written only
  // where the request that is out asked for it.
  std::memcpy(ctx->command, command, sizeof ctx->command);
  // The answer is matched with the station the request went to: function 65
  // goes to station 0, so any station's answer is its own.
  ctx->command[0] = f[0];
  // The area must stay valid until the answer arrives, because MOD_RspProcess writes through this
  // pointer.
  ctx->dest = area;
  ctx->destBit = bit;
  ctx->length = static_cast<uint16_t>(length);
  ctx->result = 0;
  ctx->requestOut = 1;
  // Must precede the send, so that endTcp checks the answer against this transaction number.
  if (tcpFraming(ctx)) ModbusTCP_St.flags |= MODTCP_WAITING;
  sendFrame(ctx);
  return 0;
}

// Checks the answer against the saved command, stores its data in the area chosen by MOD_ReqBuild
// and leaves the outcome in ctx->result. A frame from another station leaves the request open, so
// the right answer can still follow.
void MOD_RspProcess(ModbusPortCtl* ctx) {
  const uint8_t* f = ctx->frame;
  const int len = ctx->length;
  const uint16_t station = ctx->command[0], function = ctx->command[1], count = ctx->command[3];
  if (!ctx->requestOut || len < 2) return;      // no request out: noise
  if (station != 0 && f[0] != station) return;  // another station's frame
  ctx->requestOut = 0;                          // this frame is the answer
  if (f[1] & 0x80) {
    uint8_t x = len >= 3 ? f[2] : 0;
    // Exception codes 1 to 4 map to the top four bits: code 2 gives 4096 << 1 = 8192. Other codes,
    // or a missing one, count as a malformed answer.
    ctx->result = (x >= 1 && x <= 4) ? static_cast<uint16_t>(4096u << (x - 1)) : MOD_RESULT_LENGTH;
    return;
  }
  if (f[1] != function) {
    ctx->result = MOD_RESULT_LENGTH;
    return;
  }
  int e = 0;
  using enum MbFn;
  MbFn fn = WRITE_SINGLE_COIL;  // a code without a name is never sent; its answer would be an echo
  MbFn_Of(function, &fn);
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: {
      uint32_t bytes = (count + 7u) / 8u;
      // The byte count must match the count that was asked for, not just the frame's length, so an
      // answer cannot write beyond the mapped area. For 10 bits it must be 2, with at least 5
      // bytes in the frame.
      if (len < 3 || f[2] != bytes || static_cast<uint32_t>(len) < 3 + bytes) {
        ctx->result = MOD_RESULT_LENGTH;
        return;
      }
      e = put_output_bits(ctx->dest, ctx->destBit, f + 3, count);
      break;
    }
    case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS: {
      uint32_t bytes = 2u * count;
      if (len < 3 || f[2] != bytes || static_cast<uint32_t>(len) < 3 + bytes) {
        ctx->result = MOD_RESULT_LENGTH;
        return;
      }
      e = put_output_words(reinterpret_cast<uint16_t*>(ctx->dest), f + 3, count);
      break;
    }
    case READ_EXCEPTION_STATUS:
      if (len < 3) {
        ctx->result = MOD_RESULT_LENGTH;
        return;
      }
      e = put_output_bits(ctx->dest, ctx->destBit, f + 2, 8);
      break;
    case DIAGNOSTICS:
      if (len < 6) {
        ctx->result = MOD_RESULT_LENGTH;
        return;
      }
      e = put_output_words(reinterpret_cast<uint16_t*>(ctx->dest), f + 4, 1);
      break;
    case IDENTIFICATION_BYTE: {
      if (len < 3) {
        ctx->result = MOD_RESULT_LENGTH;
        return;
      }
      // The single byte is widened to a big-endian word, so the word mover stores it as a value
      // from 0 to 255.
      uint8_t word[2] = {0, f[2]};
      e = put_output_words(reinterpret_cast<uint16_t*>(ctx->dest), word, 1);
      break;
    }
    case WRITE_SINGLE_COIL: case WRITE_SINGLE_REGISTER: case WRITE_MULTIPLE_COILS: case WRITE_MULTIPLE_REGISTERS:
    case REPORT_SERVER_ID: case MASK_WRITE_REGISTER: case READ_WRITE_MULTIPLE_REGISTERS: case ENCAPSULATED_INTERFACE:
    case SIXTEEN_SIX_BYTE_VALUES:
      break;  // writes: the echo is enough
  }
  ctx->result = e ? static_cast<uint16_t>(moveError(e)) : MOD_RESULT_DONE;
}

void T5_MOD_ReqProcess(ModbusPortCtl* ctx) { MOD_ReqProcess(ctx); }

// Handles a request in place: the address stays in front, the answer's body overwrites the
// request's, and sendFrame adds the check bytes. Each case sets either an exception or an answer
// length.
void MOD_ReqProcess(ModbusPortCtl* ctx) {
  uint8_t* f = ctx->frame;
  const int a = addressBytes(ctx);
  const int len = ctx->length;
  bump(ctx, MOD_CNT_BUS);
  if (len < a + 1) return;
  bool broadcast;
  if (a == 1) {
    // Frames for other stations go to the forwarding scan and do not reach ModbusTickle below.
    if (f[0] != ctx->station && f[0] != 0) {
      ModbusScanSAF(ctx);
      return;
    }
    broadcast = f[0] == 0;
  } else {
    uint8_t hi = static_cast<uint8_t>(ctx->station >> 8), lo = static_cast<uint8_t>(ctx->station);
    if (f[0] != hi && f[1] != lo && f[0] != 0 && f[1] != 0) {
      ModbusScanSAF(ctx);
      return;
    }
    broadcast = f[0] == 0 && f[1] == 0;
  }
  const uint8_t function = f[a];
  uint8_t* p = f + a + 1;          // body after the function code
  const int n = len - a - 1;       // body bytes of the request
  using enum MbFn;
  MbFn fn;
  const bool named = MbFn_Of(function, &fn);
  // In listen-only mode just function 8 with subfunction 1 gets through, as it is the way back
  // out. Anything else is counted and dropped.
  if ((ctx->mode & MOD_MODE_LISTEN) && !(named && fn == DIAGNOSTICS && n >= 2 && be16(p) == 1)) {
    bump(ctx, MOD_CNT_NO_RESP);
    return;
  }
  ModbusTickle(ctx->port);
  const bool write = named && MbFn_Writes(fn);
  // A broadcast gets no answer, so one that is not a plain write has nothing to do.
  if (broadcast && !write) return;
  // The mask write and the read/write request change registers as well: the
  // write-inhibit bit refuses them with the plain writes.
  const bool changes = write || (named && MbFn_Info(fn).access == MB_READ_WRITE);

  int exception = 0;
  int answer = 0;  // answer length, 0 none
  int body = 0;
  // The inhibit test comes first, so it covers the IEC handler as well as the cases below.
  if (changes && writeInhibited(ctx)) {
    exception = EXC_FUNCTION;
  } else if (ctx->request.iec && T5_MOD_SlaveFunction(ctx, function, p, n, &exception, &body)) {
    // A true return means the function was handled, with body as the answer bytes behind the
    // function code. On false the request falls through to the common cases.
    if (!exception) answer = a + 1 + body;
  } else if (!named) {
    exception = EXC_FUNCTION;
  } else {
    switch (fn) {
      case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS: {
        if (n < 4) { exception = EXC_VALUE; break; }
        // Both values are copied out before p[0] is overwritten with the byte count.
        uint16_t address = be16(p), count = be16(p + 2);
        int e;
        if (MbFn_Bits(fn)) {
          uint8_t* area;
          uint8_t bit;
          e = MbFn_Outputs(fn) ? map_output_bits(address, count, &area, &bit)
                               : map_input_bits(address, count, &area, &bit);
          if (e) { exception = e; break; }
          p[0] = static_cast<uint8_t>((count + 7u) / 8u);
          e = get_input_bits(p + 1, area, bit, count);
        } else {
          uint16_t* area;
          e = MbFn_Outputs(fn) ? map_output_words(address, count, &area) : map_input_words(address, count, &area);
          if (e) { exception = e; break; }
          p[0] = static_cast<uint8_t>(2u * count);
          e = get_input_words(p + 1, area, count);
        }
        if (e) { exception = e; break; }
        // Address, function code and count byte precede the data: 10 coils with a one-byte address
        // give 1 + 2 + 2 = 5 bytes.
        answer = a + 2 + p[0];
        break;
      }
      case WRITE_SINGLE_COIL: {
        if (n < 4) { exception = EXC_VALUE; break; }
        uint8_t* area;
        uint8_t bit;
        int e = map_output_bits(be16(p), 1, &area, &bit);
        if (!e) {
          // The high byte of the coil word decides: 0xFF has bit 0 set and 0x00 does not.
          uint8_t value = p[2] & 1u;
          e = put_output_bits(area, bit, &value, 1);
        }
        // On success the request's first bytes are still untouched and serve as the echo.
        if (e) exception = e;
        else answer = a + 5;
        break;
      }
      case WRITE_SINGLE_REGISTER: case MASK_WRITE_REGISTER: {
        const bool single = fn == WRITE_SINGLE_REGISTER;
        if (n < (single ? 4 : 6)) { exception = EXC_VALUE; break; }
        uint16_t* area;
        int e = map_output_words(be16(p), 1, &area);
        if (e) { exception = e; break; }
        if (single) {
          e = put_output_words(area, p + 2, 1);
        } else {
          uint16_t andMask = be16(p + 2), orMask = be16(p + 4), cur;
          uint8_t line[2];
          e = get_input_words(line, area, 1);
          if (!e) {
            cur = be16(line);
            // Bits set in andMask keep the current value, the others come from orMask. With cur
            // 0x00FF, andMask 0x0F0F and orMask 0x3030 the result is 0x000F | 0x3030 = 0x303F.
            putBe16(line, static_cast<uint16_t>((cur & andMask) | (orMask & ~andMask)));
            e = put_output_words(area, line, 1);
          }
        }
        if (e) exception = e;
        else answer = a + 1 + (single ? 4 : 6);
        break;
      }
      case READ_EXCEPTION_STATUS:
        p[0] = sys_stat;
        answer = a + 2;
        break;
      case DIAGNOSTICS: {
        if (n != 4) { exception = EXC_VALUE; break; }
        uint16_t sub = be16(p);
        // The default answer echoes the request; the subfunctions below replace the data word or
        // cancel the answer.
        answer = a + 5;
        switch (sub) {
          case 0: break;
          case 1:
            std::memset(ctx->counters, 0, sizeof ctx->counters);
            // Leaving listen-only mode is done silently, while the same request in normal mode is
            // echoed.
            if (ctx->mode & MOD_MODE_LISTEN) {
              ctx->mode = static_cast<uint8_t>(ctx->mode & ~MOD_MODE_LISTEN);
              answer = 0;
            }
            break;
          case 2: putBe16(p + 2, sys_diag); break;
          case 4:
            ctx->mode |= MOD_MODE_LISTEN;
            answer = 0;
            break;
          // This also clears the bus count of the current message, but the answer is counted after
          // it, so the slave counter goes to 1.
          case 10: std::memset(ctx->counters, 0, sizeof ctx->counters); break;
          // The value includes this request, which was counted on entry. The slave message counter
          // in subfunction 14 does not, as it is raised just before sending.
          case 11: putBe16(p + 2, ctx->counters[MOD_CNT_BUS]); break;
          case 12: putBe16(p + 2, ctx->counters[MOD_CNT_COMM_ERR]); break;
          case 13: putBe16(p + 2, ctx->counters[MOD_CNT_EXC_ERR]); break;
          case 14: putBe16(p + 2, ctx->counters[MOD_CNT_SLAVE]); break;
          case 15: putBe16(p + 2, ctx->counters[MOD_CNT_NO_RESP]); break;
          default: exception = EXC_ADDRESS; break;
        }
        break;
      }
      case WRITE_MULTIPLE_COILS: case WRITE_MULTIPLE_REGISTERS: {
        // The byte count must agree with the quantity and the frame must hold
        // the bytes it announces.
        if (n < 5) { exception = EXC_VALUE; break; }
        uint16_t address = be16(p), count = be16(p + 2);
        uint8_t bytes = p[4];
        bool bits = MbFn_Bits(fn);
        uint32_t want = bits ? (count + 7u) / 8u : 2u * count;
        uint32_t limit = bits ? MOD_MAX_BITS : MOD_MAX_WORDS;
        // For 10 coils the byte count must be 2 and the body at least 7 bytes. The limits also
        // keep the expected count within one byte, at most 250.
        if (count == 0 || count > limit || bytes != want || n < 5 + bytes) { exception = EXC_VALUE; break; }
        int e;
        if (bits) {
          uint8_t* area;
          uint8_t bit;
          e = map_output_bits(address, count, &area, &bit);
          if (!e) e = put_output_bits(area, bit, p + 5, count);
        } else {
          uint16_t* area;
          e = map_output_words(address, count, &area);
          if (!e) e = put_output_words(area, p + 5, count);
        }
        if (e) exception = e;
        else answer = a + 5;
        break;
      }
      case READ_WRITE_MULTIPLE_REGISTERS: {
        if (n < 9) { exception = EXC_VALUE; break; }
        uint16_t readAddr = be16(p), readCount = be16(p + 2), writeAddr = be16(p + 4), writeCount = be16(p + 6);
        uint8_t bytes = p[8];
        if (writeCount == 0 || writeCount > MOD_MAX_WORDS || bytes != 2u * writeCount || n < 9 + bytes) {
          exception = EXC_VALUE;
          break;
        }
        uint16_t *readArea, *writeArea;
        // Both areas are mapped before anything is written, so a bad read range leaves the
        // registers unchanged.
        int e = map_output_words(writeAddr, writeCount, &writeArea);
        if (!e) e = map_output_words(readAddr, readCount, &readArea);
        // The write goes first, so the read returns the new values where the ranges overlap. It
        // must also come first because the answer is built over the write data in the buffer.
        if (!e) e = put_output_words(writeArea, p + 9, writeCount);
        if (!e) {
          p[0] = static_cast<uint8_t>(2u * readCount);
          e = get_input_words(p + 1, readArea, readCount);
        }
        if (e) exception = e;
        else answer = a + 2 + p[0];
        break;
      }
      case IDENTIFICATION_BYTE:
        // Without an identification byte the request stays unanswered, not even with an exception.
        if (ctx->ident == 0) return;
        // The answer carries the identification in the address position too, since the request
        // went to station 0.
        f[0] = ctx->ident;
        p[0] = ctx->ident;
        answer = a + 2;
        break;
      case REPORT_SERVER_ID: case ENCAPSULATED_INTERFACE: case SIXTEEN_SIX_BYTE_VALUES:
        exception = EXC_FUNCTION;
        break;
    }
  }
  if (broadcast) return;  // broadcasts are never answered
  if (exception) {
    // The top bit marks an exception, so function 3 is answered as 0x83. This replaces whatever
    // answer length a case had set.
    f[a] = static_cast<uint8_t>(function | 0x80);
    p[0] = static_cast<uint8_t>(exception);
    answer = a + 2;
    bump(ctx, MOD_CNT_EXC_ERR);
  }
  // Requests that change the listen-only mode end here without a reply.
  if (answer == 0) return;
  bump(ctx, MOD_CNT_SLAVE);
  ctx->length = static_cast<uint16_t>(answer);
  sendFrame(ctx);
}

// Records go back to their initial values, including open requests and modes, so a port needs
// MOD_Init again before use.
void MOD_ResetState() {
  for (ModbusPortCtl& c : pcb) c = ModbusPortCtl{};
  ModbusTCP_St = ModbusTcpState{};
  sys_stat = 0;
  sys_diag = 0;
}
