// Runtime Modbus: the configuration read from the code image, the block laid
// out from it, the variables bound, and the client connections' state machine.
#include "ieclib/mb/t5_mb.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/base/modbus_fn.h"
#include "iec/t5_db.h"
#include "iec/t5_map.h"
#include "iec/target/t5_rtclk.h"
#include "ieclib/mb/t5_mbrec.h"

using namespace t5mb;

namespace {

// Milliseconds in a day: 24 x 3,600 x 1,000. Times here are taken modulo this value.
constexpr uint32_t kDay = 86400000u;
// Both arguments must already be below `kDay`. Adding a day before the remainder carries an
// interval across midnight: then = 86,399,000 and now = 500 give 1,500. Intervals of a day or
// longer cannot be told from shorter ones.
uint32_t elapsed(uint32_t now, uint32_t then) { return (now - then + kDay) % kDay; }

// One item of the configuration chain: words past its length read 0.
struct Item {
  const T5CodeImage* c;
  uint32_t at, len;
  // Takes a word index, while `d` takes a byte offset. A word that is only partly inside the item
  // also reads 0, so a short item leaves its last fields 0 instead of picking up the start of the
  // next item.
  uint16_t w(uint32_t n) const { return 2 * n + 2 <= len ? c->w(at + 2 * n) : 0; }
  uint32_t d(uint32_t off) const { return off + 4 <= len ? c->d(at + off) : 0; }
  uint16_t kind() const { return w(1); }
};

// Walks the chain from config + 8; fn(item) for each item of kind 1 .. 7.
template <typename Fn>
void walk(const T5CodeImage& c, uint32_t config, Fn fn) {
  // The walk ends silently at the first item that is shorter than 4 bytes or runs past the code
  // image. The minimum of 4 guarantees that the kind word exists and that `at` moves forward, so a
  // length of 0 cannot loop forever. Items of other kinds are stepped over by their length.
  if (!config || !c.has(config, 8)) return;
  uint32_t at = config + 8;
  while (c.has(at, 2)) {
    uint32_t len = c.w(at);
    if (len < 4 || !c.has(at, len)) return;
    Item it{&c, at, len};
    if (it.kind() >= 1 && it.kind() <= 7) fn(it);
    at += len;
  }
}

bool bitFunction(uint16_t fc) {
  MbFn fn;
  return MbFn_Of(fc, &fn) && MbFn_Bits(fn);
}
// A server request on one of these tables gets twice its data length. Sizing and building both ask
// this function, and they must agree or the data areas outgrow the block.
bool serverMarked(uint16_t table) { return table == 1 || table == 3; }

// Per identifier, the flags of the first connection item of the chain that
// carries it (-1 when none): one walk, so that sizing stays linear in the
// chain's length.
std::vector<int32_t> cnxFlagsById(const T5CodeImage& c, uint32_t config) {
  // Entries are wider than the 16-bit flags so that -1 stays distinct from every flag value,
  // 0xFFFF included.
  std::vector<int32_t> flags(0x10000, -1);
  walk(c, config, [&](const Item& it) {
    if (it.kind() == 1 && flags[it.w(2)] < 0) flags[it.w(2)] = it.w(5);
  });
  return flags;
}

// Sizing answer of a configuration no block can hold.
constexpr uint32_t kTooLarge = 0xFFFFFFFFu;

// Whether a client request's frame and data fit: the frame buffer of 264
// bytes and the request's data area.
bool requestFits(bool server, uint16_t fc, uint32_t count, uint32_t dlen) {
  MbFn fn;
  // An unknown function code passes: its length cannot be judged here.
  if (!MbFn_Of(fc, &fn)) return true;
  const MbFnInfo& f = MbFn_Info(fn);
  // Bits are packed eight to a byte, rounded up: 10 bits take 2 bytes, 10 registers take 20.
  const uint32_t bytes = MbFn_Bits(fn) ? (count + 7) / 8 : 2 * count;
  // A server's reads answer from the data; a client's writes send from it.
  if (server) return f.access != MB_READ || bytes <= dlen;
  if (f.access != MB_WRITE) return true;
  // A single write sends one value whatever the count says, so one byte (bit) or one register is
  // enough.
  if (f.single) return dlen >= (MbFn_Bits(fn) ? 1u : 2u);
  // With 13 bytes set aside in the 264-byte frame, 251 remain for values: 125 registers (250
  // bytes) fit, 126 do not.
  return count >= 1 && bytes <= dlen && 13 + bytes <= kFrame;
}

// Size and lock class of a variable's storage by type code (0: none).
uint32_t typeSize(uint16_t t, uint8_t* lock) {
  // For a string, 3 is only the part besides its characters; `varOffset` adds the length held in
  // the string's first byte where it needs the whole size.
  switch (t) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: *lock = 0x01; return 1;
    case T5C_INT: case T5C_UINT: *lock = 0x02; return 2;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: *lock = 0x04; return 4;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: *lock = 0x08; return 8;
    case T5C_TIME: *lock = 0x10; return 4;
    case T5C_STRING: *lock = 0x20; return 3;
    default: *lock = 0; return 0;
  }
}

