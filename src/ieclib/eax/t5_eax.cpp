// External-variable exchange: connections to remote event servers, their
// answers applied to the bound variables, connection status variables.
#include "ieclib/eax/t5_eax.h"

#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_cnv.h"
#include "iec/t5_db.h"
#include "iec/target/t5_bytes.h"
#include "iec/target/t5_rtclk.h"
#include "iec/target/t5_socket.h"
#include "ieclib/ea/t5_ea.h"
#include "ieclib/stdlib/t5_vars.h"

namespace {

// Runs TCP clients for the connection records of the code and copies the static events of remote
// event servers into local variables. T5EAX_Build and T5EAX_Link prepare the connection and
// variable tables, T5EAX_Open starts connecting, and T5EAX_Activate then moves the connections
// through their states: wait for an answer, apply it, send the request again. Progress, down to a
// half-received frame, is kept in the connection's database record, so a transfer can stop and
// resume in a later pass. Two neighbouring connections can form a pair with matching variable
// records, where time stamps decide whose event is applied.
constexpr uint32_t kDayMs = 86400000u;
constexpr uint32_t kBuf = 1024;
// The same layout that T5EvsFrm_GetAck reads: the length field 10 counts the bytes after the first
// four, and the last four bytes ask for frames of at most 1,024 bytes, the size of the receive
// buffer.
constexpr uint8_t kRequest[14] = {'T', '5', 0x00, 0x0A, 18, 0x45, 0, 0, 0, 0, 0, 0, 4, 0};
// Set by the first static event after connecting and cleared by lostData; it separates "connected"
// from "delivering" in ownStatus.
constexpr uint16_t kFlagData = 0x0001;
// Flags of a connection record.
constexpr uint16_t kPairNext = 0x10, kPairPrev = 0x20, kNoArbitration = 0x40;
// Variable modes (low nibble; bits 4-6 carry the bit number + 1 of mode 6).
constexpr uint8_t kValue = 1, kStatus = 2, kCode = 3, kTime = 4, kDate = 5, kStatusBit = 6;
constexpr uint8_t kModeSeg = 0x80;

// Both values are milliseconds of the day, so the sum wraps at midnight: from 86,399,000 to 500
// gives 1,500.
uint32_t elapsed(uint32_t now, uint32_t then) { return (now - then + kDayMs) % kDayMs; }

uint32_t nbCnx(const uint8_t* db) { return T5Db_Used(db, T5TB_EAXCNX); }
uint8_t* var(uint8_t* db, uint32_t off) { return db + off; }

uint16_t w(const uint8_t* p, uint32_t off) { return UTIL_GetWord(p + off); }
void pw(uint8_t* p, uint32_t off, uint16_t v) { UTIL_PutWord(p + off, v); }
uint32_t d(const uint8_t* p, uint32_t off) { return UTIL_GetDword(p + off); }
void pd(uint8_t* p, uint32_t off, uint32_t v) { UTIL_PutDword(p + off, v); }

T5Socket sockOf(const uint8_t* c) { return static_cast<T5Socket>(d(c, T5EAXC_SOCK)); }
void setSock(uint8_t* c, T5Socket s) { pd(c, T5EAXC_SOCK, static_cast<uint32_t>(s)); }

uint16_t recFlags(const T5CodeImage& code, const uint8_t* c) { return code.w(d(c, T5EAXC_REC) + 4); }

// Count and used are set together, because the loops over connections and variables take their
// limit from the used number.
void setUsed(uint8_t* db, int t, uint32_t n) {
  uint8_t* desc = T5Db_Desc(db, t);
  UTIL_PutWord(desc + T5DESC_COUNT, static_cast<uint16_t>(n));
  UTIL_PutWord(desc + T5DESC_USED, static_cast<uint16_t>(n));
}

// Walks the connection chain: the record offsets, at most `max`.
template <typename F>
uint32_t eachCnxRecord(const T5CodeImage& code, F&& f) {
  uint32_t pos = T5VMCode_GetExt(code, T5EXT_EAXCNX), n = 0;
  while (pos && code.has(pos, 2)) {
    uint16_t len = code.w(pos);
    // A record starts with its own length, which includes the 10 bytes of fixed fields; a shorter
    // one, such as the zero at the end, stops the walk, and so does one that runs past the code
    // image.
    if (len == 0 || len < 10 || !code.has(pos, len) || n == 0xFFFF) break;
    f(pos, n);
    ++n;
    pos += len;
  }
  return n;
}

// Walks the variable records up to a zero type byte. A record has 6 bytes, or 10 when mode bit
// 0x80 announces a segment offset behind the event number.
template <typename F>
uint32_t eachVarRecord(const T5CodeImage& code, F&& f) {
  uint32_t pos = T5VMCode_GetExt(code, T5EXT_EAXVAR), n = 0;
  while (pos && code.has(pos, 1) && code.b(pos) && n < 0xFFFF) {
    uint32_t size = (code.b(pos + 1) & kModeSeg) ? 10 : 6;
    if (!code.has(pos, size)) break;
    f(pos, n);
    ++n;
    pos += size;
  }
  return n;
}

// The partner is the next or the previous connection, as the record flags say, or -1. The limits
// matter at the ends of the table: a "next" flag on the last connection finds no partner.
int pairOf(const T5CodeImage& code, uint8_t* db, uint32_t i) {
  uint16_t f = recFlags(code, T5EAX_Cnx(db, i));
  if ((f & kPairNext) && i + 1 < nbCnx(db)) return static_cast<int>(i + 1);
  if ((f & kPairPrev) && i > 0) return static_cast<int>(i - 1);
  return -1;
}

uint8_t ownStatus(const uint8_t* c) {
  switch (w(c, T5EAXC_STATE)) {
    case T5EAX_CONNECTING: return T5EAXS_CONNECTING;
    // Waiting and sending both mean an open connection, which only counts as OK once a static
    // event has arrived.
    case T5EAX_WAITING: case T5EAX_SENDING: return (w(c, T5EAXC_FLAGS) & kFlagData) ? T5EAXS_OK : T5EAXS_NODATA;
    case T5EAX_TIMEDOUT: return T5EAXS_TIMEOUT;
    default: return T5EAXS_CLOSED;
  }
}

// The first and second connection of i's pair (second -1 without a pair).
void pairPositions(const T5CodeImage& code, uint8_t* db, uint32_t i, int* first, int* second) {
  int p = pairOf(code, db, i);
  *first = static_cast<int>(i);
  *second = p;
  // Asked for connection 3 with partner 2, this gives first 2 and second 3, so both members of a
  // pair compute the same status.
  if (p >= 0 && p < static_cast<int>(i)) {
    *first = p;
    *second = static_cast<int>(i);
  }
}

// Bit 0 is set when the first connection of the pair is not OK, bit 1 when the second is not: 0
// means all is well, 2 that only the second fails. A single connection gives 0 or 1.
uint8_t statusCode(const T5CodeImage& code, uint8_t* db, uint32_t i) {
  int a, b;
  pairPositions(code, db, i, &a, &b);
  uint8_t r = ownStatus(T5EAX_Cnx(db, static_cast<uint32_t>(a))) != T5EAXS_OK ? 1 : 0;
  if (b >= 0 && ownStatus(T5EAX_Cnx(db, static_cast<uint32_t>(b))) != T5EAXS_OK) r |= 2;
  return r;
}

bool locked(uint8_t* db, const uint8_t* v) {
  // Offset 0 stands for a variable without a lock byte, which can then always be written.
  uint32_t lock = d(v, T5EAXV_LOCK);
  return lock && (db[lock] & v[T5EAXV_MASK]);
}

// Writes a value of `srcType` into the variable (converted to its type).
void writeAs(uint8_t* db, const uint8_t* v, const void* value, uint16_t srcType) {
  uint32_t data = d(v, T5EAXV_DATA);
  // An unresolved variable has data offset 0 and is passed over. The 0x80 bit only marks an
  // external variable, so it is removed before the type goes to the conversion.
  if (data) T5VMCnv_ConvBin(db + data, value, v[T5EAXV_TYPE] & 0x7F, srcType);
}

// Needed when a connection stops delivering: code variables are otherwise written only when their
// event arrives, and none will come now.
void writeCodes(const T5CodeImage& code, uint8_t* db, uint32_t i) {
  uint8_t* c = T5EAX_Cnx(db, i);
  int32_t sc = statusCode(code, db, i);
  for (uint32_t j = 0, n = w(c, T5EAXC_NBVAR); j < n; ++j) {
    uint8_t* v = var(db, d(c, T5EAXC_VAR) + T5EAX_VAR * j);
    if ((v[T5EAXV_MODE] & 0x0F) == kCode && !locked(db, v)) writeAs(db, v, &sc, T5C_DINT);
  }
}

// Status into the records of the connection that carry event number 0.
void refreshOne(const T5CodeImage& code, uint8_t* db, uint32_t i) {
  uint8_t* c = T5EAX_Cnx(db, i);
  int32_t status = T5EAX_Status(code, db, i);
  for (uint32_t j = 0, n = w(c, T5EAXC_NBVAR); j < n; ++j) {
    uint8_t* v = var(db, d(c, T5EAXC_VAR) + T5EAX_VAR * j);
    uint32_t data = d(v, T5EAXV_DATA);
    if (w(v, T5EAXV_EVNO) != 0 || !data || locked(db, v)) continue;
    uint8_t mode = v[T5EAXV_MODE] & 0x0F;
    if (mode == kStatus) {
      writeAs(db, v, &status, T5C_DINT);
    } else if (mode == kStatusBit) {
      // Mode bits 4 to 6 hold the bit number plus one: mode 0x36 gives (3 & 7) - 1 = bit 2. A
      // field of 0 gives -1 and is refused below.
      int bit = ((v[T5EAXV_MODE] >> 4) & 7) - 1;
      uint8_t width = T5EA_ValueLength(v[T5EAXV_TYPE]);
      // The bit has to lie inside the variable; types without a value have width 0 and are refused
      // by the same test.
      if (bit < 0 || v[T5EAXV_TYPE] == T5C_STRING || bit >= 8 * width) continue;
      uint8_t* byte = db + data + bit / 8;
      uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
      *byte = static_cast<uint8_t>(status ? (*byte | mask) : (*byte & ~mask));
    }
  }
}

// Both connections of a pair show the pair's status.
void refresh(const T5CodeImage& code, uint8_t* db, uint32_t i) {
  refreshOne(code, db, i);
  int p = pairOf(code, db, i);
  if (p >= 0) refreshOne(code, db, static_cast<uint32_t>(p));
}

void clearCounts(uint8_t* c) {
  pw(c, T5EAXC_EXPECT, 0);
  pw(c, T5EAXC_RECV, 0);
  pw(c, T5EAXC_SENT, 0);
}

void openCnx(const T5CodeImage& code, uint8_t* db, uint32_t i) {
  uint8_t* c = T5EAX_Cnx(db, i);
  clearCounts(c);
  // A zero stamp means "not started": the next T5EAX_Activate pass puts its clock there, and the
  // timeout counts from that moment.
  pd(c, T5EAXC_STAMP, 0);
  pw(c, T5EAXC_STATE, T5EAX_CLOSED);
  setSock(c, T5_INVSOCKET);
  // A connection without variables has nothing to receive and is left closed.
  if (w(c, T5EAXC_NBVAR) == 0) return;
  uint32_t rec = d(c, T5EAXC_REC);
  char address[64] = {};
  // The address text starts at byte 10 and ends at a zero byte, at the record's end or after 63
  // characters, so the array keeps its terminating zero.
  for (uint32_t k = 0; k + 1 < sizeof address && 10 + k < code.w(rec) && code.b(rec + 10 + k); ++k)
    address[k] = static_cast<char>(code.b(rec + 10 + k));
  T5Socket s = T5_INVSOCKET;
  uint8_t pending = 0;
  // When the attempt is refused at once the state stays closed, and T5EAX_Activate tries again
  // after the timeout.
  if (T5Socket_CreateConnectedSocket(address, code.w(rec + 2), &s, &pending) == 0) {
    setSock(c, s);
    if (pending) {
      pw(c, T5EAXC_STATE, T5EAX_CONNECTING);
    } else {
      pw(c, T5EAXC_STATE, T5EAX_WAITING);
      pw(c, T5EAXC_FLAGS, 0);
    }
  }
  refresh(code, db, i);
}

// The connection no longer delivers: the stamps its records applied stop
// counting against its pair, so that a survivor whose clock runs behind
// takes over instead of being passed over until that clock catches up.
void lostData(uint8_t* db, uint8_t* c) {
  pw(c, T5EAXC_FLAGS, static_cast<uint16_t>(w(c, T5EAXC_FLAGS) & ~kFlagData));
  for (uint32_t j = 0, n = w(c, T5EAXC_NBVAR); j < n; ++j) {
    uint8_t* v = var(db, d(c, T5EAXC_VAR) + T5EAX_VAR * j);
    pd(v, T5EAXV_DATE, 0);
    pd(v, T5EAXV_TIME, 0);
  }
}

// Closes the connection and returns it to the closed state, from which T5EAX_Activate reopens it
// after more than 3,000 ms. The data flag and the state change before writeCodes and refresh run,
// since both work out the status from them.
void fail(const T5CodeImage& code, uint8_t* db, uint32_t i) {
  uint8_t* c = T5EAX_Cnx(db, i);
  T5Socket_CloseSocket(sockOf(c));
  setSock(c, T5_INVSOCKET);
  lostData(db, c);
  pw(c, T5EAXC_STATE, T5EAX_CLOSED);
  pd(c, T5EAXC_STAMP, 0);
  clearCounts(c);
  writeCodes(code, db, i);
  refresh(code, db, i);
}

// Throws away waiting input and tells whether the socket still works. `max` may not exceed the
// 1,024 bytes of the scratch buffer.
bool drain(uint8_t* c, uint16_t max) {
  uint8_t scratch[kBuf];
  uint8_t failed = 0;
  T5Socket_Receive(sockOf(c), max, scratch, &failed);
  return !failed;
}

// A remote static event: data = number, type, index, value, [offset], [status].
void applyStatic(const T5CodeImage& code, uint8_t* db, uint32_t i, const uint8_t* data, uint32_t n,
                 T5DateStamp date, T5TimeStamp time) {
  if (n < 5) return;
  uint16_t number = T5_GetBE16(data);
  uint8_t type = data[2] & 0x7F;
  uint16_t index = T5_GetBE16(data + 3);
  uint8_t size = type == T5C_STRING ? 0 : T5EA_ValueLength(type);
  // Start of the optional status bytes. A 4-byte value with index 0 gives 5 + 4 + 4 = 13, so the
  // status is present when the event has at least 21 bytes.
  uint32_t at = 5u + size + (index == 0 ? 4u : 0u);
  if (n < at) return;
  uint8_t value[8] = {};
  // The value arrives most significant byte first and is turned round here: 00 00 01 02 becomes 02
  // 01 00 00, the number 258.
  for (uint8_t k = 0; k < size; ++k) value[k] = data[5 + size - 1 - k];
  bool hasVsi = n >= at + 8;
  uint8_t* c = T5EAX_Cnx(db, i);
  // The first remote static event since connecting: data received (the
  // status code written below already counts it).
  bool fresh = !(w(c, T5EAXC_FLAGS) & kFlagData);
  pw(c, T5EAXC_FLAGS, static_cast<uint16_t>(w(c, T5EAXC_FLAGS) | kFlagData));
  uint16_t flags = recFlags(code, c);
  int pair = pairOf(code, db, i);
  uint32_t pairVars = pair >= 0 ? w(T5EAX_Cnx(db, static_cast<uint32_t>(pair)), T5EAXC_NBVAR) : 0;
  for (uint32_t j = 0, nv = w(c, T5EAXC_NBVAR); j < nv; ++j) {
    uint8_t* v = var(db, d(c, T5EAXC_VAR) + T5EAX_VAR * j);
    uint16_t evno = w(v, T5EAXV_EVNO);
    // The records are taken to be in ascending order of event number; one placed after a higher
    // number would not be reached.
    if (evno > number) break;
    uint8_t mode = v[T5EAXV_MODE] & 0x0F;
    if (evno != number || !d(v, T5EAXV_DATA) || (mode != kValue && mode != kCode && mode != kTime && mode != kDate))
      continue;
    // Record j of this connection is compared with record j of its pair, so both lists must bind
    // the same variables in the same order.
    if (pair >= 0 && !(flags & kNoArbitration) && j < pairVars) {
      const uint8_t* pv = var(db, d(c, T5EAXC_PAIR) + T5EAX_VAR * j);
      uint32_t pdate = d(pv, T5EAXV_DATE), ptime = d(pv, T5EAXV_TIME);
      // An event older than the last one this record took from its own
      // producer: that clock went back (summer time ended, a clock set
      // back), and stamps from before no longer order the pair's events.
      // It is taken, and the pair compares with it from now on, rather
      // than both producers being passed over until the old time returns.
      const uint32_t odate = d(v, T5EAXV_DATE), otime = d(v, T5EAXV_TIME);
      const bool wentBack = date < odate || (date == odate && time < otime);
      // Suppose the pair last applied 10:00:05 and this event says 10:00:03. With an own last
      // stamp of 10:00:01 the event is passed over; with 10:00:04 the clock went back and it is
      // taken. Equal stamps are taken too.
      if (!wentBack && (date < pdate || (date == pdate && time < ptime))) continue;
    }
    // The stamps are kept even when the variable is locked, so the arbitration goes on correctly
    // while the value is held.
    pd(v, T5EAXV_DATE, date);
    pd(v, T5EAXV_TIME, time);
    if (locked(db, v)) continue;
    switch (mode) {
      case kValue:
        // Strings have size 0 here, so their values are not transferred.
        if (!size) break;
        writeAs(db, v, value, type);
        // The status area takes 16 bytes: the two received words followed by the event's date and
        // time.
        if (hasVsi && d(v, T5EAXV_VSI)) {
          uint8_t* vsi = db + d(v, T5EAXV_VSI);
          UTIL_PutDword(vsi, T5_GetBE32(data + at));
          UTIL_PutDword(vsi + 4, T5_GetBE32(data + at + 4));
          UTIL_PutDword(vsi + 8, date);
          UTIL_PutDword(vsi + 12, time);
        }
        break;
      case kCode: {
        int32_t sc = statusCode(code, db, i);
        writeAs(db, v, &sc, T5C_DINT);
        break;
      }
      case kTime: writeAs(db, v, &time, T5C_TIME); break;
      // Only the date mode is left, because the other modes were filtered out before the switch.
      default: writeAs(db, v, &date, T5C_UDINT); break;
    }
  }
  // The first event changes the connection from "no data" to OK, so the status variables are
  // written once here and not for each event.
  if (fresh) refresh(code, db, i);
}

// The remote application stopped but its event server still answers, so the socket stays open and
// the status falls back to "no data". The next static event counts as the first one again.
void remoteStop(const T5CodeImage& code, uint8_t* db, uint32_t i) {
  lostData(db, T5EAX_Cnx(db, i));
  writeCodes(code, db, i);
  refresh(code, db, i);
}

// State 2: reads the answer; a whole one is processed and the request sent
// again.
void readAnswer(const T5CodeImage& code, uint8_t* db, uint32_t i, bool timeout) {
  uint8_t* c = T5EAX_Cnx(db, i);
  uint8_t* buf = c + T5EAXC_BUF;
  uint16_t recv = w(c, T5EAXC_RECV), expect = w(c, T5EAXC_EXPECT);
  uint8_t failed = 0;
  // An expected length of 0 means that the 4-byte header is not complete yet; what has arrived
  // stays in the buffer for the next pass.
  if (expect == 0) {
    recv = static_cast<uint16_t>(recv + T5Socket_Receive(sockOf(c), static_cast<uint16_t>(4 - recv), buf + recv, &failed));
    if (failed) return fail(code, db, i);
    pw(c, T5EAXC_RECV, recv);
    if (recv == 4) {
      if (buf[0] != 'T' || buf[1] != '5') {
        drain(c, kBuf);
        return fail(code, db, i);
      }
      // The length field leaves out the first four bytes: a field of 32 means a frame of 36 bytes.
      uint32_t total = 4u + T5_GetBE16(buf + 2);
      // An answer larger than the buffer is never read into it.
      if (total > kBuf) return fail(code, db, i);
      expect = static_cast<uint16_t>(total);
      pw(c, T5EAXC_EXPECT, expect);
    }
  }
  if (expect && recv < expect) {
    recv = static_cast<uint16_t>(recv + T5Socket_Receive(sockOf(c), static_cast<uint16_t>(expect - recv), buf + recv, &failed));
    if (failed) return fail(code, db, i);
    pw(c, T5EAXC_RECV, recv);
  }
  // The state changes to sending, as the request doubles as the acknowledgement that lets the
  // server go on to its next frame.
  if (expect && recv == expect) {
    T5EAX_ProcessAnswer(code, db, i, buf, expect);
    pw(c, T5EAXC_STATE, T5EAX_SENDING);
    clearCounts(c);
    pd(c, T5EAXC_STAMP, 0);
  } else if (timeout) {
    // The timed-out state lasts until the next pass, where T5EAX_Activate closes and reopens the
    // connection; meanwhile the variables can show the timeout.
    pw(c, T5EAXC_STATE, T5EAX_TIMEDOUT);
    refresh(code, db, i);
  }
}

void sendRequest(const T5CodeImage& code, uint8_t* db, uint32_t i) {
  uint8_t* c = T5EAX_Cnx(db, i);
  // Input that nobody asked for is dropped before sending, so that it is not taken for the start
  // of the next answer.
  if (!drain(c, kBuf - 1)) return fail(code, db, i);
  uint16_t sent = w(c, T5EAXC_SENT);
  uint8_t failed = 0;
  if (sent < sizeof kRequest)
    sent = static_cast<uint16_t>(sent + T5Socket_Send(sockOf(c), static_cast<uint16_t>(sizeof kRequest - sent),
                                                      c + T5EAXC_REQ + sent, &failed));
  if (failed) return fail(code, db, i);
  pw(c, T5EAXC_SENT, sent);
  // After a partial send, say 9 of the 14 bytes, the state stays as it is and the next pass sends
  // the remaining 5.
  if (sent < sizeof kRequest) return;
  pw(c, T5EAXC_STATE, T5EAX_WAITING);
  clearCounts(c);
  pd(c, T5EAXC_STAMP, 0);
}

// Resolves a variable record to database offsets once, so that applying an event needs no search.
// Segment variables get no lock, because the lock table is addressed by variable index.
void linkVar(const T5CodeImage& code, uint8_t* db, uint8_t* v) {
  uint8_t type = v[T5EAXV_TYPE];
  uint16_t index = w(v, T5EAXV_INDEX);
  uint32_t data = 0, lock = 0;
  uint8_t mask = 0;
  if (v[T5EAXV_MODE] & kModeSeg) {
    data = T5EA_VarOffset(db, type & 0x7F, 0, d(v, T5EAXV_SEG));
  } else if (index) {
    data = T5EA_VarOffset(db, type, index, 0);
    t5lib::Storage s;
    if (type & T5C_EXTERN)
      mask = 0x80;
    else if ((type & 0x7F) == T5C_STRING)
      mask = t5lib::kLockString;
    else if (t5lib::StorageOf(type, &s))
      mask = s.lock;
    if (index < T5Db_Alloc(db, T5TB_LOCK)) lock = T5Db_TableOffset(db, T5TB_LOCK) + index;
  }
  pd(v, T5EAXV_DATA, data);
  // Without data there is nothing to protect, so the lock offset is cleared as well.
  pd(v, T5EAXV_LOCK, data ? lock : 0);
  v[T5EAXV_MASK] = mask;
  pd(v, T5EAXV_VSI, T5EA_VsiOffsetIn(code, db, data));
}

}  // namespace

