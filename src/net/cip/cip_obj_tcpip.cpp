// TCP/IP Interface object (class 0xF5).
#include "net/cip/cip.h"

#include <cstring>

// Serves TCP/IP interface settings from a static table: status, capability and link path can be
// read, and the control word can be written. The success header is prepared before the service is
// known, so each rejected request overwrites it with its own status.
CipTcpIpInst ObjTcpIp[CIP_INTERFACES];

void TcpIp_Class_Init() { std::memset(ObjTcpIp, 0, sizeof ObjTcpIp); }
CipTcpIpInst* TcpIp_Inst_Allocate() { return Cip_Allocate(ObjTcpIp); }
void TcpIp_Inst_Ready(CipTcpIpInst* inst) { inst->ready = 1; }
void TcpIp_Inst_Free(CipTcpIpInst* inst) { *inst = CipTcpIpInst{}; }

int TcpIp_Service(const CipRequest& request, uint8_t* reply) {
  CipTcpIpInst* t;
  uint8_t st = Cip_Start(ObjTcpIp, request, &t);
  if (st) return Cip_Reply(reply, request.service, st);
  int n = Cip_Reply(reply, request.service, CIP_OK);
  uint8_t* d = reply + n;
  if (request.service == CIP_GET_ATTRIBUTE_SINGLE) {
    switch (request.attribute) {
      case 1: Cip_Put32(d, t->status); return n + 4;
      case 2: Cip_Put32(d, t->capability); return n + 4;
      case 4: {
        // The path size counts 16-bit words: a size of 3 means 6 path bytes, and the reply is 4 +
        // 2 + 6 = 12 bytes long.
        uint32_t bytes = 2u * t->linkPathSize;
        Cip_Put16(d, t->linkPathSize);
        if (t->linkPath) std::memcpy(d + 2, t->linkPath, bytes);
        return n + 2 + static_cast<int>(bytes);
      }
      default: return Cip_Reply(reply, request.service, CIP_ATTR_NOT_SUPPORTED);
    }
  }
  if (request.service == CIP_SET_ATTRIBUTE_SINGLE) {
    if (request.attribute != 3) return Cip_Reply(reply, request.service, CIP_ATTR_NOT_SUPPORTED);
    if (request.length > 4) return Cip_Reply(reply, request.service, CIP_TOO_MUCH_DATA);
    // Together with the check above this leaves exactly 4 bytes, which Cip_Get32 needs; control is
    // unchanged on either error.
    if (request.length < 4) return Cip_Reply(reply, request.service, CIP_NOT_ENOUGH_DATA);
    t->control = Cip_Get32(request.data);
    return n;
  }
  return Cip_Reply(reply, request.service, CIP_SERVICE_NOT_SUPPORTED);
}
