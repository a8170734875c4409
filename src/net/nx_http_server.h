// HTTP/1.0 server engine with the NetX-style entry points and status values,
// run without threads: its owner calls _nx_http_server_thread_entry once per
// main-loop pass. One connection and one request at a time; files are served,
// stored and deleted on the server's drive through the FileX-style file layer.
#pragma once

#include <cstdint>

#include "core/files/fx_layer.h"
#include "core/services/tx_api.h"
#include "net/nx_api.h"
#include "net/nx_md5.h"

constexpr uint32_t NX_HTTP_ID = 0x48545450u;

constexpr unsigned NX_HTTP_ERROR = 0xE0;
constexpr unsigned NX_HTTP_TIMEOUT = 0xE1;
constexpr unsigned NX_HTTP_FAILED = 0xE2;
constexpr unsigned NX_HTTP_DONT_AUTHENTICATE = 0xE3;
constexpr unsigned NX_HTTP_BASIC_AUTHENTICATE = 0xE4;
constexpr unsigned NX_HTTP_DIGEST_AUTHENTICATE = 0xE5;
constexpr unsigned NX_HTTP_NOT_FOUND = 0xE6;
constexpr unsigned NX_HTTP_DATA_END = 0xE7;
constexpr unsigned NX_HTTP_CALLBACK_COMPLETED = 0xE8;
constexpr unsigned NX_HTTP_POOL_ERROR = 0xE9;

// Request types handed to the callbacks.
constexpr unsigned NX_HTTP_SERVER_GET_REQUEST = 1;
constexpr unsigned NX_HTTP_SERVER_POST_REQUEST = 2;
constexpr unsigned NX_HTTP_SERVER_HEAD_REQUEST = 3;
constexpr unsigned NX_HTTP_SERVER_PUT_REQUEST = 4;
constexpr unsigned NX_HTTP_SERVER_DELETE_REQUEST = 5;

constexpr uint32_t NX_HTTP_PORT = 80;
constexpr uint32_t NX_HTTP_MAX_RESOURCE = 40;  // 39 characters and a terminator
constexpr uint32_t NX_HTTP_MIN_PAYLOAD = 604;
// A connection whose request has not come whole is closed after this long
// (1,000 steps of the 10-ms tick); so is one whose answer has not moved on
// for as long (a client that reads nothing).
constexpr uint32_t NX_HTTP_REQUEST_TIMEOUT_MS = 10000;
// A connection that has sent nothing of a request this long gives way to a
// client waiting at the listener (a browser's spare connection, a port scan
// would otherwise keep every other client waiting for the time-out).
constexpr uint32_t NX_HTTP_IDLE_GIVE_WAY_MS = 1000;
// Further packets of one request's body kept behind its request packet.
constexpr int NX_HTTP_CONTENT_PACKETS = 8;

extern const char _nx_http_server_base64_array[65];

// Digest nonces: each 401 issues a fresh one; an answer is taken only with a
// nonce the server issued, within its lifetime, and with a nonce count it
// has not taken before for that nonce.
constexpr int NX_HTTP_NONCES = 16;
constexpr uint32_t NX_HTTP_NONCE_MS = 60000;
struct NxHttpNonce {
  char text[33];        // 32 hexadecimal digits; empty when unused
  uint32_t issued;      // _tx_time_get of the 401 that carried it
  uint32_t highestNc;   // the highest nonce count taken
  uint32_t seenBelow;   // counts taken among the 32 below it, one bit each
};

struct NxHttpServer;
using NxHttpAuthCheck = unsigned (*)(NxHttpServer* server, unsigned requestType, const char* resource,
                                     const char** name, const char** password, const char** realm);
using NxHttpRequestNotify = unsigned (*)(NxHttpServer* server, unsigned requestType, const char* resource,
                                         NxPacket* request);

