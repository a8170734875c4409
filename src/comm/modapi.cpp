// Serial Modbus application layer: roles, cycles, time-outs, raw send,
// forwarding and the register maps.
#include "comm/modapi.h"

#include <cstring>

#include "comm/ocb.h"
#include "core/base/modbus_fn.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_operand.h"
#include "core/services/timer.h"
#include "devices/vcomm.h"

// Runs Modbus on serial ports as slave or master, one short step per call. ModbusInit stores a
// port's request in pcb and picks the role; after that ModbusExecute has to be called again and
// again, and each call advances slave() or master(), which feed received bytes to the engine and
// report through the request's status word. The map_ functions turn Modbus addresses or operand
// types into places in the PLC register image, and the get_ and put_ functions move data between
// those places and the line. These moves are refused until ModbusInit has set sys_active.
uint8_t sys_active;
// Low byte of the control word as an IEC master's last finished cycle saw it. While it is nonzero,
// master() starts no new IEC cycle on that port.
uint8_t Master_trigg_bit[MOD_PORTS];
uint8_t t5protocol;
// One-shot flag: at 1 it makes the next ModbusInit under a bound IEC application put t5protocol
// into the port settings, and it is cleared there.
uint8_t t5runtime_modbusinit;

namespace {

// The order matters: ModbusExecute sends 0 to slave() and everything up to CYCLE_DONE to master().
constexpr uint8_t CYCLE_SLAVE = 0;
constexpr uint8_t CYCLE_IDLE = 1;
constexpr uint8_t CYCLE_SENDING = 2;
constexpr uint8_t CYCLE_WAITING = 3;
constexpr uint8_t CYCLE_DONE = 4;
constexpr uint32_t FRT_PER_STEP = 1000;  // 100 ms of 100-us ticks

uint8_t* regBytes() { return PlcRegBytes(); }
uint8_t* bitArea(uint32_t word) { return regBytes() + 2u * word; }

// Needs a request whose status pointer is set; ModbusExecute checks that before either role runs.
uint16_t& status(ModbusPortCtl* c) { return *c->request.status; }

void restartTimeout(ModbusPortCtl* c) {
  c->elapsed = 0;
  c->stamp = FPGA_GetFrt();
}

// Counts whole 100 ms steps and moves the stamp on by just those, so the remainder is not lost
// between calls: 2350 ticks add 2 to elapsed and leave 350 for next time. The unsigned difference
// stays right when the tick counter wraps. A timeout of 0 never expires.
bool timedOut(ModbusPortCtl* c) {
  uint32_t d = FPGA_GetFrt() - c->stamp;
  if (d >= FRT_PER_STEP) {
    uint32_t steps = d / FRT_PER_STEP;
    c->elapsed += steps;
    c->stamp += steps * FRT_PER_STEP;
  }
  return c->request.timeout != 0 && c->elapsed >= c->request.timeout;
}

// Feeds what the port received to the engine; true when a byte came. A
// frame to forward stops the feed: it still fills the frame buffer until it
// goes out on the next call, and what follows it stays in the port till then.
bool receive(ModbusPortCtl* c) {
  bool any = false;
  int port = c->port;
  if (IsModemSocketActive(port, 0) == 0) {
    // The guard bounds the work of one call, so a port that never runs dry cannot hold up the
    // caller.
    for (int guard = 0; guard < 4096 && !c->forward; ++guard) {
      int r = ModemCheckRecv(0);
      if (r == 1) {
        MOD_RxMachine(c, static_cast<uint8_t>(ModemDataRecv(0)));
        any = true;
      } else if (r == 255) {
        // An end of frame goes to the engine but does not count as a received byte, so it does not
        // restart the master's time-out.
        MOD_RxMachine(c, MOD_END_OF_FRAME);
      } else {
        break;
      }
    }
    return any;
  }
  VcommDrv& d = Vcomm_Drv[port];
  if (!d.CheckRx || !d.GetRx) return false;
  for (int guard = 0; guard < 4096 && !c->forward; ++guard) {
    int r = d.CheckRx(port);
    if (r == 1) {
      MOD_RxMachine(c, d.GetRx(port));
      any = true;
    } else if (r == 255) {
      MOD_RxMachine(c, MOD_END_OF_FRAME);
    } else {
      break;
    }
  }
  return any;
}

uint8_t statusRx(int port, int clear) {
  VcommDrv& d = Vcomm_Drv[port];
  return d.StatusRx ? d.StatusRx(port, clear) : 0;
}

bool trigger(ModbusPortCtl* c) { return (*c->request.control & c->trigMask) != 0; }

// The request out is a write to station 0 on a serial line: every slave
// carries it out and none answers. (A Modbus/TCP-framed stream ends at a
// server, which answers for its units.)
bool broadcastWrite(const ModbusPortCtl* c) {
  if (!c->requestOut) return false;
  // Bits 3 and 4 of the flags hold the port number of the TCP-framed stream, so flags with 0x10
  // set and 0x08 clear mean port 2.
  if ((ModbusTCP_St.flags & MODTCP_ON) && ((ModbusTCP_St.flags >> 3) & 3u) == c->port) return false;
  const uint16_t station = c->request.iec ? c->iecCommand.station : c->command[0];
  const uint16_t function = c->request.iec ? c->iecCommand.function : c->command[1];
  MbFn fn;
  return station == 0 && MbFn_Of(function, &fn) && MbFn_Writes(fn);
}

// One slave step: raw send, then forwarding, then reception, then the status bits. Received bytes
// do not restart the time-out here as they do in master(); ModbusTickle does.
void slave(ModbusPortCtl* c) {
  uint16_t& st = status(c);
  // Raw send of the control word's byte count from the data area; it waits
  // while a request is half received, whose buffer it would take.
  uint16_t control = *c->request.control;
  // The latch gives one send per nonzero control word: a value of 8 sends 8 bytes once, and the
  // program must write 0 before it can send again. A refused send also latches, so its error bit
  // stays up until that 0.
  if (!c->rawLatch) {
    if (control != 0 && !MOD_Receiving(c)) {
      c->rawLatch = 1;
      uint8_t* data = c->request.data;
      uint8_t* end = regBytes() + PLC_REG_BYTES;
      if (control > 255 || !data || data < regBytes() || data + control > end) {
        st |= SSTAT_RAW_LONG;
      } else if (c->transmitting != 0) {
        st |= SSTAT_RAW_BUSY;
      } else {
        MOD_SendException(c, data, control);
      }
    }
  } else if (control == 0) {
    c->rawLatch = 0;
    st &= static_cast<uint16_t>(~(SSTAT_RAW_SENT | SSTAT_RAW_LONG | SSTAT_RAW_BUSY));
  } else if (c->transmitting == 0 && !(st & (SSTAT_RAW_LONG | SSTAT_RAW_BUSY))) {
    st |= SSTAT_RAW_SENT;
  }
  // Sends the frame that ModbusScanSAF readdressed during an earlier call. The flag must be
  // cleared before receive(), whose loops do not run while it is set.
  if (c->forward) {
    c->forward = 0;
    MOD_SendException(c, nullptr, c->length);
  }
  receive(c);
  // Bits 0 and 4 to 7 are rebuilt on each call, so the line errors set below show only what came
  // since the last step.
  st &= static_cast<uint16_t>(~0x00F1u);
  if (timedOut(c)) st |= SSTAT_TIMEOUT;
  if (c->result & MOD_RESULT_FRAME) {
    c->result = static_cast<uint16_t>(c->result & ~MOD_RESULT_FRAME);
    st |= SSTAT_FRAME;
  }
  uint8_t line = statusRx(c->port, 1);
  if (line & 0x02) st |= 0x10;
  if (line & 0x04) st |= 0x20;
  if (line & 0x10) st |= 0x40;
}

// One step of the master's cycle: idle, sending, waiting, done. The result stays in the status
// word until the program drops the trigger, so a held trigger gives one request and not a stream
// of them.
void master(ModbusPortCtl* c) {
  uint16_t& st = status(c);
  VcommDrv& d = Vcomm_Drv[c->port];
  switch (c->cycle) {
    case CYCLE_IDLE: {
      if (!trigger(c)) break;
      if (c->request.iec) {
        // An IEC master starts on a control word of exactly 1 that a finished
        // cycle has not seen yet.
        if (*c->request.control != 1 || Master_trigg_bit[c->port] != 0) break;
        if (d.FlushRx) d.FlushRx(c->port);
        int e = T5_MOD_ReqBuild(c, reinterpret_cast<const T5ModCommand*>(c->request.data));
        if (e) {
          st = static_cast<uint16_t>(e | MSTAT_ERROR);
          c->cycle = CYCLE_DONE;
          break;
        }
        c->lineError = 0;
        statusRx(c->port, 1);
        c->cycle = CYCLE_SENDING;
        break;
      }
      // Bytes left from an earlier exchange must go before the request leaves, or they would be
      // read as the start of its answer.
      if (d.FlushRx) d.FlushRx(c->port);
      const uint8_t* data = c->request.data;
      // The command block is six words, so all 12 bytes must lie inside the register image.
      if (!data || data < regBytes() || data + 12 > regBytes() + PLC_REG_BYTES) {
        st = MOD_ERR_AREA | MSTAT_ERROR;
        c->cycle = CYCLE_DONE;
        break;
      }
      uint16_t command[6];
      std::memcpy(command, data, sizeof command);
      int e = MOD_ReqBuild(c, command);
      if (e) {
        st = static_cast<uint16_t>(e | MSTAT_ERROR);
        c->cycle = CYCLE_DONE;
        break;
      }
      c->lineError = 0;
      // Reads the line status with clear set, so that errors from before this request are not
      // charged to it.
      statusRx(c->port, 1);
      c->cycle = CYCLE_SENDING;
      break;
    }
    case CYCLE_SENDING:
      // Dropping the trigger cancels the request: unsent bytes are flushed and the status returns
      // to 0 without a result.
      if (!trigger(c)) {
        if (c->transmitting && d.FlushTx) d.FlushTx(c->port);
        c->requestOut = 0;
        st = 0;
        c->cycle = CYCLE_IDLE;
        break;
      }
      if (c->transmitting) break;
      if (broadcastWrite(c)) {
        // No station answers a broadcast: it is done once it has left.
        c->requestOut = 0;
        st = MSTAT_DONE;
        c->cycle = CYCLE_DONE;
        if (c->request.iec) Master_trigg_bit[c->port] = static_cast<uint8_t>(*c->request.control);
        break;
      }
      // The time-out starts only once the request has left, so a long frame on a slow line does
      // not use up the answer's time. The same call then goes on to look for an answer.
      restartTimeout(c);
      c->cycle = CYCLE_WAITING;
      [[fallthrough]];
    case CYCLE_WAITING:
      if (!trigger(c)) {
        c->requestOut = 0;  // an answer that comes now is no longer wanted
        c->cycle = CYCLE_IDLE;
        st = 0;
        break;
      }
      // The first line error is remembered for the whole wait and outranks the engine's result
      // below, so even a complete answer is reported as a line error.
      if (statusRx(c->port, 0) != 0 && c->lineError == 0) c->lineError = MSTAT_LINE;
      // Each call that brings bytes restarts the time-out, which therefore measures silence and
      // not the length of the whole answer.
      if (receive(c)) restartTimeout(c);
      if (c->result) {
        if (c->lineError) st = static_cast<uint16_t>(c->lineError | MSTAT_ERROR);
        else st = c->result == MOD_RESULT_DONE ? MSTAT_DONE : static_cast<uint16_t>(c->result | MSTAT_ERROR);
        c->cycle = CYCLE_DONE;
      } else if (timedOut(c)) {
        st = c->lineError ? static_cast<uint16_t>(c->lineError | MSTAT_ERROR) : MSTAT_TIMEOUT;
        // With no request out, an answer that arrives late no longer belongs to anything.
        c->requestOut = 0;
        c->cycle = CYCLE_DONE;
      }
      if (c->cycle == CYCLE_DONE && c->request.iec) Master_trigg_bit[c->port] = static_cast<uint8_t>(*c->request.control);
      break;
    case CYCLE_DONE:
      // Repeated on each call for two reasons: a request that failed to build comes here straight
      // from idle with nothing recorded, and the control word's fall to 0 must be recorded to
      // allow the next start.
      if (c->request.iec) Master_trigg_bit[c->port] = static_cast<uint8_t>(*c->request.control);
      if (!trigger(c)) {
        c->cycle = CYCLE_IDLE;
        st = 0;
      }
      break;
    default:
      break;
  }
}

// Bits of the line (least significant first) to and from a bit area.
void copyBits(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t s = srcBit + k, t = dstBit + k;
    bool on = (src[s >> 3] >> (s & 7)) & 1u;
    uint8_t m = static_cast<uint8_t>(1u << (t & 7));
    if (on) dst[t >> 3] |= m;
    else dst[t >> 3] &= static_cast<uint8_t>(~m);
  }
}

}  // namespace

