// Runtime Modbus server: requests answered from the server maps (windows of
// the four tables with their data areas and change marks), device
// identification, and the UDP form.
#include <cstring>

#include "core/base/modbus_fn.h"
#include "iec/target/t5_bytes.h"
#include "iec/target/t5_socket.h"
#include "ieclib/mb/t5_mb.h"
#include "ieclib/mb/t5_mbfb.h"
#include "ieclib/mb/t5_mbrec.h"

using namespace t5mb;

namespace {

// Answers Modbus requests from the server windows in the runtime block. A UDP datagram goes from
// T5MBSrv_UdpActivate to T5MB_ServeExID, which finds the server connection, sets the TCP header
// aside and checks the unit byte; serve then builds the answer. Reads and writes work directly on
// the data area of the record that window finds, and writes also set the change marks stored
// behind that data. A length of 0 means that nothing is to be sent.
constexpr uint16_t kUdpMax = 300;

const char* kDefaultVendor = "Corvane Controls";
const char* kDefaultProduct = "T5";
const char* kDefaultRevision = "9.1.161102";

const char* identText(int object) {
  const char* t = T5MBSrv_DevIdentText(static_cast<uint32_t>(object));
  if (*t) return t;
  return object == 0 ? kDefaultVendor : object == 1 ? kDefaultProduct : kDefaultRevision;
}

// Relies on serve having copied the function code into a[1]: a refused function 3 answers 0x83 and
// the code. The three bytes count from the unit byte; header or CRC is added by the callers.
uint16_t exception(uint8_t* a, uint8_t code) {
  a[1] = static_cast<uint8_t>(a[1] | 0x80);
  a[2] = code;
  return 3;
}

// The first window of `table` holding [addr, addr + count), stamped; null when none.
uint8_t* window(uint8_t* b, uint8_t* c, uint16_t table, uint32_t addr, uint32_t count) {
  // Records name their connection by index, so the index is recovered from the pointer's distance
  // to connection 0.
  uint16_t ci = static_cast<uint16_t>((c - Cnx(b, 0)) / kCnx);
  for (uint32_t i = w16(c, C_FIRSTREQ); i < w16(c, C_ENDREQ) && i < NbReq(b); ++i) {
    uint8_t* r = Req(b, i);
    if (w16(r, R_CNX) != ci || w16(r, R_FC) != table) continue;
    uint32_t first = w16(r, R_ADDR), n = w16(r, R_COUNT);
    // The whole range must lie in one window: with 10 items from 100, address 105 takes 5 items
    // but not 6, even if another window starts at 110. The 32-bit sums cannot wrap at 65,535.
    if (addr < first || addr + count > first + n) continue;
    uint32_t date = 0, time = 0;
    Stamp(&date, &time);
    p32(r, R_ADATE, date);
    p32(r, R_ATIME, time);
    return r;
  }
  return nullptr;
}

// Bits are packed lowest first: bit 10 is mask 4 of byte 1.
bool getBit(const uint8_t* d, uint32_t i) { return (d[i / 8] >> (i % 8)) & 1; }
void setBit(uint8_t* d, uint32_t i, bool v) {
  if (v) d[i / 8] = static_cast<uint8_t>(d[i / 8] | (1u << (i % 8)));
  else d[i / 8] = static_cast<uint8_t>(d[i / 8] & ~(1u << (i % 8)));
}

uint16_t deviceIdent(const uint8_t* q, uint16_t n, uint8_t* a) {
  uint8_t mei = n >= 3 ? q[2] : 0, code = n >= 4 ? q[3] : 0, object = n >= 5 ? q[4] : 0;
  if (mei == 14 && code == 1 && object <= 2) {
    a[2] = 14;
    a[3] = 1;
    a[4] = 1;
    a[5] = 0;
    a[6] = 0;
    // The answer runs from the requested object to the revision, so object 1 yields two objects.
    a[7] = static_cast<uint8_t>(3 - object);
    uint16_t len = 8;
    for (int o = object; o <= 2; ++o) {
      const char* t = identText(o);
      uint8_t tl = static_cast<uint8_t>(std::strlen(t));
      a[len++] = static_cast<uint8_t>(o);
      a[len++] = tl;
      std::memcpy(a + len, t, tl);
      len = static_cast<uint16_t>(len + tl);
    }
    return len;
  }
  if (mei == 14 && code == 4 && object >= 0x80 && object <= 0x87) {
    a[2] = 14;
    a[3] = 4;
    a[4] = 0x83;
    a[5] = 0;
    a[6] = 0;
    a[7] = 1;
    a[8] = object;
    a[9] = 2;
    // Object 0x82 reads private word 2, sent high byte first.
    T5_PutBE16(a + 10, T5MBSrv_DevIdentPrivate(object - 0x80u));
    return 12;
  }
  a[1] = 43 + 0x80;
  a[2] = mei;
  a[3] = 1;
  return 4;
}

// Answer from the unit byte of a request of n bytes (from its unit byte).
uint16_t serve(uint8_t* b, uint8_t* c, const uint8_t* q, uint16_t n, uint8_t* a) {
  a[0] = q[0];
  a[1] = q[1];
  uint8_t fc = q[1];
  // Fields absent from a short request read as 0, so the cases that use them test n first.
  uint32_t addr = n >= 4 ? T5_GetBE16(q + 2) : 0, count = n >= 6 ? T5_GetBE16(q + 4) : 0;
  using enum MbFn;
  MbFn fn;
  if (!MbFn_Of(fc, &fn)) return exception(a, 1);
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS: {
      if (n < 6) return exception(a, 3);
      bool bits = MbFn_Bits(fn);
      // Both limits give 250 data bytes, which still fit the one-byte count in the answer.
      if (count == 0 || count > (bits ? 2000u : 125u)) return exception(a, 2);
      uint8_t* r = window(b, c, fc, addr, count);
      if (!r) return exception(a, 2);
      const uint8_t* d = Data(b, r);
      uint32_t first = w16(r, R_ADDR);
      if (bits) {
        // Rounded up: 10 bits take 2 bytes, and the clearing below leaves the 6 spare bits 0.
        uint8_t bytes = static_cast<uint8_t>((count + 7) / 8);
        a[2] = bytes;
        std::memset(a + 3, 0, bytes);
        // Bits are shifted to the start of the answer: in a window from 100, a read at 103 puts
        // data bit 3 into answer bit 0.
        for (uint32_t i = 0; i < count; ++i) setBit(a + 3, i, getBit(d, addr - first + i));
        return static_cast<uint16_t>(3 + bytes);
      }
      a[2] = static_cast<uint8_t>(2 * count);
      for (uint32_t i = 0; i < count; ++i) T5_PutBE16(a + 3 + 2 * i, w16(d, 2 * (addr - first + i)));
      return static_cast<uint16_t>(3 + 2 * count);
    }
    case WRITE_SINGLE_COIL: case WRITE_SINGLE_REGISTER: {
      if (n < 6) return exception(a, 3);
      const bool coil = MbFn_Bits(fn);
      // Windows are filed under the function that reads their table, so a coil write looks under 1
      // and a register write under 3.
      uint8_t* r = window(b, c, coil ? 1 : 3, addr, 1);
      if (!r) return exception(a, 2);
      uint8_t* d = Data(b, r);
      // The marks start R_DLEN bytes after the data and mirror its layout: one bit for a coil, a
      // full 0xFFFF word for a register.
      uint8_t* marks = d + w16(r, R_DLEN);
      uint32_t i = addr - w16(r, R_ADDR);
      uint16_t value = T5_GetBE16(q + 4);
      if (coil) {
        setBit(d, i, value != 0);
        setBit(marks, i, true);
      } else {
        p16(d, 2 * i, value);
        p16(marks, 2 * i, 0xFFFF);
      }
      std::memcpy(a + 2, q + 2, 4);
      return 6;
    }
    case WRITE_MULTIPLE_COILS: case WRITE_MULTIPLE_REGISTERS: {
      // Count and byte count checked against each other and the bytes present.
      bool bits = MbFn_Bits(fn);
      if (n < 7) return exception(a, 3);
      uint32_t bytes = q[6];
      // Ten coils need a byte count of 2 and n of at least 9. Testing this before the window
      // lookup keeps the loop inside the request and means a refused write changes no data.
      if (count == 0 || count > (bits ? 1968u : 123u) || bytes != (bits ? (count + 7) / 8 : 2 * count) ||
          n < 7 + bytes)
        return exception(a, 3);
      uint8_t* r = window(b, c, bits ? 1 : 3, addr, count);
      if (!r) return exception(a, 2);
      uint8_t* d = Data(b, r);
      uint8_t* marks = d + w16(r, R_DLEN);
      uint32_t base = addr - w16(r, R_ADDR);
      for (uint32_t i = 0; i < count; ++i) {
        if (bits) {
          setBit(d, base + i, getBit(q + 7, i));
          setBit(marks, base + i, true);
        } else {
          p16(d, 2 * (base + i), T5_GetBE16(q + 7 + 2 * i));
          p16(marks, 2 * (base + i), 0xFFFF);
        }
      }
      std::memcpy(a + 2, q + 2, 4);
      return 6;
    }
    case DIAGNOSTICS:
      if (n < 6) return exception(a, 3);
      // Only sub-function 0 is served; it echoes the request's first data word.
      if (T5_GetBE16(q + 2) != 0) return exception(a, 1);
      std::memcpy(a + 2, q + 2, 4);
      return 6;
    case REPORT_SERVER_ID:
      a[2] = 1;
      a[3] = 0xFF;
      return 4;
    case ENCAPSULATED_INTERFACE:
      return deviceIdent(q, n, a);
    case READ_EXCEPTION_STATUS: case MASK_WRITE_REGISTER: case READ_WRITE_MULTIPLE_REGISTERS:
    case IDENTIFICATION_BYTE: case SIXTEEN_SIX_BYTE_VALUES:
      return exception(a, 1);
  }
  return exception(a, 1);
}

}  // namespace

