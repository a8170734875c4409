// Operand decoding of the ladder's communication instructions.
#include "ladder/lad_comm.h"

#include "comm/canopen.h"
#include "comm/talk.h"
#include "ladder/ladder.h"

namespace {

uint8_t transfer(LadderPos* position, uint8_t rung, int pointerFlag, bool send) {
  uint16_t portWord;
  PlcRegAddr countRef, dataRef, progressRef;
  if (!Lad_Token(position, &portWord) || !Lad_RegRef(position, &countRef) || !Lad_RegRef(position, &dataRef) ||
      !Lad_RegRef(position, &progressRef))
    return 0;
  return Talk_Transfer(portWord, countRef, dataRef, progressRef, rung, pointerFlag, send);
}

}  // namespace

uint8_t TalkOpen(LadderPos* position, uint8_t rung) {
  const uint16_t* ops = *position;
  if (!Lad_Skip(position, 4)) return 0;
  const uint8_t enable = rung ? 1 : 0;
  if (ops[0] == TALK_OPEN_REGS || ops[0] == TALK_OPEN_OFFSET) {
    uint32_t a = static_cast<uint32_t>(ops[1]) | static_cast<uint32_t>(ops[2]) << 16;
    if (ops[2] != 0) a = Lad_Remap(a);
    return Talk_OpenRegs(ops, ops[0], a, enable);
  }
  uint8_t mode[6];
  for (int k = 0; k < 3; ++k) {
    mode[2 * k] = static_cast<uint8_t>(ops[1 + k]);
    mode[2 * k + 1] = static_cast<uint8_t>(ops[1 + k] >> 8);
  }
  return Talk_OpenDirect(ops, ops[0], mode, enable);
}

uint8_t TalkClose(LadderPos* position, uint8_t rung) {
  const uint16_t* ops = *position;
  uint16_t port;
  if (!Lad_Token(position, &port)) return 0;
  return Talk_Close(ops, port, rung);
}

uint8_t IEC_TalkSend(LadderPos* position, uint8_t rung, int pointerFlag) {
  return transfer(position, rung, pointerFlag, true);
}

uint8_t IEC_TalkReceive(LadderPos* position, uint8_t rung, int pointerFlag) {
  return transfer(position, rung, pointerFlag, false);
}

// Port, function, status register, then the function's data (run by the
// modem instruction, comm/modem).
uint8_t TalkModem(LadderPos* position, uint8_t rung) {
  LadderPos opcode = *position - 1;
  uint16_t port, function, length, options;
  PlcRegAddr a;
  if (!Lad_Token(position, &port) || !Lad_Token(position, &function)) return 0;
  if (function > 2) {
    *position = opcode;
    return 255;
  }
  if (!Lad_RegRef(position, &a)) return 0;
  const uint16_t* data = *position;
  switch (function) {
    case 0:  // length or register, then the text when it is a length
      if (Lad_Token(position, &length) && length < 1024) Lad_Skip(position, (length + 1u) / 2u);
      break;
    case 1:  // options, length or register, then the text or one further word
      if (Lad_Token(position, &options) && Lad_Token(position, &length))
        Lad_Skip(position, length < 1024 ? (length + 1u) / 2u : 1u);
      break;
    default:  // number of rings
      Lad_Skip(position, 1);
  }
  return Talk_Modem(port, function, a, reinterpret_cast<const uint8_t*>(data),
                    static_cast<uint32_t>(*position - data) * 2u, rung);
}

