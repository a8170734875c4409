// Removable-media file blocks: read, write and rename through the mailbox's
// file-operation area, copy and delete through the file instructions' worker.
// Each is a polled state machine; one instance per group owns the group from
// its first post until its EN drops.
#include "core/files/cf_csv.h"
#include "data/dpram.h"
#include "data/file_block.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbctl_int.h"
#include "ieclib/stdlib/t5_str.h"

namespace t5pfb {

namespace {

using namespace t5ctl;

constexpr int32_t kDisabled = -4, kOwned = -3, kBusy = -2;
constexpr int32_t kInvalid = 86, kMissing = 66;
constexpr uint16_t kCopy = 249, kDelete = 253;

// Owner words of the groups: the owning instance's place, 0 when free.
uintptr_t g_rwOwner;
uintptr_t g_copyOwner;
uintptr_t g_renameOwner;
// The copy and delete channel's owner while a block holds it: one key for
// all blocks, whose owner word tells which instance it serves.
const char g_copyKey = 0;

// An instance's place: its offset in the instance-data table (plus 1), which
// a hot start or an on-line change keeps while the table itself may move, so
// an owner finds itself again; its address when it lies elsewhere.
uintptr_t placeOf(uint8_t* db, const uint8_t* in) {
  const uint8_t* table = T5Db_Table(db, T5TB_FBINSTDATA);
  const uint32_t size = T5Db_TableSize(db, T5TB_FBINSTDATA);
  if (table && in >= table && in < table + size) return static_cast<uintptr_t>(in - table) + 1;
  return reinterpret_cast<uintptr_t>(in);
}
// The read or write in flight and the elements it moved.
DpramFileReq g_request;
uint32_t g_done;

// Operands of one read or write block, by form.
struct RwForm {
  bool write, nameArray;
};
struct RwOps {
  uint16_t type, en, mode, ftype, name, nameCount, data, dataCount, count, perLine, format, endLine, row, status;
};
RwOps rwOps(const uint16_t* op, RwForm f) {
  RwOps o{};
  int k = 0;
  o.type = op[k++];
  o.en = op[k++];
  if (f.write) o.mode = op[k++];
  o.ftype = op[k++];
  o.name = op[k++];
  if (f.nameArray) o.nameCount = op[k++];
  if (f.write) {
    o.data = op[k++];
    o.dataCount = op[k++];
    o.count = op[k++];
    o.perLine = op[k++];
    o.format = op[k++];
    o.endLine = op[k++];
  } else {
    o.row = op[k++];
    o.count = op[k++];
    o.data = op[k++];
    o.dataCount = op[k++];
    o.format = op[k++];
  }
  o.status = op[k];
  return o;
}

// DATA's first byte and its size in bytes; false for types without data.
bool dataOf(uint8_t* db, const RwOps& o, uint8_t** p, uint32_t* bytes, uint32_t* elements) {
  *p = nullptr;
  *bytes = *elements = 0;
  if (o.type == T5C_STRING) {
    // The characters of the first element.
    if (!o.dataCount || !T5Db_String(db, o.data)) return false;
    *p = T5VMStr_GetText(db, o.data);
    *bytes = T5VMStr_GetMaxLength(db, o.data);
    *elements = o.dataCount;
    return true;
  }
  t5lib::Storage s;
  if (o.type == T5C_TIME || !t5lib::StorageOf(o.type, &s)) return false;
  *elements = ArrayOf(db, o.type, o.data, o.dataCount, p);
  *bytes = *elements * s.size;
  return *p != nullptr;
}

// Fills the request from the operands: 0, or the status that refuses it.
int32_t fill(uint8_t* db, const RwOps& o, RwForm f, DpramFileReq* q) {
  *q = DpramFileReq{};
  uint8_t* data;
  uint32_t bytes, elements;
  if (!dataOf(db, o, &data, &bytes, &elements)) return kInvalid;
  const char* name;
  uint32_t length;
  if (f.nameArray) {
    if (!ArrayText(db, o.name, o.nameCount, &name, &length)) return kInvalid;
  } else if (!(name = Text(db, o.name, &length))) {
    return kInvalid;
  }
  if (length >= sizeof q->path) return kInvalid;
  std::memcpy(q->path, name, length);
  q->kind = static_cast<uint32_t>(D(db, o.format));
  q->data = data;
  q->dataSize = bytes;
  q->type = static_cast<uint32_t>(D(db, o.ftype));
  // Never more values than DATA's elements, nor than its bytes hold in the
  // file's type.
  const int width = CF_TypeWidth(q->type);
  const int64_t fit = width > 0 ? int64_t{bytes} * 8 / width : 0;
  q->count = CheckedCount(I(db, o.count), o.type == T5C_STRING ? INT64_MAX : elements, fit);
  q->done = &g_done;
  if (f.write) {
    q->row = I(db, o.perLine);
    q->mode = static_cast<uint32_t>(D(db, o.mode));
    q->lineEnd = B(db, o.endLine) ? 1 : 0;
  } else {
    q->row = D(db, o.row);
    if (q->row < -1) {
      // A column read: COUNT names the column (the fields skipped on each
      // line) and the values are spread over DATA's elements, so neither
      // is cut to the other, and no more values are asked than DATA holds.
      const int32_t column = I(db, o.count);
      const uint32_t most = CheckedCount(o.type == T5C_STRING ? 1 : elements, fit, 0xFFFF);
      if (column < 0 || most == 0) return kInvalid;
      q->count = most << 16 | static_cast<uint32_t>(column);
    }
  }
  return 0;
}

// The done count in STATUS's high half; a STRING read sets the text's length.
void complete(uint8_t* db, const RwOps& o, bool write, int16_t result) {
  SetD(db, o.status, static_cast<int32_t>(static_cast<uint32_t>(g_done) << 16 | static_cast<uint16_t>(result)));
  if (!write && o.type == T5C_STRING && T5Db_String(db, o.data)) {
    uint8_t* rec = T5Db_String(db, o.data);
    const uint32_t n = g_done < rec[0] ? g_done : rec[0];
    rec[1] = static_cast<uint8_t>(n);
    if (n < rec[0]) rec[2 + n] = 0;
  }
}

uint32_t readWrite(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, RwForm f) {
  if (cmd == kInitInstance) {
    g_rwOwner = 0;
    return 0;
  }
  if (cmd != kRun) return Describe(cmd, f.write ? 56 : 44);
  if (!in) return 0;
  const RwOps o = rwOps(op, f);
  const uintptr_t me = placeOf(db, in);
  if (!B(db, o.en)) {
    if (g_rwOwner == me) g_rwOwner = 0;
    SetD(db, o.status, kDisabled);
    return 0;
  }
  if (g_rwOwner && g_rwOwner != me) {
    SetD(db, o.status, kOwned);
    return 0;
  }
  if (!g_rwOwner) {
    int32_t st = fill(db, o, f, &g_request);
    if (st == 0) {
      g_done = 0;
      SetD(db, o.status, 0);
      st = f.write ? CF_DpramWriteFile(0, &g_request) : CF_DpramReadFile(0, &g_request);
    }
    SetD(db, o.status, st);
    if (st != kBusy) return 0;
    g_rwOwner = me;
  }
  if (D(db, o.status) != kBusy) return 0;
  // The read's destination is taken again from the operands at every poll.
  uint8_t* data;
  uint32_t bytes, elements;
  if (!dataOf(db, o, &data, &bytes, &elements)) {
    data = nullptr;
    bytes = 0;
  }
  g_request.data = data;
  g_request.dataSize = bytes;
  g_request.done = &g_done;
  const int16_t r = f.write ? CF_DpramWriteFile(DPRAM_POLL, &g_request) : CF_DpramReadFile(DPRAM_POLL, &g_request);
  if (r == kBusy) SetD(db, o.status, kBusy);
  else complete(db, o, f.write, r);
  return 0;
}

// Copy and delete instance: the path operands, then the instruction image.
constexpr uint32_t kPathA = 0, kPathB = 4, kImage = 8;
constexpr uint32_t kCopySize = 294, kDeleteSize = 290;

// Appends a name (32-bit length in words, text, NUL, even length); false
// when it does not fit.
bool putName(uint8_t* in, uint32_t size, uint32_t* at, const char* text, uint32_t length) {
  const uint32_t words = (length + 2) / 2;
  if (*at + 4 + 2 * words > size) return false;
  Put32(in + *at, words);
  *at += 4;
  std::memset(in + *at, 0, 2 * words);
  std::memcpy(in + *at, text, length);
  *at += 2 * words;
  return true;
}

// Builds the image from the operands (EN, paths..., STATUS): false when the
// paths do not fit the instance.
bool buildImage(uint8_t* db, uint8_t* in, const uint16_t* op, bool copy, uint32_t* imageBytes) {
  const uint32_t size = copy ? kCopySize : kDeleteSize;
  const uint16_t status = op[copy ? 3 : 2];
  Put32(in + kPathA, op[1]);
  Put32(in + kPathB, copy ? op[2] : 0);
  uint8_t* img = in + kImage;
  Put16(img, copy ? kCopy : kDelete);
  Put16(img + 2, 0);
  uint8_t* st = t5lib::Var(db, T5C_DINT, status);
  Put32(img + 4, IecAddress(db, st));
  uint32_t at = kImage + 8;
  if (copy) {
    Put32(in + at, 0);
    at += 4;
  }
  for (int k = 0; k < (copy ? 2 : 1); ++k) {
    uint32_t length;
    const char* text = Text(db, op[1 + k], &length);
    if (!putName(in, size, &at, text ? text : "", text ? length : 0)) return false;
  }
  *imageBytes = at - kImage;
  return true;
}

uint32_t copyDelete(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, bool copy) {
  if (cmd == kInitInstance) {
    g_copyOwner = 0;
    return 0;
  }
  if (cmd != kRun) return Describe(cmd, copy ? kCopySize : kDeleteSize);
  if (!in) return 0;
  const uintptr_t me = placeOf(db, in);
  const uint16_t status = op[copy ? 3 : 2];
  int32_t result = D(db, status);
  uint32_t bytes = 0;
  bool fits = true;
  if (!g_copyOwner) fits = buildImage(db, in, op, copy, &bytes);
  else bytes = (copy ? kCopySize : kDeleteSize) - kImage;
  const bool en = B(db, op[0]);
  if (!en) {
    if (g_copyOwner == me) {
      g_copyOwner = 0;
      File_AccessImage(in + kImage, bytes, 0, &result, &g_copyKey);
    }
    SetD(db, status, kDisabled);
    return 0;
  }
  if (g_copyOwner && g_copyOwner != me) {
    SetD(db, status, kOwned);
    return 0;
  }
  if (!g_copyOwner) {
    uint32_t la = 0, lb = 0;
    Text(db, op[1], &la);
    if (copy) Text(db, op[2], &lb);
    if (la == 0 || (copy && lb == 0)) {
      SetD(db, status, kMissing);
      return 0;
    }
    if (!fits) {
      SetD(db, status, kInvalid);
      return 0;
    }
    // What the channel still holds for the blocks has no owner any more (an
    // application stopped or started anew meanwhile): it ends before this
    // operation starts, so neither its result nor its hold reaches this one.
    int32_t orphan = 0;
    File_AccessImage(in + kImage, bytes, 0, &orphan, &g_copyKey);
    File_AccessImage(in + kImage, bytes, 1, &result, &g_copyKey);
    SetD(db, status, result);
    if (result == kBusy) g_copyOwner = me;
    return 0;
  }
  if (result == kBusy) {
    File_AccessImage(in + kImage, bytes, 1, &result, &g_copyKey);
    SetD(db, status, result);
  }
  return 0;
}

}  // namespace

void MediaReset() {
  g_rwOwner = g_copyOwner = g_renameOwner = 0;
  g_request = DpramFileReq{};
  g_done = 0;
}

#define T5PFB_RW(name, write, array)                                                     \
  uint32_t name(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) { \
    return readWrite(cmd, db, in, op, RwForm{write, array});                             \
  }
T5PFB_RW(READ_CF, false, false)
T5PFB_RW(READ_CF2, false, true)
T5PFB_RW(WRITE_CF, true, false)
T5PFB_RW(WRITE_CF2, true, true)
#undef T5PFB_RW

// EN, SOURCE, DEST, STATUS.
uint32_t COPY_CF(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return copyDelete(cmd, db, in, op, true);
}
// EN, PATH, STATUS.
uint32_t DELETE_CF(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return copyDelete(cmd, db, in, op, false);
}

// EN, OLDNAME, NEWNAME, STATUS.
uint32_t RENAME_CF(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd == kInitInstance) {
    g_renameOwner = 0;
    return 0;
  }
  if (cmd != kRun) return Describe(cmd, 8);
  if (!in) return 0;
  const uintptr_t me = placeOf(db, in);
  const uint16_t status = op[3];
  if (!B(db, op[0])) {
    if (g_renameOwner == me) g_renameOwner = 0;
    SetD(db, status, kDisabled);
    return 0;
  }
  if (g_renameOwner && g_renameOwner != me) {
    SetD(db, status, kOwned);
    return 0;
  }
  if (!g_renameOwner) {
    // Texts as NUL-terminated copies (the variables' texts need not end in NUL).
    char from[256], to[256];
    uint32_t la, lb;
    const char* a = Text(db, op[1], &la);
    const char* b = Text(db, op[2], &lb);
    std::memcpy(from, a ? a : "", a ? la : 0);
    from[a ? la : 0] = 0;
    std::memcpy(to, b ? b : "", b ? lb : 0);
    to[b ? lb : 0] = 0;
    SetD(db, status, 0);
    const int16_t st = CF_DpramRenameFile(0, from, to);
    SetD(db, status, st);
    if (st != kBusy) return 0;
    g_renameOwner = me;
  }
  if (D(db, status) == kBusy) SetD(db, status, CF_DpramRenameFile(DPRAM_POLL, nullptr, nullptr));
  return 0;
}

}  // namespace t5pfb
