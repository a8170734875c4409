// Alarms for browser pages: the registry of subscribed alarm numbers, the
// alarm callbacks of the web server (addresses beginning with "H" go to the
// alarm history), the change watch of one alarm per server pass and the
// query-filter callback that routes history queries.
#pragma once

#include <cstdint>

#include "webhmi/server/dravo_callbacks.h"

constexpr int DRAVO_ALARMS = 2048;
constexpr int DRAVO_ALARM_ADDRESS = 5;  // characters of an alarm address

struct DravoAlarmItem {
  char* address;
  int32_t number;
  DravoSubscriptionItem* item;
  int32_t error;
  DravoTimestamp time;
  uint32_t state, previous;  // alarm manager state words
  uint32_t priority;
};

void dravo_subscribe_alarm_cb(DravoSubscriptionItem* item, const DravoAuthRecord* user, const char* address,
                              void** handle, int* notifying, int* error);
void dravo_unsubscribe_alarm_cb(void* handle, int* error);
void dravo_read_alarm_simple_cb(DravoResultContext* ctx, const DravoAuthRecord* user, const char* address);
void dravo_accept_alarm_cb(const DravoAuthRecord* user, const char* address, int* error);
void dravo_query_filter_cb(DravoResultContext* ctx, const DravoAuthRecord* user, const char* aggregation,
                           double interval, const DravoFilterTerm* terms);

void dravo_subscribe_alarm_func(DravoSubscriptionItem* item, const char* address, void** handle, int* notifying,
                                int* error);
void dravo_unsubscribe_alarm_func(DravoAlarmItem* it, int* error);
void dravo_read_alarm_func(DravoResultContext* ctx, const char* address);
void dravo_notify_alarm_func(DravoAlarmItem* it);
int dravo_check_updated_alarm_value_func(DravoAlarmItem* it);
// The alarm number of an address; 0 when it is not 1 to 2048.
int dravo_parse_parameterized_alarm_func(const char* text, DravoAlarmItem* it);
int dravo_get_alarm_pointer_list_index_func(const char* text);
int dravo_set_alarm_pointer_list_index_func(const char* text);
DravoAlarmItem* dravo_register_in_alarm_pointer_list_func(const char* text);
DravoAlarmItem* dravo_register_in_alarm_list_func(const char* text);
int dravo_alarm_count();

// One step each of the alarm and alarm-history watches (per server pass).
void dravo_automatic_update_alarms_func();
void dravo_automatic_update_alarms_history_func();
// Empties the registry (tests, and the server's first start).
void dravo_alarms_reset();
