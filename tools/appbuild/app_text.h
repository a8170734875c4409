// The application description that appbuild reads, turned into the tables a
// download carries. The format is described in docs/user/appbuild.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace appbuild {

struct Table {
  uint8_t type;          // the table type of the download command
  std::string name;      // file name stem, e.g. "00-ladder"
  std::vector<uint8_t> body;
};

// Where an instruction of the ladder program came from.
struct LadderPlace {
  int first;  // word position of its first token in the program
  int words;
  int line;   // line of the description
  std::string text;
};

// Tables in the order a download sends them: ladder program, I/O
// configuration, network configuration, then the screen tables.
struct Application {
  std::vector<Table> tables;
  std::string source;               // the description's file name
  std::vector<LadderPlace> ladder;  // the ladder program's instructions
  // An IEC application: its name, code image and binding table (the ladder
  // table carries both).
  std::string iecName;
  std::vector<uint8_t> iecCode, iecBindings;
};

// Parses the description. On failure returns false with "FILE:LINE: what"
// in *error (FILE is `source`).
bool Parse(const std::string& text, const std::string& source, Application* out, std::string* error);

// The instruction a ladder error stopped at, from the word position the
// controller reports; null when none of the description's holds it.
const LadderPlace* LadderErrorPlace(const Application& app, uint32_t position);

// Register bit address of a register name such as %R1, %M12, %S5, %SR3,
// %R10.3 (bit 3 of %R10, bits counted 1 to 16). False with a reason when the
// name is not one.
bool RegisterAddress(const std::string& name, uint32_t* address, bool* isBit, std::string* error);

// RGB565 of a colour given by name ("white", "red" ...), as #rrggbb, or
// "none" (-1, where a field allows it). False when not a colour.
bool Colour(const std::string& text, uint16_t* out);

// The 8-byte header the controller keeps in front of a table: CRC-16 of the
// body, 0xFFFF, 32-bit length (little-endian).
std::vector<uint8_t> Header(const std::vector<uint8_t>& body);

}  // namespace appbuild