// Strings have no fixed element size and give -1. `varOffset` handles them before it calls this,
// and has already refused the types `typeSize` does not know.
int areaTable(uint16_t t) {
  switch (t) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return T5TB_DATA8;
    case T5C_INT: case T5C_UINT: return T5TB_DATA16;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: return T5TB_DATA32;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return T5TB_DATA64;
    case T5C_TIME: return T5TB_TIME;
    default: return -1;
  }
}

// Database offset of a binding's variable, 0 when it does not exist.
uint32_t varOffset(uint8_t* db, const Item& it, uint8_t* lockMask) {
  // The low seven bits are the type code; the whole word is tested again below for `T5C_EXTERN`.
  uint16_t t = it.w(6) & 0x7F;
  uint16_t index = it.w(7);
  uint8_t lock = 0;
  uint32_t size = typeSize(t, &lock);
  if (!size) return 0;
  uint32_t total = T5VM_GetTotalDBSize(db);
  uint16_t kind = it.kind();
  if (kind == 4 || kind == 6) {
    // Kinds 4 and 6 carry a byte offset into the `T5TB_CTSEG` table instead of a variable index.
    // It is held in 64 bits so that adding a size to an offset near 4 G cannot wrap and pass the
    // range check. Such places get no lock mask.
    uint64_t off = it.d(18);
    uint32_t seg = T5Db_TableSize(db, T5TB_CTSEG);
    if (t == T5C_STRING) {
      if (off + 2 > seg) return 0;
      // The first byte may be read only after the check above. A first byte of 20 makes the string
      // 23 bytes long, and the check below then covers all of it.
      size = T5Db_Table(db, T5TB_CTSEG)[off] + 3u;
    }
    if (off + size > seg) return 0;
    *lockMask = 0;
    return T5Db_TableOffset(db, T5TB_CTSEG) + static_cast<uint32_t>(off);
  }
  if (it.w(6) & T5C_EXTERN) {
    if (index >= T5Db_Alloc(db, T5TB_XV)) return 0;
    // The index selects a 4-byte entry that holds the variable's database offset. Entries pointing
    // into the database header (0 among them) or past the end are refused, so 0 keeps its meaning
    // of "no variable".
    uint64_t off = w32(T5Db_Table(db, T5TB_XV), 4u * index);
    if (off < T5_DBHEADER || off + size > total) return 0;
    // `size` is still 3 for a string at this point, so its real extent needs a second check, made
    // once its first byte is known to be readable.
    if (t == T5C_STRING && off + db[off] + 3u > total) return 0;
    *lockMask = 0x80;
    return static_cast<uint32_t>(off);
  }
  *lockMask = lock;
  if (t == T5C_STRING) {
    uint8_t* s = T5Db_String(db, index);
    return s ? static_cast<uint32_t>(s - db) : 0;
  }
  int table = areaTable(t);
  if (index >= T5Db_Alloc(db, table)) return 0;
  // Elements lie one after the other: index 5 of a 4-byte type is 20 bytes into its table.
  return T5Db_TableOffset(db, table) + size * index;
}

// Whether a binding's place lies inside its request's data.
bool bindingFits(const Item& it, uint16_t fc, uint32_t dlen) {
  uint16_t role = it.w(8);
  // Other roles are not measured against the data area and always pass.
  if (role != 0 && role != 1 && role != 19 && role != 20) return true;
  uint32_t w3 = it.w(3), w4 = it.w(4);
  // Word 3 counts from 1 here. Each step takes 6 bytes after the first 2, so a value of 16 needs
  // 98 bytes of data.
  if (fc == MbFn_Code(MbFn::SIXTEEN_SIX_BYTE_VALUES)) return w3 >= 1 && w3 <= 16 && 2 + 6 * w3 <= dlen;
  // Both words count in units of two bytes: word 3 = 10 and word 4 = 8 need 36 bytes.
  if (role == 19 || role == 20) return w4 <= 127 && 2 * w3 + 2 * w4 <= dlen;
  if (bitFunction(fc)) return w3 / 8 < dlen;
  // A low nibble of 2 in word 4 means a four-byte value: at register 9 it needs 18 + 4 = 22 bytes,
  // any other width 20.
  return 2 * w3 + ((w4 & 0x0F) == 2 ? 4u : 2u) <= dlen;
}

