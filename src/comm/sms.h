// Messaging table and SMS service: contacts and groups, send messages that go
// out when a trigger bit rises, receive messages whose templates write
// registers, value fields in message texts, and the status and storage
// registers. Runs in the PLC scan (SMS_Scanner) and drives the modem through
// the AT engine's SMS commands.
#pragma once

#include <cstdint>

#include "comm/at_cmd.h"

constexpr uint32_t SMS_MAGIC_V1 = 0x534D5631;    // "SMV1": the current format
constexpr uint32_t SMS_MAGIC_NONE = 0x4E4F534D;  // no messaging part
constexpr uint32_t SMS_HEADER = 100;
constexpr int SMS_MAX_RECORDS = 256;
constexpr int SMS_GROUP_MAX = 32;
constexpr int SMS_STORAGE_WORDS = 80;
constexpr int SMS_TEXT_MAX = 511;
constexpr int SMS_DESC_MAX = 140;

// Words of the status block (the status register and the 5 that follow).
constexpr int SMS_ST_FLAGS = 0, SMS_ST_SIGNAL = 1, SMS_ST_UNKNOWN_SENDER = 2, SMS_ST_SENT = 4, SMS_ST_RECEIVED = 5;
constexpr uint16_t SMS_ST_SEND_FAILED = 0x4000, SMS_ST_SEND_TIMEOUT = 0x8000;

// Sections of the loaded table: offsets into the messaging part and counts.
struct SmsTableMap {
  const uint8_t* table;  // the messaging part (null: none)
  uint32_t size;         // its size in bytes
  uint32_t contacts, rxRecords, txRecords, fields, rxDesc, txDesc, pool;
  uint32_t fieldBytes, poolLength;
};
extern SmsTableMap CfgSetUp;

extern uint32_t MagicID;
extern uint8_t RvPresent;
extern uint8_t SendState;
extern uint8_t RecvState;
extern uint8_t SMSTableCheckFG;
extern uint8_t ModemStartDelay;
extern uint16_t Status[6];
extern uint16_t SmsContactCount, SmsRxCount, SmsTxCount;
extern uint32_t ReceiveSMSDuration;
extern uint32_t StatusRegister;
extern uint32_t StorageRegister;

void SMS_Start();
void SMS_Stop();
void SMS_Scanner();
void SmsStructInit(const uint8_t* table, SmsTableMap* map);
int SMSTableCheck(const SmsTableMap* map);
void PrepareSMS(SmsTableMap* map);
// Prints field `field` into `text` (at least 40 bytes); the register read's result.
int GetDataFromReg(int field, char* text, const SmsTableMap* map);
// Writes a value text over the field's place in a message text of `room`
// bytes at `place`; the length of the value text.
int DataFormat(char* place, uint32_t room, const char* value, int field, const SmsTableMap* map);
// Next "position:field:" pair of a descriptor text from *pos; false at its end.
bool FieldExtractor(const char* text, uint32_t* pos, uint32_t length, uint32_t* position, uint32_t* field);

// Reception (sms_rx).
void ReceiveSMSTelit();
int ParseSMS(char* templ, int record, char* message, const SmsTableMap* map);

// Writes 80 zero words, then up to 160 characters of text, to the storage registers.
void SMS_Store(const char* text);
// True when the text of length n has at least one digit and only digits,
// with a '+' allowed in front.
bool SMS_NumberValid(const char* text, uint32_t n);
// Bounded view of the record at `offset` of the messaging part.
struct UTIL_Record SMS_Rec(const SmsTableMap* map, uint32_t offset, uint32_t length);

// The service and its reception back to power-up.
void SMS_ResetState();
void SMSRx_ResetState();
// A new table decoded: a message taken but not yet matched is judged by its contacts.
void SMSRx_NewTable();
