// Connection object (class 5) and the explicit messages of class 3 connections.
#include "net/cip/cip.h"

#include <cstring>
#include <initializer_list>

// Keeps the state and attributes of connections and carries the explicit messages sent over them.
// An instance is allocated, filled in by its owner and then made ready: an explicit one is
// established at once, an I/O one waits for the apply service. Conn_Put_Data unpacks a received
// message into a request, Conn_Get_Data builds one from the instance's produced path, and both
// pass it to the message router, whose reply length they return.
CipConnectionInst ObjConnection[CIP_CONNECTIONS];

namespace {

constexpr uint8_t kAttrMax = 17;

bool inStates(uint8_t state, std::initializer_list<uint8_t> allowed) {
  for (uint8_t s : allowed)
    if (s == state) return true;
  return false;
}

// Writes the value to d and returns its size, or -1 for an unknown attribute. d must have room for
// the longest value, a path of up to 16 bytes.
int getAttribute(const CipConnectionInst& c, uint8_t attr, uint8_t* d) {
  switch (attr) {
    case 1: d[0] = c.state; return 1;
    case 2: d[0] = c.instanceType; return 1;
    case 3: d[0] = c.transport; return 1;
    case 4: Cip_Put16(d, c.producedLinkId); return 2;
    case 5: Cip_Put16(d, c.consumedLinkId); return 2;
    case 6: d[0] = c.initialComm; return 1;
    case 7: Cip_Put16(d, c.producedSize); return 2;
    case 8: Cip_Put16(d, c.consumedSize); return 2;
    case 9: Cip_Put16(d, c.expectedRate); return 2;
    case 10: Cip_Put32(d, c.producedConnId); return 4;
    case 11: Cip_Put32(d, c.consumedConnId); return 4;
    case 12: d[0] = c.watchdogAction; return 1;
    case 13: Cip_Put16(d, c.producedPathLength); return 2;
    // The copy trusts the stored length, so whoever fills the instance must keep it within
    // CIP_CONN_PATH. The set service cannot change the lengths (13 and 15).
    case 14: std::memcpy(d, c.producedPath, c.producedPathLength); return c.producedPathLength;
    case 15: Cip_Put16(d, c.consumedPathLength); return 2;
    case 16: std::memcpy(d, c.consumedPath, c.consumedPathLength); return c.consumedPathLength;
    case 17: Cip_Put16(d, c.inhibitTime); return 2;
    default: return -1;
  }
}

// Stores a value of the attribute's size; the caller has checked the length.
void setAttribute(CipConnectionInst& c, uint8_t attr, const uint8_t* v) {
  switch (attr) {
    case 3: c.transport = v[0]; break;
    case 4: c.producedLinkId = Cip_Get16(v); break;
    case 5: c.consumedLinkId = Cip_Get16(v); break;
    case 6: c.initialComm = v[0]; break;
    case 7: c.producedSize = Cip_Get16(v); break;
    case 8: c.consumedSize = Cip_Get16(v); break;
    case 9: c.expectedRate = Cip_Get16(v); break;
    case 10: c.producedConnId = Cip_Get32(v); break;
    case 11: c.consumedConnId = Cip_Get32(v); break;
    case 12: c.watchdogAction = v[0]; break;
    case 14: std::memcpy(c.producedPath, v, c.producedPathLength); break;
    case 16: std::memcpy(c.consumedPath, v, c.consumedPathLength); break;
    case 17: c.inhibitTime = Cip_Get16(v); break;
    default: break;
  }
}

// Checks run in the order attribute number, state, length, and the first failure decides the
// status. An attribute from 1 to 17 that cannot be set, such as 1, is therefore reported as a
// state conflict and not as unsupported.
int setAttributeSingle(CipConnectionInst& c, const CipRequest& rq, uint8_t* reply) {
  uint8_t a = rq.attribute;
  if (a == 0 || a > kAttrMax) return Cip_Reply(reply, rq.service, CIP_ATTR_NOT_SUPPORTED);
  uint32_t size = 0;
  bool allowed = false;
  if (c.instanceType == CONN_IO) {
    const uint8_t s = c.state;
    switch (a) {
      case 3: case 6: allowed = s == CONN_CONFIGURING; size = 1; break;
      case 4: case 5: allowed = true; size = 2; break;
      case 7: case 8: allowed = s == CONN_CONFIGURING; size = 2; break;
      case 9: case 17: allowed = inStates(s, {CONN_CONFIGURING, CONN_ESTABLISHED, CONN_TIMED_OUT}); size = 2; break;
      case 10: case 11: allowed = true; size = 4; break;
      case 12: allowed = inStates(s, {CONN_CONFIGURING, CONN_ESTABLISHED, CONN_TIMED_OUT}); size = 1; break;
      // A new path must be exactly as long as the one it replaces.
      case 14: allowed = s == CONN_CONFIGURING; size = c.producedPathLength; break;
      case 16: allowed = s == CONN_CONFIGURING; size = c.consumedPathLength; break;
      default: break;  // 1, 2, 13, 15
    }
  } else {
    // Explicit connections let only attributes 9 and 12 be set, and only while they still carry
    // messages; the rest leave allowed false.
    bool live = inStates(c.state, {CONN_ESTABLISHED, CONN_DEFERRED_DELETE});
    if (a == 9) { allowed = live; size = 2; }
    if (a == 12) { allowed = live; size = 1; }
  }
  if (!allowed) return Cip_Reply(reply, rq.service, CIP_STATE_CONFLICT);
  if (rq.length > size) return Cip_Reply(reply, rq.service, CIP_TOO_MUCH_DATA);
  if (rq.length < size) return Cip_Reply(reply, rq.service, CIP_NOT_ENOUGH_DATA);
  setAttribute(c, a, rq.data);
  int n = Cip_Reply(reply, rq.service, CIP_OK);
  // The reply to attribute 9 also returns the stored value, which makes it 6 bytes long instead of
  // 4.
  if (a == 9) {
    Cip_Put16(reply + n, c.expectedRate);
    n += 2;
  }
  return n;
}

}  // namespace