// Turns the item's position into a byte offset and mask in the request's data, then resolves the
// variable. `B_REQ` must be set before the call, because the function code that decides between
// bits and registers comes from that request.
void link(const T5CodeImage& c, uint8_t* b, uint8_t* bnd, const Item& it, uint8_t* db) {
  uint16_t ri = w16(bnd, B_REQ);
  uint8_t* r = Req(b, ri);
  uint16_t fc = w16(r, R_FC);
  uint16_t w3 = it.w(3);
  if (bitFunction(fc)) {
    // Bit 17 becomes byte 2 with mask 0x02.
    p32(bnd, B_OFF, w3 / 8u);
    p16(bnd, B_MASK, static_cast<uint16_t>(1u << (w3 % 8)));
    bnd[B_BIT] = 1;
  } else {
    p32(bnd, B_OFF, 2u * w3);
    p16(bnd, B_MASK, it.w(5));
    bnd[B_BIT] = 0;
  }
  // Without a database the variable fields keep the 0 left by the build's clearing, the same value
  // as for a variable that does not exist.
  if (!db) return;
  uint8_t lockMask = 0;
  uint32_t off = varOffset(db, it, &lockMask);
  p32(bnd, B_VAR, off);
  bnd[B_LOCKMASK] = lockMask;
  uint16_t kind = it.kind();
  // Status information is looked up only for the program's own variables that were found. Its
  // offset is stored only when all 16 bytes lie inside the database; otherwise `B_VSI` stays 0.
  if (off && kind != 4 && kind != 6 && !(it.w(6) & T5C_EXTERN)) {
    uint8_t* vsi = T5Map_GetVSI(c, T5Map_GetByIndex(db, c, it.w(6), it.w(7)));
    uint32_t total = T5VM_GetTotalDBSize(db);
    if (vsi && vsi > db && static_cast<uint64_t>(vsi - db) + 16 <= total)
      p32(bnd, B_VSI, static_cast<uint32_t>(vsi - db));
  }
}

// First record placed per identifier (kNone: none yet), so that the build
// finds connections and requests by identifier without walking them again.
struct FirstById {
  std::vector<uint16_t> index = std::vector<uint16_t>(0x10000, kNone);
  void note(uint16_t id, uint16_t i) {
    // The first record wins on a duplicate identifier, matching `cnxFlagsById`, so sizing and
    // building take the flags from the same connection.
    if (index[id] == kNone) index[id] = i;
  }
};

// Copies the connection's state to its requests (after open, connect and
// errors); an error ends their exchanges and is noted in the slave records.
void copyState(uint8_t* b, uint16_t ci) {
  uint8_t* c = Cnx(b, ci);
  uint16_t state = w16(c, C_STATE), err = w16(c, C_ERROR);
  for (uint32_t i = w16(c, C_FIRSTREQ); i < w16(c, C_ENDREQ) && i < NbReq(b); ++i) {
    uint8_t* r = Req(b, i);
    // The range runs from a connection's first attached request to its last and may enclose
    // others. With requests 0, 1, 2 on connections A, B, A, the range of A is 0 to 3 and request 1
    // must be skipped.
    if (w16(r, R_CNX) != ci) continue;
    p16(r, R_STATUS, state);
    p16(r, R_ERROR, err);
    if (err) {
      r[R_EXEC] = kExecEnded;
      r[R_NEVER] = 0;
    }
  }
  // Without an error the slave records stay as they are, so they go on showing the last error and
  // its time.
  if (!err) return;
  uint32_t date = 0, time = 0;
  Stamp(&date, &time);
  for (uint32_t i = 0; i < NbSlv(b); ++i) {
    uint8_t* s = Slv(b, i);
    if (w16(s, S_CNX) != ci) continue;
    p16(s, S_ERR, err);
    p32(s, S_EDATE, date);
    p32(s, S_ETIME, time);
  }
}

// Next attached request of connection `ci` after position `i` (wrapping), kNone when none.
uint16_t nextReq(uint8_t* b, uint8_t* c, uint16_t ci, uint16_t i) {
  uint16_t first = w16(c, C_FIRSTREQ), end = w16(c, C_ENDREQ);
  if (first >= end) return kNone;
  for (uint32_t k = 0; k < static_cast<uint32_t>(end - first); ++k) {
    // With a range of 2 to 5, position 4 is followed by 2. The loop covers the whole range, so a
    // connection's only request is returned as its own successor.
    i = static_cast<uint16_t>(i + 1 >= end ? first : i + 1);
    if (w16(Req(b, i), R_CNX) == ci) return i;
  }
  return kNone;
}

