// Connection Manager (class 6): Forward Open and Forward Close. The open and
// close hooks of each instance create and end the connections.
#include "net/cip/cip.h"

#include <cstring>

// Handles the opening and closing of connections for each interface's manager. An open request is
// copied into a record from the store all managers share, the open hook accepts or refuses it, and
// only an accepted record enters the manager's own table. A close request finds its record in that
// table by serial number, vendor and originator serial, and hands it to the close hook. The hooks
// may be null.
CipConnManagerInst ObjConnManager[CIP_INTERFACES];

namespace {

// Forward Open request data.
constexpr uint32_t kFoOtId = 2, kFoToId = 6, kFoSerial = 10, kFoVendor = 12, kFoOrigSerial = 14, kFoMultiplier = 18,
                   kFoOtRpi = 22, kFoOtParams = 26, kFoToRpi = 28, kFoToParams = 32, kFoTransport = 34,
                   kFoPathSize = 35, kFoPath = 36;
// Forward Close request data.
constexpr uint32_t kFcSerial = 2, kFcVendor = 4, kFcOrigSerial = 6, kFcFixed = 10;
constexpr uint32_t kPathWordsMax = 16;

int forwardOpen(CipConnManagerInst* cm, const CipRequest& rq, uint8_t* reply) {
  const uint8_t* d = rq.data;
  if (rq.length <= kFoPathSize) return Cip_Reply(reply, rq.service, CIP_NOT_ENOUGH_DATA);
  uint32_t size = d[kFoPathSize];
  // The path size counts words, and the length must match exactly: 4 words make 44 bytes, so 43
  // are refused as too few and 45 as too many.
  uint32_t expect = kFoPath + 2 * size;
  if (rq.length < expect) return Cip_Reply(reply, rq.service, CIP_NOT_ENOUGH_DATA);
  if (rq.length > expect) return Cip_Reply(reply, rq.service, CIP_TOO_MUCH_DATA);
  int slot = -1;
  for (int k = 0; k < CIP_CONNECTIONS; ++k)
    if (!cm->cfg[k]) {
      slot = k;
      break;
    }
  if (slot < 0) return ConnManagerOpenError(rq, reply, CIP_CONN_FAILURE, CM_OUT_OF_CONNECTIONS);
  // A free slot does not promise a record: the managers share 8 records, while each has 8 slots.
  // Looking for the slot first means there is no record to give back when the table is full.
  CipConnCfg* rec = Conn_Cfg_Inst_Allocate();
  if (!rec) return ConnManagerOpenError(rq, reply, CIP_CONN_FAILURE, CM_NO_RESOURCE);
  rec->otConnId = Cip_Get32(d + kFoOtId);
  rec->toConnId = Cip_Get32(d + kFoToId);
  rec->connSerial = Cip_Get16(d + kFoSerial);
  rec->origVendor = Cip_Get16(d + kFoVendor);
  rec->origSerial = Cip_Get32(d + kFoOrigSerial);
  rec->timeoutMultiplier = d[kFoMultiplier];
  rec->otRpi = Cip_Get32(d + kFoOtRpi);
  rec->otParams = Cip_Get16(d + kFoOtParams);
  rec->toRpi = Cip_Get32(d + kFoToRpi);
  rec->toParams = Cip_Get16(d + kFoToParams);
  rec->transport = d[kFoTransport];
  rec->pathSize = static_cast<uint8_t>(size);
  // Must come before the copy, as rec->path holds just these 16 words. The record is already taken
  // here and has to be freed.
  if (size > kPathWordsMax) {
    Conn_Cfg_Inst_Free(rec);
    return ConnManagerOpenError(rq, reply, CIP_CONN_FAILURE, CM_BAD_SEGMENT);
  }
  std::memcpy(rec->path, d + kFoPath, 2 * size);
  rec->owner = cm->instance;
  // The hook refuses by setting generalStatus, which allocation left at 0, so without a hook the
  // open succeeds. The record is not in cfg yet while the hook runs. The reply is built from the
  // record afterwards, so it carries any ids or intervals the hook changed.
  if (cm->open) cm->open(rec);
  if (rec->generalStatus != CIP_OK) {
    // The reply must be built before the free, which clears both status fields.
    int n = ConnManagerOpenError(rq, reply, rec->generalStatus, rec->extendedStatus);
    Conn_Cfg_Inst_Free(rec);
    return n;
  }
  cm->cfg[slot] = rec;
  int n = Cip_Reply(reply, rq.service, CIP_OK);
  uint8_t* r = reply + n;
  Cip_Put32(r, rec->otConnId);
  Cip_Put32(r + 4, rec->toConnId);
  Cip_Put16(r + 8, rec->connSerial);
  Cip_Put16(r + 10, rec->origVendor);
  Cip_Put32(r + 12, rec->origSerial);
  Cip_Put32(r + 16, rec->otRpi);
  Cip_Put32(r + 20, rec->toRpi);
  r[24] = 0;
  r[25] = 0;
  return n + 26;
}

int forwardClose(CipConnManagerInst* cm, const CipRequest& rq, uint8_t* reply) {
  if (rq.length < kFcFixed) return Cip_Reply(reply, rq.service, CIP_NOT_ENOUGH_DATA);
  const uint8_t* d = rq.data;
  uint16_t serial = Cip_Get16(d + kFcSerial), vendor = Cip_Get16(d + kFcVendor);
  uint32_t orig = Cip_Get32(d + kFcOrigSerial);
  CipConnCfg* found = nullptr;
  for (CipConnCfg* c : cm->cfg)
    if (c && c->connSerial == serial && c->origVendor == vendor && c->origSerial == orig) {
      found = c;
      break;
    }
  int n = Cip_Reply(reply, rq.service, found ? CIP_OK : CIP_CONN_FAILURE);
  if (!found) {
    // Byte 3 counts the extra status words. The one word moves the identifying fields from offset
    // 4 to 6, so the reply is 16 bytes long instead of 14.
    reply[3] = 1;
    Cip_Put16(reply + 4, CM_CONN_NOT_FOUND);
    n += 2;
  }
  uint8_t* r = reply + n;
  Cip_Put16(r, serial);
  Cip_Put16(r + 2, vendor);
  Cip_Put32(r + 4, orig);
  r[8] = 0;
  r[9] = 0;
  n += 10;
  if (found) {
    // With a hook set, the slot is not cleared here, so the hook has to see to Conn_Manager_Remove
    // itself. The reply is complete by now and no longer needs the record.
    if (cm->close) cm->close(found);
    else Conn_Manager_Remove(found);
  }
  return n;
}

}  // namespace

