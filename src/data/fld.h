// Field module: the descriptor of one shown or edited value, the formatters
// that turn a raw value into its text and the editors that take keys.
//
// Formatters never touch registers: the caller reads the value, hands it over
// and draws `text`. Every fill and conversion is bounded by `textSize` and the
// text is always terminated; the module keeps no text buffers of its own, so
// LrealToStr may run on another thread with its own descriptor.
#pragma once

#include <cstdint>

// Field type codes.
constexpr uint8_t FLD_BINARY = 0;
constexpr uint8_t FLD_UNSIGNED = 1;
constexpr uint8_t FLD_SIGNED = 2;
constexpr uint8_t FLD_HEX = 3;
constexpr uint8_t FLD_REAL = 4;
constexpr uint8_t FLD_REAL_EXP = 5;
constexpr uint8_t FLD_TEXT = 6;
constexpr uint8_t FLD_ENUM = 7;
constexpr uint8_t FLD_PASSWORD = 8;
constexpr uint8_t FLD_TIME = 9;
constexpr uint8_t FLD_IP = 10;
constexpr uint8_t FLD_SECTIMER = 11;
constexpr uint8_t FLD_RECIPE = 14;
constexpr uint8_t FLD_LREAL = 15;
constexpr uint8_t FLD_USER = 16;
constexpr uint8_t FLD_USER_PASSWORD = 17;

struct RCB;
// Whether the register behind `link` keeps a number entered in a field of
// `type` whole: whole numbers are checked (signed for a signed field) against
// the register's width; reals, texts, times and the like are kept as they are.
bool FLD_RegisterHolds(const RCB* link, uint8_t type, uint32_t value);

// flags bits.
constexpr uint8_t FLDF_LEADING_ZEROS = 0x80;
constexpr uint8_t FLDF_COUNTDOWN = 0x40;
constexpr uint8_t FLDF_ALIGN = 0x03;

// Edit states.
constexpr uint8_t FLDS_DISPLAY = 0;
constexpr uint8_t FLDS_SELECTED = 1;
constexpr uint8_t FLDS_TYPING = 2;
constexpr uint8_t FLDS_CURSOR = 3;
constexpr uint8_t FLDS_ITEM = 4;

// Key codes.
constexpr uint8_t FLDK_BACKSPACE = 8;
constexpr uint8_t FLDK_ENTER = 13;
constexpr uint8_t FLDK_SIGN = 14;
constexpr uint8_t FLDK_POINT = 15;
constexpr uint8_t FLDK_DIGIT0 = 16;
constexpr uint8_t FLDK_ESCAPE = 27;
constexpr uint8_t FLDK_LEFT = 28;
constexpr uint8_t FLDK_RIGHT = 29;
constexpr uint8_t FLDK_UP = 30;
constexpr uint8_t FLDK_DOWN = 31;
constexpr uint8_t FLDK_BLANK = 32;
constexpr uint8_t FLDK_CAPS = 253;
constexpr uint8_t FLDK_SHIFT = 254;
constexpr uint8_t FLDK_SHIFT_END = 255;
constexpr int FLD_FILTER_KEYS = 56;  // keys at or above this are dropped by the non-text filters

// keyTap values.
constexpr uint8_t FLD_TAP_FRESH = 0xFF;
constexpr uint8_t FLD_TAP_KEYBOARD = 0xFE;

// Editor results.
constexpr int FLDR_IGNORED = 0;
constexpr int FLDR_COMMITTED = 1;
constexpr int FLDR_CANCELLED = 2;
constexpr int FLDR_CHANGED = 3;
constexpr int FLDR_FULL = 4;

// noData bits.
constexpr uint8_t FLDN_NO_DATA = 0x01;
constexpr uint8_t FLDN_EXTERNAL = 0x10;

