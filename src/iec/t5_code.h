// IEC application code image: section access, check, counts, initial values.
//
// The image is a byte string in the device's little-endian layout. Every read
// goes through a bounded view (a field past the image reads as 0), and
// `T5VMCode_CheckCode` refuses an image whose sections, lists or chains leave it.
#pragma once

#include <cstdint>

// Read-only view of a code image in memory.
struct T5CodeImage {
  const uint8_t* p = nullptr;
  uint32_t size = 0;

  uint8_t b(uint32_t off) const { return off < size ? p[off] : 0; }
  uint16_t w(uint32_t off) const;
  uint32_t d(uint32_t off) const;
  // True when [off, off + len) lies inside the image.
  bool has(uint32_t off, uint32_t len) const { return off <= size && len <= size - off; }
  // Offset of section k (0 = absent).
  uint32_t section(int k) const { return d(4u * static_cast<uint32_t>(k)); }
};

// Sections (word index of the section table).
enum T5Section : int {
  T5SEC_FORMAT = 0, T5SEC_TARGET = 1, T5SEC_APP = 2, T5SEC_CUSTFUNC = 3, T5SEC_CLASSES = 4,
  T5SEC_TASKS = 5, T5SEC_XV = 6, T5SEC_INSTANCES = 7, T5SEC_SIZING = 8, T5SEC_INIT = 9,
  T5SEC_EXT = 10, T5SEC_IODEF = 11, T5SEC_PRGINFO = 12, T5SEC_PROGRAMS = 14, T5SEC_STATUS15 = 15,
  T5SEC_MAP = 16,
};
constexpr uint32_t T5SEC_COUNT = 17;

// Data areas in sizing-record order.
enum T5Area : int { T5AREA_8 = 0, T5AREA_16, T5AREA_32, T5AREA_64, T5AREA_TIME, T5AREA_STRING };
constexpr int T5AREA_COUNT = 6;

// Initial-value sub-offsets of section 9 (each relative to the image start).
constexpr uint32_t T5INIT_8 = 0, T5INIT_16 = 4, T5INIT_32 = 8, T5INIT_64 = 12, T5INIT_TIME = 16,
                   T5INIT_STRVAL = 20, T5INIT_STRLEN = 24, T5INIT_VARTYPES = 28, T5INIT_RETAIN = 36,
                   T5INIT_OPTIONS = 40;

// Extension-table entries (1-based).
enum T5ExtEntry : int {
  T5EXT_PASSWORD = 1, T5EXT_MBCLIENT = 2, T5EXT_ASI = 3, T5EXT_EVENTS = 4, T5EXT_EAXCNX = 5,
  T5EXT_EAXVAR = 6, T5EXT_BUSDRV = 7, T5EXT_NBIO = 8, T5EXT_CTSEG = 9, T5EXT_CTDEF = 10,
  T5EXT_BUSIO = 11, T5EXT_OPTIONS = 12, T5EXT_RECIPES = 13, T5EXT_VLSTS = 14, T5EXT_STRTABLES = 15,
  T5EXT_SIGNALS = 16, T5EXT_CANDEF = 17, T5EXT_HEAP = 18, T5EXT_PRGROOM = 19, T5EXT_ITS = 20,
  T5EXT_OPTIONS2 = 21, T5EXT_INSTNAMES = 22, T5EXT_EAVERS = 24,
};

// Check and build codes.
constexpr int T5RET_OK = 0;
constexpr int T5RET_ERROR = 1;
constexpr int T5RET_BADFORMAT = 2;
constexpr int T5RET_BADTARGET = 3;
constexpr int T5RET_BADVERSION = 4;
constexpr int T5RET_DATA8 = 9, T5RET_DATA16 = 10, T5RET_DATA32 = 11, T5RET_DATA64 = 19,
              T5RET_TIME = 13, T5RET_STRING = 20, T5RET_XV = 34, T5RET_TASKS = 36, T5RET_HEAP = 71;

