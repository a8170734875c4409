// Serial Modbus for the IEC blocks: master requests from an IEC command,
// responses into its element buffer, and slave answers from an IEC slave
// map. Bits are one byte per bit; 32-bit elements are two registers each,
// low half first.
#include <cstring>

#include "comm/modapi.h"
#include "comm/modbus.h"
#include "core/base/modbus_fn.h"

namespace {

// Translates between Modbus frames and the element tables of the IEC blocks, for both ends of the
// line. As a master, T5_MOD_ReqBuild checks a command, writes the request into the port's frame
// buffer and keeps a copy of the command; T5_MOD_RspProcess later needs that copy to check the
// answer and find where its data go. The requestOut flag links the two: a build that succeeds sets
// it, the matching answer clears it. As a slave, T5_MOD_SlaveFunction runs a request against the
// map behind the port's request data and writes the answer over the request body.
constexpr int EXC_FUNCTION = 1;
constexpr int EXC_ADDRESS = 2;
constexpr int EXC_VALUE = 3;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Register r of a table of elements (16-bit, or 32-bit as two registers).
uint16_t getReg(const uint8_t* table, uint16_t kind, uint32_t r) {
  uint16_t v;
  // Elements are in the machine's own byte order, and memcpy puts no alignment demand on the
  // table. Register 5 of a 32-bit table is the second half of element 2, at byte 4 * 2 + 2 * 1 =
  // 10.
  if (kind == T5MOD_KIND_32) std::memcpy(&v, table + 4 * (r / 2) + 2 * (r % 2), 2);
  else std::memcpy(&v, table + 2 * r, 2);
  return v;
}
void setReg(uint8_t* table, uint16_t kind, uint32_t r, uint16_t v) {
  if (kind == T5MOD_KIND_32) std::memcpy(table + 4 * (r / 2) + 2 * (r % 2), &v, 2);
  else std::memcpy(table + 2 * r, &v, 2);
}
// Works in 32 bits, so 65,535 wide elements give 131,070 registers without wrapping.
uint32_t regsOf(uint16_t elements, uint16_t kind) { return kind == T5MOD_KIND_32 ? 2u * elements : elements; }

// Packs count one-byte bits into the line, least significant first.
void packBits(uint8_t* line, const uint8_t* bits, uint32_t count) {
  // The loop only sets ones, so the bytes are cleared first, which also zeroes the padding. Ten
  // bits take two bytes; with bits 0 and 9 set they are 0x01 and 0x02.
  std::memset(line, 0, (count + 7) / 8);
  for (uint32_t k = 0; k < count; ++k)
    if (bits[k]) line[k / 8] = static_cast<uint8_t>(line[k / 8] | 1u << (k % 8));
}
// Writes exactly count bytes of 0 or 1; padding bits in the last line byte are not looked at.
void unpackBits(uint8_t* bits, const uint8_t* line, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) bits[k] = (line[k / 8] >> (k % 8)) & 1u;
}

// A null table fits nothing, so an area the map leaves out is answered as an address error. With
// 10 entries, first 8 and count 2 fit, count 3 does not.
bool fitsTable(const uint8_t* table, uint32_t size, uint32_t first, uint32_t count) {
  return table && static_cast<uint64_t>(first) + count <= size;
}

}  // namespace

