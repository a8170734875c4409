// Text-buffer blocks. A handle is a DINT; ok outputs take the T5XS_ result.
#include "ieclib/blocks/t5_pfbtxb.h"

#include "iec/t5_cnv.h"
#include "iec/t5_heap.h"
#include "iec/t5_rsc.h"
#include "iec/target/t5_file.h"
#include "iec/target/t5_socket.h"
#include "ieclib/stdlib/t5_str.h"
#include "ieclib/stdlib/t5_txb.h"

namespace t5pfb {
namespace {
using t5lib::D;

uint32_t H(uint8_t* db, uint16_t i) { return static_cast<uint32_t>(D(db, i)); }
const char* Str(uint8_t* db, uint16_t i) {
  const uint8_t* p = T5VMStr_GetText(db, i);
  return p ? reinterpret_cast<const char*>(p) : "";
}
}  // namespace

// ok, count.
uint32_t TXBMANAGER(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  SetB(db, o[0], T5Db_Heap(db) != nullptr);
  SetD(db, o[1], static_cast<int32_t>(T5XS_LiveCount(db)));
  return 0;
}
uint32_t TXBLASTERROR(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetD(db, o[0], static_cast<int32_t>(T5XS_LastError(db)));
  return Answer(c);
}
uint32_t TXBNEW(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetD(db, o[0], static_cast<int32_t>(T5XS_Alloc(db, 32, nullptr)));
  return Answer(c);
}
// s, h.
uint32_t TXBNEWSTRING(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetD(db, o[1], static_cast<int32_t>(T5XS_Alloc(db, 0, Str(db, o[0]))));
  return Answer(c);
}
uint32_t TXBFREE(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[1], T5XS_Free(db, H(db, o[0])));
  return Answer(c);
}
uint32_t TXBCLEAR(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[1], T5XS_Set(db, H(db, o[0]), nullptr, 0));
  return Answer(c);
}
// h, s, ok.
uint32_t TXBSETSTRING(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[2], T5XS_Set(db, H(db, o[0]), Str(db, o[1]), T5VMStr_GetLength(db, o[1])));
  return Answer(c);
}
// h, array (USINT), n, ok: n bytes of the array, as many as exist.
uint32_t TXBSETDATA(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  TextArray a = Text(db, o[1], D(db, o[2]));
  SetB(db, o[3], T5XS_Set(db, H(db, o[0]), a.p, a.n));
  return 0;
}
// t, h, value, ok: a STRING's text or a number's text.
uint32_t TXBAPPEND(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint16_t t = o[0];
  char text[32] = "";
  const char* s = text;
  if (t == T5C_STRING) s = Str(db, o[2]);
  else if (const uint8_t* v = t5lib::Var(db, t, o[2])) T5VMCnv_NumToSZPtr(v, t, text);
  SetB(db, o[3], T5XS_Append(db, H(db, o[1]), s));
  return 0;
}
// h, s, ok.
uint32_t TXBAPPENDLINE(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint32_t h = H(db, o[0]);
  SetB(db, o[2], T5XS_Append(db, h, Str(db, o[1])) && T5XS_Append(db, h, "\n"));
  return 0;
}
uint32_t TXBAPPENDEOL(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[1], T5XS_Append(db, H(db, o[0]), "\n"));
  return Answer(c);
}
// h, src, ok.
uint32_t TXBAPPENDTXB(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[2], T5XS_AppendXS(db, H(db, o[0]), H(db, o[1])));
  return Answer(c);
}
uint32_t TXBCOPY(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[2], T5XS_Copy(db, H(db, o[0]), H(db, o[1])));
  return Answer(c);
}
// h, s: the text cut at the STRING's maximum length.
uint32_t TXBGETSTRING(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  if (uint8_t* rec = T5VMStr_Record(db, o[1])) {
    char* chars = reinterpret_cast<char*>(rec + 2);
    if (T5XS_Get(db, H(db, o[0]), chars, rec[0] + 1u) || T5XS_LastError(db) == T5TXB_OK)
      rec[1] = static_cast<uint8_t>(strnlen(chars, rec[0]));
  }
  return 0;
}
// h, array (USINT), n, ok: at most n bytes with the NUL, as many as exist.
uint32_t TXBGETDATA(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  TextArray a = Text(db, o[1], D(db, o[2]));
  T5XS_Get(db, H(db, o[0]), reinterpret_cast<char*>(a.p), a.n);
  SetB(db, o[3], T5XS_LastError(db) == T5TXB_OK);
  return 0;
}
// h, s, ok: the next line cut at the STRING's maximum length.
uint32_t TXBGETLINE(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  uint8_t* rec = T5VMStr_Record(db, o[1]);
  if (!rec) {
    SetB(db, o[2], false);
    return 0;
  }
  char* chars = reinterpret_cast<char*>(rec + 2);
  const uint32_t got = T5XS_GetLine(db, H(db, o[0]), chars, rec[0] + 1u);
  rec[1] = static_cast<uint8_t>(strnlen(chars, rec[0]));
  SetB(db, o[2], got);
  return 0;
}
uint32_t TXBGETLENGTH(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetD(db, o[1], static_cast<int32_t>(T5XS_GetLength(db, H(db, o[0]))));
  return Answer(c);
}
uint32_t TXBREWIND(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[1], T5XS_Rewind(db, H(db, o[0])));
  return Answer(c);
}
// path, h: a new buffer holding the file.
uint32_t TXBREADFILE(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  SetD(db, o[1], 0);
  if (!T5Db_Heap(db)) return 0;
  const char* path = Str(db, o[0]);
  const uint32_t size = T5File_GetSize(path);
  if (size == 0 || size == UINT32_MAX) {
    T5XS_SetError(db, T5TXB_READFAIL);
    return 0;
  }
  uint32_t h = T5XS_Alloc(db, size + 1, nullptr);
  // A read that failed gives no buffer (its error stays the last one).
  if (h && !T5XS_SetFile(db, h, path)) {
    T5XS_Free(db, h);
    T5XS_SetError(db, T5TXB_READFAIL);
    h = 0;
  }
  SetD(db, o[1], static_cast<int32_t>(h));
  return 0;
}
// h, path, ok.
uint32_t TXBWRITEFILE(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[2], T5XS_SaveToFile(db, H(db, o[0]), Str(db, o[1])));
  return Answer(c);
}
uint32_t TXBANSITOUTF8(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[1], T5XS_AnsiToUtf8(db, H(db, o[0])));
  return Answer(c);
}
uint32_t TXBUTF8TOANSI(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[1], T5XS_Utf8ToAnsi(db, H(db, o[0])));
  return Answer(c);
}