uint8_t* T5EAX_Cnx(uint8_t* db, uint32_t i) { return T5Db_Table(db, T5TB_EAXCNX) + T5EAX_CNX * i; }

uint32_t T5EAX_GetNbCnx(const T5CodeImage& code) {
  return eachCnxRecord(code, [](uint32_t, uint32_t) {});
}
uint32_t T5EAX_GetNbVar(const T5CodeImage& code) {
  return eachVarRecord(code, [](uint32_t, uint32_t) {});
}

int T5EAX_Build(const T5CodeImage& code, uint8_t* db) {
  uint32_t maxCnx = T5Db_Alloc(db, T5TB_EAXCNX), maxVar = T5Db_Alloc(db, T5TB_EAXVAR);
  std::memset(T5Db_Table(db, T5TB_EAXCNX), 0, T5Db_TableSize(db, T5TB_EAXCNX));
  std::memset(T5Db_Table(db, T5TB_EAXVAR), 0, T5Db_TableSize(db, T5TB_EAXVAR));
  uint8_t* vars = T5Db_Table(db, T5TB_EAXVAR);
  uint32_t nVar = 0;
  eachVarRecord(code, [&](uint32_t pos, uint32_t n) {
    // Records beyond the table's size are ignored; nVar keeps the number really stored.
    if (n >= maxVar) return;
    uint8_t* v = vars + T5EAX_VAR * n;
    v[T5EAXV_TYPE] = code.b(pos);
    v[T5EAXV_MODE] = code.b(pos + 1);
    pw(v, T5EAXV_INDEX, code.w(pos + 2));
    pw(v, T5EAXV_EVNO, code.w(pos + 4));
    if (code.b(pos + 1) & kModeSeg) pd(v, T5EAXV_SEG, code.d(pos + 6));
    nVar = n + 1;
  });
  setUsed(db, T5TB_EAXVAR, nVar);
  uint32_t versions = T5VMCode_GetExt(code, T5EXT_EAVERS);
  uint32_t varBase = T5Db_TableOffset(db, T5TB_EAXVAR), nCnx = 0;
  eachCnxRecord(code, [&](uint32_t pos, uint32_t n) {
    if (n >= maxCnx) return;
    uint8_t* c = T5EAX_Cnx(db, n);
    pd(c, T5EAXC_REC, pos);
    setSock(c, T5_INVSOCKET);
    std::memcpy(c + T5EAXC_REQ, kRequest, sizeof kRequest);
    uint32_t first = code.w(pos + 6), count = code.w(pos + 8);
    // Variable records outside the table leave the connection without any.
    if (first + count > nVar) count = 0;
    pd(c, T5EAXC_VAR, varBase + T5EAX_VAR * first);
    pw(c, T5EAXC_NBVAR, static_cast<uint16_t>(count));
    if (versions && code.has(versions + 4 * n, 4)) pd(c, T5EAXC_VERS, code.d(versions + 4 * n));
    nCnx = n + 1;
  });
  setUsed(db, T5TB_EAXCNX, nCnx);
  // This needs a second loop: pairOf relies on the used count set just above, and a partner that
  // follows has its variable offset only once all connections are filled.
  for (uint32_t i = 0; i < nCnx; ++i) {
    int p = pairOf(code, db, i);
    if (p >= 0) pd(T5EAX_Cnx(db, i), T5EAXC_PAIR, d(T5EAX_Cnx(db, static_cast<uint32_t>(p)), T5EAXC_VAR));
  }
  return 0;
}

