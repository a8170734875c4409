// SP5 file transfer ("F5" messages), slave and master sides.
#include <array>
#include <cstdio>
#include <cstring>

#include "iec/comm/t5_sp5.h"
#include "iec/target/t5_bytes.h"
#include "iec/target/t5_file.h"
#include "iec/corvane.h"

namespace {

// A slave works on two temporary files, not on the target itself. Reads are served from a copy
// taken at the open, so changes to the file during a transfer do not mix into it. Written blocks
// gather in the second file and replace the target at the close, once size and CRC agree. After a
// broken transfer that file stays, and the next open for writing reports what it holds so that the
// master can resume.
constexpr char kReadCopy[] = "sp5ftr.tmp";
constexpr char kWriteTemp[] = "sp5ftw.tmp";
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;
constexpr uint32_t kCrcPoly = 0xA000A001u;
constexpr uint32_t kSeekPiece = 32;
// A status answer is "F5", operation and status; a size answer adds a 32-bit size and CRC (4 + 4 +
// 4 = 12); a read answer puts a 32-bit offset and a 16-bit count before its data (4 + 4 + 2 = 10).
constexpr uint16_t kStatusAnswer = 4, kSizeAnswer = 12, kReadHead = 10;
// 2 + 1 + 8 + 1 bytes; the name starts here and the operation's parameters follow it without
// padding.
constexpr uint32_t kFixed = 12;  // "F5", operation, password, name length

// Shared by all links: the slave's Listen receives into it and the master builds its requests in
// it, so calls from two threads would overwrite each other's message.
uint8_t g_scratch[T5SP5_MAXDATA];
uint8_t g_answer[T5SP5_MAXDATA];

// Request fields past the message read as 0.
struct Msg {
  const uint8_t* p;
  uint32_t len;
  // A missing parameter thus acts as 0: an open for reading without its held length gets the CRC
  // of no bytes.
  uint32_t be32(uint32_t at) const { return at + 4 <= len ? T5_GetBE32(p + at) : 0; }
  uint16_t be16(uint32_t at) const { return at + 2 <= len ? T5_GetBE16(p + at) : 0; }
};

uint16_t status(uint8_t* a, uint8_t op, uint8_t st) {
  a[0] = 'F';
  a[1] = '5';
  a[2] = op;
  a[3] = st;
  return kStatusAnswer;
}

uint16_t sizeAnswer(uint8_t* a, uint8_t op, uint32_t size, uint32_t crc) {
  status(a, op, T5SP5FT_OK);
  T5_PutBE32(a + 4, size);
  T5_PutBE32(a + 8, crc);
  return kSizeAnswer;
}

// Device path of a runtime-folder file.
bool local(const char* name, char* out) { return T5_GetFullPath(name, out) != nullptr; }

uint32_t fileCrc(const char* path) {
  return T5SP5Ftls_FileCrcUpTo(path, T5File_GetSize(path));
}

}  // namespace

// Chains over pieces when the last result is passed back as crc. An n of 0 drops that value for
// the start value, so an empty piece must not be passed in the middle of a chain.
uint32_t T5SP5Ftls_Crc(uint32_t n, const uint8_t* bytes, uint32_t crc) {
  // Byte-wise table of the bit-by-bit register update.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // The low bit leaves first: 128 shifts down to 1 in seven steps and the eighth gives
      // 0xA000A001, so entry 128 is the polynomial itself.
      for (int b = 0; b < 8; ++b) c = (c & 1u) ? (c >> 1) ^ kCrcPoly : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  if (n == 0) return kCrcStart;
  for (uint32_t i = 0; i < n; ++i) crc = (crc >> 8) ^ table[(crc ^ bytes[i]) & 0xFFu];
  return crc;
}

// A file shorter than n gives the CRC of what it has, and one that cannot be opened gives the
// start value, like an empty one. No error is reported, so a caller that needs the length compares
// sizes as well.
uint32_t T5SP5Ftls_FileCrcUpTo(const char* path, uint32_t n) {
  uint32_t crc = kCrcStart;
  FILE* f = T5File_Open(path, 0);
  if (!f) return crc;
  uint8_t piece[256];
  while (n) {
    size_t want = n < sizeof piece ? n : sizeof piece;
    size_t got = std::fread(piece, 1, want, f);
    if (got == 0) break;
    crc = T5SP5Ftls_Crc(static_cast<uint32_t>(got), piece, crc);
    n -= static_cast<uint32_t>(got);
  }
  std::fclose(f);
  return crc;
}