constexpr int T5MAX_TASK = 8;

// IEC type codes.
enum T5TypeCode : uint16_t {
  T5C_BOOL = 1, T5C_DINT = 2, T5C_REAL = 3, T5C_TIME = 4, T5C_STRING = 5, T5C_SINT = 10,
  T5C_INT = 11, T5C_LINT = 12, T5C_LREAL = 13, T5C_USINT = 14, T5C_UINT = 15, T5C_UDINT = 16,
  T5C_ULINT = 17, T5C_COMPLEX = 127, T5C_EXTERN = 0x80,
};

int T5VMCode_CheckCode(const T5CodeImage& code);

// Offset of extension entry n, 0 when the table is shorter (or absent).
uint32_t T5VMCode_GetExt(const T5CodeImage& code, int entry);

// Sizing record, area group: allocated, initialised and declared counts.
uint32_t T5VMCode_GetAllocCount(const T5CodeImage& code, int area);
uint32_t T5VMCode_GetInitCount(const T5CodeImage& code, int area);
uint32_t T5VMCode_GetDeclCount(const T5CodeImage& code, int area);

uint32_t T5VMCode_GetNbData8(const T5CodeImage& code);
uint32_t T5VMCode_GetNbData16(const T5CodeImage& code);
uint32_t T5VMCode_GetNbData32(const T5CodeImage& code);
uint32_t T5VMCode_GetNbData64(const T5CodeImage& code);
uint32_t T5VMCode_GetNbTime(const T5CodeImage& code);
uint32_t T5VMCode_GetNbActiveTime(const T5CodeImage& code);
uint32_t T5VMCode_GetNbLockFlags(const T5CodeImage& code);
// String count; *dataSize (optional) gets the STRING data size.
uint32_t T5VMCode_GetNbString(const T5CodeImage& code, uint32_t* dataSize);
uint32_t T5VMCode_GetNbProg(const T5CodeImage& code);
uint32_t T5VMCode_GetNbProgAlloc(const T5CodeImage& code);
uint32_t T5VMCode_GetNbProgWithStack(const T5CodeImage& code);
uint32_t T5VMCode_GetCallStackSize(const T5CodeImage& code);
uint32_t T5VMCode_GetCallStackAllocSize(const T5CodeImage& code);
uint32_t T5VMCode_GetNbStep(const T5CodeImage& code);
uint32_t T5VMCode_GetNbTrans(const T5CodeImage& code);
uint32_t T5VMCode_GetNbXV(const T5CodeImage& code);
int32_t T5VMCode_GetHeapSize(const T5CodeImage& code);
uint32_t T5VMCode_GetCTSegAllocSize(const T5CodeImage& code);
uint32_t T5VMCode_GetCTSegUsedSize(const T5CodeImage& code);
// Number of tasks in the chain.
uint32_t T5VMCode_GetNbTask(const T5CodeImage& code);
int T5VMCode_CanHOTBuildTaskList(const T5CodeImage& code);

// Section access.
const char* T5VMCode_GetAppName(const T5CodeImage& code);
uint32_t T5VMCode_GetPassword(const T5CodeImage& code);
uint32_t T5VMCode_GetFullBuildStamp(const T5CodeImage& code);
uint32_t T5VMCode_GetSfcCrc(const T5CodeImage& code);
// Offset of the variable type list (0 when absent).
uint32_t T5VMCode_GetVarTypeList(const T5CodeImage& code);
// Offset of the string table n (1 .. count) and of the default one; 0 when absent.
uint32_t T5VMCode_GetStringTable(const T5CodeImage& code, uint32_t n);
uint32_t T5VMCode_GetDefStringTable(const T5CodeImage& code);
uint32_t T5VMCode_StaticEvents(const T5CodeImage& code);
uint32_t T5VMCode_MBClientConfig(const T5CodeImage& code);
uint32_t T5VMCode_AsiConfig(const T5CodeImage& code);
