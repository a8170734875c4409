// Unconnected message manager: the CIP requests of SendRRData.
#include "net/eip.h"

#include <cstring>

// Screens an unconnected CIP request by service code, splits it into path and data, and passes it
// to the message router. The request and path records are globals reused between calls, so calls
// must not overlap.
CipRequest UcmmCipReq;
EpathInfo UcmmPathInfo;

namespace {

// Returns the reply length; data may be null when words is 0.
int UcummError(uint8_t* reply, uint8_t service, uint8_t status, uint8_t words, const uint16_t* data) {
  Cip_Reply(reply, service, status);
  reply[3] = words;
  for (uint8_t k = 0; k < words; ++k) Cip_Put16(reply + 4 + 2 * k, data[k]);
  return 4 + 2 * words;
}

int UcmmService(const uint8_t* msg, uint8_t* reply, uint32_t length) {
  uint8_t service = msg[0];
  // The size byte counts 16-bit words: 3 means 6 path bytes, so a 10-byte request leaves 2 data
  // bytes from offset 8.
  uint32_t pathBytes = 2u * (msg[1] & 0x7F);
  if (2 + pathBytes > length) return UcummError(reply, service, CIP_NOT_ENOUGH_DATA, 0, nullptr);
  // An empty path skips the parser, so stale ids from the previous request must be cleared here.
  std::memset(&UcmmPathInfo, 0, sizeof UcmmPathInfo);
  if (pathBytes && Epath_Parse(msg + 2, &UcmmPathInfo, pathBytes) != 0)
    return UcummError(reply, service, CIP_PATH_ERROR, 0, nullptr);
  UcmmCipReq.service = service;
  UcmmCipReq.classId = UcmmPathInfo.entry[0].classId;
  UcmmCipReq.instance = UcmmPathInfo.entry[0].instance;
  UcmmCipReq.attribute = UcmmPathInfo.entry[0].attribute;
  UcmmCipReq.data = msg + 2 + pathBytes;
  UcmmCipReq.length = static_cast<uint16_t>(length - 2 - pathBytes);
  return Message_Router_Service(UcmmCipReq, reply);
}

}  // namespace

int Ucmm_Msg(uint8_t* request, uint8_t* reply, uint32_t length) {
  UcmmCipReq = CipRequest{};
  // An empty request has no service byte to echo, so 0 stands in.
  if (length < 2) return UcummError(reply, length ? request[0] : 0, CIP_NOT_ENOUGH_DATA, 0, nullptr);
  switch (request[0]) {
    case CIP_GET_ATTRIBUTE_SINGLE:
    case CIP_SET_ATTRIBUTE_SINGLE:
    case CIP_FORWARD_CLOSE:
    case CIP_FORWARD_OPEN:
      return UcmmService(request, reply, length);
    default:
      return UcummError(reply, request[0], CIP_SERVICE_NOT_SUPPORTED, 0, nullptr);
  }
}