// Reads forward from the current position, so f must be freshly opened; offset 70 takes pieces of
// 32, 32 and 6. The result is 0 when the file ends before the offset.
int T5SP5Ftls_SeekTo(FILE* f, uint32_t offset) {
  uint8_t piece[kSeekPiece];
  while (offset) {
    uint32_t n = offset < kSeekPiece ? offset : kSeekPiece;
    if (std::fread(piece, 1, n, f) != n) return 0;
    offset -= n;
  }
  return 1;
}

void T5SP5Ftls_SetPassword(T5Sp5Ft* ft, const char* text) {
  // Shorter text is padded with zeros and longer text is cut at 8 bytes, since Serve compares all
  // eight.
  std::memset(ft->password, 0, sizeof ft->password);
  if (text) std::memcpy(ft->password, text, strnlen(text, sizeof ft->password));
}

// Every path returns an answer of at least four bytes. ft->state links the requests of one
// transfer: an open sets it, blocks need it and a successful close clears it, so a new open takes
// the place of a transfer under way.
uint16_t T5SP5Ftls_Serve(T5Sp5Ft* ft, const uint8_t* p, uint16_t len, uint8_t* a) {
  Msg m{p, len};
  uint8_t op = len > 2 ? p[2] : 0;
  if (len < kFixed) return status(a, op, T5SP5FT_STATE);
  if (std::memcmp(p + 3, ft->password, sizeof ft->password) != 0) return status(a, op, T5SP5FT_PASSWORD);
  // One byte, so at most 255, which leaves room for the closing zero in name.
  uint32_t n = p[11];
  if (kFixed + n > len) return status(a, op, T5SP5FT_STATE);
  char name[256];
  std::memcpy(name, p + kFixed, n);
  name[n] = 0;
  uint32_t at = kFixed + n;  // the operation's parameters
  char copy[256], temp[256], target[256];
  if (!local(kReadCopy, copy) || !local(kWriteTemp, temp)) return status(a, op, T5SP5FT_FILE);
  bool sameName = std::strcmp(name, ft->name) == 0;
  switch (op) {
    case T5SP5FT_OPENREAD: {
      if (!_GetFullPath(name, target) || !T5File_Copy(target, copy)) return status(a, op, T5SP5FT_FILE);
      // Set after the copy succeeded, so a refused open leaves the state as it was.
      ft->state = 1;
      std::memcpy(ft->name, name, n + 1);
      ft->size = T5File_GetSize(copy);
      // The bytes the master says it has; the CRC covers just those. At a size of 5,000, held
      // 2,000 gives the CRC of the first 2,000 bytes and held 9,000 that of the whole file.
      uint32_t held = m.be32(at);
      return sizeAnswer(a, op, ft->size, T5SP5Ftls_FileCrcUpTo(copy, held < ft->size ? held : ft->size));
    }
    case T5SP5FT_OPENWRITE:
      ft->state = 2;
      std::memcpy(ft->name, name, n + 1);
      // The temporary file is left as it is; its size and CRC let the master decide whether to go
      // on from there.
      return sizeAnswer(a, op, T5File_GetSize(temp), fileCrc(temp));
    case T5SP5FT_CLOSEREAD: {
      if (ft->state != 1 || !sameName) return status(a, op, T5SP5FT_STATE);
      uint32_t size = T5File_GetSize(copy), crc = fileCrc(copy);
      T5File_Delete(copy);
      ft->state = 0;
      return sizeAnswer(a, op, size, crc);
    }
    case T5SP5FT_CLOSEWRITE: {
      if (ft->state != 2 || !sameName) return status(a, op, T5SP5FT_STATE);
      uint32_t size = m.be32(at), crc = m.be32(at + 4);
      // Both must agree before the target is touched; on a mismatch the temporary file and the
      // state stay.
      if (T5File_GetSize(temp) != size || fileCrc(temp) != crc) return status(a, op, T5SP5FT_FILE);
      if (!_GetFullPath(name, target) || !T5File_Copy(temp, target)) return status(a, op, T5SP5FT_FILE);
      T5File_Delete(temp);
      ft->state = 0;
      // Read back from the target, so that the master checks the final copy.
      return sizeAnswer(a, op, T5File_GetSize(target), fileCrc(target));
    }
    case T5SP5FT_READ: {
      if (ft->state != 1) return status(a, op, T5SP5FT_STATE);
      uint32_t offset = m.be32(at), count = m.be16(at + 4);
      uint32_t size = T5File_GetSize(copy);
      // The offset is tested first so that size - offset cannot wrap; at size 1,000 and offset 900
      // a count of 101 is refused.
      if (offset > size || count > size - offset || kReadHead + count > T5SP5_MAXDATA)
        return status(a, op, T5SP5FT_OFFSET);
      FILE* f = T5File_Open(copy, 0);
      bool ok = f && T5SP5Ftls_SeekTo(f, offset) && std::fread(a + kReadHead, 1, count, f) == count;
      if (f) std::fclose(f);
      if (!ok) return status(a, op, T5SP5FT_FILE);
      status(a, op, T5SP5FT_OK);
      T5_PutBE32(a + 4, offset);
      T5_PutBE16(a + 8, static_cast<uint16_t>(count));
      return static_cast<uint16_t>(kReadHead + count);
    }
    case T5SP5FT_WRITE: {
      if (ft->state != 2) return status(a, op, T5SP5FT_STATE);
      uint32_t offset = m.be32(at), count = m.be16(at + 4);
      if (at + 6 > len || count > len - (at + 6)) return status(a, op, T5SP5FT_FILE);
      // Offset 0 starts the file anew and other offsets append, so blocks must arrive in order,
      // one starting where the last ended.
      FILE* f = offset == 0 ? T5File_Open(temp, 1) : T5File_OpenAppend(temp);
      bool ok = f && T5File_Write(f, p + at + 6, count);
      // The file is closed even after a failed write, and a failed close fails the block too.
      if (f && !T5File_Close(f)) ok = false;
      return status(a, op, ok ? T5SP5FT_OK : T5SP5FT_FILE);
    }
    default:
      return status(a, op, T5SP5FT_STATE);
  }
}

