// HTTP register pages: the owner of the HTTP servers on port 80. GET
// /readreg.htm;reg-R1;fmt-UINT answers a small page with one register value;
// POST /writereg.htm;reg-R1;fmt-UINT with value=... writes one register. The
// two need no credentials; every other request needs the interface's HTTP
// user (Digest) when one is configured and is served from drive A:.
#include "net/http.h"

#include "core/files/fx_layer.h"
#include "core/regs/reg_operand.h"
#include "net/dpr.h"
#include "net/port80.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

// Each row holds the type letters, the address of element 1, the address step per element and the
// highest index. Addresses count bits, so R2 lies 16 above R1, at 0x8010. The table is not const
// because rebaseTokens rewrites the T and M rows; the null name ends the searches.
RegToken RegTokenTable[9] = {
    {"I", 0x2000, 1, 2048},        {"Q", 0x2800, 1, 2048},      {"T", 0x10008000u, 1, 16384},
    {"M", 0x1001C000u, 1, 16384},  {"S", 0x0600, 1, 16},        {"AI", 0x4000, 16, 512},
    {"AQ", 0x6000, 16, 512},       {"R", 0x8000, 16, 49999},    {nullptr, 0, 0, 0}};

// Name, width in bits and code of each format. The 248 bits of ASCII are 31 characters, the width
// used when the request gives no length.
const RegFormat FormatTable[11] = {
    {"BOOL", 1, HTTP_FMT_BOOL},    {"BIN", 16, HTTP_FMT_BIN},     {"HEX", 16, HTTP_FMT_HEX},
    {"INT", 16, HTTP_FMT_INT},     {"UINT", 16, HTTP_FMT_UINT},   {"DINT", 32, HTTP_FMT_DINT},
    {"UDINT", 32, HTTP_FMT_UDINT}, {"REAL", 32, HTTP_FMT_REAL},   {"ASCII", 248, HTTP_FMT_ASCII},
    {"IPADR", 32, HTTP_FMT_IPADR}, {nullptr, 0, 0}};

NxHttpServer HttpServer[4];
NxIpInstance* HttpIpPtr[4];
NxPacketPool* HttpPacketPoolPtr;

