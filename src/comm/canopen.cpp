// Controller network over CAN and CANopen. Without the CAN stack no byte
// arrives from other nodes and nothing is sent.
#include "comm/canopen.h"

#include "ladder/ladder.h"

uint8_t CANOpen_dwnld;
uint8_t J1939_init_start;

namespace {
const NetLink* g_link;
}  // namespace

void CANOpen_ResetState() {
  CANOpen_dwnld = 0;
  J1939_init_start = 0;
  g_link = nullptr;
}

void CANOpen_SetNetLink(const NetLink* link) { g_link = link; }

void CANOpenInit(const NetInitRec*) {}
void CANOpenRxMsg() {}
void CANOpenTxMsg() {}
int Net_CheckRx() { return g_link ? g_link->checkRx() : 0; }
int Net_GetRx() { return g_link ? g_link->getRx() : 0; }
int Net_FlushRx(int value) {
  if (g_link) g_link->flushRx();
  return value;
}
int CANOpen_PutByte(const uint8_t* bytes, int count, int routingMode) {
  if (g_link && bytes && count > 0) g_link->put(bytes, count, routingMode);
  return 0;
}
int CAN_TalkthruCMD(int, const uint8_t*) { return 0; }
int CAN_TalkthruRX(int, uint8_t*) { return 0; }


// Until the CANopen node is built, the instruction consumes exactly its
// operands and passes no power. The first word gives the sub-function (low
// byte) and the operand form (bits 4 and 15).
uint8_t CANOpenLadrBlock(LadderPos* position, uint8_t, int, int) {
  uint16_t head;
  if (!Lad_Token(position, &head)) return 0;
  if (!(head & 0x8000u)) {  // block form: two addresses, 32-bit or 16-bit register tokens
    Lad_Skip(position, (head & 0x10u) ? 2 : 4);
    return 0;
  }
  // Operand form: 32-bit operands per sub-function; SDO forms end with a
  // 16-bit instance number.
  static const uint8_t operands[] = {7, 7, 1, 2, 3, 3, 2};
  unsigned sub = head & 0xFFu;
  if (sub >= 16 && sub <= 22) sub -= 16;
  if (sub > 6) return 0;
  Lad_Skip(position, 2u * operands[sub] + (sub <= 1 ? 1u : 0u));
  return 0;
}