// Zeroing pcb also clears the request pointers, so ModbusExecute returns 0 for a port until
// ModbusInit has set it up again.
void ModbusReset() {
  std::memset(pcb, 0, sizeof pcb);
  std::memset(Master_trigg_bit, 0, sizeof Master_trigg_bit);
  t5runtime_modbusinit = t5protocol = 0;
  ModbusTCP_St = ModbusTcpState{};
  sys_active = 0;
}

void ModbusInit(int port, const ModbusRequest* request) {
  if (port < 0 || port >= MOD_PORTS) return;
  ModbusPortCtl* c = &pcb[port];
  c->request = *request;
  // Station 0 in the request means master. Only the low four bits of the trigger number count:
  // trigger 3 gives mask 0x0008.
  if (request->station == 0) c->trigMask = static_cast<uint16_t>(1u << (request->trigger & 0x0Fu));
  const VcommDrv& d = Vcomm_Drv[port];
  uint8_t protocol = d.settings ? (d.settings[5] & 0x0F) : 0;
  // The IEC runtime's own Modbus serves a port of protocol 6; a port the
  // runtime gave back takes the protocol its open block chose.
  const bool iecApp = PlcReg_IecBound();
  // This must come before the protocol test below: a port still set to 6 would otherwise skip
  // MOD_Init. Only the low nibble is replaced, so a setting of 0x26 with t5protocol 3 becomes
  // 0x23.
  if (iecApp && t5runtime_modbusinit == 1) {
    t5runtime_modbusinit = 0;
    if (d.settings) d.settings[5] = static_cast<uint8_t>((d.settings[5] & 0xF0) | (t5protocol & 0x0F));
    protocol = t5protocol & 0x0F;
  }
  if (!(iecApp && protocol == 6)) MOD_Init(c, port, request->station, protocol == 3 ? 8 : 7, 9600);
  c->requestOut = 0;  // a new role has no request out, whether or not the engine started again
  // Nor has it finished a cycle: an IEC master's trigger held through the
  // last role's end must not keep the new one from starting.
  Master_trigg_bit[port] = 0;
  c->cycle = request->station == 0 ? CYCLE_IDLE : CYCLE_SLAVE;
  restartTimeout(c);
  if (c->request.status) *c->request.status = 0;
  c->transmitting = 0;
  c->forward = 0;
  c->rawLatch = 0;
  sys_active = 1;
}

