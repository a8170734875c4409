// Alarm manager: alarm states from the trigger bits, the active list, the
// history log in battery-backed RAM, group counters, the alarm status register,
// remote acknowledge and clear bits, and the queue of the alarm file writer.
#pragma once

#include <cstdint>

constexpr int ALRM_MAX = 2048;       // alarms, and entries of the active list
constexpr int ALRM_LOG_MAX = 256;    // history-log entries
constexpr uint32_t ALRM_LOG_MAGIC = 0x12345679u;
constexpr uint32_t ALRM_LOG_BYTES = 32u + 32u * ALRM_LOG_MAX;  // header and entries in bbram
constexpr int ALRM_ENTRY_STORED = 30;  // bytes of an entry kept in bbram

// Alarm states (bit 0 unacknowledged, bit 1 active, bit 2 cleared).
constexpr uint16_t ALRM_NORMAL = 0;
constexpr uint16_t ALRM_RETURNED = 1;
constexpr uint16_t ALRM_ACKED = 2;
constexpr uint16_t ALRM_ACTIVE = 3;
constexpr uint16_t ALRM_CLEARED = 4;
// Log events.
constexpr uint16_t ALRM_EV_RETURN = 1;
constexpr uint16_t ALRM_EV_ACK = 2;
constexpr uint16_t ALRM_EV_ALARM = 3;
constexpr uint16_t ALRM_EV_CLEAR = 4;

// AlarmCfg options (byte 5).
constexpr uint8_t ALRM_OPT_RETURN_LEAVES = 0x01;
constexpr uint8_t ALRM_OPT_GRADIENTS = 0x08;
constexpr uint8_t ALRM_OPT_NO_ACK_LOG = 0x10;
constexpr uint8_t ALRM_OPT_NO_CLR_LOG = 0x20;
constexpr uint8_t ALRM_OPT_NO_RTN_LOG = 0x40;
// AlarmCfg word offsets the alarm objects read.
constexpr uint32_t ALRM_CFG_COLOUR_ALARM = 6;   // text of state / event 3
constexpr uint32_t ALRM_CFG_COLOUR_ACKED = 8;   // text of 2 and 4
constexpr uint32_t ALRM_CFG_COLOUR_OTHER = 10;  // text of the others
constexpr uint32_t ALRM_CFG_STATUS = 12;        // six status colours (or gradient offsets)

// Entry of the active list and of the history log. Links are entry codes of
// the entry's own table: 0 none, else 32 x (index + 1), the entry's offset from
// the log header, so that a stored chain can be checked without addresses.
struct AlarmAcb {
  uint32_t newer;    // next newer entry (0 at the newest)
  uint32_t older;    // next older entry (0 at the oldest); in a free list the next free
  uint32_t seq;      // change counter when the entry was last taken or released
  uint16_t state;    // active list: alarm state 1-3; log: event; 0 free
  uint16_t grpMask;
  uint32_t textOff;  // in the string segment
  uint8_t stamp[6];  // AlarmStamp: second, minute, hour, day, month, year % 100
  uint16_t index;    // active list: alarm index; log: own offset in bbram
  uint16_t number;   // log: alarm number
  uint16_t spare;
};

// Alarm-file settings taken from the alarm section.
struct CFAlarmFileConfig {
  uint8_t enable;
  uint8_t dateCode, timeCode;
  uint32_t statusReg;   // PlcRegAddr, 0 = none
  char basePath[132];   // at most 131 characters
};
extern CFAlarmFileConfig CFAlarmFile;
extern uint8_t AlmDwnldFlag;  // the font table carries a character map