// The request due next on an idle connection (kNone when none); the
// current index moves on past the requests that are not due.
uint16_t chooseNext(uint8_t* b, uint8_t* c, uint16_t ci, uint32_t now) {
  uint16_t first = w16(c, C_FIRSTREQ), end = w16(c, C_ENDREQ);
  if (first >= end) return kNone;
  uint16_t i = w16(c, C_CUR);
  // The stored index may lie outside the range, as it does when it is still 0 after the build and
  // the range starts later.
  if (i < first || i >= end) i = first;
  for (uint32_t k = 0; k < static_cast<uint32_t>(end - first); ++k) {
    uint8_t* r = Req(b, i);
    if (w16(r, R_CNX) == ci) {
      uint16_t mode = w16(r, R_MODE);
      bool inError = w16(r, R_ERROR) != 0 || w16(r, R_RETRY) != 0;
      // A mode 3 request in error triggers itself again: at once when it has no retry period, else
      // when that period has passed since the last send.
      if (mode == 3 && inError) {
        if (!r[R_HASRETRY]) {
          r[R_TRIG] = 1;
        } else if (elapsed(now, w32(r, R_LASTSENT)) >= w16(r, R_RETRYP)) {
          r[R_TRIG] = 1;
          p32(r, R_LASTSENT, now);
        }
      }
      bool due = false;
      if (r[R_TRIG]) {
        // A repeat after a time-out, or any triggered request that is not periodic, goes out
        // without waiting for a period.
        if (w16(r, R_RETRY) != 0 || mode != 1) {
          due = true;
        } else {
          uint32_t period = w16(r, R_ERROR) && r[R_HASRETRY] ? w16(r, R_RETRYP) : w16(r, R_PERIOD);
          // A periodic request goes out immediately the first time. After that, one sent at 1,000
          // with a period of 500 is due from 1,500. While it is in error, its retry period
          // replaces the normal one if it has one.
          due = !r[R_SENTONCE] || elapsed(now, w32(r, R_LASTSENT)) >= period;
        }
      }
      if (due) {
        // The send and end-of-exchange steps find their request through `C_CUR`, so it must not
        // change until the exchange is over.
        p16(c, C_CUR, i);
        return i;
      }
    }
    i = static_cast<uint16_t>(i + 1 >= end ? first : i + 1);
  }
  p16(c, C_CUR, i);
  return kNone;
}

void slaveUpdate(uint8_t* b, uint8_t* r) {
  uint16_t si = w16(r, R_SLVREC);
  // A request without a slave record is simply not counted.
  if (si == kNone || si >= NbSlv(b)) return;
  uint8_t* s = Slv(b, si);
  p32(s, S_EXCH, w32(s, S_EXCH) + 1);
  uint16_t err = w16(r, R_ERROR);
  // A good exchange raises only the exchange count; the last error, its count and its stamp stay.
  if (!err) return;
  p16(s, S_ERR, err);
  p32(s, S_ERRS, w32(s, S_ERRS) + 1);
  uint32_t date = 0, time = 0;
  Stamp(&date, &time);
  p32(s, S_EDATE, date);
  p32(s, S_ETIME, time);
}

// The exchange of the current request has ended (answer or time-out).
void endExchange(uint8_t* b, uint8_t* c, uint16_t ci, uint32_t now) {
  uint16_t ri = w16(c, C_CUR);
  // The current request may be out of range or belong to another connection. There is then nothing
  // to complete, and the connection just becomes idle.
  if (ri >= NbReq(b) || w16(Req(b, ri), R_CNX) != ci) {
    p16(c, C_STATE, T5MB_IDLE);
    return;
  }
  uint8_t* r = Req(b, ri);
  uint16_t tries = w16(r, R_TRIES);
  // Only time-outs are repeated. With 3 tries, the first two time-outs raise `R_RETRY` to 1 and 2;
  // the third finds 2 < 2 false and ends the exchange with the error. `C_CUR` is left alone, so
  // the search for the next request starts at this one again.
  if (w16(c, C_ERROR) == T5MBERR_TIMEOUT && tries > 1 && w16(r, R_RETRY) < tries - 1) {
    p16(r, R_RETRY, static_cast<uint16_t>(w16(r, R_RETRY) + 1));
    // Sending cleared the trigger of requests outside mode 1, so it has to be set again for the
    // repeat.
    if (r[R_EXEC] != kExecIdle || w16(r, R_MODE) == 1) r[R_TRIG] = 1;
    p16(c, C_STATE, T5MB_IDLE);
    p16(r, R_STATUS, T5MB_IDLE);
    return;
  }
  Fram_Extract(c, b, r);
  r[R_EXEC] = kExecEnded;
  r[R_NEVER] = 0;
  p16(r, R_RETRY, 0);
  // Moving on by one gives the connection's requests their turn; otherwise a request that is
  // always due would hold back the others. The next one starts with a fresh retry count.
  uint16_t next = nextReq(b, c, ci, ri);
  if (next != kNone) {
    p16(Req(b, next), R_RETRY, 0);
    p16(c, C_CUR, next);
  }
  slaveUpdate(b, r);
  p32(c, C_LASTEND, now);
  // The pause is measured from `C_LASTEND`, which is set just above.
  p16(c, C_STATE, w16(c, C_PAUSE) ? T5MB_PAUSE : T5MB_IDLE);
}

