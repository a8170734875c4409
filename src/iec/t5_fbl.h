// Function-block and custom-function library: the handler calling form, the
// registry of every available block (standard blocks, the custom block table,
// the optional user library), the binding of the application's classes,
// instances and custom functions to them, and the handlers' life-cycle
// commands. Database rows hold a handler number, never an address.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// result = handler(command, database, class data, instance data, operands)
using T5FbHandler = uint32_t (*)(uint16_t command, uint8_t* db, uint8_t* classData,
                                 uint8_t* instanceData, const uint16_t* operands);

// Handler commands.
constexpr uint16_t T5FBCMD_ACTIVATE = 0, T5FBCMD_GETTYPEID = 1, T5FBCMD_SIZEOFCLASS = 2,
                   T5FBCMD_SIZEOFINSTANCE = 3, T5FBCMD_INITCLASS = 4, T5FBCMD_EXITCLASS = 5,
                   T5FBCMD_INITINSTANCE = 6, T5FBCMD_EXITINSTANCE = 7, T5FBCMD_HOTRESTART = 8,
                   T5FBCMD_ACCEPTCT = 9, T5FBCMD_KEEPALIVE = 10, T5FBCMD_WANTKA = 11,
                   T5FBCMD_SETINSTANCENAME = 12;

// Registered class row (table 12, 36 bytes, rows from 0): name, class data
// size, instance data size, handler number, class data offset, flag, the
// class number in the application's code (0 = not used).
constexpr uint32_t T5FCL_SIZE = 36;
constexpr uint32_t T5FCL_NAME = 0, T5FCL_CLASSSIZE = 16, T5FCL_INSTSIZE = 20, T5FCL_HANDLER = 24,
                   T5FCL_CLASSDATA = 28, T5FCL_FLAGS = 32, T5FCL_CODECLASS = 34;
// Instance row (table 13, 20 bytes, rows 1 .. count - 1): class row, flags,
// handler number, class data offset, instance data offset, value from the code.
constexpr uint32_t T5FBI_SIZE = 20;
constexpr uint32_t T5FBI_CLASS = 0, T5FBI_FLAGS = 2, T5FBI_HANDLER = 4, T5FBI_CLASSDATA = 8,
                   T5FBI_DATA = 12, T5FBI_VALUE = 16;
constexpr uint16_t T5FBI_KEEPALIVE = 0x8000;
// Custom-function row (table 16, 24 bytes, rows 1 .. count - 1): name,
// handler number, resolved flag.
constexpr uint32_t T5CFC_SIZE = 24;
constexpr uint32_t T5CFC_NAME = 0, T5CFC_HANDLER = 16, T5CFC_RESOLVED = 20;
constexpr uint32_t T5FBL_NAME = 16;

// Number (from 1) of a handler, registering it on first use; 0 when the
// registry is full.
uint32_t T5VMFbl_HandlerId(T5FbHandler handler);
// The number of a registered handler, 0 when it is not registered (nothing
// is registered by the look-up).
uint32_t T5VMFbl_FindHandlerId(T5FbHandler handler);
// The registered handlers, by number - 1.
constexpr uint32_t T5FBL_HANDLERS = 1024;
extern T5FbHandler T5VMFbl_Handlers[T5FBL_HANDLERS];
// Handler of a number, null for 0 or an unknown number.
inline T5FbHandler T5VMFbl_Handler(uint32_t id) {
  return id - 1u < T5FBL_HANDLERS ? T5VMFbl_Handlers[id - 1u] : nullptr;
}

// One resolved call target: handler and data addresses inside the database.
struct T5FbCall {
  T5FbHandler handler = nullptr;
  uint8_t* classData = nullptr;
  uint8_t* instanceData = nullptr;
};

// The instance rows of a database with the bounds of their data tables, read
// once for a run of calls by instance number (the interpreter's cycle).
class T5FbInstances {
 public:
  explicit T5FbInstances(uint8_t* db);
  // Instance n (from 1): false when the row is missing or has no handler;
  // a data offset outside its table gives a null address.
  bool get(uint32_t n, T5FbCall* call) const {
    if (n == 0 || n >= count_) return false;
    const uint8_t* r = row(n);
    call->handler = T5VMFbl_Handler(le32(r + T5FBI_HANDLER));
    call->classData = inside(le32(r + T5FBI_CLASSDATA), clsStart_, clsSize_);
    call->instanceData = inside(le32(r + T5FBI_DATA), dataStart_, dataSize_);
    return call->handler != nullptr;
  }
  // Handler number of instance n (0 for none) and its data (null when the
  // row is missing or its data lies outside the table), as get gives them.
  uint32_t handlerId(uint32_t n) const { return n == 0 || n >= count_ ? 0 : le32(row(n) + T5FBI_HANDLER); }
  uint8_t* data(uint32_t n) const { return inside(le32(row(n) + T5FBI_DATA), dataStart_, dataSize_); }
  uint32_t count() const { return count_; }
  // The rows and the bounds of the instance data, for a caller that checks
  // many calls in a row with these held in registers.
  struct Layout {
    uint8_t* db;
    const uint8_t* rows;
    uint32_t count, dataStart, dataSize;
  };
  Layout layout() const { return {db_, rows_, count_, dataStart_, dataSize_}; }
  const uint8_t* row(uint32_t n) const { return rows_ + T5FBI_SIZE * n; }

