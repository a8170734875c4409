// Modem blocks: an AT command, dialling (also the cellular data connection)
// and answering, through the modem instruction's IEC body. Each block type
// has one request record shared by its instances; the service drives the
// status word.
#include <algorithm>

#include "comm/talk.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbctl_int.h"

namespace t5pfb {

namespace {

using namespace t5ctl;

// Longest texts the record takes after its words.
constexpr uint32_t kCommandMax = 49, kNumberMax = 29, kPackedNumber = 10, kRingsMax = 22;

enum Block { kSendInit, kAutoDial, kGprsText, kGprsPacked, kAutoAnswer, kBlocks };
T5TalkModemRec g_record[kBlocks];

// Fills the record's words and text; false when the text is too long.
bool fill(uint8_t* db, const uint16_t* op, Block b, T5TalkModemRec& r) {
  std::memset(r.args, 0, sizeof r.args);
  uint32_t length = 0;
  const char* text = nullptr;
  switch (b) {
    case kSendInit:
      text = Text(db, op[2], &length);
      if (length > kCommandMax) return false;
      Put16(r.args, static_cast<uint16_t>(length));
      if (text) std::memcpy(r.args + 2, text, length);
      return true;
    case kAutoDial:
    case kGprsText:
      text = Text(db, op[3], &length);
      if (length > kNumberMax) return false;
      Put16(r.args, static_cast<uint16_t>(I(db, op[2])));
      Put16(r.args + 2, static_cast<uint16_t>(length));
      if (text) std::memcpy(r.args + 4, text, length);
      return true;
    case kGprsPacked: {
      // Ten bytes packed four to a DINT, never past the array, taken whole:
      // the byte form ("IPBN", address and port) holds zeros among them, and
      // a text number ends at its first zero where the modem reads it.
      uint8_t* a;
      const uint32_t bytes = 4 * ArrayOf(db, T5C_DINT, op[3], op[4], &a);
      const uint32_t n = CheckedCount(kPackedNumber, bytes);
      Put16(r.args, static_cast<uint16_t>(I(db, op[2])));
      Put16(r.args + 2, static_cast<uint16_t>(n));
      if (n) std::memcpy(r.args + 4, a, n);
      return true;
    }
    default: {
      // The count is held to 0 .. 22: more is cut to 22, and a negative count
      // is 0 (its low byte would reach the modem as up to 255 rings).
      const int32_t rings = std::clamp<int32_t>(D(db, op[2]), 0, static_cast<int32_t>(kRingsMax));
      Put16(r.args, static_cast<uint16_t>(rings));
      return true;
    }
  }
}

uint32_t modem(uint16_t cmd, uint8_t* db, const uint16_t* op, Block b, uint16_t function, int statusAt) {
  if (cmd != kRun) return Describe(cmd);
  T5TalkModemRec& r = g_record[b];
  const int32_t port = D(db, op[1]);
  const uint16_t statusOp = op[statusAt];
  r.port = static_cast<uint16_t>(port);
  r.function = function;
  r.status = static_cast<uint16_t>(I(db, statusOp));
  // A text the record cannot hold starts nothing (a running function stops).
  const bool fits = fill(db, op, b, r);
  T5TalkModem(&r, B(db, op[0]) && fits ? 1 : 0);
  SetI(db, statusOp, static_cast<int16_t>(r.status));
  return 0;
}

}  // namespace

void ModemReset() {
  for (T5TalkModemRec& r : g_record) r = T5TalkModemRec{};
}

// EN, PORT, TEXT, STATUS.
uint32_t MODEMSENDINIT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) { return modem(c, db, op, kSendInit, 0, 3); }
// EN, PORT, OPTION, NUMBER (STRING), STATUS.
uint32_t MODEMAUTODIAL(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) { return modem(c, db, op, kAutoDial, 1, 4); }
uint32_t GPRSCONNECTS(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) { return modem(c, db, op, kGprsText, 1, 4); }
// EN, PORT, OPTION, NUMBER (DINT array), STATUS.
uint32_t GPRSCONNECT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) { return modem(c, db, op, kGprsPacked, 1, 5); }
// EN, PORT, RINGS, STATUS.
uint32_t MODEMAUTOANSWER(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) { return modem(c, db, op, kAutoAnswer, 2, 3); }

}  // namespace t5pfb