int T5EAX_Link(const T5CodeImage& code, uint8_t* db) {
  uint8_t* vars = T5Db_Table(db, T5TB_EAXVAR);
  for (uint32_t j = 0, n = T5Db_Used(db, T5TB_EAXVAR); j < n; ++j) linkVar(code, db, vars + T5EAX_VAR * j);
  return 0;
}

int T5EAX_Open(const T5CodeImage& code, uint8_t* db) {
  if (!db) return 0;
  for (uint32_t i = 0; i < nbCnx(db); ++i) openCnx(code, db, i);
  return 0;
}

void T5EAX_Close(uint8_t* db) {
  if (!db) return;
  for (uint32_t i = 0; i < nbCnx(db); ++i) {
    uint8_t* c = T5EAX_Cnx(db, i);
    T5Socket_CloseSocket(sockOf(c));
    setSock(c, T5_INVSOCKET);
    pw(c, T5EAXC_STATE, T5EAX_CLOSED);
  }
}

// The numbers come from a saved database and may by now belong to other sockets of the process, so
// they are dropped without being closed.
void T5EAX_ForgetSockets(uint8_t* db) {
  for (uint32_t i = 0; i < nbCnx(db); ++i) {
    uint8_t* c = T5EAX_Cnx(db, i);
    setSock(c, T5_INVSOCKET);
    pw(c, T5EAXC_STATE, T5EAX_CLOSED);
    pd(c, T5EAXC_STAMP, 0);
  }
}