// Advances the port by one step and returns 1, or returns 0 when the port is out of range or has
// no status or control word.
int ModbusExecute(int port) {
  if (port < 0 || port >= MOD_PORTS) return 0;
  ModbusPortCtl* c = &pcb[port];
  if (!c->request.status || !c->request.control) return 0;
  const VcommDrv& d = Vcomm_Drv[port];
  // The 255 mark is cleared once the driver has no bytes left to send. It has to happen before the
  // role runs, since both roles test transmitting in their step.
  if (c->transmitting == 255 && d.CountTx && d.CountTx(port) == 0) c->transmitting = 0;
  if (c->cycle == CYCLE_SLAVE) slave(c);
  else if (c->cycle <= CYCLE_DONE) master(c);
  else return 0;
  return 1;
}

// Clears the status word only; the port keeps its request and its cycle.
void ModbusStop(int port) {
  if (port < 0 || port >= MOD_PORTS) return;
  if (pcb[port].request.status) *pcb[port].request.status = 0;
}

// Restarts the silence timer and flips the activity bit, so a watcher must look for a change and
// not for a set bit.
void ModbusTickle(int port) {
  if (port < 0 || port >= MOD_PORTS) return;
  ModbusPortCtl* c = &pcb[port];
  restartTimeout(c);
  if (c->request.status) *c->request.status ^= SSTAT_ACTIVITY;
}

