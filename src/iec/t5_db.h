// IEC VM database: one contiguous byte block holding every run-time table of
// an application, addressed by 32-bit offsets from the block's start (never
// host pointers), so the block can be saved whole and loaded at any address.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

constexpr int T5_NBTABLE = 40;
constexpr uint32_t T5_DBHEADER = 640;  // 40 descriptors of 16 bytes
constexpr uint32_t T5_DESC = 16;
// Largest database block the device's memory holds beside the rest of the
// controller. An application that needs more, or a table whose count does not
// fit its 16-bit descriptor field, is refused at sizing (code 1), before
// anything is allocated; the same bound holds for "t5.hot" and for blocks
// the running application allocates.
constexpr uint32_t T5_DBMAXSIZE = 64u << 20;

enum T5Table : int {
  T5TB_STATUS = 0, T5TB_LOG, T5TB_EXEC, T5TB_CODE, T5TB_PROG, T5TB_LOCK, T5TB_DATA8, T5TB_DATA16,
  T5TB_DATA32, T5TB_DATA64, T5TB_TIME, T5TB_ACTIME, T5TB_FCLASS, T5TB_FBINST, T5TB_FCLSDATA,
  T5TB_FBINSTDATA, T5TB_CUSFCT, T5TB_STRING, T5TB_STRBUF, T5TB_RSC, T5TB_STEP, T5TB_TRANS,
  T5TB_UNRES, T5TB_IODATA, T5TB_MAP, T5TB_MAPHASH, T5TB_XV, T5TB_BSAMPLING, T5TB_TASK,
  T5TB_CALLSTACK, T5TB_MBC, T5TB_ASI, T5TB_EA, T5TB_EAXCNX, T5TB_EAXVAR, T5TB_CTSEG, T5TB_CAN1,
  T5TB_CAN2, T5TB_CAN3, T5TB_DRVKIT,
};

// Descriptor fields (offsets inside a 16-byte descriptor).
constexpr uint32_t T5DESC_ADDR = 0, T5DESC_RAW = 4, T5DESC_SIZEOF = 8, T5DESC_COUNT = 10,
                   T5DESC_USED = 12, T5DESC_ALLOC = 14;

// Status record (table 0, 248 bytes).
constexpr uint32_t T5STATUS_SIZE = 248;
constexpr uint32_t T5ST_NAME = 0;           // 16 bytes
constexpr uint32_t T5ST_TRIGGER = 16;       // cycle-time setting
constexpr uint32_t T5ST_DURATION = 20, T5ST_MAXDURATION = 24, T5ST_CURTIME = 28,
                   T5ST_OVERFLOW = 32, T5ST_CYCLES = 36, T5ST_APPID = 40;  // 4 x 32-bit
constexpr uint32_t T5ST_FLAGS = 56, T5ST_PRGPAUSED = 58, T5ST_POSPAUSED = 60, T5ST_PAUSECLEAR = 62,
                   T5ST_LOGCOUNT = 64, T5ST_UNRESCOUNT = 66, T5ST_EXECLEN = 68,
                   T5ST_ACTIMECOUNT = 70, T5ST_BREAKPOINTS = 72;  // 16 x 8 bytes
constexpr uint32_t T5ST_FLAGS2 = 200, T5ST_LOCKCOUNT = 204, T5ST_STACKFRAMES = 208,
                   T5ST_CSVSEP = 210, T5ST_CSVDP = 211, T5ST_TXBCOUNT = 212, T5ST_TXBERROR = 216,
                   T5ST_SECONDS = 220, T5ST_MSREMAIN = 224,
                   T5ST_XMLCOUNT = 228, T5ST_XMLERROR = 232;  // 236..247 reserved

// Status flags.
constexpr uint16_t T5FLAG_RUN = 0x0001, T5FLAG_ERROR = 0x0002, T5FLAG_STEP = 0x0008,
                   T5FLAG_HASLOG = 0x0010, T5FLAG_DEGREES = 0x0020, T5FLAG_LOCKED = 0x0040,
                   T5FLAG_ONECYCLE = 0x0100, T5FLAG_NOEA = 0x0200, T5FLAG_CTSEG = 0x1000,
                   T5FLAG_BKP = 0x2000, T5FLAG_STOPREQ = 0x4000, T5FLAG_BUILD = 0x8400;

// Code descriptor (table 3): 112 bytes, then the heap buffer when it lives here.
constexpr uint32_t T5CODEDESC_SIZE = 112;
constexpr uint32_t T5CD_MAGIC = 0, T5CD_CODESIZE = 4, T5CD_STAMP = 8, T5CD_SFCCRC = 12,
                   T5CD_VARTYPES = 16, T5CD_PASSWORD = 20, T5CD_CTUSED = 24,
                   T5CD_RETAIN = 28,  // 64-byte retain record
                   T5CD_STFENTRY = 92, T5CD_STRTABLENO = 96, T5CD_STRTABLE = 100,
                   T5CD_MAPSTAMP = 104, T5CD_HEAP = 108;