void Connection_Class_Init() { std::memset(ObjConnection, 0, sizeof ObjConnection); }

CipConnectionInst* Connection_Inst_Allocate() {
  CipConnectionInst* c = Cip_Allocate(ObjConnection);
  // The cleared instance would otherwise read as CONN_NON_EXISTENT.
  if (c) c->state = CONN_CONFIGURING;
  return c;
}

// Set instanceType before this call: a cleared instance has type 0, which is CONN_EXPLICIT, and
// would be established at once.
void Connection_Inst_Ready(CipConnectionInst* inst) {
  inst->ready = 1;
  inst->state = inst->instanceType == CONN_EXPLICIT ? CONN_ESTABLISHED : CONN_CONFIGURING;
}

void Connection_Inst_Free(CipConnectionInst* inst) { *inst = CipConnectionInst{}; }

int Connection_Service(const CipRequest& request, uint8_t* reply) {
  CipConnectionInst* c;
  uint8_t st = Cip_Start(ObjConnection, request, &c);
  if (st) return Cip_Reply(reply, request.service, st);
  switch (request.service) {
    case CIP_GET_ATTRIBUTE_SINGLE: {
      int n = Cip_Reply(reply, request.service, CIP_OK);
      int k = getAttribute(*c, request.attribute, reply + n);
      // For an unknown attribute the second Cip_Reply overwrites the OK header already written,
      // and the reply is the bare 4 bytes.
      return k < 0 ? Cip_Reply(reply, request.service, CIP_BAD_VALUE) : n + k;
    }
    // Only an I/O connection that is not yet established can be applied. A second apply, or one
    // after a timeout, is a state conflict; in the remaining states the service counts as
    // unsupported.
    case CIP_APPLY_ATTRIBUTES:
      if (c->instanceType != CONN_IO) return Cip_Reply(reply, request.service, CIP_STATE_CONFLICT);
      if (c->state == CONN_CONFIGURING || c->state == CONN_WAITING_ID) {
        c->state = CONN_ESTABLISHED;
        return Cip_Reply(reply, request.service, CIP_OK);
      }
      if (c->state == CONN_ESTABLISHED || c->state == CONN_TIMED_OUT)
        return Cip_Reply(reply, request.service, CIP_STATE_CONFLICT);
      return Cip_Reply(reply, request.service, CIP_SERVICE_NOT_SUPPORTED);
    case CIP_SET_ATTRIBUTE_SINGLE:
      return setAttributeSingle(*c, request, reply);
    default:
      return Cip_Reply(reply, request.service, CIP_SERVICE_NOT_SUPPORTED);
  }
}