int T5_MOD_ReqBuild(ModbusPortCtl* ctx, const T5ModCommand* cmd) {
  // Cleared before the checks, so every early return below leaves no request out, not even the
  // former one.
  ctx->requestOut = 0;
  if (!cmd) return MOD_ERR_AREA;
  const T5ModCommand c = *cmd;
  if (c.station > 247) return MOD_ERR_STATION;
  if (!c.data) return MOD_ERR_AREA;
  const bool wide = c.kind == T5MOD_KIND_32;
  // The protocol counts registers: 60 wide elements are 120 registers on the line.
  const uint32_t regs = wide ? 2u * c.count : c.count;
  uint8_t* f = ctx->frame;
  f[0] = static_cast<uint8_t>(c.station);
  f[1] = static_cast<uint8_t>(c.function);
  putBe16(f + 2, c.address);
  int length = 6;
  // The offset counts elements, so offset 3 means byte 12 for 32-bit elements, 6 for 16-bit ones
  // and 3 for bits.
  uint8_t* words = c.data + (wide ? 4u : 2u) * c.offset;
  uint8_t* bits = c.data + c.offset;
  using enum MbFn;
  MbFn fn;
  if (!MbFn_Of(c.function, &fn)) return MOD_ERR_FUNCTION;
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS:
      if (c.count == 0 || c.count > MOD_MAX_BITS) return MOD_ERR_COUNT;
      putBe16(f + 4, c.count);
      break;
    case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS:
      // The limit applies to registers, so a wide command reaches it with half as many elements.
      if (c.count == 0 || regs > MOD_MAX_WORDS) return MOD_ERR_COUNT;
      putBe16(f + 4, static_cast<uint16_t>(regs));
      break;
    case WRITE_SINGLE_COIL:
      putBe16(f + 4, bits[0] ? 0xFF00 : 0x0000);
      break;
    case WRITE_SINGLE_REGISTER: {
      // The function-16 body under function code 6: one element.
      uint16_t quantity = wide ? 2 : 1;
      // The count of the command plays no part here. A wide element gives quantity 2, four value
      // bytes and a length of 11; the slave side tells this layout from the standard one by its
      // length.
      putBe16(f + 4, quantity);
      f[6] = static_cast<uint8_t>(2 * quantity);
      for (uint32_t r = 0; r < quantity; ++r) putBe16(f + 7 + 2 * r, getReg(words, c.kind, r));
      length = 7 + 2 * quantity;
      break;
    }
    case WRITE_MULTIPLE_COILS:
      if (c.count == 0 || c.count > MOD_MAX_BITS) return MOD_ERR_COUNT;
      putBe16(f + 4, c.count);
      // Ten coils need (10 + 7) / 8 = 2 bytes, which makes the frame 9 bytes long without check
      // bytes.
      f[6] = static_cast<uint8_t>((c.count + 7u) / 8u);
      packBits(f + 7, bits, c.count);
      length = 7 + f[6];
      break;
    case WRITE_MULTIPLE_REGISTERS:
      if (c.count == 0 || regs > MOD_MAX_WORDS) return MOD_ERR_COUNT;
      putBe16(f + 4, static_cast<uint16_t>(regs));
      f[6] = static_cast<uint8_t>(2 * regs);
      for (uint32_t r = 0; r < regs; ++r) putBe16(f + 7 + 2 * r, getReg(words, c.kind, r));
      length = static_cast<int>(7 + 2 * regs);
      break;
    case READ_EXCEPTION_STATUS: case DIAGNOSTICS: case REPORT_SERVER_ID: case MASK_WRITE_REGISTER:
    case READ_WRITE_MULTIPLE_REGISTERS: case ENCAPSULATED_INTERFACE: case IDENTIFICATION_BYTE:
    case SIXTEEN_SIX_BYTE_VALUES:
      return MOD_ERR_FUNCTION;
  }
  // The command is stored only once it has built. Length, result and requestOut are set before the
  // frame is queued, so the send and the later answer find them ready.
  ctx->iecCommand = c;
  ctx->length = static_cast<uint16_t>(length);
  ctx->result = 0;
  ctx->requestOut = 1;
  MOD_SendFrame(ctx);
  return 0;
}

// Leaves its outcome in result: done, the exception bit, or MOD_RESULT_LENGTH for an answer that
// does not match the command.
void T5_MOD_RspProcess(ModbusPortCtl* ctx) {
  const uint8_t* f = ctx->frame;
  const int len = ctx->length;
  const T5ModCommand& c = ctx->iecCommand;
  if (!ctx->requestOut || len < 2) return;  // no request out: noise
  // A frame from another station returns before requestOut is cleared, so the wait for the right
  // one goes on. Station 0 takes an answer from any address.
  if (c.station != 0 && f[0] != c.station) return;
  ctx->requestOut = 0;
  if (f[1] & 0x80) {
    uint8_t x = len >= 3 ? f[2] : 0;
    // Exception 2 becomes 4096 << 1 = 8192, and exception 4 fills the top bit of the 16-bit
    // result. A missing code or one beyond 4 counts as a bad answer.
    ctx->result = (x >= 1 && x <= 4) ? static_cast<uint16_t>(4096u << (x - 1)) : MOD_RESULT_LENGTH;
    return;
  }
  if (f[1] != c.function || !c.data) {
    ctx->result = MOD_RESULT_LENGTH;
    return;
  }
  const bool wide = c.kind == T5MOD_KIND_32;
  MbFn fn;
  // Only reads carry data to store. A write is done once station and function match; its echoed
  // fields are not compared.
  if (MbFn_Of(c.function, &fn) && MbFn_Info(fn).access == MB_READ) {
    const bool bits = MbFn_Bits(fn);
    const uint32_t regs = wide ? 2u * c.count : c.count;
    const uint32_t bytes = bits ? (c.count + 7u) / 8u : 2u * regs;
    // The byte count must be the one the command implies: 2 for ten bits, 12 for three 32-bit
    // elements. Nothing is stored before this test, so a bad answer leaves the element buffer as
    // it was.
    if (len < 3 || f[2] != bytes || static_cast<uint32_t>(len) < 3 + bytes) {
      ctx->result = MOD_RESULT_LENGTH;
      return;
    }
    if (bits) {
      unpackBits(c.data + c.offset, f + 3, c.count);
    } else {
      uint8_t* words = c.data + (wide ? 4u : 2u) * c.offset;
      for (uint32_t r = 0; r < regs; ++r) setReg(words, c.kind, r, be16(f + 3 + 2 * r));
    }
  }
  ctx->result = MOD_RESULT_DONE;
}