uint8_t T5EAX_Status(const T5CodeImage& code, uint8_t* db, uint32_t i) {
  int a, b;
  pairPositions(code, db, i, &a, &b);
  uint8_t s = ownStatus(T5EAX_Cnx(db, static_cast<uint32_t>(a)));
  // The second connection's status goes into the upper four bits: first OK (0) and second timed
  // out (3) give 48.
  if (b >= 0) s = static_cast<uint8_t>(s + 16 * ownStatus(T5EAX_Cnx(db, static_cast<uint32_t>(b))));
  return s;
}

void T5EAX_Activate(const T5CodeImage& code, uint8_t* db, uint32_t now) {
  if (!db) return;
  for (uint32_t i = 0; i < nbCnx(db); ++i) {
    uint8_t* c = T5EAX_Cnx(db, i);
    uint16_t state = w(c, T5EAXC_STATE);
    bool timeout = false;
    // A clock value of 0 leaves the stamp unset, and the next pass sets it instead. A pending
    // connect has no timeout here; its end comes from the socket check below.
    if (d(c, T5EAXC_STAMP) == 0)
      pd(c, T5EAXC_STAMP, now);
    else if (state != T5EAX_CONNECTING)
      timeout = elapsed(now, d(c, T5EAXC_STAMP)) > T5EAX_TIMEOUT_MS;
    switch (state) {
      case T5EAX_CLOSED:
        if (timeout && w(c, T5EAXC_NBVAR)) openCnx(code, db, i);
        break;
      case T5EAX_CONNECTING: {
        uint8_t failed = 0;
        if (T5Socket_CheckPendingConnect(sockOf(c), &failed) == 0) {
          pw(c, T5EAXC_STATE, T5EAX_WAITING);
          clearCounts(c);
          refresh(code, db, i);
        } else if (failed) {
          fail(code, db, i);
        }
        break;
      }
      case T5EAX_SENDING: sendRequest(code, db, i); break;
      case T5EAX_WAITING: readAnswer(code, db, i, timeout); break;
      // Reached by the timed-out state, and by any unknown value: the connection is closed and
      // opened again in the same pass.
      default:
        fail(code, db, i);
        openCnx(code, db, i);
        break;
    }
  }
}