// The message is service, path size in words, path, then service data. In 0E 03 20 04 24 65 30 03
// the path takes 6 bytes and no data is left, so the router gets a read of class 4, instance 101,
// attribute 3. The request is rewritten in place, and just the first path entry is used.
int Conn_Put_Data(CipRequest& request, uint8_t* reply, CipConnectionInst* inst) {
  const uint8_t* msg = request.data;
  uint32_t len = request.length;
  // An empty message has no service byte to read, so its refusal carries service 0.
  uint8_t service = len ? msg[0] : 0;
  // A refused message still gets the bare reply with its status.
  if (inst->instanceType != CONN_EXPLICIT)
    return Cip_Reply(reply, service, inst->state == CONN_ESTABLISHED ? CIP_PATH_ERROR : CIP_STATE_CONFLICT);
  // A connection in deferred delete still serves incoming messages, while Conn_Get_Data refuses
  // it.
  if (inst->state != CONN_ESTABLISHED && inst->state != CONN_DEFERRED_DELETE)
    return Cip_Reply(reply, service, CIP_STATE_CONFLICT);
  if (len < 2) return Cip_Reply(reply, service, CIP_NOT_ENOUGH_DATA);
  uint32_t pathBytes = 2u * (msg[1] & 0x7F);
  if (len < 2 + pathBytes) return Cip_Reply(reply, service, CIP_NOT_ENOUGH_DATA);
  EpathInfo path;
  if (Epath_Parse(msg + 2, &path, pathBytes) != 0) return Cip_Reply(reply, service, CIP_PATH_ERROR);
  request.service = service;
  request.classId = path.entry[0].classId;
  request.instance = path.entry[0].instance;
  request.attribute = path.entry[0].attribute;
  // Points into the received message, which must stay unchanged until the service has returned.
  request.data = msg + 2 + pathBytes;
  request.length = static_cast<uint16_t>(len - 2 - pathBytes);
  return Message_Router_Service(request, reply);
}

int Conn_Get_Data(CipRequest& request, uint8_t* reply, CipConnectionInst* inst) {
  if (inst->state != CONN_ESTABLISHED) return Cip_Reply(reply, CIP_GET_ATTRIBUTE_SINGLE, CIP_STATE_CONFLICT);
  EpathInfo path;
  // An empty produced path parses without error, so the count has to be checked as well.
  if (Epath_Parse(inst->producedPath, &path, inst->producedPathLength) != 0 || path.count == 0)
    return Cip_Reply(reply, CIP_GET_ATTRIBUTE_SINGLE, CIP_PATH_ERROR);
  request = CipRequest{CIP_GET_ATTRIBUTE_SINGLE, path.entry[0].classId, path.entry[0].instance,
                       path.entry[0].attribute, 0, nullptr};
  return Message_Router_Service(request, reply);
}

// The manager tables point into the record store, so both have to be cleared together. Pointers to
// instances that callers still keep lead to cleared entries afterwards.
void Cip_Reset() {
  Identity_Class_Init();
  Message_Router_Class_Init();
  Assembly_Class_Init();
  Connection_Class_Init();
  Conn_Manager_Class_Init();
  Conn_Cfg_Class_Init();
  TcpIp_Class_Init();
  Enet_Lnk_Class_Init();
}
