// Modbus function codes by name, with what each one does: the one table the
// serial engine and its IEC side, the TCP server and the IEC library's master
// and slave read. An engine switches on MbFn without a default, so a code
// added here fails to compile (-Werror=switch) wherever it is not handled;
// a byte from the line becomes an MbFn only through MbFn_Of.
#pragma once

#include <cstdint>

enum class MbFn : uint8_t {
  READ_COILS = 1,
  READ_DISCRETE_INPUTS = 2,
  READ_HOLDING_REGISTERS = 3,
  READ_INPUT_REGISTERS = 4,
  WRITE_SINGLE_COIL = 5,
  WRITE_SINGLE_REGISTER = 6,
  READ_EXCEPTION_STATUS = 7,
  DIAGNOSTICS = 8,
  WRITE_MULTIPLE_COILS = 15,
  WRITE_MULTIPLE_REGISTERS = 16,
  REPORT_SERVER_ID = 17,
  MASK_WRITE_REGISTER = 22,
  READ_WRITE_MULTIPLE_REGISTERS = 23,
  ENCAPSULATED_INTERFACE = 43,
  IDENTIFICATION_BYTE = 65,  // the station's identification byte
  SIXTEEN_SIX_BYTE_VALUES = 101,  // the IEC runtime's client: sixteen 6-byte values (TCP and UDP only)
};

// What a function does to the data model.
enum MbAccess : uint8_t {
  MB_NONE,        // diagnostics and identification: no data object
  MB_READ,        // reads objects
  MB_WRITE,       // writes objects
  MB_READ_WRITE,  // reads some and writes some in one request (mask write, read/write)
};

// Which objects it addresses.
enum MbObjects : uint8_t {
  MB_NO_OBJECTS,
  MB_COILS,              // output bits
  MB_DISCRETE_INPUTS,    // input bits
  MB_HOLDING_REGISTERS,  // output words
  MB_INPUT_REGISTERS,    // input words
};

struct MbFnInfo {
  MbFn fn;
  const char* name;
  MbAccess access;
  MbObjects objects;
  bool single;  // one object, its value in the request (5, 6)
};

inline constexpr MbFnInfo kMbFunctions[] = {
    {MbFn::READ_COILS, "Read Coils", MB_READ, MB_COILS, false},
    {MbFn::READ_DISCRETE_INPUTS, "Read Discrete Inputs", MB_READ, MB_DISCRETE_INPUTS, false},
    {MbFn::READ_HOLDING_REGISTERS, "Read Holding Registers", MB_READ, MB_HOLDING_REGISTERS, false},
    {MbFn::READ_INPUT_REGISTERS, "Read Input Registers", MB_READ, MB_INPUT_REGISTERS, false},
    {MbFn::WRITE_SINGLE_COIL, "Write Single Coil", MB_WRITE, MB_COILS, true},
    {MbFn::WRITE_SINGLE_REGISTER, "Write Single Register", MB_WRITE, MB_HOLDING_REGISTERS, true},
    {MbFn::READ_EXCEPTION_STATUS, "Read Exception Status", MB_NONE, MB_NO_OBJECTS, false},
    {MbFn::DIAGNOSTICS, "Diagnostics", MB_NONE, MB_NO_OBJECTS, false},
    {MbFn::WRITE_MULTIPLE_COILS, "Write Multiple Coils", MB_WRITE, MB_COILS, false},
    {MbFn::WRITE_MULTIPLE_REGISTERS, "Write Multiple Registers", MB_WRITE, MB_HOLDING_REGISTERS, false},
    {MbFn::REPORT_SERVER_ID, "Report Server ID", MB_NONE, MB_NO_OBJECTS, false},
    {MbFn::MASK_WRITE_REGISTER, "Mask Write Register", MB_READ_WRITE, MB_HOLDING_REGISTERS, true},
    {MbFn::READ_WRITE_MULTIPLE_REGISTERS, "Read/Write Multiple Registers", MB_READ_WRITE, MB_HOLDING_REGISTERS,
     false},
    {MbFn::ENCAPSULATED_INTERFACE, "Encapsulated Interface Transport", MB_NONE, MB_NO_OBJECTS, false},
    {MbFn::IDENTIFICATION_BYTE, "Identification Byte", MB_NONE, MB_NO_OBJECTS, false},
    {MbFn::SIXTEEN_SIX_BYTE_VALUES, "Sixteen 6-Byte Values", MB_NONE, MB_NO_OBJECTS, false},
};

// The row of a function code byte, null for a code the table does not name.
constexpr const MbFnInfo* MbFn_Info(unsigned code) {
  for (const MbFnInfo& f : kMbFunctions)
    if (static_cast<unsigned>(f.fn) == code) return &f;
  return nullptr;
}
constexpr const MbFnInfo& MbFn_Info(MbFn fn) { return *MbFn_Info(static_cast<unsigned>(fn)); }

// A named code as MbFn: false (and *fn untouched) for any other byte.
constexpr bool MbFn_Of(unsigned code, MbFn* fn) {
  const MbFnInfo* f = MbFn_Info(code);
  if (!f) return false;
  *fn = f->fn;
  return true;
}

constexpr unsigned MbFn_Code(MbFn fn) { return static_cast<unsigned>(fn); }
// Writes objects only (5, 6, 15, 16).
constexpr bool MbFn_Writes(MbFn fn) { return MbFn_Info(fn).access == MB_WRITE; }
// Addresses bits (coils or discrete inputs).
constexpr bool MbFn_Bits(MbFn fn) {
  return MbFn_Info(fn).objects == MB_COILS || MbFn_Info(fn).objects == MB_DISCRETE_INPUTS;
}
// Addresses the output objects (coils or holding registers), which a write may change.
constexpr bool MbFn_Outputs(MbFn fn) {
  return MbFn_Info(fn).objects == MB_COILS || MbFn_Info(fn).objects == MB_HOLDING_REGISTERS;
}
