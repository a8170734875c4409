// Alarm registry of the web side.
#include "webhmi/binding/dravo_alarms.h"

#include <cstdlib>
#include <cstring>

#include "data/alarm.h"
#include "webhmi/binding/dravo_alarm_history.h"
#include "webhmi/binding/dravo_alarm_texts.h"
#include "webhmi/binding/dravo_registry.h"
#include "webhmi/binding/dravo_regs.h"
#include "webhmi/binding/dravo_results.h"
#include "webhmi/binding/dravo_trends.h"
#include "webhmi/dravo.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Serves the web server's alarm callbacks and routes them: addresses beginning with H go to the
// alarm history, the others to the registry kept here. A subscription stores the last state word
// seen, and each server pass checks one registered alarm against the alarm manager and notifies
// its page when the word differs. Reads answer from that stored state, while an acknowledgement is
// only requested here and carried out by the control thread. History queries run under a mutex of
// their own.
DravoRegistry<DravoAlarmItem, DRAVO_ALARMS> g_registry;
auto& alarm_list = g_registry.list;
auto& alarm_pointer_list = g_registry.pointers;

int g_roundRobin;

// Looks at the first character only; the history parser judges the rest of the address.
bool isHistory(const char* address) { return address && address[0] == 'H'; }

// The time of an alarm's last change: its own active entry's stamp, else now.
DravoTimestamp changeTime(const ALRM_WebView& v) {
  return DravoTimestamp{v.own ? dravo_Conversion_to_UTC_Time_func(v.stamp) : dravo_controller_now(), 0};
}

uint32_t code(const DravoAlarmItem* it) {
  // A return to normal is told as "cleared and waiting".
  if (it->previous != 0 && it->state == 0) return dravo_alarm_state(ALRM_CLEARED);
  return dravo_alarm_state(it->state);
}

}  // namespace

int dravo_get_alarm_pointer_list_index_func(const char* text) { return g_registry.indexOf(text); }

int dravo_set_alarm_pointer_list_index_func(const char* text) { return g_registry.slotFor(text); }

DravoAlarmItem* dravo_register_in_alarm_list_func(const char* text) { return g_registry.newItem(text); }

DravoAlarmItem* dravo_register_in_alarm_pointer_list_func(const char* text) { return g_registry.add(text); }

int dravo_alarm_count() { return alarm_list.count; }

// The whole address must be digits: 12 and 0012 give 12, while 0, 2049 and 12a give 0. Five digits
// at most keep n below 100000, so it cannot overflow. The item may be null and is written only on
// success.
int dravo_parse_parameterized_alarm_func(const char* text, DravoAlarmItem* it) {
  if (!text || !text[0] || std::strlen(text) > DRAVO_ALARM_ADDRESS) return 0;
  int n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + (*p - '0');
  }
  if (n < 1 || n > DRAVO_ALARMS) return 0;
  if (it) it->number = n;
  return n;
}

int dravo_check_updated_alarm_value_func(DravoAlarmItem* it) {
  ALRM_WebView v;
  // When the alarm manager has no view of the number, the item keeps its old state and time and
  // nothing is told.
  if (!ALRM_WebLook(it->number, &v) || v.state == it->state) return 0;
  it->previous = it->state;
  it->state = v.state;
  it->time = changeTime(v);
  return 1;
}

// Sends the time and state that the last check stored; the look here only fetches the text offset.
void dravo_notify_alarm_func(DravoAlarmItem* it) {
  ALRM_WebView v;
  if (!ALRM_WebLook(it->number, &v)) return;
  DravoAlarmTexts texts(v.textOff);
  dravo_alarm_notify(it->item, it->time, code(it), it->priority, nullptr, texts.get(), nullptr, nullptr);
}

void dravo_subscribe_alarm_func(DravoSubscriptionItem* item, const char* address, void** handle, int* notifying,
                                int* error) {
  *error = DRAVO_ERR_ADDRESS;
  if (!address || !address[0] || std::strlen(address) > DRAVO_ALARM_ADDRESS) return;
  // The item must exist before the parser runs, as the parser writes the number into it. A bad
  // address is taken out again below, so that the watch does not visit it.
  DravoAlarmItem* it = dravo_register_in_alarm_pointer_list_func(address);
  if (!it) return;
  if (!dravo_parse_parameterized_alarm_func(address, it)) {
    g_registry.removeAt(dravo_get_alarm_pointer_list_index_func(address));
    return;
  }
  // Set before the notification below, which sends through it. Reading and acknowledging also
  // refuse an item without it.
  it->item = item;
  *handle = it;
  *notifying = 1;
  *error = 0;
  // A normal alarm subscribes silently.
  if (dravo_check_updated_alarm_value_func(it) && it->state != 0) dravo_notify_alarm_func(it);
}