namespace t5mb {
// H_SERVER holds index + 1, so 1 selects connection 0, and 0 or a value beyond the connection
// count gives null. A name is looked up among server-side connections, first match in index order.
uint8_t* FindServer(uint8_t* b, const char* name) {
  if (!b) return nullptr;
  if (!name || !*name) {
    uint16_t s = w16(b, H_SERVER);
    return s && s <= NbCnx(b) ? Cnx(b, s - 1u) : nullptr;
  }
  for (uint16_t i = 0; i < NbCnx(b); ++i) {
    uint8_t* c = Cnx(b, i);
    if ((w16(c, C_FLAGS) & T5MBF_SERVER) && std::strncmp(Text(c), name, kTextMax) == 0) return c;
  }
  return nullptr;
}
}  // namespace t5mb

bool T5MB_HasServer(uint8_t* db, const char* name) { return FindServer(Block(db), name) != nullptr; }

uint16_t T5MB_ServeExID(uint8_t* db, const uint8_t* request, uint16_t length, uint8_t* answer, int tcp,
                        uint16_t slave, const char* name) {
  uint8_t* b = Block(db);
  uint8_t* c = FindServer(b, name);
  if (!c || !request || !answer) return 0;
  // Slave number 0 stands for the connection's own, kept in the low byte of C_PORT.
  if (slave == 0) slave = static_cast<uint8_t>(w16(c, C_PORT) & 0xFF);
  uint16_t head = tcp ? 6 : 0;
  if (length < head + 2) return 0;
  const uint8_t* q = request + head;
  uint16_t n = static_cast<uint16_t>(length - head);
  if (tcp) {
    // The header's length field bounds the request.
    uint16_t declared = T5_GetBE16(request + 4);
    // The shorter length wins: bytes after the declared end are ignored, and a declared length
    // beyond the received bytes does not extend n.
    if (declared < n) n = declared;
    if (n < 2) return 0;
  }
  if (q[0] != 0 && q[0] != static_cast<uint8_t>(slave)) return 0;
  // The answer is written behind room for the six header bytes, which are filled in afterwards
  // because they need its length.
  uint16_t len = serve(b, c, q, n, answer + head);
  // Unit 0 has been executed by now; the serial form stays silent, while the TCP form answers it.
  if (!tcp) return q[0] == 0 ? 0 : len;
  answer[0] = request[0];
  answer[1] = request[1];
  T5_PutBE16(answer + 2, 0);
  // The length counts from the unit byte, so a 6-byte write answer makes 12 bytes in all.
  T5_PutBE16(answer + 4, len);
  return static_cast<uint16_t>(len + 6);
}

