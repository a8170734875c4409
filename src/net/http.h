// HTTP register pages on port 80: one HTTP server per interface whose
// configuration enables HTTP (while the web HMI server does not hold the
// port), with the two dynamic resources /readreg.htm and /writereg.htm;
// every other request is served from the root of drive A:.
#pragma once

#include <cstdint>

#include "net/nx_api.h"
#include "net/nx_http_server.h"

struct RegToken {
  const char* name;
  uint32_t base;        // register bit address
  uint16_t bitsPerElement;
  uint16_t highestIndex;
};

struct RegFormat {
  const char* name;
  uint16_t bits;
  uint16_t code;
};

enum : uint16_t {
  HTTP_FMT_BOOL = 0, HTTP_FMT_BIN = 1, HTTP_FMT_HEX = 2, HTTP_FMT_INT = 3, HTTP_FMT_UINT = 4, HTTP_FMT_DINT = 5,
  HTTP_FMT_UDINT = 6, HTTP_FMT_REAL = 7, HTTP_FMT_ASCII = 8, HTTP_FMT_IPADR = 9
};

extern RegToken RegTokenTable[9];
extern const RegFormat FormatTable[11];
extern NxHttpServer HttpServer[4];
extern NxIpInstance* HttpIpPtr[4];
extern NxPacketPool* HttpPacketPoolPtr;

constexpr char ReadRegName[] = "/readreg.htm";
constexpr char WriteRegName[] = "/writereg.htm";
constexpr char HttpRealm[] = "Controller HTTP Server";
constexpr uint32_t HTTP_PAGE_MAX = 255;
constexpr uint32_t HTTP_ITEM_SIZE = 64;

unsigned Http_Init(NxIpInstance* ip, NxPacketPool* pool);
void Http_DeInit(NxIpInstance* ip);
void Http_Scan(int interface);
int Http_ConnCnt(int interface);

unsigned Http_AuthenticationCheck(NxHttpServer* server, unsigned requestType, const char* resource,
                                  const char** name, const char** password, const char** realm);
unsigned Http_RequestNotify(NxHttpServer* server, unsigned requestType, const char* resource, NxPacket* request);

// {address, bits} of a register text; {0, 0} when invalid.
struct RegBlock {
  uint32_t address;
  uint32_t bits;
};
RegBlock MakeRegBlock(const char* reg, const char* format, const char* argument);
// The index-th ';' item of the request line split at '-' into its name and
// three parts (each HTTP_ITEM_SIZE bytes).
unsigned UrlParamGet(NxPacket* request, uint32_t index, char* name, char* first, char* second, char* third);
// Form decoding of one value into out (64 bytes); the input characters used.
uint32_t UrlValueDecode(char* out, const char* in);

// Builds the read page of a request into page (HTTP_PAGE_MAX + 1 bytes):
// its length, or -1 when the request is refused.
int Http_ReadPage(NxPacket* request, char* page);
// Carries out a write request with its form body: true when written.
bool Http_WriteRegister(NxPacket* request, const char* body);

// Back to no servers (tests).
void Http_Reset();
