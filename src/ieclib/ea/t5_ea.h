// Change events of variables: the table of watched variables (table 32 of
// the database, 1,024 items of 64 bytes), compared once per cycle; changes
// go to the event server's clients as events of kind 4 (and 132 for long
// strings). Clients subscribe through the workbench requests; static events
// compiled into the code reach every connected client.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

constexpr uint32_t T5EA_ITEM = 64;
// Item fields.
constexpr uint32_t T5EA_LEN = 0, T5EA_TYPE = 1, T5EA_FLAGS = 2, T5EA_INDEX = 4, T5EA_SUBS = 6, T5EA_STATICNO = 8,
                   T5EA_SEG = 12, T5EA_VALUE = 16, T5EA_VSI = 20, T5EA_VSIWORDS = 24, T5EA_LAST = 32, T5EA_UP = 40,
                   T5EA_DOWN = 48, T5EA_SLOTS = 56;
// Item flags.
constexpr uint16_t T5EAF_KNOWN = 0x01, T5EAF_PENDING = 0x02, T5EAF_STATIC = 0x04, T5EAF_BAND = 0x08;
// Longest STRING sent inside a kind-4 event; longer ones go first as kind 132
// with at most 254 characters (the event length byte).
constexpr uint32_t T5EA_MAXSTR4 = 222, T5EA_MAXSTR132 = 254;

// Empties the table, announces the (re)start to the event server and
// registers the code's static events: 0 when all were registered.
int T5EA_Open(const T5CodeImage& code, uint8_t* db, uint8_t* evs);
// Flushes the queued change events, tells the clients (kind 1, sub-kind 9)
// and empties the table.
void T5EA_Close(uint8_t* db, uint8_t* evs);
// Compares the watched variables once per cycle and queues their changes.
void T5EA_ManageChangeEvents(uint8_t* db, uint8_t* evs);
// The same pass over subscribed items only, or static items only.
void T5EA_ManagePrivateEvents(uint8_t* db, uint8_t* evs);
void T5EA_ManageBroadcastEvents(uint8_t* db, uint8_t* evs);
// Registers a change event of a variable for event client 1..8, or a static
// event (client 0, with its number): the item number, 0 when refused.
// Bands are values of the variable's width in the database's byte order.
uint32_t T5EA_RegisterChangeEvent(uint8_t* db, uint16_t client, uint8_t type, uint16_t index, uint16_t staticNumber,
                                  const uint8_t* upBand, const uint8_t* downBand, uint32_t segOffset);
// 0 when removed, 1 when not found.
int T5EA_UnregisterChangeEvent(uint8_t* db, uint16_t client, uint8_t type, uint16_t index, uint32_t segOffset);
int T5EA_RegisterStaticEvents(const T5CodeImage& code, uint8_t* db);
void T5EA_UnregisterAllBroadcastEvents(uint8_t* db);
void T5EA_ForceGeneralUpdate(uint8_t* db);

// Number of items in use.
uint16_t T5EA_GetCount(const uint8_t* db);
// Item n (1-based), null beyond the used items.
uint8_t* T5EA_Item(uint8_t* db, uint32_t n);

// Shared with the external exchange: bytes of a value of this type (1, 2, 4
// or 8; 1 for STRING; 0 for types without a value).
uint8_t T5EA_ValueLength(uint8_t type);
// Database offset of a variable's value (a STRING: its record), 0 when it
// does not exist: external variables (type bit 0x80) through the external
// pointer table, index 0 in the complex-type segment at `segOffset`, others
// in the area of their type.
uint32_t T5EA_VarOffset(uint8_t* db, uint8_t type, uint16_t index, uint32_t segOffset);
// Database offset of the status information of the variable whose value (or
// STRING record) is at `dataOffset`, 0 without.
uint32_t T5EA_VsiOffset(uint8_t* db, uint32_t dataOffset);
uint32_t T5EA_VsiOffsetIn(const T5CodeImage& code, uint8_t* db, uint32_t dataOffset);
