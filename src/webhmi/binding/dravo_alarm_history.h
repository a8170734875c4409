// Alarm history for browser pages: "H_<number>" subscriptions that tell a
// page when an alarm changes state or when a log entry of it is deleted, and
// the whole alarm log as the answer of a history query.
#pragma once

#include <cstdint>

#include "webhmi/server/dravo_callbacks.h"

struct AlarmAcb;

constexpr int DRAVO_ALARM_HISTORY = 2048;
constexpr int DRAVO_ALARM_HISTORY_ADDRESS = 7;  // characters of an "H_" address

struct DravoAlarmHistoryItem {
  char* address;
  int32_t number;
  DravoSubscriptionItem* item;
  int32_t error;
  DravoTimestamp time;
  uint32_t state, previous;  // alarm manager state words
  uint32_t priority;
  uint8_t first;             // the next notification is the first
};

// Called by the alarm log (control thread) for each entry it deletes while
// the web server runs: the entry's alarm number, stamp, event and text
// offset are queued, and the server thread tells the subscribers of that
// alarm's history on its next pass.
void dravo_delete_alarm_history_func(const AlarmAcb* entry);

void dravo_subscribe_alarm_history_func(DravoSubscriptionItem* item, const char* address, void** handle,
                                        int* notifying, int* error);
void dravo_unsubscribe_alarm_history_func(DravoAlarmHistoryItem* it, int* error);
void dravo_read_alarm_history_func(DravoResultContext* ctx, const char* address);
void dravo_notify_alarm_history_func(DravoAlarmHistoryItem* it);
int dravo_check_updated_alarm_history_value_func(DravoAlarmHistoryItem* it);
// The alarm number after the first "_"; 0 when it is not 1 to 2048.
int dravo_parse_parameterized_alarm_history_func(const char* text, DravoAlarmHistoryItem* it);
int dravo_get_alarm_history_pointer_list_index_func(const char* text);
int dravo_set_alarm_history_pointer_list_index_func(const char* text);
DravoAlarmHistoryItem* dravo_register_in_alarm_history_pointer_list_func(const char* text);
DravoAlarmHistoryItem* dravo_register_in_alarm_history_list_func(const char* text);
int dravo_alarm_history_count();

// Writes the whole alarm log, oldest entry first (a history query).
void dravo_access_alarm_history_func(DravoResultContext* ctx);
// Writes one log entry; the writer's result.
int dravo_send_alarm_history_func(DravoResultContext* ctx, const AlarmAcb* entry);
// Tells the subscribers about the deleted entries queued so far (server thread).
void dravo_alarm_history_deleted_pass();

void dravo_alarm_history_reset();
