// Message Router (class 2): dispatches requests to the registered classes.
#include "net/cip/cip.h"

#include <cstring>

// Routes each request to the service function registered for its class, and holds the byte-order
// and reply-header helpers. Classes must be installed in an instance's table before requests for
// them can be answered; a class found in no table gets CIP_NO_OBJECT.
CipMessageRouterInst ObjMessageRouter[CIP_INTERFACES];

void Cip_Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Low half first, so the bytes run least significant first: 0x12345678 is stored as 78 56 34 12.
void Cip_Put32(uint8_t* p, uint32_t v) {
  Cip_Put16(p, static_cast<uint16_t>(v));
  Cip_Put16(p + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t Cip_Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened before the shift, since a 16-bit value would otherwise promote to
// signed int and could overflow.
uint32_t Cip_Get32(const uint8_t* p) { return Cip_Get16(p) | static_cast<uint32_t>(Cip_Get16(p + 2)) << 16; }

// Returns the header size, which is also the offset where callers place their data.
int Cip_Reply(uint8_t* reply, uint8_t service, uint8_t status) {
  reply[0] = static_cast<uint8_t>(service | CIP_REPLY);
  reply[1] = 0;
  reply[2] = status;
  reply[3] = 0;
  return 4;
}

void Message_Router_Class_Init() { std::memset(ObjMessageRouter, 0, sizeof ObjMessageRouter); }
CipMessageRouterInst* Message_Router_Inst_Allocate() { return Cip_Allocate(ObjMessageRouter); }
void Message_Router_Inst_Ready(CipMessageRouterInst* inst) { inst->ready = 1; }
void Message_Router_Inst_Free(CipMessageRouterInst* inst) { *inst = CipMessageRouterInst{}; }

// Takes the first slot without a service and returns 1 when the table is full. Duplicates are not
// rejected, but a later one in the same table is never reached.
int Message_Router_Class_Install(CipMessageRouterInst* inst, uint16_t classCode, CipServiceFn service) {
  for (auto& e : inst->entry)
    if (!e.service) {
      e.classCode = classCode;
      e.service = service;
      return 0;
    }
  return 1;
}

int Message_Router_Service(const CipRequest& request, uint8_t* reply) {
  if (request.classId == CIP_CLASS_ROUTER) {
    bool known = request.instance == 0 || Cip_Find(ObjMessageRouter, request.instance);
    return Cip_Reply(reply, request.service, known ? CIP_SERVICE_NOT_SUPPORTED : CIP_NO_OBJECT);
  }
  // The first registration wins: interface 0's table serves both interfaces.
  for (auto& r : ObjMessageRouter)
    for (auto& e : r.entry)
      if (e.service && e.classCode == request.classId) return e.service(request, reply);
  return Cip_Reply(reply, request.service, CIP_NO_OBJECT);
}