void Conn_Manager_Class_Init() { std::memset(ObjConnManager, 0, sizeof ObjConnManager); }
CipConnManagerInst* Conn_Manager_Inst_Allocate() { return Cip_Allocate(ObjConnManager); }
void Conn_Manager_Inst_Ready(CipConnManagerInst* inst) { inst->ready = 1; }
void Conn_Manager_Inst_Free(CipConnManagerInst* inst) { *inst = CipConnManagerInst{}; }

// Clears the table pointers only; the record stays allocated until Conn_Cfg_Inst_Free. Call this
// before that free, or a slot would still point at a record that the next open may reuse.
void Conn_Manager_Remove(CipConnCfg* record) {
  for (auto& cm : ObjConnManager)
    for (auto& c : cm.cfg)
      if (c == record) c = nullptr;
}

int ConnManagerOpenError(const CipRequest& rq, uint8_t* reply, uint8_t general, uint16_t extended) {
  Cip_Reply(reply, rq.service, general);
  reply[3] = 1;
  Cip_Put16(reply + 4, extended);
  const uint8_t* d = rq.data;
  // The identifying fields end at byte 18, where the multiplier starts. A shorter request gets
  // zeros in their place, so nothing is read past its end.
  bool whole = rq.length >= kFoMultiplier;
  Cip_Put16(reply + 6, whole ? Cip_Get16(d + kFoSerial) : 0);
  Cip_Put16(reply + 8, whole ? Cip_Get16(d + kFoVendor) : 0);
  Cip_Put32(reply + 10, whole ? Cip_Get32(d + kFoOrigSerial) : 0);
  reply[14] = 0;
  reply[15] = 0;
  return 16;
}

// An instance that is allocated but not ready answers 0x0C here, not the default 0x16 of
// Cip_Start.
int Conn_Manager_Service(const CipRequest& request, uint8_t* reply) {
  CipConnManagerInst* cm;
  uint8_t st = Cip_Start(ObjConnManager, request, &cm, CIP_STATE_CONFLICT);
  if (st) return Cip_Reply(reply, request.service, st);
  if (request.service == CIP_FORWARD_OPEN) return forwardOpen(cm, request, reply);
  if (request.service == CIP_FORWARD_CLOSE) return forwardClose(cm, request, reply);
  return Cip_Reply(reply, request.service, CIP_SERVICE_NOT_SUPPORTED);
}