// p is the request body after the function code, n its length. True with *exception set refuses
// the request; true with *answer set means the answer stands in p; false leaves the function to
// the caller.
bool T5_MOD_SlaveFunction(ModbusPortCtl* ctx, uint8_t function, uint8_t* p, int n, int* exception, int* answer) {
  const T5ModSlaveMap* m = reinterpret_cast<const T5ModSlaveMap*>(ctx->request.data);
  if (!m) return false;
  const uint16_t kind = m->kind;
  using enum MbFn;
  MbFn fn;
  if (!MbFn_Of(function, &fn)) return false;
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: {
      if (n < 4) { *exception = EXC_VALUE; return true; }
      // Taken into locals first, because the answer is written over these bytes.
      uint16_t address = be16(p), count = be16(p + 2);
      const bool coils = MbFn_Outputs(fn);
      const uint8_t* table = coils ? m->coils : m->inputs;
      uint32_t size = coils ? m->coilCount : m->inputCount;
      // The count is judged before the address, so a request wrong in both gets the value
      // exception.
      if (count == 0 || count > MOD_MAX_BITS) { *exception = EXC_VALUE; return true; }
      if (!fitsTable(table, size, address, count)) { *exception = EXC_ADDRESS; return true; }
      p[0] = static_cast<uint8_t>((count + 7u) / 8u);
      packBits(p + 1, table + address, count);
      *answer = 1 + p[0];
      return true;
    }
    case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS: {
      if (n < 4) { *exception = EXC_VALUE; return true; }
      uint16_t address = be16(p), count = be16(p + 2);
      const bool holding = MbFn_Outputs(fn);
      const uint8_t* table = holding ? m->holdingRegs : m->inputRegs;
      // Line addresses count registers, so a map of 50 wide elements answers for registers 0 to
      // 99.
      uint32_t size = regsOf(holding ? m->holdingRegCount : m->inputRegCount, kind);
      if (count == 0 || count > MOD_MAX_WORDS) { *exception = EXC_VALUE; return true; }
      if (!fitsTable(table, size, address, count)) { *exception = EXC_ADDRESS; return true; }
      p[0] = static_cast<uint8_t>(2u * count);
      for (uint32_t r = 0; r < count; ++r) putBe16(p + 1 + 2 * r, getReg(table, kind, address + r));
      *answer = 1 + p[0];
      return true;
    }
    case WRITE_SINGLE_COIL: {
      if (n < 4) { *exception = EXC_VALUE; return true; }
      uint16_t address = be16(p);
      if (!fitsTable(m->coils, m->coilCount, address, 1)) { *exception = EXC_ADDRESS; return true; }
      // The line value for on is 0xFF00, whose first byte has bit 0 set; 0x0000 clears the coil.
      m->coils[address] = p[2] & 1u;
      *answer = 4;
      return true;
    }
    case WRITE_SINGLE_REGISTER: case WRITE_MULTIPLE_REGISTERS: {
      // Function 6 of standard length writes one register; the function-16
      // layout (address, quantity, byte count, values) when the length says so.
      uint16_t address = be16(p);
      uint32_t count;
      const uint8_t* values;
      // Four bytes are just address and value. The longer layout needs at least five before its
      // byte count can be read.
      if (fn == WRITE_SINGLE_REGISTER && n == 4) {
        count = 1;
        values = p + 2;
      } else {
        if (n < 5) { *exception = EXC_VALUE; return true; }
        count = be16(p + 2);
        uint8_t bytes = p[4];
        // Count, byte count and length must agree exactly: two registers mean 4 value bytes and a
        // body of 9.
        if (count == 0 || count > MOD_MAX_WORDS || bytes != 2 * count || n != 5 + bytes) {
          *exception = EXC_VALUE;
          return true;
        }
        values = p + 5;
      }
      // The whole range is checked before the first register changes, so a refused write has no
      // partial effect.
      if (!fitsTable(m->holdingRegs, regsOf(m->holdingRegCount, kind), address, count)) {
        *exception = EXC_ADDRESS;
        return true;
      }
      for (uint32_t r = 0; r < count; ++r) setReg(m->holdingRegs, kind, address + r, be16(values + 2 * r));
      *answer = 4;  // address and value, or address and quantity
      return true;
    }
    case WRITE_MULTIPLE_COILS: {
      if (n < 5) { *exception = EXC_VALUE; return true; }
      uint16_t address = be16(p), count = be16(p + 2);
      uint8_t bytes = p[4];
      if (count == 0 || count > MOD_MAX_BITS || bytes != (count + 7u) / 8u || n < 5 + bytes) {
        *exception = EXC_VALUE;
        return true;
      }
      if (!fitsTable(m->coils, m->coilCount, address, count)) { *exception = EXC_ADDRESS; return true; }
      unpackBits(m->coils + address, p + 5, count);
      *answer = 4;
      return true;
    }
    case MASK_WRITE_REGISTER: {
      if (n < 6) { *exception = EXC_VALUE; return true; }
      uint16_t address = be16(p), andMask = be16(p + 2), orMask = be16(p + 4);
      if (!fitsTable(m->holdingRegs, regsOf(m->holdingRegCount, kind), address, 1)) {
        *exception = EXC_ADDRESS;
        return true;
      }
      uint16_t cur = getReg(m->holdingRegs, kind, address);
      // Bits set in andMask keep their value, the others come from orMask: 0x00FF with masks
      // 0x00F0 and 0x0105 becomes 0x01F5.
      setReg(m->holdingRegs, kind, address, static_cast<uint16_t>((cur & andMask) | (orMask & ~andMask)));
      *answer = 6;  // the echo
      return true;
    }
    case READ_WRITE_MULTIPLE_REGISTERS: {
      // The write range first, then the read range, both on the holding map.
      if (n < 9) { *exception = EXC_VALUE; return true; }
      uint16_t readAddr = be16(p), readCount = be16(p + 2), writeAddr = be16(p + 4), writeCount = be16(p + 6);
      uint8_t bytes = p[8];
      if (readCount == 0 || readCount > MOD_MAX_WORDS || writeCount == 0 || writeCount > MOD_MAX_WORDS ||
          bytes != 2u * writeCount || n < 9 + bytes) {
        *exception = EXC_VALUE;
        return true;
      }
      const uint32_t size = regsOf(m->holdingRegCount, kind);
      // Both ranges must fit before anything is written, so a bad read range also stops the write.
      if (!fitsTable(m->holdingRegs, size, writeAddr, writeCount) ||
          !fitsTable(m->holdingRegs, size, readAddr, readCount)) {
        *exception = EXC_ADDRESS;
        return true;
      }
      // Writing first lets an overlapping read return the new values. It also uses up the data at
      // p + 9 before the answer, growing from p + 1, covers it.
      for (uint32_t r = 0; r < writeCount; ++r) setReg(m->holdingRegs, kind, writeAddr + r, be16(p + 9 + 2 * r));
      p[0] = static_cast<uint8_t>(2u * readCount);
      for (uint32_t r = 0; r < readCount; ++r) putBe16(p + 1 + 2 * r, getReg(m->holdingRegs, kind, readAddr + r));
      *answer = 1 + p[0];
      return true;
    }
    case READ_EXCEPTION_STATUS: case DIAGNOSTICS: case REPORT_SERVER_ID: case ENCAPSULATED_INTERFACE:
    case IDENTIFICATION_BYTE: case SIXTEEN_SIX_BYTE_VALUES:
      return false;  // diagnostics and the rest as for the register file
  }
  return false;
}
