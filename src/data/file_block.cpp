// File instructions of the ladder program. Until the channels are built, each
// instruction consumes exactly its words and reports that nothing was done.
#include "data/file_block.h"

#include "ladder/ladder.h"

namespace {

// Name field (two words) and the name: 1..1023 inline words, 0 two
// words holding a string register's address, 1024 and above nothing more.
bool name(LadderPos* position) {
  uint32_t field;
  if (!Lad_Dword(position, &field)) return false;
  if (field == 0) return Lad_Skip(position, 2);
  if (field < 1024) return Lad_Skip(position, field);
  return true;
}

}  // namespace

void File_Init() {}

uint8_t File_Access(LadderPos* position, uint8_t) {
  uint16_t op;
  if (!Lad_Token(position, &op)) return 0;
  switch (op) {
    case 248: {  // the record carries its own length in bytes (bytes 36-37)
      if (lad_end - *position < 18) {
        Lad_Bad();
        return 0;
      }
      uint16_t bytes = (*position)[17];
      if (bytes < 40) {
        Lad_Bad();
        return 0;
      }
      Lad_Skip(position, bytes / 2u - 1u);
      break;
    }
    case 249:  // channel, status, two unused words, source name, destination name
      if (Lad_Skip(position, 5) && name(position)) name(position);
      break;
    case 250:
    case 251:  // fixed part up to byte 24, then the name
      if (Lad_Skip(position, 11)) name(position);
      break;
    case 252:  // channel, status, old name, new name
      if (Lad_Skip(position, 3) && name(position)) name(position);
      break;
    case 253:
      if (Lad_Skip(position, 3)) name(position);
      break;
    case 254:
      Lad_Skip(position, 3);
      break;
    default:
      Lad_Bad();
  }
  return 0;
}