 private:
  static uint32_t le32(const uint8_t* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  uint8_t* inside(uint32_t off, uint32_t start, uint32_t size) const {
    return off && off - start < size ? db_ + off : nullptr;  // below start wraps past size
  }
  uint8_t* db_;
  const uint8_t* rows_;
  uint32_t count_, clsStart_, clsSize_, dataStart_, dataSize_;
};

// Instance n (from 1) and custom function n (from 1): false when the row is
// missing or has no handler.
bool T5VMFbl_GetInstance(uint8_t* db, uint32_t n, T5FbCall* call);
bool T5VMFbl_GetCustomFunction(uint8_t* db, uint32_t n, T5FbCall* call);

// Work record of one walk over the available blocks.
struct T5FblWork {
  uint8_t* db = nullptr;           // mode 2: the database whose class table is filled
  uint32_t count = 0;              // mode 1
  uint32_t total = 0;              // modes 4 and 6
  uint32_t wantedId = 0;           // mode 6 (0: by name)
  const char* wantedName = nullptr;  // modes 6 and 7
  T5FbHandler handler = nullptr;   // mode 7
  bool found = false;
};
constexpr int T5FBL_COUNT = 1, T5FBL_REGISTER = 2, T5FBL_CLASSSIZE = 4, T5FBL_INSTSIZE = 6,
              T5FBL_FINDPROC = 7;
// Applies `mode` to every block: standard 1 the standard blocks, 0 the
// custom block table then the user library. A mode that finds its block
// stops the walk.
void T5VMFbl_List(int mode, T5FblWork* work, int standard);

// Sizing.
uint32_t T5VMFbl_GetNbClass();
uint32_t T5VMFbl_GetClassDataSize();
uint32_t T5VMFbl_GetInstanceDataSizeExact(const T5CodeImage& code);
// The larger of the exact size and the code's wished raw size.
uint32_t T5VMFbl_GetInstanceDataSize(const T5CodeImage& code);
// Instance rows the code allocates (last instance number + 1) and uses
// (entries of its instance list + 1); custom-function rows (count + 1).
uint32_t T5VMFbl_GetNbInstanceRows(const T5CodeImage& code);
uint32_t T5VMFbl_GetNbInstances(const T5CodeImage& code);
uint32_t T5VMFbl_GetNbCustomRows(const T5CodeImage& code);

// Build, hot restart and stop.
int T5VMFbl_Link(const T5CodeImage& code, uint8_t* db);
int T5VMFbl_InitInstances(const T5CodeImage& code, uint8_t* db, int all);
void T5VMFbl_InitNewInstances(const T5CodeImage& code, uint8_t* db, uint32_t kept);
int T5VMFbl_InitCustomFunctions(const T5CodeImage& code, uint8_t* db);
void T5VMFbl_ShutDown(uint8_t* db);
void T5VMFbl_KeepAlive(uint8_t* db);
uint32_t T5VMFbl_GetInstanceCount(uint8_t* db, const char* className);
// Name of the class of instance n (1 ..) of the running database, null when none.
const char* T5VMFbl_GetInstanceClassName(uint8_t* db, uint32_t n);
// Name of the class the code gives its instance n (1 ..), null when none.
const char* T5VMFbl_GetCodeInstanceClassName(const T5CodeImage& code, uint32_t n);

// Handlers of a missing class and of a missing custom function.
uint32_t T5VMFbl_null(uint16_t command, uint8_t* db, uint8_t* classData, uint8_t* instanceData,
                      const uint16_t* operands);
uint32_t T5VMFCust_null(uint16_t command, uint8_t* db, uint8_t* classData, uint8_t* instanceData,
                        const uint16_t* operands);

// User block library "./libt5blocks.so" (the runtime's folder): loaded when
// it exports T5Blocks_IsValid (answering non-zero) and T5Blocks_GetBlockName;
// its block ids run from 1.
void* T5Bdll_OpenDynaLinks();
void T5Bdll_CloseDynaLinks(void* handle);
int T5Bdll_StartEnumerate();
void T5Bdll_StopEnumerate();
int T5Bdll_GetFirstID(uint32_t* id);
int T5Bdll_GetNextID(uint32_t* id);
const char* T5Bdll_GetName(uint32_t id);
T5FbHandler T5Bdll_GetProc(uint32_t id);