void ALRM_Init();
void ALRM_Update();
void ALRM_AckActAcb(AlarmAcb* entry);
void ALRM_AckActAll(uint16_t grpMask);
void ALRM_ClrActAcb(AlarmAcb* entry);
void ALRM_ClrActAll(uint16_t grpMask);
void ALRM_ClrLogAcb(AlarmAcb* entry);
void ALRM_ClrLogAll(uint16_t grpMask);
AlarmAcb* ALRM_GetActPtr();
AlarmAcb* ALRM_GetLogPtr();
AlarmAcb* ALRM_GetNextAcb(AlarmAcb* entry, uint16_t grpMask, uint16_t stateMask);
AlarmAcb* ALRM_GetPrevAcb(AlarmAcb* entry, uint16_t grpMask, uint16_t stateMask);
int ALRM_GetAcbOff(AlarmAcb* entry, uint16_t grpMask);
AlarmAcb* ALRM_GetAcbPtr(AlarmAcb* entry, int n, uint16_t grpMask);
int ALRM_GetGrpLen(AlarmAcb* entry, uint16_t grpMask);
int ALRM_GetLogLen(int* capacity);
// The entry's newer and older neighbours (null at the ends).
AlarmAcb* ALRM_Newer(const AlarmAcb* entry);
AlarmAcb* ALRM_Older(const AlarmAcb* entry);
// Text of day, month, year % 100 (date) or of a stamp (time); the length.
int ALRM_FormatDate(char* out, const uint8_t* dayMonthYear, int code);
int ALRM_FormatTime(char* out, const uint8_t* stamp, int code);
// Date text of a four-digit year by the same codes (1-12); other codes none.
int ALRM_DateText(char* out, int day, int month, int year, int code);
// AlarmStamp from the clock words (system registers 44 to 49).
void LoadStamp(uint8_t* stamp, const uint16_t* clock);
// Widens n 8-bit characters in place into 16-bit little-endian ones (at most 130).
void ConvertSringToUnicode(uint8_t* buffer, int n);
// CSV line of the oldest queued event into 512 bytes (taken off the queue); 0 when none.
int LoadAlarmEventsToBuffer(uint8_t* buffer);
// The line last taken is in the file: the log header records it, so that only
// events after it are queued again when the power went before their lines.
void ALRM_FileLineWritten();
// The write of the line last taken is posted, to put it at this file offset.
void ALRM_FileLinePosted(uint32_t offset);
// The line last taken had its write posted before a power-down (it was
// queued again at the start after it): it may be in the file already, at the
// offset given back.
bool ALRM_FileLineMaybeWritten(uint32_t* offset);
int Alarm_Remote_AckClr_enable();

// For the alarm objects: the alarm section's option byte, a word of it, n
// bytes at an offset from its start (null when they are not all there), and
// an alarm text copied with a terminator (8- or 16-bit characters as the
// program's texts; at most max characters): its character count.
uint8_t ALRM_Options();
uint16_t ALRM_CfgWord(uint32_t offset);
const uint8_t* ALRM_CfgBytes(uint32_t offset, uint32_t n);
int ALRM_TextCopy(uint32_t textOff, void* out, int max);
// Group number 1-16 of a mask as the alarm file writes it.
int ALRM_GroupNumber(uint16_t grpMask);

// What the web side reads of an alarm (number 1-2048): state word, group
// mask, text offset and, while the alarm has an active-list entry of its
// own, that entry's stamp. False for a number outside 1-2048.
struct ALRM_WebView {
  uint16_t state;
  uint16_t grpMask;
  uint32_t textOff;
  bool own;          // an active-list entry of its own
  uint8_t stamp[6];  // its AlarmStamp when own
};
bool ALRM_WebLook(int number, ALRM_WebView* view);
// Asks the control thread to acknowledge alarm `number` at its next alarm
// pass (any thread may ask). Only an alarm with an active-list entry of its
// own is acknowledged then.
void ALRM_RequestAck(int number);
// Oldest entry of the history log (null when empty); walk with ALRM_Newer.
AlarmAcb* ALRM_GetLogOldest();

// Module state back to power-up (tests). The battery-backed area is not touched.
void ALRM_ResetState();

// Listeners of the alarm log; installed at start-up, a null hook does nothing.
struct AlrmHooks {
  void (*logEntryDeleted)(const AlarmAcb* entry);  // before the entry is freed
};
void ALRM_SetHooks(const AlrmHooks& hooks);
// Test hook: after n more battery-backed writes every further write is lost,
// as when power fails; -1 lets all writes through.
void ALRM_CutBbrWrites(int n);
// Events waiting for the alarm file writer.
int ALRM_FileQueueCount();
