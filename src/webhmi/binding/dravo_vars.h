// Register addresses of browser pages and the registry of the addresses some
// web subscription holds: parsing (register form and IEC form), the data
// callbacks of the web server and the change watch of one value per pass.
#pragma once

#include <cstdint>

#include "webhmi/server/dravo_callbacks.h"

// Data types (index = data type number).
enum : uint8_t {
  DRAVO_DT_INT32 = 0, DRAVO_DT_INT16, DRAVO_DT_INT8, DRAVO_DT_UINT32, DRAVO_DT_UINT16, DRAVO_DT_UINT8,
  DRAVO_DT_FLOAT32, DRAVO_DT_LREAL64, DRAVO_DT_CHAR, DRAVO_DT_BOOL, DRAVO_DT_TIME, DRAVO_DT_TYPES
};
extern const char* const RegDataTypeName[DRAVO_DT_TYPES];
extern const uint8_t RegDataLength[DRAVO_DT_TYPES];

constexpr int DRAVO_VARIABLES = 4096;
constexpr int DRAVO_ADDRESS_ROOM = 256;   // an address text is shorter
constexpr int DRAVO_CHAR_MAX = 128;       // characters of a CHAR value
constexpr const char* DRAVO_KEEP_ALIVE = "KeepAliveVar";

struct DravoVariableItem {
  char* address;
  int32_t regNumber;
  uint32_t regAddress;  // register bit address or IEC variable address
  uint8_t regType;
  uint8_t bit;
  uint8_t dataType;
  uint16_t size;        // bits, characters for CHAR
  uint64_t raw;         // current value as read (zero-extended), or the double of TIME
  char* text;           // CHAR: current text (size + 1 bytes)
  DravoTimestamp time;  // of the last change
  int32_t status;       // result of the last write: 0, 304 or 10000
  DravoSubscriptionItem* item;
  // IEC form: the variable was looked up by name in the database of that
  // generation (Corvane_DbGeneration); found: it held the name there.
  bool iec;
  bool found;
  uint32_t generation;
};

// 1 and the item's fields when the address is valid, else 0. The IEC form
// is valid only while a whole database runs (not while it is being built or
// rebuilt, nor while none runs).
int dravo_parse_parameterized_variable(const char* address, DravoVariableItem* item);

void dravo_subscribe_data_cb(DravoSubscriptionItem* item, const DravoAuthRecord* user, const char* address,
                             void** handle, int* notifying, int* error);
void dravo_unsubscribe_data_cb(void* handle, int* error);
void dravo_read_data_simple_cb(DravoResultContext* ctx, const DravoAuthRecord* user, const char* address);
void dravo_read_data_multi_cb(DravoResultContext* ctx, const DravoAuthRecord* user, const char* const* addresses);
void dravo_write_data_simple_cb(DravoResultContext* ctx, const DravoAuthRecord* user, const char* address,
                                const char* value, uint32_t length);
void dravo_write_data_multi_cb(DravoResultContext* ctx, const DravoAuthRecord* user, const char* const* addresses,
                               const char* const* values, const uint32_t* lengths);

// One step of the change watch (one registered value per server pass).
void dravo_automatic_update_variables();
// 1 when the value read differs from the one held (now held), 0 when not,
// -1 when an IEC name names no variable of the application that runs now
// (a name is looked up again once the application has changed).
int dravo_check_updated_variable_value(DravoVariableItem* item);
void dravo_fill_variable_value(DravoVariableItem* item, DravoValue* value);
void dravo_notify_variable(DravoVariableItem* item, const DravoValue* value);

int dravo_get_variable_pointer_list_index(const char* text);
int dravo_set_variable_pointer_list_index(const char* text);
DravoVariableItem* dravo_register_in_variable_pointer_list(const char* text, int size);
DravoVariableItem* dravo_register_in_variable_list(const char* text);
// The registered item of an address, or null.
DravoVariableItem* dravo_find_variable(const char* text);
int dravo_variable_count();
// Empties the registry (server teardown leaves it empty; tests start so).
void dravo_variables_reset();