// Opens again after an error; 0 opened, 1 pending, 7 failed.
void reopen(uint8_t* b, uint8_t* c, uint16_t ci, uint32_t now) {
  Comm_Close(c);
  Comm_Open(c);
  p32(c, C_LASTOPEN, now);
  // Done before `copyState`, so that the requests show the same pending state as the connection.
  // The callers read the outcome from `C_STATE`.
  if (w16(c, C_STATE) == T5MB_CONNECTING) p16(c, C_STATE, T5MB_CONNECTPEND);
  copyState(b, ci);
}

void activateCnx(uint8_t* b, uint16_t ci, uint32_t now) {
  uint8_t* c = Cnx(b, ci);
  // Several states can be passed in one call, for example pause, idle, sending and waiting. The
  // limit of 8 steps keeps a connection whose state keeps changing from holding up the whole pass.
  for (int step = 0; step < 8; ++step) {
    switch (w16(c, C_STATE)) {
      case T5MB_CONNECTING:
      case T5MB_CONNECTPEND:
        Comm_CheckPendingConnect(c);
        if (w16(c, C_STATE) == T5MB_CONNECTING || w16(c, C_STATE) == T5MB_CONNECTPEND) return;
        copyState(b, ci);
        // Sets the start of the reopen delay; the next step of the loop then handles the error
        // state.
        if (w16(c, C_STATE) == T5MB_ERROR) p32(c, C_LASTOPEN, now);
        break;
      case T5MB_IDLE: {
        uint16_t ri = chooseNext(b, c, ci, now);
        if (ri == kNone) return;
        uint8_t* r = Req(b, ri);
        Fram_Build(c, b, r);
        // The time-out runs from here: a request that cannot go out ends too.
        p32(c, C_SENDTIME, now);
        p32(r, R_LASTSENT, now);
        r[R_SENTONCE] = 1;
        // Modes other than 1 use up their trigger with each send. Mode 1 keeps it and is paced by
        // its period.
        if (w16(r, R_MODE) != 1) r[R_TRIG] = 0;
        p16(c, C_STATE, T5MB_SENDING);
        p16(r, R_STATUS, T5MB_SENDING);
        break;
      }
      case T5MB_SENDING: {
        Comm_Send(c);
        uint16_t st = w16(c, C_STATE);
        if (st == T5MB_ERROR) break;
        if (st != T5MB_SENT) {
          // An unfinished send is continued on the next pass. Once it has expired, the loop looks
          // at the state again instead of returning.
          if (Comm_SendExpired(c, now)) break;
          return;
        }
        uint8_t* r = Req(b, w16(c, C_CUR));
        if (c[C_SERIAL] && !(w16(c, C_FLAGS) & T5MBF_UDP) && w16(r, R_SLAVE) == 0) {
          // A serial broadcast gets no answer: done once sent.
          Count16(r, R_OK);
          r[R_EXEC] = kExecEnded;
          r[R_NEVER] = 0;
          p16(r, R_RETRY, 0);
          p16(r, R_STATUS, T5MB_IDLE);
          p16(r, R_ERROR, 0);
          uint32_t date = 0, time = 0;
          Stamp(&date, &time);
          p32(r, R_ADATE, date);
          p32(r, R_ATIME, time);
          uint16_t next = nextReq(b, c, ci, w16(c, C_CUR));
          if (next != kNone) p16(c, C_CUR, next);
          p32(c, C_LASTEND, now);
          p16(c, C_STATE, T5MB_IDLE);
          return;
        }
        p16(c, C_DONE, 0);
        p16(c, C_WANT, 0);
        // The time-out starts anew once the request has gone out completely, so a slow send does
        // not shorten the wait for the answer.
        p32(c, C_SENDTIME, now);
        p16(c, C_STATE, T5MB_WAITING);
        p16(r, R_STATUS, T5MB_WAITING);
        break;
      }
      case T5MB_SENT:
        p16(c, C_STATE, T5MB_SENDING);
        break;
      case T5MB_WAITING:
        Comm_Receive(c, now);
        if (w16(c, C_STATE) == T5MB_WAITING) return;
        break;
      case T5MB_ANSWERED:
        // The next request goes out on the next pass, so that the
        // exchange sees this one's answer.
        endExchange(b, c, ci, now);
        return;
      case T5MB_ERROR:
        copyState(b, ci);
        // Without this flag the connection stays in the error state and none of its requests is
        // sent.
        if (!(w16(c, C_FLAGS) & T5MBF_REOPEN)) return;
        // A delay of 0 or 1 ms means opening again in this same pass.
        if (w16(c, C_REOPEN) < 2) {
          reopen(b, c, ci, now);
        } else {
          p32(c, C_LASTOPEN, now);
          p16(c, C_STATE, T5MB_REOPENWAIT);
        }
        return;
      case T5MB_PAUSE:
        if (elapsed(now, w32(c, C_LASTEND)) < w16(c, C_PAUSE)) return;
        p16(c, C_STATE, T5MB_IDLE);
        break;
      case T5MB_REOPENWAIT:
        if (elapsed(now, w32(c, C_LASTOPEN)) < w16(c, C_REOPEN)) return;
        reopen(b, c, ci, now);
        if (w16(c, C_STATE) != T5MB_IDLE) {
          // A failed open waits the delay again.
          if (w16(c, C_STATE) == T5MB_ERROR) p16(c, C_STATE, T5MB_REOPENWAIT);
          return;
        }
        break;
      // An unknown state value is brought back to idle, and work resumes on the next pass.
      default:
        p16(c, C_STATE, T5MB_IDLE);
        return;
    }
  }
}

