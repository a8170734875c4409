// Ethernet Link object (class 0xF6).
#include "net/cip/cip.h"

#include <cstring>

// Answers single-attribute reads of link speed, flags and hardware address from a static table of
// CIP_INTERFACES entries. The service resolves the instance first, then writes a success header
// and puts the value right behind it, returning the combined length.
CipEnetLinkInst ObjEnetLnk[CIP_INTERFACES];

void Enet_Lnk_Class_Init() { std::memset(ObjEnetLnk, 0, sizeof ObjEnetLnk); }
CipEnetLinkInst* Enet_Lnk_Inst_Allocate() { return Cip_Allocate(ObjEnetLnk); }
void Enet_Lnk_Inst_Ready(CipEnetLinkInst* inst) { inst->ready = 1; }
void Enet_Lnk_Inst_Free(CipEnetLinkInst* inst) { *inst = CipEnetLinkInst{}; }

int Enet_Lnk_Service(const CipRequest& request, uint8_t* reply) {
  CipEnetLinkInst* l;
  uint8_t st = Cip_Start(ObjEnetLnk, request, &l);
  if (st) return Cip_Reply(reply, request.service, st);
  if (request.service != CIP_GET_ATTRIBUTE_SINGLE) return Cip_Reply(reply, request.service, CIP_SERVICE_NOT_SUPPORTED);
  int n = Cip_Reply(reply, request.service, CIP_OK);
  uint8_t* d = reply + n;
  switch (request.attribute) {
    case 1: Cip_Put32(d, l->speed); return n + 4;
    case 2: Cip_Put32(d, l->flags); return n + 4;
    case 3: std::memcpy(d, l->mac, 6); return n + 6;
    // Writing the header again at the start of reply replaces the success status set above.
    default: return Cip_Reply(reply, request.service, CIP_ATTR_NOT_SUPPORTED);
  }
}
