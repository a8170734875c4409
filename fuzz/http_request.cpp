// HTTP requests as a client sends them: the request line's resource,
// parameters and query, Content-Length and body offset, the Basic and
// Digest credentials, and the register pages' items and form values.
// Nothing may be read outside the request's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/http.h"
#include "net/nx_http_server.h"
#include "support/devroot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  static NxPacketPool pool;
  static NxPacket area[2];
  static NxHttpServer server;
  if (size > NX_RECEIVE_MAX) return 0;
  _nx_packet_pool_create(&pool, "fuzz", NX_PAYLOAD, area, 2 * (NX_PAYLOAD + NX_PACKET_HEADER));
  NxPacket* p = nullptr;
  if (_nx_packet_allocate(&pool, &p, 0, 0) != NX_SUCCESS) return 0;
  _nx_packet_data_append(p, data, static_cast<uint32_t>(size), &pool, 0);

  char resource[NX_HTTP_MAX_RESOURCE];
  if (_nx_http_server_retrieve_resource(p, resource) == NX_SUCCESS) _nx_http_server_type_get(resource);
  uint32_t length = _nxe_http_server_content_length_get(p);
  uint32_t offset = _nx_http_server_calculate_content_offset(p);
  char item[64];
  for (uint32_t i = 0; i < 6; ++i) {
    _nxe_http_server_param_get(p, i, item, i == 5 ? 0 : sizeof item);
    _nxe_http_server_query_get(p, i, item, i == 5 ? 3 : sizeof item);
  }
  _nx_http_server_basic_matches(p, "admin", "secret");
  _nx_http_server_digest_matches(&server, p, "admin", "secret", HttpRealm);

  char page[HTTP_PAGE_MAX + 1];
  Http_ReadPage(p, page);
  // The body (what follows the header, cut as the write page reads it).
  std::string body;
  if (offset && offset <= size) body.assign(reinterpret_cast<const char*>(data) + offset, size - offset);
  if (body.size() > 255) body.resize(255);
  (void)length;
  Http_WriteRegister(p, body.c_str());
  char value[64];
  UrlValueDecode(value, body.c_str());
  _nx_packet_release(p);
  return 0;
}
