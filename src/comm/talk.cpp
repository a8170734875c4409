// Serial communication instructions. Until the channels are built, each
// instruction consumes exactly its operands and reports that nothing was
// opened, sent or received.
#include "comm/talk.h"

#include "ladder/ladder.h"

namespace {

bool refs(LadderPos* position, int n) {
  PlcRegAddr a;
  for (int k = 0; k < n; ++k)
    if (!Lad_RegRef(position, &a)) return false;
  return true;
}

// Optional extension of the Modbus instructions: 1023, a count, count words.
void modbusExtension(LadderPos* position) {
  uint16_t n;
  if (*position < lad_end && **position == 1023) {
    ++*position;
    if (Lad_Token(position, &n)) Lad_Skip(position, n);
  }
}

constexpr int TALK_PORTS = 8;
uint8_t g_override[TALK_PORTS];

bool portOk(int port) { return port >= 0 && port < TALK_PORTS; }

}  // namespace

void TalkInit() {}

int Talk_Override(int port) {
  if (!portOk(port) || g_override[port]) return 0;
  g_override[port] = 1;
  return 1;
}

void Talk_Release(int port) {
  if (portOk(port)) g_override[port] = 0;
}


// Port word and the 6-byte open mode, or 0x4000/0x6000 and a register address.
uint8_t TalkOpen(LadderPos* position, uint8_t) {
  Lad_Skip(position, 4);
  return 0;
}

// Port word, count, data register, progress register.
uint8_t IEC_TalkSend(LadderPos* position, uint8_t, int) {
  if (Lad_Skip(position, 1)) refs(position, 3);
  return 0;
}

uint8_t IEC_TalkReceive(LadderPos* position, uint8_t, int) {
  if (Lad_Skip(position, 1)) refs(position, 3);
  return 0;
}

uint8_t TalkClose(LadderPos* position, uint8_t) {
  Lad_Skip(position, 1);
  return 0;
}

// Port, function, status register, then the function's data.
uint8_t TalkModem(LadderPos* position, uint8_t) {
  LadderPos opcode = *position - 1;
  uint16_t port, function, length, options;
  if (!Lad_Token(position, &port) || !Lad_Token(position, &function)) return 0;
  if (function > 2) {
    *position = opcode;
    return 255;
  }
  if (!refs(position, 1)) return 0;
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
  return 0;
}

// Port word, station, time-out, control, data, status, optional extension.
uint8_t TalkModbus(LadderPos* position, uint8_t) {
  if (Lad_Skip(position, 1) && refs(position, 5)) modbusExtension(position);
  return 0;
}

// The same with six plain words.
uint8_t IEC_TalkModbus(LadderPos* position, uint8_t) {
  if (Lad_Skip(position, 6)) modbusExtension(position);
  return 0;
}