void dravo_unsubscribe_alarm_func(DravoAlarmItem* it, int* error) {
  *error = 0;
  g_registry.remove(it);
}

void dravo_read_alarm_func(DravoResultContext* ctx, const char* address) {
  DravoAlarmItem* it = g_registry.find(address);
  ALRM_WebView v;
  // Only a subscribed address can be read. The state and time sent are those of the last check;
  // the fresh look serves the texts and proves that the alarm exists.
  if (!it || !it->item || !ALRM_WebLook(it->number, &v)) {
    dravo_alarm_read_return(ctx, DravoTimestamp{}, 0, 0, nullptr, nullptr, nullptr, nullptr, DRAVO_ERR_ADDRESS);
    return;
  }
  DravoAlarmTexts texts(v.textOff);
  dravo_alarm_read_return(ctx, it->time, dravo_alarm_state(it->state), it->priority, nullptr, texts.get(), nullptr,
                          nullptr, it->error);
}

void dravo_subscribe_alarm_cb(DravoSubscriptionItem* item, const DravoAuthRecord*, const char* address,
                              void** handle, int* notifying, int* error) {
  *error = DRAVO_ERR_ADDRESS;
  if (!address || !item) return;
  if (isHistory(address)) dravo_subscribe_alarm_history_func(item, address, handle, notifying, error);
  else dravo_subscribe_alarm_func(item, address, handle, notifying, error);
}

void dravo_unsubscribe_alarm_cb(void* handle, int* error) {
  *error = 0;
  if (!handle) return;
  // The handle is an item of one of the two registries.
  auto* a = static_cast<DravoAlarmItem*>(handle);
  // The cast above does not show which type the handle has; owns() decides, and a handle not found
  // here is taken as a history item.
  if (g_registry.owns(a)) dravo_unsubscribe_alarm_func(a, error);
  else dravo_unsubscribe_alarm_history_func(static_cast<DravoAlarmHistoryItem*>(handle), error);
}

void dravo_read_alarm_simple_cb(DravoResultContext* ctx, const DravoAuthRecord*, const char* address) {
  if (!ctx || !address) {
    dravo_alarm_read_return(ctx, DravoTimestamp{}, 0, 0, nullptr, nullptr, nullptr, nullptr, DRAVO_ERR_ADDRESS);
    return;
  }
  if (isHistory(address)) dravo_read_alarm_history_func(ctx, address);
  else dravo_read_alarm_func(ctx, address);
}

void dravo_accept_alarm_cb(const DravoAuthRecord*, const char* address, int* error) {
  // Searches the alarm registry only, so an H address subscribed through the callback is answered
  // with the address error.
  DravoAlarmItem* it = g_registry.find(address);
  if (!it || !it->item) {
    *error = DRAVO_ERR_ADDRESS;
    return;
  }
  // The control thread acknowledges it at its next alarm pass.
  ALRM_RequestAck(it->number);
  // With both equal, code() no longer reports a state of 0 as cleared.
  it->previous = it->state;
  *error = 0;
}

void dravo_automatic_update_alarms_func() {
  if (alarm_pointer_list.count == 0) {
    g_roundRobin = 0;
    return;
  }
  // Unsubscribing can shorten the list between passes, so the index is checked before use.
  if (g_roundRobin >= alarm_pointer_list.count) g_roundRobin = 0;
  DravoAlarmItem* it = alarm_pointer_list.pairs[g_roundRobin++].item;
  if (it && it->address && dravo_check_updated_alarm_value_func(it)) dravo_notify_alarm_func(it);
}

void dravo_query_filter_cb(DravoResultContext* ctx, const DravoAuthRecord*, const char*, double,
                           const DravoFilterTerm* terms) {
  if (!ctx || !terms || !terms[0].name) return;
  if (std::strcmp(terms[0].name, "type[]") != 0 || !terms[0].before || std::strcmp(terms[0].before, "v") != 0) return;
  while (pthread_mutex_trylock(&DravoQueryFilterMutex) != 0) dravo_sys_sleep(1);
  // The mutex is held from here to the unlock at the end, so a return added in between must
  // release it first. Kind 1 asks for trends; kind 2 with the text alarm in the second term writes
  // the whole alarm log.
  const long kind = std::strtol(terms[0].after ? terms[0].after : "", nullptr, 10);
  if (kind == 1) {
    dravo_access_trend_retentive_func(ctx, terms);
  } else if (kind == 2) {
    // The second term must exist before its text is looked at.
    if (terms[1].name && terms[1].after && std::strcmp(terms[1].after, "alarm") == 0)
      dravo_access_alarm_history_func(ctx);
  }
  pthread_mutex_unlock(&DravoQueryFilterMutex);
}

// Leaves the history registry and its ring alone; those have a reset of their own.
void dravo_alarms_reset() {
  g_registry.clear();
  g_roundRobin = 0;
}