void T5EAX_ProcessAnswer(const T5CodeImage& code, uint8_t* db, uint32_t i, const uint8_t* f, uint32_t length) {
  if (length < 6 || f[4] != 18) return;
  uint32_t count = f[5], pos = 6;
  for (uint32_t k = 0; k < count; ++k) {
    if (pos + 12 > length) break;
    const uint8_t* e = f + pos;
    uint32_t n = e[2];
    // Both the 12-byte event head and its data must lie inside the frame; an event cut short ends
    // the processing, while those before it stay applied.
    if (pos + 12 + n > length) break;
    if (e[0] == 4 && e[1] == 255)
      applyStatic(code, db, i, e + 12, n, T5_GetBE32(e + 4), T5_GetBE32(e + 8));
    else if (e[0] == 1 && e[1] == 9)
      remoteStop(code, db, i);
    pos += 12 + n;
  }
}

// A nonzero result means that the new code does not fit, the reverse of what the name suggests.
int T5EAX_CanBuildHOT(const T5CodeImage& code, uint8_t* db) {
  return T5EAX_GetNbCnx(code) > T5Db_Alloc(db, T5TB_EAXCNX) || T5EAX_GetNbVar(code) > T5Db_Alloc(db, T5TB_EAXVAR);
}

int T5EAX_BuildHOT(const T5CodeImage& code, uint8_t* db) {
  // The check comes before any write, so a refusal leaves the running tables as they were. After a
  // rebuild the connections are closed, and T5EAX_Activate opens them once the timeout has passed.
  if (T5EAX_CanBuildHOT(code, db)) return 1;
  T5EAX_Build(code, db);
  return T5EAX_Link(code, db);
}
