// Custom block table (least form: no rows yet).
#include "ieclib/blocks/t5_blocks.h"

int T5Blocks_GetFirstID(uint32_t* id) {
  *id = 0;
  return 0;
}
int T5Blocks_GetNextID(uint32_t* id) {
  ++*id;
  return 0;
}
const char* T5Blocks_GetName(uint32_t) { return nullptr; }
T5FbHandler T5Blocks_GetProc(uint32_t) { return nullptr; }