// Each table word pairs two stations, and a frame for one is readdressed to the other. With
// 0x0511, station 5 becomes 17 and 17 becomes 5. The first match wins, and a first entry of 0
// turns the table off. Setting forward makes receive() stop and slave() send the frame on its next
// step.
void ModbusScanSAF(ModbusPortCtl* c) {
  const uint16_t* table = c->request.fwdTable;
  if (!table || c->request.fwdLength == 0 || table[0] == 0 || c->length < 1) return;
  uint8_t address = c->frame[0];
  for (uint32_t k = 0; k < c->request.fwdLength; ++k) {
    uint8_t hi = static_cast<uint8_t>(table[k] >> 8), lo = static_cast<uint8_t>(table[k]);
    uint16_t toggle;
    if (hi == address) {
      c->frame[0] = lo;
      toggle = SSTAT_FWD_A;
    } else if (lo == address) {
      c->frame[0] = hi;
      toggle = SSTAT_FWD_B;
    } else {
      continue;
    }
    if (c->request.status) *c->request.status ^= toggle;
    c->forward = 1;
    return;
  }
}

// Finds an operand's place in the register image after checking that its type allows the access.
// For type 70 and index 19 the area starts at word 448, so the result is byte 896 + 2 = 898, bit
// 3. On an error out and bit are left alone.
int map_plc_ref(uint8_t** out, uint8_t* bit, int type, uint32_t index, uint32_t count, MapAccess access) {
  struct Row {
    int type;
    uint32_t word, word32;  // area start (16-bit tokens, 32-bit tokens)
    // Size of the area, in bits for bit rows and in words for the others.
    uint32_t limit;
    bool bits, source, dest;
  };
  static const Row rows[] = {
      {2, 128, 128, 192, false, true, false},    {4, 64, 64, 32, false, true, true},
      {6, 96, 96, 32, false, true, true},        {8, 1984, 1984, 50240, false, true, true},
      {10, 960, 960, 512, false, true, true},    {12, 1472, 1472, 512, false, true, true},
      {24, 32, 32, 256, true, true, false},      {26, 48, 48, 256, true, true, false},
      {66, 0, 0, 256, true, true, true},         {68, 16, 16, 256, true, true, true},
      {70, 448, 448, 2048, true, true, true},    {72, 576, 576, 2048, true, true, true},
      {74, 704, 52224, 2048, true, true, true},  {76, 832, 53248, 2048, true, true, true},
  };
  const bool wantBits = access == MAP_BIT_DEST || access == MAP_BIT_SOURCE;
  const bool wantSource = access == MAP_BIT_SOURCE || access == MAP_WORD_SOURCE;
  for (const Row& r : rows) {
    if (r.type != type) continue;
    if (r.bits != wantBits || (wantSource ? !r.source : !r.dest)) return MOD_ERR_AREA;
    // The sum is made in 64 bits so that a huge index cannot wrap round and pass.
    if (static_cast<uint64_t>(index) + count > r.limit) return MOD_ERR_AREA;
    if (count > (r.bits ? MOD_MAX_BITS : MOD_MAX_WORDS)) return MOD_ERR_COUNT;
    // Only types 74 and 76 start at a different word when tokens are 32 bits wide.
    uint32_t word = RegTokLen_16b ? r.word : r.word32;
    if (r.bits) {
      *out = bitArea(word) + index / 8u;
      *bit = static_cast<uint8_t>(index & 7u);
    } else {
      *out = bitArea(word + index);
      *bit = 0;
    }
    return 0;
  }
  return MOD_ERR_AREA;
}

