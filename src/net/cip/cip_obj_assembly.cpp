// Assembly object (class 4): instance 101 the produced data image, 100 the
// consumed one; attribute 3 is the data.
#include "net/cip/cip.h"

#include <cstring>

// Gives explicit messages read and write access to data images that live elsewhere: an instance
// only points at its image, and freeing it leaves the image alone. Cip_Allocate numbers instances
// from 1, so the owner must set the number clients ask for before requests can find it.
CipAssemblyInst ObjAssembly[CIP_INTERFACES];

void Assembly_Class_Init() { std::memset(ObjAssembly, 0, sizeof ObjAssembly); }
CipAssemblyInst* Assembly_Inst_Allocate() { return Cip_Allocate(ObjAssembly); }
void Assembly_Inst_Ready(CipAssemblyInst* inst) { inst->ready = 1; }
void Assembly_Inst_Free(CipAssemblyInst* inst) { *inst = CipAssemblyInst{}; }

int Assembly_Service(const CipRequest& request, uint8_t* reply) {
  CipAssemblyInst* a;
  uint8_t st = Cip_Start(ObjAssembly, request, &a);
  if (st) return Cip_Reply(reply, request.service, st);
  if (request.service != CIP_GET_ATTRIBUTE_SINGLE && request.service != CIP_SET_ATTRIBUTE_SINGLE)
    return Cip_Reply(reply, request.service, CIP_SERVICE_NOT_SUPPORTED);
  if (request.attribute != 3) return Cip_Reply(reply, request.service, CIP_ATTR_NOT_SUPPORTED);
  // The four members are added up in bits and a rest below one byte is dropped: 12 + 8 bits give 2
  // bytes.
  uint32_t size = (static_cast<uint32_t>(a->memberBits[0]) + a->memberBits[1] + a->memberBits[2] + a->memberBits[3]) / 8;
  if (request.service == CIP_GET_ATTRIBUTE_SINGLE) {
    int n = Cip_Reply(reply, request.service, CIP_OK);
    if (a->data) std::memcpy(reply + n, a->data, size);
    return n + static_cast<int>(size);
  }
  // A write must cover the image exactly, so a partial one changes nothing.
  if (request.length > size) return Cip_Reply(reply, request.service, CIP_TOO_MUCH_DATA);
  if (request.length < size) return Cip_Reply(reply, request.service, CIP_NOT_ENOUGH_DATA);
  if (a->data) std::memcpy(a->data, request.data, size);
  return Cip_Reply(reply, request.service, CIP_OK);
}
