// Ladder file instructions (opcodes 248-254): their operand blocks, names
// and data blocks decoded against the program and the register file, then
// run on a channel of the file services (data/file_block.h).
#include <cstring>

#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "core/files/cf_csv.h"
#include "core/regs/plc_reg.h"
#include "data/dpram.h"
#include "data/file_block.h"
#include "ladder/lad_media.h"
#include "ladder/ladder.h"

namespace {

constexpr uint16_t ITEMS_WRITE_FORM = 77;
constexpr uint32_t INLINE_NAME_LIMIT = 1024;
// Option bits of the CSV forms.
constexpr uint8_t OPT_DATA_INDEXED = 0x80;
constexpr uint8_t OPT_ROW_FROM_REG = 0x40;
constexpr uint8_t OPT_COUNT_FROM_REG = 0x20;
constexpr uint8_t OPT_WRITE_MODE = 0x0F;
constexpr uint8_t OPT_LINE_END = 0x10;
constexpr uint32_t TYPE_MASK = 0x7FFF;

uint32_t word32(LadderPos op, uint32_t byteOffset) {
  return static_cast<uint32_t>(op[byteOffset / 2]) | static_cast<uint32_t>(op[byteOffset / 2 + 1]) << 16;
}

// Byte storage of a register address and the bytes up to the register file's end.
uint8_t* regBytes(PlcRegAddr address, uint32_t* room) {
  uint8_t* p = PlcReg_Ptr(address, 8);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(plc_reg);
  if (!p || p < base || p >= base + PLC_REG_BYTES) {
    *room = 0;
    return nullptr;
  }
  *room = static_cast<uint32_t>(base + PLC_REG_BYTES - p);
  return p;
}

void registerText(PlcRegAddr address, char* out) {
  uint32_t room = 0;
  const uint8_t* p = regBytes(Lad_Remap(address), &room);
  out[0] = '\0';
  if (p) File_CopyName(out, p, room);
}

// String register: length in the first word's high byte, text behind it.
void stringRegister(PlcRegAddr address, char* out) {
  uint32_t room = 0;
  const uint8_t* p = regBytes(Lad_Remap(address), &room);
  out[0] = '\0';
  if (!p || room < 2) return;
  const uint32_t length = p[1];
  File_CopyName(out, p + 2, length < room - 2 ? length : room - 2);
}

// A channel's name into its request, whole: the request's path has the
// name's room.
void putPath(DpramFileReq& q, const char* name) {
  static_assert(sizeof q.path >= FILE_NAME_ROOM, "a channel's name fits its request");
  const size_t n = strnlen(name, FILE_NAME_ROOM - 1);
  std::memcpy(q.path, name, n);
  q.path[n] = '\0';
}

// Name reference and name at *pos; advances past both.
bool takeName(LadderPos* pos, char* out) {
  uint32_t nameRef;
  if (!Lad_Dword(pos, &nameRef)) return false;
  out[0] = '\0';
  if (nameRef == 0) {
    uint32_t address;
    if (!Lad_Dword(pos, &address)) return false;
    stringRegister(address, out);
    return true;
  }
  if (nameRef < INLINE_NAME_LIMIT) {
    if (static_cast<uint64_t>(lad_end - *pos) < nameRef) return Lad_Bad();
    File_CopyName(out, reinterpret_cast<const uint8_t*>(*pos), nameRef * 2);
    *pos += nameRef;
    return true;
  }
  registerText(nameRef, out);
  return true;
}

uint32_t regValue(PlcRegAddr address, uint32_t bits) {
  uint32_t v = 0;
  PlcReg_Get(&v, Lad_Remap(address), bits);
  return v;
}

// Byte limit and area check of a CSV data block: 86 when it does not fit.
int16_t placeData(FileInsn& f, PlcRegAddr address, uint32_t bytes) {
  if (bytes > DPRAM_FILE_DATA_SIZE) return CF_INVALID;
  uint32_t room = 0;
  uint8_t* p = regBytes(Lad_Remap(address), &room);
  if (!p || bytes > room) return CF_INVALID;
  f.request.data = p;
  f.request.dataSize = bytes;
  return 0;
}

// Decodes the instruction at the opcode; *pos ends past it. 0, 86 for a
// block that does not fit (the instruction still decoded), false on a bad program.
bool decode(LadderPos* pos, FileInsn& f, int16_t* refuse) {
  LadderPos op = *pos - 1;
  f.opcode = op;
  f.op = op[0];
  *refuse = 0;
  uint16_t w;
  uint32_t d;
  switch (f.op) {
    case FILE_OP_CSV_READ:
    case FILE_OP_CSV_WRITE: {
      if (lad_end - *pos < 11) return Lad_Bad();
      f.channel = op[1];
      const uint8_t kind = static_cast<uint8_t>(op[2] & 0xFF), options = static_cast<uint8_t>(op[2] >> 8);
      PlcRegAddr data = word32(op, 6);
      const uint32_t type = op[5] & TYPE_MASK;
      uint32_t row = word32(op, 12), count = word32(op, 16);
      f.status = Lad_Remap(word32(op, 20));
      *pos += 11;
      if (!takeName(pos, f.name)) return false;
      if (options & OPT_DATA_INDEXED) data = regValue(data, 32) * 8u + 1024u;
      if (options & OPT_ROW_FROM_REG) row = regValue(row, 32);
      if (options & OPT_COUNT_FROM_REG) count = regValue(count, 16);
      DpramFileReq& q = f.request;
      q = DpramFileReq{};
      putPath(q, f.name);
      q.kind = kind;
      q.type = type;
      q.count = count;
      q.row = static_cast<int32_t>(row);
      f.csvRead = f.op == FILE_OP_CSV_READ;
      if (!f.csvRead) {
        q.mode = options & OPT_WRITE_MODE;
        q.lineEnd = (options & OPT_LINE_END) ? 1 : 0;
      }
      // A column read's count holds the column (low half) and the most
      // values (high half, 0 for 600): its block takes the values it can
      // deliver, no more than the lines from the first to the last.
      uint64_t values = count;
      if (f.csvRead && static_cast<int32_t>(row) < -1) {
        const uint32_t first = row & 0xFFFFu, last = (row >> 16) & 0x7FFFu;
        values = count >> 16 ? count >> 16 : CSV_COLUMN_MOST;
        if (last >= first && last - first + 1u < values) values = last - first + 1u;
      }
      const uint64_t bytes = static_cast<uint64_t>(CF_TypeWidth(type)) * values / 8u;
      if (bytes > DPRAM_FILE_DATA_SIZE) {
        *refuse = CF_INVALID;
        return true;
      }
      if (type == CSV_BIT && values == 1) {
        uint32_t bit;
        if (!Lad_BitAt(Lad_Remap(data), &bit)) {
          lad_fault = 0;
          *refuse = CF_INVALID;
          return true;
        }
        f.bitAddress = Lad_Remap(data);
        q.dataSize = 1;
        return true;
      }
      *refuse = placeData(f, data, static_cast<uint32_t>(bytes ? bytes : 1));
      return true;
    }
    case FILE_OP_CSV_ITEMS: {
      if (lad_end - *pos < 19) return Lad_Bad();
      const uint32_t length = op[18];
      if (length < 40 || static_cast<uint64_t>(lad_end - op) < length / 2u) return Lad_Bad();
      *pos = op + length / 2u;
      f.channel = op[4];
      DpramFileReq& q = f.request;
      q = DpramFileReq{};
      q.kind = op[5];
      q.byteLength = op[19];
      const uint32_t nameRef = word32(op, 28);
      if (nameRef == 0) stringRegister(word32(op, 32), f.name);
      else if (nameRef < INLINE_NAME_LIMIT) {
        const uint32_t offset = word32(op, 32);
        if (offset >= length) f.name[0] = '\0';
        else File_CopyName(f.name, reinterpret_cast<const uint8_t*>(op) + offset, length - offset);
      } else {
        registerText(nameRef, f.name);
      }
      putPath(q, f.name);
      q.nameBase = reinterpret_cast<const uint8_t*>(op);
      q.nameSize = length;
      PlcRegAddr data;
      if (op[1] == ITEMS_WRITE_FORM) {
        q.form = DPRAM_FORM_COLUMNS_WRITE;
        q.mode = op[6];
        q.header = op[7];
        data = word32(op, 16);
        f.status = Lad_Remap(word32(op, 20));
        q.count = word32(op, 24) & 0xFFFF;
        q.columns = static_cast<uint16_t>(q.count);
        if (40u + 8u * q.count > length) return Lad_Bad();
        q.descriptors = reinterpret_cast<const uint8_t*>(op) + 40;
        f.csvRead = false;
      } else {
        q.form = DPRAM_FORM_COLUMNS_READ;
        data = word32(op, 12);
        f.status = Lad_Remap(word32(op, 16));
        f.resetBit = Lad_Remap(word32(op, 20));
        const uint32_t items = word32(op, 24);
        if (44u + 4u * static_cast<uint64_t>(items) > length) return Lad_Bad();
        q.columns = static_cast<uint16_t>(items);
        q.count = items;
        q.descriptors = reinterpret_cast<const uint8_t*>(op) + 44;
        f.firstIndex = op[20];
        f.indexReg = f.status + 32u;
        f.perRecord = 0;
        for (uint32_t i = 0; i < items; ++i) {
          const uint8_t* item = q.descriptors + 4 * i;
          f.perRecord += item[1] == 0 ? 1u : UTIL_GetWord(item + 2);
        }
        f.csvRead = true;
      }
      *refuse = placeData(f, data, q.byteLength ? q.byteLength : 1);
      return true;
    }
    case FILE_OP_COPY:
      if (!Lad_Token(pos, &w)) return false;
      f.channel = w;
      if (!Lad_Dword(pos, &d)) return false;
      f.status = Lad_Remap(d);
      if (!Lad_Skip(pos, 2)) return false;
      return takeName(pos, f.name) && takeName(pos, f.second);
    case FILE_OP_RENAME:
      if (!Lad_Token(pos, &w)) return false;
      f.channel = w;
      if (!Lad_Dword(pos, &d)) return false;
      f.status = Lad_Remap(d);
      return takeName(pos, f.name) && takeName(pos, f.second);
    case FILE_OP_DELETE:
      if (!Lad_Token(pos, &w)) return false;
      f.channel = w;
      if (!Lad_Dword(pos, &d)) return false;
      f.status = Lad_Remap(d);
      return takeName(pos, f.name);
    case FILE_OP_FORMAT:
      if (!Lad_Token(pos, &w)) return false;
      f.channel = w;
      if (!Lad_Dword(pos, &d)) return false;
      f.status = Lad_Remap(d);
      return true;
    default: return Lad_Bad();
  }
}

}  // namespace

uint8_t File_Access(LadderPos* position, uint8_t power) {
  static FileInsn f;  // one instruction at a time; kept off the scan's stack
  f = FileInsn{};
  ++*position;  // the opcode
  int16_t refuse = 0;
  if (!decode(position, f, &refuse)) return 0;
  return File_Run(f, power, refuse);
}