int T5SP5Ftls_Open(T5Sp5Tl* t, T5Sp5Ft* ft, const char* password, uint16_t options, uint16_t address,
                   const char* settings) {
  std::memset(ft, 0, sizeof *ft);
  T5SP5Ftls_SetPassword(ft, password);
  return T5SP5Tls_Open(t, options, address, settings);
}

uint16_t T5SP5Ftls_Listen(T5Sp5Tl* t, T5Sp5Ft* ft, uint16_t max, uint8_t* buffer, uint8_t* service) {
  // Received at full size, since a file message may be longer than the owner's max.
  uint16_t len = T5SP5Tls_Listen(t, T5SP5_MAXDATA, g_scratch, service);
  if (len == 0) return 0;
  // A plain message must not begin with these two characters: it would be served here and not
  // reach the owner.
  if (len >= 2 && g_scratch[0] == 'F' && g_scratch[1] == '5') {
    uint16_t n = T5SP5Ftls_Serve(ft, g_scratch, len, g_answer);
    T5SP5Tls_Send(t, n, g_answer);
    return 0;
  }
  uint16_t n = len < max ? len : max;
  std::memcpy(buffer, g_scratch, n);
  return n;
}

int T5SP5Ftls_Send(T5Sp5Tl* t, T5Sp5Ft*, uint16_t length, const uint8_t* data) {
  return T5SP5Tls_Send(t, length, data);
}

void T5SP5Ftls_DontSend(T5Sp5Tl* t, T5Sp5Ft*) { T5SP5Tls_DontSend(t); }

void T5SP5Ftls_Close(T5Sp5Tl* t, T5Sp5Ft* ft) {
  T5SP5Tls_Close(t);
  ft->state = 0;
}

// ---- master ----

