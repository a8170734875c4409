// Identity object (class 1).
#include "net/cip/cip.h"

#include <cstring>

// Answers identity reads and resets from a static table of instances. Every request goes through
// Cip_Start, and a non-zero status from it becomes the whole reply. Otherwise a success header is
// written early, and later branches either append data to it or overwrite it with an error.
CipIdentityInst ObjIdentity[CIP_INTERFACES];

void Identity_Class_Init() { std::memset(ObjIdentity, 0, sizeof ObjIdentity); }
CipIdentityInst* Identity_Inst_Allocate() { return Cip_Allocate(ObjIdentity); }
void Identity_Inst_Ready(CipIdentityInst* inst) {
  inst->ready = 1;
  // Clears any hook set earlier, so a hook has to be installed after this call.
  inst->resetHook = nullptr;
}
void Identity_Inst_Free(CipIdentityInst* inst) { *inst = CipIdentityInst{}; }

int Identity_Service(const CipRequest& request, uint8_t* reply) {
  CipIdentityInst* id;
  uint8_t st = Cip_Start(ObjIdentity, request, &id);
  if (st) return Cip_Reply(reply, request.service, st);
  int n = Cip_Reply(reply, request.service, CIP_OK);
  uint8_t* d = reply + n;
  // Reset is tested before the attribute read and ignores the attribute; the hook gets the first
  // data byte, or 0 when the request carries none.
  if (request.service == CIP_RESET) {
    // The hook is empty: a reset is acknowledged and nothing happens.
    if (id->resetHook) id->resetHook(request.length ? request.data[0] : 0);
    return n;
  }
  if (request.service != CIP_GET_ATTRIBUTE_SINGLE) return Cip_Reply(reply, request.service, CIP_SERVICE_NOT_SUPPORTED);
  switch (request.attribute) {
    case 1: Cip_Put16(d, id->vendorId); return n + 2;
    case 2: Cip_Put16(d, id->deviceType); return n + 2;
    case 3: Cip_Put16(d, id->productCode); return n + 2;
    case 4: d[0] = id->majorRevision; d[1] = id->minorRevision; return n + 2;
    case 5: Cip_Put16(d, id->status); return n + 2;
    case 6: Cip_Put32(d, id->serialNumber); return n + 4;
    case 7: {
      // The name's characters without a length byte.
      size_t len = id->productName ? std::strlen(id->productName) : 0;
      std::memcpy(d, id->productName, len);
      // The length is the only sign of where the name ends: a five-character name gives 4 + 5 = 9,
      // a null one just the 4 header bytes.
      return n + static_cast<int>(len);
    }
    default: return Cip_Reply(reply, request.service, CIP_ATTR_NOT_SUPPORTED);
  }
}
