// CANopen blocks: the node's own id and NMT states, NMT commands, SDO read and
// write, and emergency messages, through the CANopen node's IEC bodies. Each
// block hands the service the register-file addresses of its operands'
// elements; the service drives the status words.
#include <cstring>

#include "comm/canopen.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbctl_int.h"

namespace t5pfb {

namespace {

using namespace t5ctl;

// A service record of up to eight element addresses, high half first.
struct Record {
  uint8_t bytes[32] = {};
  int n = 0;
  bool ok = true;
  void add(uint8_t* db, const uint8_t* element) {
    const uint32_t a = IecAddress(db, element);
    if (!a || n >= 8) ok = false;
    else PutHighFirst(bytes + 4 * n++, a);
  }
};

uint8_t* intVar(uint8_t* db, uint16_t i) { return t5lib::Var(db, T5C_INT, i); }

// INT array operand with at least `need` elements, else null.
uint8_t* intArray(uint8_t* db, const uint16_t* op, uint32_t need) {
  uint8_t* p;
  return ArrayOf(db, T5C_INT, op[0], op[1], &p) >= need ? p : nullptr;
}

}  // namespace

// TRIG (in and out), NODEID.
uint32_t CANOPENGETLOCID(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd, 2);
  if (B(db, op[0])) {
    SetI(db, op[1], static_cast<int16_t>(T5_get_node_id()));
    SetB(db, op[0], false);
  }
  return 0;
}

// TRIG (in and out), NODE, STATE.
uint32_t CANOPENGETSTATE(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  if (!B(db, op[0])) return 0;
  Record r;
  r.add(db, intVar(db, op[1]));
  r.add(db, intVar(db, op[2]));
  if (r.ok) T5_get_state(r.bytes);
  SetB(db, op[0], false);
  return 0;
}

// EN (in and out), ARGS (node, NMT command), STATUS.
uint32_t CANOPENSETNMT(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  uint8_t* args = intArray(db, op + 1, 2);
  if (!args) return 0;
  Record r;
  r.add(db, args);
  r.add(db, args + 2);
  r.add(db, intVar(db, op[3]));
  if (r.ok) SetB(db, op[0], T5_set_nmt_state(r.bytes, B(db, op[0])) != 0);
  return 0;
}

// EN (in and out), REQ (node, index, sub-index), RESP (status, abort code in
// two words, size, data in two words).
uint32_t CANOPENSDOREAD(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  // The service stores up to four data bytes from RESP[4]: RESP needs six elements.
  uint8_t* req = intArray(db, op + 1, 3);
  uint8_t* resp = intArray(db, op + 3, 6);
  if (!req || !resp) return 0;
  Record r;
  for (int k = 0; k < 3; ++k) r.add(db, req + 2 * k);
  for (int k : {0, 1, 3, 4}) r.add(db, resp + 2 * k);
  if (r.ok) SetB(db, op[0], T5_canopen_sdo_read(r.bytes, B(db, op[0])) != 0);
  return 0;
}

// EN (in and out), REQ (node, index, sub-index, size, data), RESP (status,
// abort code in two words).
uint32_t CANOPENSDOWRITE(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  uint8_t* req = nullptr;
  const uint32_t reqCount = ArrayOf(db, T5C_INT, op[1], op[2], &req);
  uint8_t* resp = intArray(db, op + 3, 3);
  if (reqCount < 5 || !req || !resp) return 0;
  // The data bytes lie in REQ from element 4 on: three or four of them need a
  // sixth element, or the variable behind the array would go out as data.
  int16_t size;
  std::memcpy(&size, req + 6, sizeof size);
  if (size > 2 && size <= 4 && reqCount < 6) return 0;
  Record r;
  for (int k = 0; k < 3; ++k) r.add(db, req + 2 * k);
  r.add(db, resp);
  r.add(db, resp + 2);
  r.add(db, req + 6);
  r.add(db, req + 8);
  if (r.ok) SetB(db, op[0], T5_canopen_sdo_write(r.bytes, B(db, op[0])) != 0);
  return 0;
}

// EN (in and out), EMCY (status, then the message in four words).
uint32_t CANOPENRCEMC(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  uint8_t* emcy = intArray(db, op + 1, 6);
  if (!emcy) return 0;
  Record r;
  for (int k = 0; k < 6; ++k) r.add(db, emcy + 2 * k);
  if (r.ok) SetB(db, op[0], T5_canopen_rec_emrgency_any(r.bytes, B(db, op[0])) != 0);
  return 0;
}

// EN (in and out), NODE, EMCY (status, then the message in four words).
uint32_t CANOPENRCEMCDEV(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  uint8_t* emcy = intArray(db, op + 2, 5);
  if (!emcy) return 0;
  Record r;
  r.add(db, intVar(db, op[1]));
  for (int k = 0; k < 5; ++k) r.add(db, emcy + 2 * k);
  if (r.ok) SetB(db, op[0], T5_canopen_rec_emrgency(r.bytes, B(db, op[0])) != 0);
  return 0;
}

}  // namespace t5pfb