namespace {

enum Job : uint8_t { kNone = 0, kSendFile = 1, kRcvFile = 2 };
// The request whose answer is awaited; GetAnswer decides by it what that answer means.
enum Step : uint8_t { kOpen = 1, kBlock = 2, kClose = 3 };
enum Result : uint8_t { kRunning = 0, kDone = 1, kFailed = 2 };

// Returns the offset at which the parameters go, 17 for a five-character name. The name is cut to
// 255 characters to fit its length byte.
uint32_t request(T5Sp5Ft* ft, uint8_t op, const char* name, uint8_t* out) {
  size_t n = strnlen(name, 255);
  out[0] = 'F';
  out[1] = '5';
  out[2] = op;
  std::memcpy(out + 3, ft->password, sizeof ft->password);
  out[11] = static_cast<uint8_t>(n);
  std::memcpy(out + kFixed, name, n);
  return kFixed + static_cast<uint32_t>(n);
}

bool sendOp(T5Sp5Tl* t, uint32_t len, uint32_t now) {
  return T5SP5Tlm_Send(t, static_cast<uint16_t>(len), g_scratch, now) == 1;
}

// Next write block of the local file from ft->offset, or the close.
bool nextWrite(T5Sp5Tl* t, T5Sp5Ft* ft, uint32_t now) {
  uint32_t size = T5File_GetSize(ft->local);
  uint32_t at = request(ft, ft->offset < size ? T5SP5FT_WRITE : T5SP5FT_CLOSEWRITE, ft->name, g_scratch);
  if (ft->offset >= size) {
    ft->step = kClose;
    T5_PutBE32(g_scratch + at, size);
    T5_PutBE32(g_scratch + at + 4, fileCrc(ft->local));
    return sendOp(t, at + 8, now);
  }
  // A five-character name leaves 1,024 - 17 - 6 = 1,001 bytes, so a file of 2,500 goes as 1,001,
  // 1,001 and 498.
  uint32_t room = T5SP5_MAXDATA - at - 6;
  uint32_t n = size - ft->offset < room ? size - ft->offset : room;
  FILE* f = T5File_Open(ft->local, 0);
  bool ok = f && T5SP5Ftls_SeekTo(f, ft->offset) && std::fread(g_scratch + at + 6, 1, n, f) == n;
  if (f) std::fclose(f);
  if (!ok) return false;
  T5_PutBE32(g_scratch + at, ft->offset);
  T5_PutBE16(g_scratch + at + 4, static_cast<uint16_t>(n));
  // Moved on before the answer is in; nothing has to take it back, because a failed block ends the
  // job.
  ft->offset += n;
  ft->step = kBlock;
  return sendOp(t, at + 6 + n, now);
}

// Leaves the offset alone, unlike nextWrite: GetAnswer moves it once the block is stored. A size
// of 0 goes straight to the close.
bool nextRead(T5Sp5Tl* t, T5Sp5Ft* ft, uint32_t now) {
  uint32_t at;
  if (ft->offset >= ft->size) {
    ft->step = kClose;
    at = request(ft, T5SP5FT_CLOSEREAD, ft->name, g_scratch);
    return sendOp(t, at, now);
  }
  at = request(ft, T5SP5FT_READ, ft->name, g_scratch);
  uint32_t room = T5SP5_MAXDATA - kReadHead;
  uint32_t n = ft->size - ft->offset < room ? ft->size - ft->offset : room;
  T5_PutBE32(g_scratch + at, ft->offset);
  T5_PutBE16(g_scratch + at + 4, static_cast<uint16_t>(n));
  ft->step = kBlock;
  return sendOp(t, at + 6, now);
}

// Clears the job so that a new one can start, and keeps the result for later calls of GetAnswer.
int finish(T5Sp5Ft* ft, uint8_t result) {
  ft->result = result;
  ft->job = kNone;
  return result;
}

}  // namespace

int T5SP5Ftlm_Open(T5Sp5Tl* t, T5Sp5Ft* ft, const char* password, uint16_t options, uint16_t address,
                   const char* settings, uint32_t timeoutMs, uint32_t repeats) {
  std::memset(ft, 0, sizeof *ft);
  T5SP5Ftls_SetPassword(ft, password);
  return T5SP5Tlm_Open(t, options, address, settings, timeoutMs, repeats);
}

int T5SP5Ftlm_SendFile(T5Sp5Tl* t, T5Sp5Ft* ft, const char* local, const char* remote, uint32_t now) {
  if (ft->job != kNone || !T5File_Exist(local)) return 0;
  std::snprintf(ft->local, sizeof ft->local, "%s", local);
  std::snprintf(ft->name, sizeof ft->name, "%s", remote);
  ft->offset = 0;
  uint32_t at = request(ft, T5SP5FT_OPENWRITE, remote, g_scratch);
  // The job is marked as running after the request is accepted, so a refused start leaves none
  // behind.
  if (!sendOp(t, at, now)) return 0;
  ft->job = kSendFile;
  ft->step = kOpen;
  ft->result = kRunning;
  return 1;
}