uint16_t T5MB_ServeEx(uint8_t* db, const uint8_t* request, uint16_t length, uint8_t* answer, int tcp,
                      uint16_t slave) {
  return T5MB_ServeExID(db, request, length, answer, tcp, slave, nullptr);
}

uint16_t T5MB_Serve(uint8_t* db, const uint8_t* request, uint16_t length, uint8_t* answer, int tcp) {
  return T5MB_ServeExID(db, request, length, answer, tcp, 0, nullptr);
}

// Returns 0 on success and 1 on failure; a failed open leaves T5_INVSOCKET, which the close and
// activate calls ignore.
int T5MBSrv_UdpOpen(uint16_t port, int32_t* sock) {
  *sock = T5_INVSOCKET;
  if (T5Socket_UdpCreate(port, sock) != 0 || *sock == T5_INVSOCKET) {
    *sock = T5_INVSOCKET;
    return 1;
  }
  return 0;
}

void T5MBSrv_UdpClose(int32_t sock) {
  if (sock != T5_INVSOCKET) T5Socket_CloseSocket(sock);
}

// Handles at most one datagram per call, so the caller has to repeat it to serve further requests.
// The answer goes to the address the datagram came from.
void T5MBSrv_UdpActivate(uint8_t* db, int32_t sock, int framing, uint16_t slave, const char* name) {
  if (sock == T5_INVSOCKET) return;
  uint8_t q[kUdpMax], from[T5_ADDR_SIZE], a[T5MB_ANSWER];
  uint16_t n = T5Socket_UdpRecvFrom(sock, q, sizeof q, from);
  // The serial form ends with its CRC (not examined): those two bytes are
  // no request data, so a write missing its data is refused, not filled.
  if (framing != 0) n = n > 2 ? static_cast<uint16_t>(n - 2) : 0;
  if (n == 0) return;
  uint16_t len = T5MB_ServeExID(db, q, n, a, framing == 0, slave, name);
  if (len == 0) return;
  if (framing != 0) len = T5MB_AppendCrc(a, len);
  T5Socket_UdpSendTo(sock, from, a, len);
}

void T5MB_ResetState() {
  T5MBSrv_ResetDevIdent();
  T5MBFb_ResetState();
}