namespace {

int bitsAt(uint32_t word, uint32_t offset, uint32_t count, uint32_t limit, uint8_t** out, uint8_t* bit) {
  if (static_cast<uint64_t>(offset) + count > limit) return MAP_FAIL;
  *out = bitArea(word) + offset / 8u;
  *bit = static_cast<uint8_t>(offset & 7u);
  return 0;
}

int wordsAt(uint32_t word, uint32_t offset, uint32_t count, uint32_t limit, uint16_t** out) {
  if (static_cast<uint64_t>(offset) + count > limit) return MAP_FAIL;
  *out = plc_reg + word + offset;
  return 0;
}

}  // namespace

// The address bands are wider than the areas behind them, so addresses in the gaps fail: 2500 is
// past the 2048 bits of the first band. Address 3010 is bit 10 of the area at word 0, that is byte
// 1, bit 2.
int map_input_bits(uint32_t a, uint32_t count, uint8_t** out, uint8_t* bit) {
  if (count == 0 || count > MOD_MAX_BITS) return MAP_FAIL;
  if (a < 3000) return bitsAt(448, a, count, 2048, out, bit);
  if (a < 4000) return bitsAt(0, a - 3000, count, 256, out, bit);
  if (a < 5000) return bitsAt(32, a - 4000, count, 256, out, bit);
  return bitsAt(48, a - 5000, count, 256, out, bit);
}