int T5SP5Ftlm_RcvFile(T5Sp5Tl* t, T5Sp5Ft* ft, const char* remote, const char* local, uint32_t now) {
  if (ft->job != kNone) return 0;
  std::snprintf(ft->local, sizeof ft->local, "%s", local);
  std::snprintf(ft->name, sizeof ft->name, "%s", remote);
  // Emptied at once because blocks are appended later; a path that cannot be created fails before
  // the slave is asked.
  FILE* f = T5File_Open(local, 1);
  if (!f) return 0;
  std::fclose(f);
  ft->offset = 0;
  uint32_t at = request(ft, T5SP5FT_OPENREAD, remote, g_scratch);
  T5_PutBE32(g_scratch + at, 0);
  if (!sendOp(t, at + 4, now)) return 0;
  ft->job = kRcvFile;
  ft->step = kOpen;
  ft->result = kRunning;
  return 1;
}

// One poll takes at most one answer and sends the next request in the sequence open, blocks,
// close. With no job it repeats the stored result.
int T5SP5Ftlm_GetAnswer(T5Sp5Tl* t, T5Sp5Ft* ft, uint32_t now) {
  if (ft->job == kNone) return ft->result;
  uint8_t busy = 0;
  uint16_t len = T5SP5Tlm_GetAnswer(t, now, &busy);
  if (len == 0) return busy ? kRunning : finish(ft, kFailed);
  const uint8_t* a = t->assembly;
  if (len < kStatusAnswer || a[0] != 'F' || a[1] != '5' || a[3] != T5SP5FT_OK) return finish(ft, kFailed);
  if (ft->job == kSendFile) {
    if (ft->step == kOpen && len >= kSizeAnswer) {
      // Resumes a transfer whose first part the slave already holds.
      uint32_t held = T5_GetBE32(a + 4), crc = T5_GetBE32(a + 8);
      // The held part counts if it is no longer than the local file and its CRC equals that of as
      // many local bytes. Otherwise the offset stays 0 and the first block starts the slave's file
      // anew. With 2,002 of 2,500 bytes held, 498 remain to be sent.
      if (held && held <= T5File_GetSize(ft->local) && T5SP5Ftls_FileCrcUpTo(ft->local, held) == crc)
        ft->offset = held;
    } else if (ft->step == kClose) {
      return finish(ft, len >= kSizeAnswer && T5_GetBE32(a + 8) == fileCrc(ft->local) ? kDone : kFailed);
    }
    return nextWrite(t, ft, now) ? kRunning : finish(ft, kFailed);
  }
  if (ft->step == kOpen) {
    if (len < kSizeAnswer) return finish(ft, kFailed);
    ft->size = T5_GetBE32(a + 4);
  } else if (ft->step == kBlock) {
    uint32_t n = len >= kReadHead ? T5_GetBE16(a + 8) : 0;
    // The echoed offset and the exact length tie the answer to the block asked for; the length
    // test comes first so that both fields lie inside the message.
    if (len < kReadHead || T5_GetBE32(a + 4) != ft->offset || kReadHead + n != len) return finish(ft, kFailed);
    FILE* f = T5File_OpenAppend(ft->local);
    bool ok = f && T5File_Write(f, a + kReadHead, n);
    if (f && !T5File_Close(f)) ok = false;
    if (!ok) return finish(ft, kFailed);
    ft->offset += n;
  } else {
    return finish(ft, len >= kSizeAnswer && T5_GetBE32(a + 8) == fileCrc(ft->local) ? kDone : kFailed);
  }
  return nextRead(t, ft, now) ? kRunning : finish(ft, kFailed);
}

int T5SP5Ftlm_Send(T5Sp5Tl* t, T5Sp5Ft* ft, uint16_t length, const uint8_t* data, uint32_t now) {
  // The next answer belongs to the running transfer, so plain messages must wait for its end.
  if (ft->job != kNone) return 0;
  return T5SP5Tlm_Send(t, length, data, now);
}

void T5SP5Ftlm_AbortRequest(T5Sp5Tl* t, T5Sp5Ft* ft) {
  T5SP5Tlm_AbortRequest(t);
  ft->job = kNone;
}

void T5SP5Ftlm_Close(T5Sp5Tl* t, T5Sp5Ft* ft) {
  T5SP5Tlm_Close(t);
  ft->job = kNone;
}