struct FldDesc {
  uint8_t type;
  uint8_t flags;
  uint8_t len;
  uint8_t decimals;
  uint32_t min;  // signed for type 2, float bits for 4 and 5
  uint32_t max;
  uint32_t tableOffset;
  uint32_t aux;
  char* text;         // zero-terminated (16-bit characters for a wide enumeration)
  uint16_t textSize;  // bytes of `text`
  const void* table;  // power table, enumeration table or time pattern
  uint32_t weight;
  uint32_t editValue;
  uint32_t savedValue;
  uint16_t timeWords[3];  // time/date: seconds or day, minutes or month, hours or year
  uint16_t savedWords[3];
  uint8_t itemWidth;
  uint8_t itemIndex;
  uint8_t cursor;
  uint8_t textLen;
  uint8_t state;
  uint8_t point;
  uint8_t keyLast;
  uint8_t keyTap;
  uint8_t wide;
  uint8_t wideFont;
  uint8_t stored;  // the last Enter delivered a value to the caller's buffer
  uint8_t noData;
  double lmin, lmax;
  double leditValue, lsavedValue;
};

// Formatters (startEdit 0 shows, non-zero opens an edit).
void FLD_NumUpdate(FldDesc* d, uint32_t value, int startEdit);
void FLD_FloatUpdate(FldDesc* d, uint32_t bits, int startEdit);
void FLD_LrealUpdate(FldDesc* d, double value, int startEdit);
void LrealToStr(FldDesc* d, double value, int leadingZeros);
void FLD_TimeUpdate(FldDesc* d, const uint16_t* words, int startEdit);
void FLD_SecTimeUpdate(FldDesc* d, uint32_t value, int startEdit);
void FLD_EnumUpdate(FldDesc* d, uint32_t value, int startEdit);
void FLD_IPUpdate(FldDesc* d, uint32_t address, int startEdit);
void FLD_BarUpdate(FldDesc* d, uint32_t value, int startEdit);
void FLD_LitUpdate(FldDesc* d, int startEdit);
void IntToStr(FldDesc* d, uint32_t value, int leadingZeros);
void IPToStr(FldDesc* d, uint32_t address, int leadingZeros);
void EnumToStr(FldDesc* d, const uint8_t* table, uint32_t index);
int GetSecTimerFieldSize(char item, const FldDesc* d);
int FLD_EnumSearch(FldDesc* d, const char* text);
// The downloaded enumeration table at an offset of the text tables, or null
// when it (with all its entries) does not lie inside them.
const uint8_t* FLD_EnumTable(uint32_t offset);
// Kind of a built-in enumeration table: its entries name 8-bit texts by their
// offset from the table's start (the texts follow the entries).
constexpr int16_t FLD_ENUM_BUILTIN = -1;
// Lays out a built-in table of `count` entries in ascending value order;
// bytes used, or 0 when it does not fit `size`.
uint32_t FLD_BuiltinEnumTable(uint8_t* out, uint32_t size, const uint32_t* values, const char* const* texts,
                              uint16_t count);
// Entries of an enumeration table (0 for none).
uint32_t FLD_EnumCount(const FldDesc* d);

// Editors.
int KeyFilter(FldDesc* d, uint8_t* key, int type);
int FLD_NumEdit(FldDesc* d, uint32_t* value, uint8_t key);
int FLD_FloatEdit(FldDesc* d, uint32_t* bits, uint8_t key);
int FLD_LrealEdit(FldDesc* d, double* value, uint8_t key);
int FLD_IPEdit(FldDesc* d, uint32_t* value, uint8_t key);
int FLD_EnumEdit(FldDesc* d, uint32_t* value, uint8_t key);
int FLD_TimeEdit(FldDesc* d, uint16_t* words, uint8_t key);
int FLD_SecTimeEdit(FldDesc* d, uint32_t* value, uint8_t key);
int FLD_LitEdit(FldDesc* d, uint8_t key);
// The length a text editor is handed for a field of `len` characters (its
// capacity is one less than the length it is given). A field of 255 keeps
// 255: the length byte would wrap to 0 and the editor open on an empty text.
inline uint8_t FLD_EditorLength(uint8_t len) { return len < 255 ? static_cast<uint8_t>(len + 1) : len; }
int FLD_BarEdit(FldDesc* d, uint32_t* value, uint8_t key);
// Converts a seconds-timer text into editValue; 0 when it is out of min..max
// (editValue then keeps the saved value).
int FLD_TimeConvert(FldDesc* d);

// Module state.
// timezoneAdvance (core/services/rtc.h) decides the time-zone sign letter.
void FLD_Init();
int FLD_ShiftLatched();
int FLD_CapsLock();
// Shift and caps lock off: the on-screen keyboard opens with both off.
void FLD_ClearShift();