constexpr uint32_t T5CD_MAGIC_VALUE = 0x08000026u;
constexpr uint32_t T5CD_HEAP_MALLOC = 0xFFFFFFFFu;  // heap of separate blocks

// Program row (table 4), 24 bytes.
constexpr uint32_t T5PRG_SIZE = 24;
constexpr uint32_t T5PRG_CODE = 0, T5PRG_WORD2 = 4, T5PRG_KIND = 8, T5PRG_STATUS = 10,
                   T5PRG_SAVEAREA = 12, T5PRG_SAVED = 16, T5PRG_RESUME = 18;

constexpr uint32_t T5TASK_SIZE = 8;  // name offset, program-list offset (in the code image)

// Descriptor access on a 640-byte header (the start of a block).
uint8_t* T5Db_Desc(uint8_t* header, int table);
uint32_t T5Db_TableSize(const uint8_t* header, int table);  // unrounded
uint32_t T5Db_TableOffset(const uint8_t* db, int table);
uint8_t* T5Db_Table(uint8_t* db, int table);
uint16_t T5Db_Count(const uint8_t* db, int table);
uint16_t T5Db_Used(const uint8_t* db, int table);
uint16_t T5Db_Alloc(const uint8_t* db, int table);
uint16_t T5Db_Flags(const uint8_t* db);
void T5Db_SetFlags(uint8_t* db, uint16_t flags);

// Sizes every table of the code into the header: 0, 1 when the code check
// fails or the database would pass T5_DBMAXSIZE or a 16-bit count, else the
// map sizing's code.
int T5VM_GetDBSize(const T5CodeImage& code, uint8_t* header);
uint32_t T5VM_GetTotalDBSize(const uint8_t* header);
// Sets each table's offset; 0, or 1 when the tables would not fit in `size`.
int T5VM_BuildDBMainLinks(uint8_t* db, uint32_t size);
int T5VM_Build(const T5CodeImage& code, uint8_t* db);
int T5VM_BuildEx(const T5CodeImage& code, uint8_t* db, int withIo, int withDrvKit);
void T5VM_ShutDown(uint8_t* db, const char* retainPath);
// A block reloaded from "t5.hot": accepted (0) only when its size is the
// total its own header gives; its tables are then linked and the host
// handles it names forgotten.
// Every table's allocated elements fit its bytes, and its count and used
// count stay within the allocation (what a build always leaves; a reloaded
// block is checked before anything walks its tables).
bool T5VM_CountsFit(const uint8_t* db);
int T5VM_LinkHotDB(uint8_t* db, uint32_t size);

// String entry i (1 .. count) of the STRING pointer table, null when none.
uint8_t* T5Db_String(uint8_t* db, uint32_t i);

// Pieces of the build the hot restart and the on-line change use again.
// Area sizing (used count := initialised, count := declared): 0 or its code.
int T5VM_AreaSizing(const T5CodeImage& code, uint8_t* db, int area);
// Code descriptor fields taken from the code (magic, size, stamps, type
// list, password, string table); the retain record and heap stay.
void T5VM_SetCodeDescriptor(const T5CodeImage& code, uint8_t* db);
void T5VMCode_SetProgramPointers(const T5CodeImage& code, uint8_t* db);
int T5VMCode_SetStringPointers(const T5CodeImage& code, uint8_t* db);
int T5VMCode_BuildTaskList(const T5CodeImage& code, uint8_t* db);
// External-variable pointers: 0 or 34.
int T5VMCode_SetXVPointers(const T5CodeImage& code, uint8_t* db);
// Initial values of each area written to the indices from from[area] (8,
// 16, 32, 64 bits, TIME, STRING) up to the area's used count; complex-type
// records at offsets from `ctFrom` on.
void T5VMCode_ApplyInit(const T5CodeImage& code, uint8_t* db, const uint32_t from[6], uint32_t ctFrom);
// Data table of an area (8, 16, 32, 64 bits, TIME, STRING pointers).
int T5Db_AreaTable(int area);
// Sockets and shared areas a block saved by another run names: forgotten,
// so that nothing closes or uses them (a block reloaded from "t5.hot").
void T5VM_ForgetHostHandles(uint8_t* db);

// Dynamic links of the runtime: the driver kit's (none registered) and the
// user block library; the library's handle, null when none loaded.
void* T5VM_OpenDynaLinks();
void T5VM_CloseDynaLinks(void* handle);

// Creates (or, for a hot restart, relocates) the application heap.
int T5VMCode_AllocHeap(const T5CodeImage& code, uint8_t* db, bool hot);
// Heap record of the running database, null when none.
uint8_t* T5Db_Heap(uint8_t* db);