// Device identification reset at start and stop.
void emptyDevIdent() { T5MBSrv_SetDevIdent("", "", "", nullptr, 0); }

}  // namespace

namespace t5mb {
void Stamp(uint32_t* date, uint32_t* time) { T5RtClk_GetCurDateTimeStamp(1, date, time, nullptr); }
}  // namespace t5mb

uint32_t T5MB_GetMemorySizing(const T5CodeImage& c, uint32_t config) {
  if (!config || !c.has(config, 8)) return kHeader;
  // The sum is kept in 64 bits so that a long chain cannot wrap to a small size. All items are
  // counted, including those the build later skips for an unknown identifier.
  uint64_t n = kHeader;
  uint32_t cnx = 0, slv = 0, req = 0, bnd = 0;
  const std::vector<int32_t> flags = cnxFlagsById(c, config);
  walk(c, config, [&](const Item& it) {
    switch (it.kind()) {
      case 1: n += kCnx; ++cnx; break;
      case 7: n += kSlv; ++slv; break;
      case 2: {
        n += kReq;
        ++req;
        uint32_t dlen = it.w(12);
        const int32_t f = flags[it.w(3)];
        // Must match the doubling in `T5MB_Build`: a server request on table 1 with 100 data bytes
        // takes 200.
        if (f >= 0 && (f & T5MBF_SERVER) && serverMarked(it.w(7))) dlen *= 2;
        n += dlen;
        break;
      }
      default: n += kBnd; ++bnd; break;
    }
  });
  // Records are numbered by 16 bits with 0xFFFF for none: a chain with more
  // of one kind cannot be laid out, and a size past 32 bits cannot be held.
  if (cnx >= kNone || slv >= kNone || req >= kNone || bnd >= kNone) return kTooLarge;
  // Rounds up to a multiple of 8: 1,001 becomes 1,008.
  uint64_t size = (n + 7) & ~uint64_t{7};
  // The first four bytes of the configuration give a minimum size, which wins when it is larger
  // than the computed one.
  uint32_t min = c.d(config);
  if (size > kTooLarge) return kTooLarge;
  return size < min ? min : static_cast<uint32_t>(size);
}

