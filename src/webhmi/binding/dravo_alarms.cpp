// Alarm and history callbacks in their least form: every alarm address is
// unknown (301) and a history query writes no item.
#include "webhmi/binding/dravo_alarms.h"

#include "webhmi/binding/dravo_results.h"
#include "webhmi/server/dravo_post.h"

void dravo_subscribe_alarm_cb(DravoSubscriptionItem*, const DravoAuthRecord*, const char*, void**, int*, int* error) {
  *error = DRAVO_ERR_ADDRESS;
}

void dravo_unsubscribe_alarm_cb(void*, int* error) { *error = 0; }

void dravo_read_alarm_simple_cb(DravoResultContext* ctx, const DravoAuthRecord*, const char*) {
  dravo_alarm_read_return(ctx, DravoTimestamp{}, 0, 0, nullptr, nullptr, nullptr, nullptr, DRAVO_ERR_ADDRESS);
}

void dravo_accept_alarm_cb(const DravoAuthRecord*, const char*, int* error) { *error = DRAVO_ERR_ADDRESS; }

void dravo_query_filter_cb(DravoResultContext*, const DravoAuthRecord*, const char*, double, const DravoFilterTerm*) {}

void dravo_automatic_update_alarms_func() {}

void dravo_automatic_update_alarms_history_func() {}