int map_output_bits(uint32_t a, uint32_t count, uint8_t** out, uint8_t* bit) {
  if (count == 0 || count > MOD_MAX_BITS) return MAP_FAIL;
  if (a < 3000) return bitsAt(576, a, count, 2048, out, bit);
  // These two areas move with the token width, at the same words as types 76 and 74 in
  // map_plc_ref, so a change to one place must be made in both.
  if (a < 6000) return bitsAt(RegTokLen_16b ? 832 : 53248, a - 3000, count, 2048, out, bit);
  if (a < 9000) return bitsAt(RegTokLen_16b ? 704 : 52224, a - 6000, count, 2048, out, bit);
  return bitsAt(16, a - 9000, count, 256, out, bit);
}

int map_input_words(uint32_t a, uint32_t count, uint16_t** out) {
  if (count == 0 || count > MOD_MAX_WORDS) return MAP_FAIL;
  if (a < 3000) return wordsAt(960, a, count, 512, out);
  if (a < 4000) return wordsAt(64, a - 3000, count, 32, out);
  return wordsAt(128, a - 4000, count, 192, out);
}

// The area at word 1984 can be reached through three bands: addresses 700, 3188 and 10188 all give
// word 2172. The limit of 2488 ends the first of them exactly at address 3000.
int map_output_words(uint32_t a, uint32_t count, uint16_t** out) {
  if (count == 0 || count > MOD_MAX_WORDS) return MAP_FAIL;
  if (a < 512) return wordsAt(1472, a, count, 512, out);
  if (a < 3000) return wordsAt(1984, a - 512, count, 2488, out);
  if (a < 6000) return wordsAt(1984, a - 3000, count, 50240, out);
  if (a < 10000) return wordsAt(96, a - 6000, count, 32, out);
  return wordsAt(1984, a - 10000, count, 49999, out);
}

int get_input_bits(uint8_t* line, const uint8_t* area, uint8_t bit, uint32_t count) {
  if (sys_active != 1) return MOVE_INACTIVE;
  // Clears the unused high bits of the last byte: 10 bits take 2 bytes, and the top 6 bits of the
  // second go out as 0.
  std::memset(line, 0, (count + 7u) / 8u);
  copyBits(line, 0, area, bit, count);
  return 0;
}

// Changes only the count bits asked for; other bits that share the first and last byte keep their
// values.
int put_output_bits(uint8_t* area, uint8_t bit, const uint8_t* line, uint32_t count) {
  if (sys_active != 1) return MOVE_INACTIVE;
  copyBits(area, bit, line, 0, count);
  return 0;
}

int get_input_words(uint8_t* line, const uint16_t* area, uint32_t count) {
  if (sys_active != 1) return MOVE_INACTIVE;
  for (uint32_t k = 0; k < count; ++k) net_out_swap(line + 2 * k, area[k]);
  return 0;
}

int put_output_words(uint16_t* area, const uint8_t* line, uint32_t count) {
  if (sys_active != 1) return MOVE_INACTIVE;
  for (uint32_t k = 0; k < count; ++k) area[k] = net_in_swap(line + 2 * k);
  return 0;
}

// Modbus sends the high byte first, so the bytes 0x12 0x34 are 0x1234. Shifting keeps this
// independent of the processor's byte order.
uint16_t net_in_swap(const uint8_t* line) { return static_cast<uint16_t>(line[0] << 8 | line[1]); }
void net_out_swap(uint8_t* line, uint16_t value) {
  line[0] = static_cast<uint8_t>(value >> 8);
  line[1] = static_cast<uint8_t>(value);
}

// Resets only the globals defined here; unlike ModbusReset it leaves pcb and the TCP state as they
// are.
void ModApi_ResetState() {
  sys_active = 0;
  std::memset(Master_trigg_bit, 0, sizeof Master_trigg_bit);
  t5protocol = 0;
  t5runtime_modbusinit = 0;
}