namespace {

uint32_t HttpStack;
// Positions of the T and M rows in RegTokenTable; they must change together with the order of that
// table.
constexpr int kRowT = 2, kRowM = 3;
constexpr uint32_t kBodyMax = 255;

// The match is exact and case-sensitive. An empty or unknown name gives null, which the callers
// turn into a refusal.
const RegFormat* findFormat(const char* name) {
  for (const RegFormat* f = FormatTable; f->name; ++f)
    if (!std::strcmp(f->name, name)) return f;
  return nullptr;
}

// The T and M rows follow the operand width of the loaded ladder program.
void rebaseTokens() {
  // Http_Scan calls this on each pass before it runs the server, so a request is resolved with the
  // rows that fit the current RegTokLen_16b. In the 16-bit case T ends at 0x37FF, just below M at
  // 0x3800.
  if (RegTokLen_16b) {
    RegTokenTable[kRowT].base = 0x3000;
    RegTokenTable[kRowM].base = 0x3800;
    RegTokenTable[kRowT].highestIndex = RegTokenTable[kRowM].highestIndex = 2048;
  } else {
    RegTokenTable[kRowT].base = 0x10008000u;
    RegTokenTable[kRowM].base = 0x1001C000u;
    RegTokenTable[kRowT].highestIndex = RegTokenTable[kRowM].highestIndex = 16384;
  }
}

int ifIndex(const NxHttpServer* s) { return s->ip ? static_cast<int>(s->ip->interfaceIndex & 3) : 0; }

// Leading decimal digits of text (at most max of them); -1 when none.
int64_t leadingNumber(const char* text, int max) {
  // The digit limit keeps the sum far inside 64 bits. Digits beyond max are left unread, and the
  // caller has to step over them itself.
  int64_t v = 0;
  int n = 0;
  while (n < max && text[n] >= '0' && text[n] <= '9') {
    v = v * 10 + (text[n] - '0');
    ++n;
  }
  return n ? v : -1;
}

// Characters that would leave the attribute or the tag they are put into.
bool markupSafe(const char* text) { return !std::strpbrk(text, "\"<>&"); }

// Appends text to page; false when the page would pass its limit.
bool add(char* page, size_t* len, const char* text) {
  // The limit does not count the terminating zero, so the page buffer needs HTTP_PAGE_MAX + 1
  // bytes. A text that does not fit is left out whole, and the page so far stays as it was.
  size_t n = std::strlen(text);
  if (*len + n > HTTP_PAGE_MAX) return false;
  std::memcpy(page + *len, text, n);
  *len += n;
  page[*len] = 0;
  return true;
}

// Strict number texts: the whole text is used, no sign for unsigned ones.
bool parseUnsigned(const char* t, int base, uint64_t max, uint64_t* out) {
  if (!*t) return false;
  uint64_t v = 0;
  for (; *t; ++t) {
    int d;
    if (*t >= '0' && *t <= '9') d = *t - '0';
    else if (base == 16 && std::isxdigit(static_cast<unsigned char>(*t))) d = std::tolower(*t) - 'a' + 10;
    else return false;
    // Refuses digits the base does not have, such as the 2 in a BIN text.
    if (d >= base) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Tested after each digit, so a text is refused as soon as it passes the limit: with a maximum
    // of 65535, "70000" fails on its fifth digit.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

bool parseSigned(const char* t, int64_t min, int64_t max, int64_t* out) {
  bool negative = *t == '-';
  if (*t == '-' || *t == '+') ++t;
  uint64_t magnitude;
  // The magnitude may be one above max because the negative range reaches one further: for DINT,
  // -2147483648 has the magnitude 2147483648. The range test below then refuses the same magnitude
  // without the minus sign.
  if (!parseUnsigned(t, 10, static_cast<uint64_t>(max) + 1, &magnitude)) return false;
  int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// [sign] digits [. digits] [e [sign] digits], with a digit before or after
// the point.
bool decimalText(const char* t) {
  // Steps t over a run of digits and tells whether there was at least one. This lets ".5" and "5."
  // through while "." alone and "1e" are refused.
  auto digits = [&t] {
    const char* from = t;
    while (*t >= '0' && *t <= '9') ++t;
    return t != from;
  };
  if (*t == '+' || *t == '-') ++t;
  bool whole = digits();
  bool fraction = false;
  if (*t == '.') {
    ++t;
    fraction = digits();
  }
  if (!whole && !fraction) return false;
  if (*t == 'e' || *t == 'E') {
    ++t;
    if (*t == '+' || *t == '-') ++t;
    if (!digits()) return false;
  }
  return *t == 0;
}

bool parseIpAddress(const char* t, uint32_t* out) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    uint32_t part = 0;
    int digits = 0;
    // At most three digits are taken per part. In "1234.0.0.1" the 4 is left standing where the
    // point is expected, and the address is refused.
    while (*t >= '0' && *t <= '9' && digits < 3) {
      part = part * 10 + static_cast<uint32_t>(*t++ - '0');
      ++digits;
    }
    if (digits == 0 || part > 255) return false;
    v = v << 8 | part;
    if (k < 3 && *t++ != '.') return false;
  }
  if (*t) return false;
  *out = v;
  return true;
}

// Low byte first, the order in which formatValue puts the bytes together again. put32 likewise
// stores the low word first.
void put16(uint8_t* b, uint32_t v) {
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* b, uint32_t v) {
  put16(b, v);
  put16(b + 2, v >> 16);
}

// The value text of a read register by its format; false when refused.
bool formatValue(const RegFormat* f, const RegBlock& block, const uint8_t* buf, const char* arg1, const char* arg2,
                 char* out, size_t size) {
  // Four bytes are read whatever the format is, so buf must hold at least four even for a single
  // bit.
  uint32_t v16 = buf[0] | buf[1] << 8;
  uint32_t v32 = v16 | static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
  switch (f->code) {
    case HTTP_FMT_BOOL: {
      if (block.bits != 1) return false;
      // The bit is taken from its own place in the byte, not from bit 0: I10 has the address
      // 0x2009 and is read from bit 1.
      bool set = (buf[0] >> (block.address & 7)) & 1;
      std::snprintf(out, size, "%s", set ? (*arg1 ? arg1 : "TRUE") : (*arg2 ? arg2 : "FALSE"));
      return true;
    }
    case HTTP_FMT_BIN:
      // Highest bit first, so 5 shows as 0000000000000101. This case does not look at size: out
      // needs 17 bytes.
      for (int k = 0; k < 16; ++k) out[k] = (v16 >> (15 - k)) & 1 ? '1' : '0';
      out[16] = 0;
      return true;
    case HTTP_FMT_HEX: std::snprintf(out, size, "%04X", v16); return true;
    case HTTP_FMT_INT: std::snprintf(out, size, "%d", static_cast<int16_t>(v16)); return true;
    case HTTP_FMT_UINT: std::snprintf(out, size, "%u", v16); return true;
    case HTTP_FMT_DINT: std::snprintf(out, size, "%ld", static_cast<long>(static_cast<int32_t>(v32))); return true;
    case HTTP_FMT_UDINT: std::snprintf(out, size, "%lu", static_cast<unsigned long>(v32)); return true;
    case HTTP_FMT_REAL: {
      float x;
      std::memcpy(&x, &v32, 4);
      if (std::fpclassify(x) == FP_SUBNORMAL) x = 0;
      // The argument E selects the exponent form, anything else the plain one. The longest plain
      // text, the largest negative REAL, takes 47 characters and fits the 64 bytes of
      // Http_ReadPage.
      std::snprintf(out, size, std::strcmp(arg1, "E") == 0 ? "%E" : "%f", static_cast<double>(x));
      return true;
    }
    case HTTP_FMT_ASCII: {
      uint32_t len = block.bits / 8;
      if (len < 1 || len > 31) return false;
      uint32_t n = 0;
      // The text ends at the first control character or 0x7F, even when the block is longer. With
      // at most 31 characters the terminating zero still fits.
      while (n < len && buf[n] > 0x1F && buf[n] != 0x7F) {
        out[n] = static_cast<char>(buf[n]);
        ++n;
      }
      out[n] = 0;
      return true;
    }
    case HTTP_FMT_IPADR:
      if (block.bits != 32) return false;
      std::snprintf(out, size, "%u.%u.%u.%u", v32 >> 24, (v32 >> 16) & 0xFF, (v32 >> 8) & 0xFF, v32 & 0xFF);
      return true;
    default: return false;
  }
}

// The value text of a write converted into buf; false when refused.
bool convertValue(const RegFormat* f, const char* value, const char* arg1, const char* arg2, uint8_t* buf,
                  uint32_t* asciiLength) {
  // buf must hold 31 bytes for the longest ASCII text. asciiLength is set for ASCII only, and
  // Http_WriteRegister uses it to size the block.
  uint64_t u;
  int64_t s;
  switch (f->code) {
    case HTTP_FMT_BOOL:
      // The register's address is not known here, so all eight bits are set and the value is right
      // at whichever place in the byte the bit lies. The words are those a read shows: the two
      // format arguments, or TRUE and FALSE.
      if (!std::strcmp(value, *arg1 ? arg1 : "TRUE")) buf[0] = 0xFF;
      else if (!std::strcmp(value, *arg2 ? arg2 : "FALSE")) buf[0] = 0x00;
      else return false;
      return true;
    case HTTP_FMT_BIN:
    case HTTP_FMT_HEX:
    case HTTP_FMT_UINT:
      if (!parseUnsigned(value, f->code == HTTP_FMT_BIN ? 2 : f->code == HTTP_FMT_HEX ? 16 : 10, 0xFFFF, &u))
        return false;
      put16(buf, static_cast<uint32_t>(u));
      return true;
    case HTTP_FMT_INT:
      if (!parseSigned(value, INT64_MIN / 2, INT64_MAX / 2, &s)) return false;
      put16(buf, static_cast<uint32_t>(s));
      return true;
    case HTTP_FMT_DINT:
      if (!parseSigned(value, INT32_MIN, INT32_MAX, &s)) return false;
      put32(buf, static_cast<uint32_t>(s));
      return true;
    case HTTP_FMT_UDINT:
      if (!parseUnsigned(value, 10, 0xFFFFFFFFu, &u)) return false;
      put32(buf, static_cast<uint32_t>(u));
      return true;
    case HTTP_FMT_REAL: {
      // A decimal text only (no "inf", "nan" or hexadecimal form), and one
      // whose value a REAL holds: too large a number is refused, not stored
      // as infinity.
      if (!decimalText(value)) return false;
      char* end = nullptr;
      float x = std::strtof(value, &end);
      if (!end || *end || !std::isfinite(x)) return false;
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      put32(buf, bits);
      return true;
    }
    case HTTP_FMT_ASCII: {
      // A missing length means 31 characters. A length out of range also becomes 31 here, but
      // MakeRegBlock refuses that request afterwards.
      int64_t n = leadingNumber(arg1, 4);
      uint32_t len = n >= 1 && n <= 31 ? static_cast<uint32_t>(n) : 31;
      uint32_t k = 0;
      for (; k < len && value[k]; ++k) buf[k] = static_cast<uint8_t>(value[k]);
      // Short texts are filled up with spaces, so that the end of a longer old text does not
      // remain in the registers: "AB" with length 5 writes "AB" and three spaces.
      for (; k < len; ++k) buf[k] = ' ';
      *asciiLength = len;
      return true;
    }
    case HTTP_FMT_IPADR: {
      uint32_t a;
      if (!parseIpAddress(value, &a)) return false;
      put32(buf, a);
      return true;
    }
    default: return false;
  }
}

// The pair 0, 0 is MakeRegBlock's mark for a refused request and is turned away before the range
// check sees it.
bool acceptable(const RegBlock& b) {
  uint32_t req[2] = {b.address, b.bits};
  return !(b.address == 0 && b.bits == 0) && EtnValidateReq(req) == 0;
}

// The items of a register page's request line: reg and fmt, and for the read
// page rfs and fnt (face and colour decoded). False when an item is malformed.
struct PageItems {
  // Each field is as large as the buffers UrlParamGet fills, so the plain string copies in
  // walkItems fit. An item that is not in the request stays empty.
  char reg[HTTP_ITEM_SIZE] = "", fmt[HTTP_ITEM_SIZE] = "", arg1[HTTP_ITEM_SIZE] = "", arg2[HTTP_ITEM_SIZE] = "";
  char refresh[HTTP_ITEM_SIZE] = "", size[HTTP_ITEM_SIZE] = "", face[HTTP_ITEM_SIZE] = "", colour[HTTP_ITEM_SIZE] = "";
};

// page is true for the read page only; the write page passes over rfs and fnt. Unknown names are
// ignored, and of a repeated item the last one counts.
bool walkItems(NxPacket* request, PageItems* it, bool page) {
  char name[HTTP_ITEM_SIZE], a[HTTP_ITEM_SIZE], b[HTTP_ITEM_SIZE], c[HTTP_ITEM_SIZE];
  for (uint32_t k = 0;; ++k) {
    unsigned r = UrlParamGet(request, k, name, a, b, c);
    // Running out of items is the normal end. Any other failure, such as an item without a dash,
    // refuses the whole request.
    if (r == NX_HTTP_NOT_FOUND) return true;
    if (r != NX_SUCCESS) return false;
    if (!std::strcmp(name, "reg")) {
      std::strcpy(it->reg, a);
    } else if (!std::strcmp(name, "fmt")) {
      std::strcpy(it->fmt, a);
      std::strcpy(it->arg1, b);
      std::strcpy(it->arg2, c);
    } else if (page && !std::strcmp(name, "rfs")) {
      std::strcpy(it->refresh, a);
    } else if (page && !std::strcmp(name, "fnt")) {
      std::strcpy(it->size, a);
      UrlValueDecode(it->face, b);
      UrlValueDecode(it->colour, c);
    }
  }
}

unsigned sendPage(NxHttpServer* s, const char* page, uint32_t len) {
  NxPacket* h;
  // Nothing has gone out yet, so an error can still be reported to the server. Once the header has
  // been handed to the socket, the request is reported as completed even if the page breaks off.
  if (_nx_packet_allocate(HttpPacketPoolPtr, &h, 0, NX_NO_WAIT) != NX_SUCCESS) {
    ++s->allocationErrors;
    return NX_HTTP_ERROR;
  }
  char head[128];
  int n = std::snprintf(head, sizeof head, "HTTP/1.0 200 \r\nContent-Length: %lu\r\nContent-Type: text/html\r\n\r\n",
                        static_cast<unsigned long>(len));
  _nx_packet_data_append(h, head, static_cast<uint32_t>(n), HttpPacketPoolPtr, NX_NO_WAIT);
  if (_nx_tcp_socket_send(&s->socket, h, NX_NO_WAIT) != NX_SUCCESS) return NX_HTTP_CALLBACK_COMPLETED;
  uint32_t sent = 0;
  while (sent < len) {
    NxPacket* p;
    if (_nx_packet_allocate(HttpPacketPoolPtr, &p, 0, NX_NO_WAIT) != NX_SUCCESS) {
      ++s->allocationErrors;
      break;
    }
    uint32_t room = static_cast<uint32_t>(p->dataEnd - p->append);
    // Each round fills one packet with what fits or with the rest of the page. With room for 1000
    // bytes, a page of 2500 goes out as 1000, 1000 and 500.
    uint32_t take = len - sent < room ? len - sent : room;
    _nx_packet_data_append(p, page + sent, take, HttpPacketPoolPtr, NX_NO_WAIT);
    if (_nx_tcp_socket_send(&s->socket, p, NX_NO_WAIT) != NX_SUCCESS) break;
    sent += take;
    s->totalBytesSent += take;
  }
  return NX_HTTP_CALLBACK_COMPLETED;
}

unsigned readPage(NxHttpServer* s, NxPacket* request) {
  char page[HTTP_PAGE_MAX + 1];
  int n = Http_ReadPage(request, page);
  if (n < 0) return NX_HTTP_ERROR;
  return sendPage(s, page, static_cast<uint32_t>(n));
}

unsigned writePage(NxHttpServer* s, NxPacket* request) {
  char body[kBodyMax + 1];
  uint32_t n = 0;
  // At most kBodyMax bytes are taken, which leaves the last byte of body for the terminating zero.
  if (_nxe_http_server_content_get(s, request, 0, body, kBodyMax, &n) != NX_SUCCESS) return NX_HTTP_ERROR;
  body[n] = 0;
  // The register is written before the answer is built. An error returned further down therefore
  // does not mean that the old value is still there.
  if (!Http_WriteRegister(request, body)) return NX_HTTP_ERROR;
  static const char kNoContent[] = "HTTP/1.0 204 \r\n\r\n";
  NxPacket* p;
  if (_nx_packet_allocate(HttpPacketPoolPtr, &p, 0, NX_NO_WAIT) != NX_SUCCESS) {
    ++s->allocationErrors;
    return NX_HTTP_ERROR;
  }
  // The size without the string's terminating zero, which must not go out on the connection.
  _nx_packet_data_append(p, kNoContent, sizeof kNoContent - 1, HttpPacketPoolPtr, NX_NO_WAIT);
  if (_nx_tcp_socket_send(&s->socket, p, NX_NO_WAIT) != NX_SUCCESS) return NX_HTTP_ERROR;
  return NX_HTTP_CALLBACK_COMPLETED;
}

}  // namespace

unsigned Http_Init(NxIpInstance* ip, NxPacketPool* pool) {
  HttpPacketPoolPtr = pool;
  if (ip) HttpIpPtr[ip->interfaceIndex & 3] = ip;
  return 0;
}

void Http_DeInit(NxIpInstance* ip) {
  if (!ip) return;
  NxHttpServer& s = HttpServer[ip->interfaceIndex & 3];
  if (s.id == NX_HTTP_ID) _nxe_http_server_delete(&s);
}

void Http_Scan(int i) {
  if (i < 0 || i > 3) return;
  NxHttpServer& s = HttpServer[i];
  // A nonzero DravoHttp takes the server down just as a cleared enable bit does, which gives up
  // its port. When both allow it, one pass creates and starts the server and the following passes
  // run it.
  if ((Dpr_Configuration[i].protocolEnables & PE_HTTP) && DravoHttp == 0) {
    rebaseTokens();
    if (s.id == NX_HTTP_ID) {
      _nx_http_server_thread_entry(&s);
    } else if (HttpIpPtr[i] &&
               _nxe_http_server_create(&s, "Controller HTTP Server", HttpIpPtr[i], &Cf_Media, &HttpStack, 4,
                                       HttpPacketPoolPtr, Http_AuthenticationCheck, Http_RequestNotify) == NX_SUCCESS &&
               _nxe_http_server_start(&s) != NX_SUCCESS) {
      // Port 80 not to be had yet (its last holder still closing): tried
      // again on the next pass.
      _nxe_http_server_delete(&s);
    }
  } else if (s.id == NX_HTTP_ID) {
    _nxe_http_server_delete(&s);
  }
}

int Http_ConnCnt(int i) {
  if (i < 0 || i > 3) return 0;
  const NxHttpServer& s = HttpServer[i];
  // The server has a single socket, so the count is 0 or 1.
  return s.id == NX_HTTP_ID && s.socket.state == NX_TCP_ESTABLISHED ? 1 : 0;
}

unsigned Http_AuthenticationCheck(NxHttpServer* server, unsigned type, const char* resource, const char** name,
                                  const char** password, const char** realm) {
  const DprUser& u = Dpr_Configuration[ifIndex(server)].httpUser;
  *name = u.userName;
  *password = u.password;
  *realm = HttpRealm;
  // The exemption needs both the method and the name: a POST to the read page goes on to the user
  // check like any other request.
  if (type == NX_HTTP_SERVER_GET_REQUEST && !std::strcmp(resource, ReadRegName)) return NX_HTTP_DONT_AUTHENTICATE;
  if (type == NX_HTTP_SERVER_POST_REQUEST && !std::strcmp(resource, WriteRegName)) return NX_HTTP_DONT_AUTHENTICATE;
  if (!u.userName[0]) return NX_HTTP_DONT_AUTHENTICATE;
  return NX_HTTP_DIGEST_AUTHENTICATE;
}

unsigned Http_RequestNotify(NxHttpServer* server, unsigned type, const char* resource, NxPacket* request) {
  if (type == NX_HTTP_SERVER_GET_REQUEST && !std::strcmp(resource, ReadRegName)) return readPage(server, request);
  if (type == NX_HTTP_SERVER_POST_REQUEST && !std::strcmp(resource, WriteRegName)) return writePage(server, request);
  // NX_SUCCESS leaves the request to the server's own file handling. The two register pages answer
  // for themselves and return NX_HTTP_CALLBACK_COMPLETED instead.
  return NX_SUCCESS;
}

// Gives the length of the page, or -1 when the request is refused. page must hold HTTP_PAGE_MAX +
// 1 bytes and may be partly filled after a refusal.
int Http_ReadPage(NxPacket* request, char* page) {
  PageItems it;
  if (!walkItems(request, &it, true)) return -1;
  const char *reg = it.reg, *fmt = it.fmt, *arg1 = it.arg1, *arg2 = it.arg2;
  const char *refresh = it.refresh, *size = it.size, *face = it.face, *colour = it.colour;
  // Page texts taken from the request go inside attributes: nothing that
  // could end them is let through.
  if (!markupSafe(refresh) || !markupSafe(size) || !markupSafe(face) || !markupSafe(colour)) return -1;
  RegBlock block = MakeRegBlock(reg, fmt, arg1);
  if (!acceptable(block) || Dpr_Add_Req(block.address, block.bits) == 0) return -1;
  // Room for the largest block, the 31 characters of an ASCII text.
  uint8_t buf[32] = {0};
  if (Dpr_Data_Block(block.address, block.bits, buf, 0, 0) != 0) return -1;
  // A request without fmt fails here: MakeRegBlock takes an empty format as 16 bits, but there is
  // no rule for showing the value.
  const RegFormat* f = findFormat(fmt);
  if (!f) return -1;
  char value[64];
  if (!formatValue(f, block, buf, arg1, arg2, value, sizeof value)) return -1;
  size_t len = 0;
  page[0] = 0;
  bool ok = true;
  if (refresh[0])
    ok = add(page, &len, "<head><meta http-equiv=\"refresh\" content=\"") && add(page, &len, refresh) &&
         add(page, &len, "\"></head>\r\n\r\n");
  ok = ok && add(page, &len, "<body>");
  // One flag decides both the opening and the closing tag, so they stay paired. fnt-3 alone gives
  // a tag with nothing but the size.
  bool font = size[0] || face[0] || colour[0];
  if (font) {
    ok = ok && add(page, &len, "<font");
    if (size[0]) ok = ok && add(page, &len, " size=\"") && add(page, &len, size) && add(page, &len, "\"");
    if (face[0]) ok = ok && add(page, &len, " face=\"") && add(page, &len, face) && add(page, &len, "\"");
    if (colour[0]) ok = ok && add(page, &len, " color=\"") && add(page, &len, colour) && add(page, &len, "\"");
    ok = ok && add(page, &len, ">");
  }
  // The value is shown as text: a register text (written by anyone through
  // the write page) or a BOOL word from the request line cannot add markup.
  char shown[sizeof value * 6];
  size_t k = 0;
  for (const char* c = value; *c; ++c) {
    // The longest replacement, for the quotation mark, has six characters, hence the factor in the
    // size of shown. "a<b" grows from three characters to six.
    const char* entity = *c == '<' ? "&lt;" : *c == '>' ? "&gt;" : *c == '&' ? "&amp;" : *c == '"' ? "&quot;" : nullptr;
    size_t n = entity ? std::strlen(entity) : 1;
    std::memcpy(shown + k, entity ? entity : c, n);
    k += n;
  }
  shown[k] = 0;
  ok = ok && add(page, &len, shown);
  if (font) ok = ok && add(page, &len, "</font>");
  ok = ok && add(page, &len, "</body>\r\n");
  return ok ? static_cast<int>(len) : -1;
}

bool Http_WriteRegister(NxPacket* request, const char* body) {
  // The text after "reg=" is used if there is one, otherwise the text after "value=".
  // UrlValueDecode stops at the next ampersand, so "value=12&x=1" yields 12.
  const char* start = std::strstr(body, "reg=");
  if (start) start += 4;
  else if ((start = std::strstr(body, "value=")) != nullptr) start += 6;
  else return false;
  char value[HTTP_ITEM_SIZE];
  UrlValueDecode(value, start);
  PageItems it;
  if (!walkItems(request, &it, false)) return false;
  const char *reg = it.reg, *fmt = it.fmt, *arg1 = it.arg1, *arg2 = it.arg2;
  const RegFormat* f = findFormat(fmt);
  if (!f) return false;
  uint8_t buf[32] = {0};
  uint32_t asciiLength = 0;
  // The value is converted and the address checked before the data call, so a bad value or
  // register leaves the controller's data untouched.
  if (!convertValue(f, value, arg1, arg2, buf, &asciiLength)) return false;
  RegBlock block = MakeRegBlock(reg, fmt, arg1);
  // A refused block keeps its 0 bits. Giving it a length would get it past the test for 0, 0 in
  // acceptable.
  if (f->code == HTTP_FMT_ASCII && block.bits) block.bits = 8 * asciiLength;
  if (!acceptable(block)) return false;
  // The 1 makes this call a write; Http_ReadPage passes 0 in its place.
  if (Dpr_Data_Block(block.address, block.bits, buf, 1, 0) != 0) return false;
  return Dpr_Add_Req(block.address, block.bits) != 0;
}

// Accepts type letters, an index from 1 and, for 16-bit types, a bit from 1 to 16 after a point.
// R10.3 as BOOL gives the offset 9 * 16 + 2 = 146 and so the address 0x8092 with 1 bit.
RegBlock MakeRegBlock(const char* reg, const char* format, const char* argument) {
  const RegBlock invalid{0, 0};
  const char* p = reg;
  char type[8];
  int n = 0;
  while (n < 7 && *p >= 'A' && *p <= 'Z') type[n++] = *p++;
  type[n] = 0;
  if (n == 0) return invalid;
  const RegToken* row = nullptr;
  for (const RegToken* t = RegTokenTable; t->name; ++t)
    if (!std::strcmp(t->name, type)) row = t;
  if (!row) return invalid;
  int64_t index = leadingNumber(p, 7);
  if (index < 0) return invalid;
  while (*p >= '0' && *p <= '9') ++p;
  // Taken whole: R65537 is past the table, not another name for R1.
  if (index < 1 || index > row->highestIndex) return invalid;
  int64_t bit = 0;
  if (*p == '.') {
    ++p;
    bit = leadingNumber(p, 7);
    if (bit < 0) return invalid;
    while (*p >= '0' && *p <= '9') ++p;
    // Types whose elements are single bits have no bit part: I5.1 is refused.
    if (row->bitsPerElement != 16 || bit < 1 || bit > 16) return invalid;
  }
  if (*p) return invalid;
  // The width when no format is given: one 16-bit register.
  uint32_t bits = 16;
  if (format && *format) {
    const RegFormat* f = findFormat(format);
    if (!f) return invalid;
    bits = f->bits;
    if (f->code == HTTP_FMT_ASCII) {
      int64_t len = leadingNumber(argument ? argument : "", 9);
      // Without a number the 248 bits from the table stay. A length of 5 gives 40 bits, while 0
      // and 32 are refused, not cut to the range.
      if (len >= 0) {
        if (len < 1 || len > 31) return invalid;
        bits = 8 * static_cast<uint32_t>(len);
      }
    }
  }
  uint32_t offset = static_cast<uint32_t>(index - 1) * row->bitsPerElement + (bit ? static_cast<uint32_t>(bit - 1) : 0);
  // Anything wider than one bit must begin on a 16-bit boundary: I17 as UINT has the offset 16 and
  // passes, I2 has the offset 1 and is refused.
  if (bits > 1 && offset % 16) return invalid;
  return {row->base + offset, bits};
}

unsigned UrlParamGet(NxPacket* request, uint32_t index, char* name, char* first, char* second, char* third) {
  char item[HTTP_ITEM_SIZE];
  // All outputs are emptied first, so parts the item does not have read as empty texts. Each
  // output needs HTTP_ITEM_SIZE bytes.
  name[0] = first[0] = second[0] = third[0] = 0;
  unsigned r = _nxe_http_server_param_get(request, index, item, sizeof item);
  if (r != NX_SUCCESS) return r;
  char* parts[3] = {first, second, third};
  const char* p = item;
  const char* dash = std::strchr(p, '-');
  size_t n = dash ? static_cast<size_t>(dash - p) : std::strlen(p);
  std::memcpy(name, p, n);
  name[n] = 0;
  // An item without a dash has a name but no value and counts as malformed; the name is filled in
  // all the same.
  if (!dash) return NX_HTTP_FAILED;
  p = dash + 1;
  for (int k = 0; k < 3; ++k) {
    // The third part is not searched for a dash and takes the rest of the item:
    // "fmt-BOOL-ON-OFF-X" gives BOOL, ON and OFF-X.
    const char* e = k < 2 ? std::strchr(p, '-') : nullptr;
    n = e ? static_cast<size_t>(e - p) : std::strlen(p);
    std::memcpy(parts[k], p, n);
    parts[k][n] = 0;
    if (!e) break;
    p = e + 1;
  }
  return NX_SUCCESS;
}

// Decodes up to an ampersand or the end and drops trailing spaces, so "%41+" gives "A". Returns
// how many characters of in were used; out needs HTTP_ITEM_SIZE bytes.
uint32_t UrlValueDecode(char* out, const char* in) {
  // Gives -1 for the terminating zero too. The escape test therefore ends before it reads past the
  // text, and a lone "%4" at the end is copied as it stands.
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  uint32_t i = 0, o = 0;
  while (in[i] && in[i] != '&' && o < HTTP_ITEM_SIZE - 1) {
    char c = in[i];
    if (c == '+') {
      out[o++] = ' ';
      ++i;
    } else if (c == '%' && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      char v = static_cast<char>(hex(in[i + 1]) << 4 | hex(in[i + 2]));
      i += 3;
      // An encoded zero ends the value, as it would otherwise cut the text unseen.
      if (v == 0) break;
      // Control characters and bytes above 0x7E become spaces, whether they come encoded or plain.
      out[o++] = static_cast<unsigned char>(v) < 0x20 || static_cast<unsigned char>(v) > 0x7E ? ' ' : v;
    } else {
      out[o++] = static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E ? ' ' : c;
      ++i;
    }
  }
  while (o > 0 && out[o - 1] == ' ') --o;
  out[o] = 0;
  return i;
}

void Http_Reset() {
  // Live servers are deleted while their id can still be read; only then are the slots blanked.
  // The T and M rows go back to their initial values, undoing what rebaseTokens may have set.
  for (NxHttpServer& s : HttpServer)
    if (s.id == NX_HTTP_ID) _nxe_http_server_delete(&s);
  for (NxHttpServer& s : HttpServer) s = NxHttpServer{};
  std::memset(HttpIpPtr, 0, sizeof HttpIpPtr);
  HttpPacketPoolPtr = nullptr;
  RegTokenTable[kRowT] = {"T", 0x10008000u, 1, 16384};
  RegTokenTable[kRowM] = {"M", 0x1001C000u, 1, 16384};
  NxHttp_Reset();
}
