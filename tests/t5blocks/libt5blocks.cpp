// A user block library for the IEC runtime's tests ("./libt5blocks.so"):
// a block named like a standard one (TON), one named like a row of the
// custom block table (ABS), a counting block of its own (USERCOUNT, which
// wants keep-alive) and a custom function (USERFUNC). Every call is written
// into a journal the tests read through T5Test_Journal.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_journal;

void note(const char* block, uint16_t command, const char* extra = "") {
  char line[96];
  std::snprintf(line, sizeof line, "%s:%u%s ", block, static_cast<unsigned>(command), extra);
  g_journal += line;
}

const char* const kNames[] = {"TON", "ABS", "USERCOUNT", "USERFUNC"};

// DINT variable i of the database: the 32-bit table's address is in its
// descriptor (table 8, offset from the block's start).
uint8_t* dint(uint8_t* db, uint16_t i) {
  uint32_t off = 0;
  std::memcpy(&off, db + 16 * 8, 4);
  return db + off + 4u * i;
}

}  // namespace

extern "C" {

int T5Blocks_IsValid() {
#ifdef T5BLOCKS_INVALID
  return 0;
#else
  return 1;
#endif
}

const char* T5Blocks_GetBlockName(uint32_t id) {
  return id >= 1 && id <= sizeof kNames / sizeof kNames[0] ? kNames[id - 1] : nullptr;
}

uint32_t TON(uint16_t command, uint8_t*, uint8_t*, uint8_t*, const uint16_t*) {
  note("TON", command);
  return command == 3 ? 64 : 0;
}

uint32_t ABS(uint16_t command, uint8_t*, uint8_t*, uint8_t*, const uint16_t*) {
  note("ABS", command);
  return 0;
}

// Instance: 32-bit count of its runs. Run: count + 1 into the DINT of the
// first operand. Class data: 16 bytes.
uint32_t USERCOUNT(uint16_t command, uint8_t* db, uint8_t* cls, uint8_t* inst, const uint16_t* ops) {
  char extra[48] = "";
  if (command == 12 && ops) std::snprintf(extra, sizeof extra, "=%s", *reinterpret_cast<const char* const*>(ops));
  if (command != 0 && command != 10 && inst) {
    int32_t n = 0;
    std::memcpy(&n, inst, 4);
    if (!extra[0]) std::snprintf(extra, sizeof extra, "@%d", n);
  }
  if (command != 0) note("USERCOUNT", command, extra);
  switch (command) {
    case 0: {
      int32_t n = 0;
      std::memcpy(&n, inst, 4);
      ++n;
      std::memcpy(inst, &n, 4);
      std::memcpy(dint(db, ops[0]), &n, 4);
      return 0;
    }
    case 2: return 16;
    case 3: return 4;
    case 4:
      if (cls) std::memset(cls, 0x5A, 16);
      return 0;
    case 11: return 1;
    default: return 0;
  }
}

// Custom function: result (second operand) := input (first) x 2.
uint32_t USERFUNC(uint16_t command, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* ops) {
  if (command == 9) return 1;
  if (command != 0) return 0;
  int32_t v = 0;
  std::memcpy(&v, dint(db, ops[0]), 4);
  v *= 2;
  std::memcpy(dint(db, ops[1]), &v, 4);
  return 0;
}

const char* T5Test_Journal() { return g_journal.c_str(); }
void T5Test_ClearJournal() { g_journal.clear(); }

}  // extern "C"
