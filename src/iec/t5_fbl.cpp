// Function-block and custom-function rows and the handler registry.
#include "iec/t5_fbl.h"

#include <array>

#include "graphics/util.h"
#include "iec/t5_db.h"

namespace {

constexpr uint32_t kHandlers = 256;
std::array<T5FbHandler, kHandlers> g_handlers{};

// Database address at a stored offset, null for 0 or outside the block.
uint8_t* at(uint8_t* db, uint32_t off, int table) {
  if (!off) return nullptr;
  uint32_t start = T5Db_TableOffset(db, table), size = T5Db_TableSize(db, table);
  return off >= start && off < start + size ? db + off : nullptr;
}

}  // namespace

uint32_t T5VMFbl_HandlerId(T5FbHandler handler) {
  if (!handler) return 0;
  for (uint32_t i = 0; i < kHandlers; ++i) {
    if (g_handlers[i] == handler) return i + 1;
    if (!g_handlers[i]) {
      g_handlers[i] = handler;
      return i + 1;
    }
  }
  return 0;
}

T5FbHandler T5VMFbl_Handler(uint32_t id) { return id && id <= kHandlers ? g_handlers[id - 1] : nullptr; }

bool T5VMFbl_GetInstance(uint8_t* db, uint32_t n, T5FbCall* call) {
  if (n == 0 || n >= T5Db_Alloc(db, T5TB_FBINST) || n > T5Db_Count(db, T5TB_FBINST)) return false;
  uint8_t* r = T5Db_Table(db, T5TB_FBINST) + T5FBI_SIZE * n;
  call->handler = T5VMFbl_Handler(UTIL_GetDword(r + T5FBI_HANDLER));
  call->classData = at(db, UTIL_GetDword(r + T5FBI_CLASSDATA), T5TB_FCLSDATA);
  call->instanceData = at(db, UTIL_GetDword(r + T5FBI_DATA), T5TB_FBINSTDATA);
  return call->handler != nullptr;
}

bool T5VMFbl_GetCustomFunction(uint8_t* db, uint32_t n, T5FbCall* call) {
  if (n == 0 || n >= T5Db_Alloc(db, T5TB_CUSFCT) || n > T5Db_Count(db, T5TB_CUSFCT)) return false;
  uint8_t* r = T5Db_Table(db, T5TB_CUSFCT) + T5CFC_SIZE * n;
  *call = {};
  call->handler = T5VMFbl_Handler(UTIL_GetDword(r + T5CFC_HANDLER));
  return call->handler != nullptr;
}

void* T5Bdll_OpenDynaLinks() { return nullptr; }
void T5Bdll_CloseDynaLinks(void*) {}
int T5Bdll_StartEnumerate() { return 0; }
void T5Bdll_StopEnumerate() {}
int T5Bdll_GetFirstID(uint32_t* id) {
  *id = 0;
  return 0;
}
int T5Bdll_GetNextID(uint32_t*) { return 0; }
const char* T5Bdll_GetName(uint32_t) { return nullptr; }
T5FbHandler T5Bdll_GetProc(uint32_t) { return nullptr; }