// Port word, station, time-out, control, data, status, optional extension:
// 1023, the count of fields that follow, then the fields: 1 the
// forwarding-table length (a word, then a word not used), 2 the
// forwarding-table register, 3 the write-inhibit bit; further fields are one
// word each and skipped.
uint8_t TalkModbus(LadderPos* position, uint8_t rung) {
  TalkModbusOps o = {};
  o.owner = *position;  // the instruction's operands tell it apart
  if (!Lad_Token(position, &o.port) || !Lad_RegRef(position, &o.station) || !Lad_RegRef(position, &o.timeout) ||
      !Lad_RegRef(position, &o.control) || !Lad_RegRef(position, &o.data) || !Lad_RegRef(position, &o.status))
    return 0;
  if (*position < lad_end && **position == TALK_MODBUS_EXT) {
    ++*position;
    uint16_t unused;
    if (!Lad_Token(position, &o.extCount)) return 0;
    int n = o.extCount;
    if (n >= 1 && (!Lad_Token(position, &o.fwdLength) || !Lad_Token(position, &unused))) return 0;
    if (n >= 2 && !Lad_RegRef(position, &o.fwdTable)) return 0;
    if (n >= 3 && !Lad_RegRef(position, &o.inhibit)) return 0;
    if (n > 3 && !Lad_Skip(position, static_cast<uint32_t>(n - 3))) return 0;
    if (o.fwdTable != 0 && o.fwdTable < 1024u) return 0;
    if (n >= 3 && o.inhibit < 1024u) return 0;
  }
  return Talk_Modbus(o, rung);
}

// The same with plain 16-bit words; the data operand is a register that
// holds the data's register bit address. Its extension counts words (the
// instruction spans 8 + count words), so the write-inhibit bit, the fourth
// word, needs a count of 4.
uint8_t IEC_TalkModbus(LadderPos* position, uint8_t rung) {
  const uint16_t* w = *position;
  if (!Lad_Skip(position, 6)) return 0;
  TalkModbusOps o = {};
  o.owner = w;
  o.port = w[0];
  o.station = w[1];
  o.timeout = w[2];
  o.control = w[3];
  o.data = w[4];
  o.dataIndirect = true;
  o.status = w[5];
  if (*position < lad_end && **position == TALK_MODBUS_EXT) {
    const uint16_t* e = *position;
    if (!Lad_Skip(position, 2)) return 0;
    o.extCount = e[1];
    if (!Lad_Skip(position, o.extCount)) return 0;
    if (o.extCount >= 1) o.fwdLength = e[2];
    if (o.extCount >= 3) o.fwdTable = e[4];
    if (o.extCount >= 4) o.inhibit = e[5];
    if (o.fwdTable != 0 && o.fwdTable < 1024u) return 0;
    if (o.extCount >= 4 && o.inhibit < 1024u) return 0;
  }
  return Talk_Modbus(o, rung);
}

// Head word (sub-function in the low byte, 16-22 folded onto 0-6; bit 15 the
// operand form, bit 4 the register-token block form), then the operands.
uint8_t CANOpenLadrBlock(LadderPos* position, uint8_t power, int, int instance) {
  uint16_t head;
  if (!Lad_Token(position, &head)) return 0;
  unsigned sub = head & 0xFFu;
  if (sub >= 16 && sub <= 22) sub -= 16;
  if (!(head & 0x8000u)) {
    uint32_t a, b;
    const bool viaRegisters = head & 0x10u;
    if (viaRegisters) {
      uint16_t ta, tb;
      if (!Lad_Token(position, &ta) || !Lad_Token(position, &tb)) return 0;
      a = ta;
      b = tb;
    } else if (!Lad_Dword(position, &a) || !Lad_Dword(position, &b)) {
      return 0;
    }
    return CANOpen_LadrBlock(sub, power, a, b, viaRegisters);
  }
  static const uint8_t operands[] = {7, 7, 1, 2, 3, 3, 2};
  if (sub > 6) return 0;
  uint32_t w[7] = {};
  for (int i = 0; i < operands[sub]; ++i)
    if (!Lad_Dword(position, &w[i])) return 0;
  if (sub <= 1) {
    uint16_t inst;
    if (!Lad_Token(position, &inst)) return 0;
    instance = inst;
  }
  return CANOpen_LadrOperands(sub, power, w, instance);
}