// Works in two walks: the first counts the items to fix where each record array starts, the second
// fills the records. Slave records and data areas are assigned afterwards, when all requests are
// known. Rebuilding clears the whole block, connection handles included, so connections must be
// closed before.
int T5MB_Build(const T5CodeImage& c, uint32_t config, uint8_t* b, uint32_t size, uint8_t* db) {
  if (!b || size < kHeader) return 0;
  std::memset(b, 0, size);
  p32(b, H_SIZE, size);
  p32(b, H_CONFIG, config);
  uint32_t nc = 0, ns = 0, nr = 0, nb = 0;
  walk(c, config, [&](const Item& it) {
    switch (it.kind()) {
      case 1: ++nc; break;
      case 7: ++ns; break;
      case 2: ++nr; break;
      default: ++nb; break;
    }
  });
  uint64_t off = kHeader;
  p32(b, H_CNX, static_cast<uint32_t>(off));
  off += uint64_t{kCnx} * nc;
  p32(b, H_SLV, static_cast<uint32_t>(off));
  off += uint64_t{kSlv} * ns;
  p32(b, H_REQ, static_cast<uint32_t>(off));
  off += uint64_t{kReq} * nr;
  p32(b, H_BND, static_cast<uint32_t>(off));
  off += uint64_t{kBnd} * nb;
  p32(b, H_DATA, static_cast<uint32_t>(off));
  if (off > size) {
    // The block cannot hold the records: nothing is placed.
    std::memset(b + 4, 0, kHeader - 4);
    return 0;
  }
  uint16_t cnxN = 0, slvN = 0, reqN = 0, bndN = 0;
  FirstById cnxOf, reqOf;
  // Items refer to earlier ones by identifier: a connection must come before its slaves and
  // requests, and a request before its bindings. An item whose target is not yet known is skipped
  // and uses no record, so the placed records stay contiguous.
  walk(c, config, [&](const Item& it) {
    switch (it.kind()) {
      case 1: {
        uint8_t* cx = Cnx(b, cnxN);
        p16(cx, C_ID, it.w(2));
        p16(cx, C_PORT, it.w(3));
        p16(cx, C_PAUSE, it.w(4));
        uint16_t flags = it.w(5);
        p16(cx, C_FLAGS, static_cast<uint16_t>(flags & ~T5MBF_UDP));
        p16(cx, C_REOPEN, it.w(6));
        cx[C_SERIAL] = (flags & T5MBF_SERIAL) ? 1 : 0;
        p16(cx, C_FIRSTREQ, 0);
        p16(cx, C_ENDREQ, 0);
        // All bits set (-1) marks "no handle"; the 0 left by the clearing could be a real
        // descriptor.
        p32(cx, C_SOCK, 0xFFFFFFFFu);
        p32(cx, C_PORTFD, 0xFFFFFFFFu);
        // Copies text from byte 14 up to a zero, the end of the item or `kTextMax` - 1 characters.
        // The cleared block supplies the terminating zero.
        for (uint32_t k = 14; k < it.len && k - 14 < kTextMax - 1; ++k) {
          uint8_t ch = c.b(it.at + k);
          if (!ch) break;
          cx[C_TEXT + k - 14] = ch;
        }
        // Stored as index + 1, so that 0 means no server connection; the first one in the chain is
        // kept.
        if ((flags & T5MBF_SERVER) && w16(b, H_SERVER) == 0) p16(b, H_SERVER, static_cast<uint16_t>(cnxN + 1));
        cnxOf.note(it.w(2), cnxN);
        ++cnxN;
        break;
      }
      case 7: {
        const uint16_t ci = cnxOf.index[it.w(2)];
        if (ci == kNone) break;
        uint8_t* cx = Cnx(b, ci);
        uint8_t* s = Slv(b, slvN++);
        p16(s, S_CNX, ci);
        p16(s, S_SLAVE, it.w(3));
        p16(cx, C_NSLV, static_cast<uint16_t>(w16(cx, C_NSLV) + 1));
        break;
      }
      case 2: {
        const uint16_t ci = cnxOf.index[it.w(3)];
        if (ci == kNone) break;
        uint8_t* cx = Cnx(b, ci);
        uint8_t* r = Req(b, reqN);
        bool server = (w16(cx, C_FLAGS) & T5MBF_SERVER) != 0;
        p16(r, R_ID, it.w(2));
        p16(r, R_SLAVE, it.w(4));
        p16(r, R_MODE, it.w(5));
        p16(r, R_PERIOD, it.w(6));
        p16(r, R_FC, it.w(7));
        p16(r, R_ADDR, it.w(8));
        p16(r, R_COUNT, it.w(9));
        p16(r, R_TRIES, it.w(10));
        p16(r, R_TIMEOUT, it.w(11));
        p16(r, R_DLEN, it.w(12));
        r[R_HASRETRY] = it.len >= 27 ? 1 : 0;
        p16(r, R_RETRYP, it.w(13));
        r[R_SERVER] = server ? 1 : 0;
        r[R_NEVER] = server ? 0 : 1;
        // Modes 1 and 3 start triggered and go out without outside action.
        r[R_TRIG] = (it.w(5) == 1 || it.w(5) == 3) ? 1 : 0;
        p16(r, R_SLVREC, kNone);
        if (requestFits(server, it.w(7), it.w(9), it.w(12))) {
          p16(r, R_CNX, ci);
          if (w16(cx, C_NREQ) == 0) p16(cx, C_FIRSTREQ, reqN);
          p16(cx, C_ENDREQ, static_cast<uint16_t>(reqN + 1));
          p16(cx, C_NREQ, static_cast<uint16_t>(w16(cx, C_NREQ) + 1));
        } else {
          // A request that does not fit keeps its record and identifier but belongs to no
          // connection, so the scheduling functions pass over it and its bindings are not linked.
          p16(r, R_CNX, kNone);
        }
        reqOf.note(it.w(2), reqN);
        ++reqN;
        break;
      }
      default: {
        const uint16_t ri = reqOf.index[it.w(2)];
        if (ri == kNone) break;
        uint8_t* bnd = Bnd(b, bndN++);
        uint8_t* r = Req(b, ri);
        // Limited to 255 because a plain cast would turn role 256 into role 0.
        bnd[B_ROLE] = static_cast<uint8_t>(it.w(8) > 255 ? 255 : it.w(8));
        bnd[B_KIND] = static_cast<uint8_t>(it.kind());
        p16(bnd, B_TYPE, it.w(6));
        p16(bnd, B_INDEX, it.w(7));
        p16(bnd, B_LOCKIDX, it.w(7));
        p16(bnd, B_WIDTH, it.w(4));
        p16(bnd, B_REGMASK, it.w(5));
        p16(bnd, B_WORD3, it.w(3));
        p32(bnd, B_GAIN, it.d(22));
        p32(bnd, B_OFFSET, it.d(26));
        bool attached = w16(r, R_CNX) != kNone && bindingFits(it, w16(r, R_FC), w16(r, R_DLEN));
        p16(bnd, B_REQ, attached ? ri : kNone);
        if (attached) link(c, b, bnd, it, db);
        break;
      }
    }
  });
  // These are the records really placed, which can be fewer than the places reserved from the
  // first count.
  p16(b, H_NCNX, cnxN);
  p16(b, H_NSLV, slvN);
  p16(b, H_NREQ, reqN);
  p16(b, H_NBND, bndN);
  // Slave records of each request's connection: the first record of its
  // connection and slave number, found through one table of them.
  std::unordered_map<uint32_t, uint16_t> slaveRecord;
  // `emplace` leaves an existing entry alone, so the lowest record wins for a repeated slave
  // number. Connection 2 with slave 5 has the key 0x00020005.
  for (uint16_t k = 0; k < slvN; ++k)
    slaveRecord.emplace(uint32_t{w16(Slv(b, k), S_CNX)} << 16 | w16(Slv(b, k), S_SLAVE), k);
  for (uint16_t i = 0; i < reqN; ++i) {
    uint8_t* r = Req(b, i);
    uint16_t ci = w16(r, R_CNX);
    if (ci == kNone) continue;
    auto found = slaveRecord.find(uint32_t{ci} << 16 | w16(r, R_SLAVE));
    if (found != slaveRecord.end()) p16(r, R_SLVREC, found->second);
  }
  // Data areas in request order; windows of tables 1 and 3 carry change marks.
  for (uint16_t i = 0; i < reqN; ++i) {
    uint8_t* r = Req(b, i);
    uint64_t need = w16(r, R_DLEN);
    if (r[R_SERVER] && serverMarked(w16(r, R_FC))) need *= 2;
    // A request whose data no longer fits is detached and its length set to 0. `off` does not
    // move, so a later, smaller request can still be placed.
    if (off + need > size) {
      p16(r, R_CNX, kNone);
      p16(r, R_DLEN, 0);
      continue;
    }
    p32(r, R_DATA, static_cast<uint32_t>(off));
    off += need;
  }
  return 0;
}