struct NxHttpServer {
  uint32_t id;
  const char* name;
  NxIpInstance* ip;
  char requestResource[NX_HTTP_MAX_RESOURCE];
  uint32_t requestWaitCount;   // 0 no connection, 1 to accept, then waiting for its request
  uint32_t requestWaitStart;   // ms (_tx_time_get) when the connection was accepted
  NxPacketPool* pool;
  CfMedia* media;
  uint32_t getRequests, headRequests, putRequests, deleteRequests, postRequests, unknownRequests;
  uint32_t totalBytesSent, totalBytesReceived;
  uint32_t allocationErrors;
  uint32_t rejectedConnections, connectionsAccepted, requestTimeouts;
  CfFile file;
  NxTcpSocket socket;
  TxThread thread;
  NxMd5Context md5;
  NxHttpAuthCheck authCheck;
  NxHttpRequestNotify requestNotify;
  // The body packets of the current request received after its header
  // packet, released with it.
  NxPacket* content[NX_HTTP_CONTENT_PACKETS];
  uint32_t contentCount;
  // The connection is closed once the tail of its last answer has gone.
  uint8_t closePending;
  // The request read so far, kept across passes until its header's blank
  // line (and as much of its body as the packet holds) has come.
  NxPacket* partial;
  // Bytes of a PUT body still to come and be written, and since when
  // (_tx_time_get) none has come.
  uint32_t putRemaining;
  uint32_t putSince;
  // The answer in hand as last seen (bytes sent, the tail the socket still
  // holds and its offset, the bytes the kernel still holds to send) and
  // since when (_tx_time_get) it has not moved.
  uint32_t stallSent;
  const NxPacket* stallTail;
  uint32_t stallOffset;
  uint32_t stallQueued;
  uint32_t stallSince;
  NxHttpNonce nonces[NX_HTTP_NONCES];
  uint32_t nonceSerial;
  uint8_t nonceKey[16];  // random at creation: nonces cannot be foretold
};

// Bytes of a GET still to be sent on a later pass, per interface index.
extern uint32_t length_info[4];

unsigned _nxe_http_server_create(NxHttpServer* server, const char* name, NxIpInstance* ip, CfMedia* media,
                                 void* stack, uint32_t stackSize, NxPacketPool* pool, NxHttpAuthCheck check,
                                 NxHttpRequestNotify notify);
unsigned _nx_http_server_create(NxHttpServer* server, const char* name, NxIpInstance* ip, CfMedia* media,
                                void* stack, uint32_t stackSize, NxPacketPool* pool, NxHttpAuthCheck check,
                                NxHttpRequestNotify notify);
unsigned _nxe_http_server_start(NxHttpServer* server);
unsigned _nxe_http_server_stop(NxHttpServer* server);
unsigned _nxe_http_server_delete(NxHttpServer* server);
void _nx_http_server_connection_present(NxTcpSocket* socket, uint32_t port);
// One pass of the server.
void _nx_http_server_thread_entry(NxHttpServer* server);

unsigned _nxe_http_server_param_get(NxPacket* request, uint32_t index, char* buffer, uint32_t size);
unsigned _nxe_http_server_query_get(NxPacket* request, uint32_t index, char* buffer, uint32_t size);
unsigned _nxe_http_server_content_get(NxHttpServer* server, NxPacket* request, uint32_t offset, char* buffer,
                                      uint32_t size, uint32_t* actual);
uint32_t _nxe_http_server_content_length_get(NxPacket* request);
unsigned _nx_http_server_callback_response_send(NxHttpServer* server, const char* status, const char* text,
                                                const char* extra);
unsigned _nx_http_server_callback_data_send(NxHttpServer* server, const void* data, uint32_t length);

// Helpers of the engine, also used by the register pages and the fuzz target.
// Base64 for the Basic check: stops at '=' or the end, characters outside the
// alphabet count as 0, at most 101 bytes out (terminated). Returns the count.
uint32_t _nx_http_base64_decode(const char* text, char* output);
// Offset of the body (just behind the first CR LF CR LF), 0 when none.
uint32_t _nx_http_server_calculate_content_offset(const NxPacket* request);
// Digest check of a request against name, password and realm: true when the
// response the client sent is the one expected for this request's method
// and URI, with a nonce the server issued and still holds and a nonce count
// not taken before. *stale (when given) is set when the response was right
// but its nonce has expired or is no longer held.
bool _nx_http_server_digest_matches(NxHttpServer* server, const NxPacket* request, const char* name,
                                    const char* password, const char* realm, bool* stale = nullptr);
// Issues a fresh nonce into text (33 bytes).
void _nx_http_server_nonce_issue(NxHttpServer* server, char text[33]);
bool _nx_http_server_basic_matches(const NxPacket* request, const char* name, const char* password);
// The content type of a resource.
const char* _nx_http_server_type_get(const char* resource);
// Copies the resource of a request line into out (NX_HTTP_MAX_RESOURCE bytes):
// NX_SUCCESS, or NX_HTTP_ERROR for a request the engine answers 400.
unsigned _nx_http_server_retrieve_resource(const NxPacket* request, char* out);

// Back to no server state (tests).
void NxHttp_Reset();
