// Alarm callbacks of the web server, alarm history and the history queries:
// entry points with the least behaviour (no alarm address is known, queries
// find nothing) until the alarm registry and the histories are served.
#pragma once

#include "webhmi/server/dravo_callbacks.h"

void dravo_subscribe_alarm_cb(DravoSubscriptionItem* item, const DravoAuthRecord* user, const char* address,
                              void** handle, int* notifying, int* error);
void dravo_unsubscribe_alarm_cb(void* handle, int* error);
void dravo_read_alarm_simple_cb(DravoResultContext* ctx, const DravoAuthRecord* user, const char* address);
void dravo_accept_alarm_cb(const DravoAuthRecord* user, const char* address, int* error);
void dravo_query_filter_cb(DravoResultContext* ctx, const DravoAuthRecord* user, const char* aggregation,
                           double interval, const DravoFilterTerm* terms);
// One step each of the alarm and alarm-history watches (per server pass).
void dravo_automatic_update_alarms_func();
void dravo_automatic_update_alarms_history_func();