int T5MB_CanBuildHOT(const T5CodeImage& c, uint8_t* db) {
  if (!db || T5Db_TableSize(db, T5TB_MBC) < kHeader) return 1;
  // Returns 1 when the new configuration cannot go into the existing table, 0 when it can. The
  // size `kTooLarge` for a chain that cannot be laid out is refused by the same comparison.
  return T5Db_TableSize(db, T5TB_MBC) < T5MB_GetMemorySizing(c, T5VMCode_MBClientConfig(c)) ? 1 : 0;
}

int T5MB_BuildHOT(const T5CodeImage& c, uint8_t* db) {
  if (!db || T5Db_TableSize(db, T5TB_MBC) < kHeader) return 1;
  return T5MB_Build(c, T5VMCode_MBClientConfig(c), T5Db_Table(db, T5TB_MBC), T5Db_TableSize(db, T5TB_MBC), db);
}

int T5MB_Open(const T5CodeImage&, uint8_t* db) {
  emptyDevIdent();
  uint8_t* b = Block(db);
  if (!b) return 0;
  int failed = 0;
  uint32_t now = 0;
  for (uint16_t i = 0; i < NbCnx(b); ++i) {
    uint8_t* c = Cnx(b, i);
    if (w16(c, C_FLAGS) & T5MBF_SERVER) continue;
    Comm_Open(c);
    p32(c, C_LASTOPEN, now);
    // Only an open that fails at once is reported; a connection still being established is
    // followed up by `T5MB_Activate`.
    if (w16(c, C_STATE) == T5MB_ERROR) failed = 1;
    copyState(b, i);
  }
  return failed;
}

void T5MB_Close(uint8_t* db) {
  emptyDevIdent();
  uint8_t* b = Block(db);
  if (!b) return;
  for (uint16_t i = 0; i < NbCnx(b); ++i) {
    uint8_t* c = Cnx(b, i);
    if (w16(c, C_FLAGS) & T5MBF_SERVER) continue;
    Comm_Close(c);
    p16(c, C_STATE, T5MB_IDLE);
  }
}

void T5MB_Activate(uint8_t* db, uint32_t now) {
  uint8_t* b = Block(db);
  if (!b) return;
  for (uint16_t i = 0; i < NbCnx(b); ++i)
    if (!(w16(Cnx(b, i), C_FLAGS) & T5MBF_SERVER)) activateCnx(b, i, now % kDay);
}
