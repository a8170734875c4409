// Services through which blocks, standard functions and the runtime reach the
// variables given to them as operand indices: typed addresses with lock state
// and size, first elements of array operands, the Modbus CRC-16, and typed
// reads and writes of I/O channel groups.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// Address of variable (type, index), null for an unknown type or an index
// outside its table. *locked (optional) gets 1 when its lock bit is set;
// *size (optional) its storage size (STRING: maximum length + 3).
uint8_t* T5Tools_GetAnyParam(uint8_t* db, uint16_t type, uint16_t index, uint8_t* locked,
                             uint16_t* size);
// First element of an array operand: with a complex-type segment the operand
// is a DINT holding the array's byte offset in it, else the first index.
uint8_t* T5Tools_GetAnyArray(uint8_t* db, uint16_t type, uint16_t index);
uint8_t* T5Tools_GetD8Array(uint8_t* db, uint16_t index);
uint8_t* T5Tools_GetD16Array(uint8_t* db, uint16_t index);
uint8_t* T5Tools_GetD32Array(uint8_t* db, uint16_t index);
uint8_t* T5Tools_GetTimeArray(uint8_t* db, uint16_t index);
uint8_t* T5Tools_GetD64Array(uint8_t* db, uint16_t index);
// STRING array: the first entry of the STRING pointer table (*inSegment 0),
// or the first record inside the segment (*inSegment 1).
uint8_t* T5Tools_GetStringArray(uint8_t* db, uint16_t index, uint8_t* inSegment);
// Segment address at the offset held by DINT `index`; null without segment.
uint8_t* T5Tools_GetCTParam(uint8_t* db, uint16_t index);
// CRC-16 of Modbus (0xFFFF, reflected 0xA001, no final XOR).
uint16_t T5Tools_Crc16(const uint8_t* data, uint16_t length);

// I/O channel group: uint16 first variable index, uint16 channel count (read
// little-endian from `group`). Channels past the count read 0 or "" and
// ignore writes; locked variables ignore writes. `code` gives the REAL and
// LREAL flags of the 32- and 64-bit variables.
void T5IOX_WriteChanBool(const uint8_t* group, uint8_t* db, uint16_t chan, uint8_t value);
void T5IOX_WriteChanSint(const uint8_t* group, uint8_t* db, uint16_t chan, uint8_t value);
void T5IOX_WriteChanInt(const uint8_t* group, uint8_t* db, uint16_t chan, int16_t value);
void T5IOX_WriteChanDint(const uint8_t* group, uint8_t* db, const T5CodeImage& code, uint16_t chan,
                         int32_t value);
void T5IOX_WriteChanReal(const uint8_t* group, uint8_t* db, const T5CodeImage& code, uint16_t chan,
                         float value);
void T5IOX_WriteChanLint(const uint8_t* group, uint8_t* db, const T5CodeImage& code, uint16_t chan,
                         int64_t value);
void T5IOX_WriteChanLReal(const uint8_t* group, uint8_t* db, const T5CodeImage& code, uint16_t chan,
                          double value);
void T5IOX_WriteChanCString(const uint8_t* group, uint8_t* db, uint16_t chan, const char* text);
// Counted text: length byte, then the characters.
void T5IOX_WriteChanBinString(const uint8_t* group, uint8_t* db, uint16_t chan, const uint8_t* counted);
uint8_t T5IOX_ReadChanBool(const uint8_t* group, uint8_t* db, uint16_t chan);
uint8_t T5IOX_ReadChanSint(const uint8_t* group, uint8_t* db, uint16_t chan);
int16_t T5IOX_ReadChanInt(const uint8_t* group, uint8_t* db, uint16_t chan);
int32_t T5IOX_ReadChanDint(const uint8_t* group, uint8_t* db, const T5CodeImage& code, uint16_t chan);
float T5IOX_ReadChanReal(const uint8_t* group, uint8_t* db, const T5CodeImage& code, uint16_t chan);
int64_t T5IOX_ReadChanLint(const uint8_t* group, uint8_t* db, const T5CodeImage& code, uint16_t chan);
double T5IOX_ReadChanLReal(const uint8_t* group, uint8_t* db, const T5CodeImage& code, uint16_t chan);
// Copies the text, NUL-terminated, into `text` (room for 256 bytes).
void T5IOX_ReadChanCString(const uint8_t* group, uint8_t* db, uint16_t chan, char* text);
// Address of the record's counted text (length byte, characters); null past the count.
const uint8_t* T5IOX_ReadChanBinString(const uint8_t* group, uint8_t* db, uint16_t chan);