namespace {
bool KnownSocket(uint8_t* db, int32_t s) { return s != T5_INVSOCKET && T5VMRsc_FindSocket(db, s) != nullptr; }
}  // namespace

// socket, h, sent: at most 65,535 bytes of the text go out in one call.
uint32_t TXBSENDTCP(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  T5Heap* heap = T5Db_Heap(db);
  const int32_t s = D(db, o[0]);
  const uint32_t h = H(db, o[1]);
  const uint32_t text = T5XS_GetTextHandle(db, h);
  if (!heap || !KnownSocket(db, s) || !text) return 0;
  const uint32_t cap = T5XS_GetCapacity(db, h);
  const char* p = reinterpret_cast<const char*>(T5Heap_Lock(heap, text));
  if (!p) return 0;
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(strnlen(p, cap)), kTxbTcpMax);
  uint8_t failed = 0;
  const uint16_t sent = n ? T5Socket_Send(s, static_cast<uint16_t>(n), p, &failed) : 0;
  T5Heap_Unlock(heap, text);
  SetD(db, o[2], sent);
  return 0;
}

// socket, h, count (in and out): the buffer gets what has arrived, at most
// 65,535 bytes in one call; count grows by it.
uint32_t TXBRCVTCP(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const int32_t s = D(db, o[0]);
  const uint32_t h = H(db, o[1]);
  if (!KnownSocket(db, s) || !T5XS_Set(db, h, nullptr, 0)) return 0;
  uint32_t total = 0;
  char piece[256];
  while (total < kTxbTcpMax) {
    uint8_t failed = 0;
    const uint16_t want = static_cast<uint16_t>(std::min<uint32_t>(255, kTxbTcpMax - total));
    const uint16_t got = T5Socket_Receive(s, want, piece, &failed);
    if (got == 0 || failed) break;
    if (!T5XS_AppendBytes(db, h, piece, got)) break;
    total += got;
    SetD(db, o[2], D(db, o[2]) + got);
  }
  return 0;
}

}  // namespace t5pfb
