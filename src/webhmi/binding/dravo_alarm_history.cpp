// Alarm history of the web side.
#include "webhmi/binding/dravo_alarm_history.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/alarm.h"
#include "webhmi/binding/dravo_alarm_texts.h"
#include "webhmi/binding/dravo_alarms.h"
#include "webhmi/binding/dravo_registry.h"
#include "webhmi/binding/dravo_regs.h"
#include "webhmi/binding/dravo_results.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Tells browser pages about changes of single alarms and answers queries for the whole alarm log.
// Subscriptions live in a registry looked up by address text; each server pass compares one of
// them with the alarm manager's current view and notifies when the state word differs. Deleted log
// entries take another path: the control thread copies them into a ring, and the server pass
// empties that ring before it looks at a subscription. The mutex here covers only the ring, not
// the registry.
constexpr const char* kLogAddress = "ALARMS";
constexpr int kDisplayRoom = 6;  // at most 5 characters
// As many slots as the log has entries, so an empty ring can take a notice for each entry of a
// full log.
constexpr int kDeletedQueue = ALRM_LOG_MAX;

DravoRegistry<DravoAlarmHistoryItem, DRAVO_ALARM_HISTORY> g_registry;
auto& alarm_history_list = g_registry.list;
auto& alarm_history_pointer_list = g_registry.pointers;

int g_roundRobin;

// Deleted log entries waiting for the server thread.
struct Deleted {
  uint16_t number;
  uint16_t event;
  uint32_t textOff;
  uint8_t stamp[6];
};
pthread_mutex_t g_deletedMutex = PTHREAD_MUTEX_INITIALIZER;
Deleted g_deleted[kDeletedQueue];
int g_deletedHead, g_deletedCount;

// Gives the normal state's code for the first notification and for a step to cleared from returned
// or acknowledged. That path also clears the first flag, so a second call for the same
// notification can give a different code.
uint32_t code(DravoAlarmHistoryItem* it) {
  if (it->first || ((it->previous == ALRM_RETURNED || it->previous == ALRM_ACKED) && it->state == ALRM_CLEARED)) {
    it->first = 0;
    return dravo_alarm_state(ALRM_NORMAL);
  }
  return dravo_alarm_state(it->state);
}

DravoTimestamp stampTime(const uint8_t* stamp) { return DravoTimestamp{dravo_Conversion_to_UTC_Time_func(stamp), 0}; }

// The deleted entry's state goes out as text in the display field, with 0 as the code. The search
// stops at the first item with this number; without one the notice is dropped.
void notifyDeleted(const Deleted& d) {
  for (int i = 0; i < alarm_history_pointer_list.count; ++i) {
    DravoAlarmHistoryItem* it = alarm_history_pointer_list.pairs[i].item;
    if (!it || it->number != d.number) continue;
    char display[kDisplayRoom];
    std::snprintf(display, sizeof display, "%u", static_cast<unsigned>(dravo_alarm_state(d.event)));
    DravoAlarmTexts texts(d.textOff);
    dravo_alarm_notify(it->item, stampTime(d.stamp), 0, it->priority, nullptr, texts.get(), display, nullptr);
    return;
  }
}

}  // namespace

int dravo_get_alarm_history_pointer_list_index_func(const char* text) { return g_registry.indexOf(text); }

int dravo_set_alarm_history_pointer_list_index_func(const char* text) { return g_registry.slotFor(text); }

DravoAlarmHistoryItem* dravo_register_in_alarm_history_list_func(const char* text) { return g_registry.newItem(text); }

DravoAlarmHistoryItem* dravo_register_in_alarm_history_pointer_list_func(const char* text) { return g_registry.add(text); }

int dravo_alarm_history_count() { return alarm_history_list.count; }

// Reads the digits after the first underscore: H_12 and H_0012 both give 12. The length limit of 7
// leaves at most six digits, so n cannot overflow. The item may be null and is written only on
// success.
int dravo_parse_parameterized_alarm_history_func(const char* text, DravoAlarmHistoryItem* it) {
  if (!text || std::strlen(text) > DRAVO_ALARM_HISTORY_ADDRESS) return 0;
  const char* us = std::strchr(text, '_');
  if (!us || !us[1]) return 0;
  int n = 0;
  for (const char* p = us + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + (*p - '0');
  }
  if (n < 1 || n > DRAVO_ALARM_HISTORY) return 0;
  if (it) it->number = n;
  return n;
}

int dravo_check_updated_alarm_history_value_func(DravoAlarmHistoryItem* it) {
  ALRM_WebView v;
  if (!ALRM_WebLook(it->number, &v) || v.state == it->state) return 0;
  // The old state must be saved before it is overwritten, because code() judges the step from
  // previous to state.
  it->previous = it->state;
  it->state = v.state;
  it->time = v.own ? stampTime(v.stamp) : DravoTimestamp{dravo_controller_now(), 0};
  return 1;
}

void dravo_notify_alarm_history_func(DravoAlarmHistoryItem* it) {
  ALRM_WebView v;
  if (!ALRM_WebLook(it->number, &v)) return;
  DravoAlarmTexts texts(v.textOff);
  dravo_alarm_notify(it->item, it->time, code(it), it->priority, nullptr, texts.get(), nullptr, nullptr);
}

void dravo_subscribe_alarm_history_func(DravoSubscriptionItem* item, const char* address, void** handle,
                                        int* notifying, int* error) {
  *error = DRAVO_ERR_ADDRESS;
  if (!address || std::strlen(address) > DRAVO_ALARM_HISTORY_ADDRESS) return;
  // Registered before it is parsed, because the parser stores the number in the item; a failure
  // below removes the entry again.
  DravoAlarmHistoryItem* it = dravo_register_in_alarm_history_pointer_list_func(address);
  if (!it) return;
  ALRM_WebView v;
  if (!dravo_parse_parameterized_alarm_history_func(address, it) || !ALRM_WebLook(it->number, &v)) {
    g_registry.removeAt(dravo_get_alarm_history_pointer_list_index_func(address));
    return;
  }
  it->item = item;
  it->first = 1;
  it->priority = dravo_alarm_priority(v.grpMask);
  *handle = it;
  *notifying = 0;
  *error = 0;
  if (dravo_check_updated_alarm_history_value_func(it) && it->state != 0) dravo_notify_alarm_history_func(it);
  // A silent subscription does not reach code(), so the flag is still set here; left set, the
  // first real change would be told as normal.
  it->first = 0;
}

void dravo_unsubscribe_alarm_history_func(DravoAlarmHistoryItem* it, int* error) {
  *error = 0;
  g_registry.remove(it);
}

void dravo_read_alarm_history_func(DravoResultContext* ctx, const char* address) {
  DravoAlarmHistoryItem* it = g_registry.find(address);
  ALRM_WebView v;
  // An address must be subscribed before it can be read. The answer holds the item's stored state
  // and time, which can lag behind the alarm manager until the next check.
  if (!it || !it->item || !ALRM_WebLook(it->number, &v)) {
    dravo_alarm_read_return(ctx, DravoTimestamp{}, 0, 0, nullptr, nullptr, nullptr, nullptr, DRAVO_ERR_ADDRESS);
    return;
  }
  DravoAlarmTexts texts(v.textOff);
  dravo_alarm_read_return(ctx, it->time, dravo_alarm_state(it->state), it->priority, nullptr, texts.get(), nullptr,
                          nullptr, it->error);
}

void dravo_automatic_update_alarms_history_func() {
  // Runs even without subscriptions, so that old notices do not wait for a later subscriber.
  dravo_alarm_history_deleted_pass();
  if (alarm_history_pointer_list.count == 0) {
    g_roundRobin = 0;
    return;
  }
  if (g_roundRobin >= alarm_history_pointer_list.count) g_roundRobin = 0;
  // One item per pass: with 40 subscriptions a change can wait 40 passes, and a state that comes
  // and goes between two visits is not told.
  DravoAlarmHistoryItem* it = alarm_history_pointer_list.pairs[g_roundRobin++].item;
  if (it && it->address && dravo_check_updated_alarm_history_value_func(it)) dravo_notify_alarm_history_func(it);
}

void dravo_delete_alarm_history_func(const AlarmAcb* e) {
  if (!e) return;
  pthread_mutex_lock(&g_deletedMutex);
  if (g_deletedCount == kDeletedQueue) {  // full: the oldest notice gives way
    g_deletedHead = (g_deletedHead + 1) % kDeletedQueue;
    --g_deletedCount;
  }
  // After a drop this is the slot of the oldest notice: (head + 1) + (size - 1) is the old head
  // modulo the size.
  Deleted& d = g_deleted[(g_deletedHead + g_deletedCount) % kDeletedQueue];
  d.number = e->number;
  d.event = e->state;
  d.textOff = e->textOff;
  std::memcpy(d.stamp, e->stamp, sizeof d.stamp);
  ++g_deletedCount;
  pthread_mutex_unlock(&g_deletedMutex);
}

void dravo_alarm_history_deleted_pass() {
  for (;;) {
    pthread_mutex_lock(&g_deletedMutex);
    if (g_deletedCount == 0) {
      pthread_mutex_unlock(&g_deletedMutex);
      return;
    }
    Deleted d = g_deleted[g_deletedHead];
    g_deletedHead = (g_deletedHead + 1) % kDeletedQueue;
    --g_deletedCount;
    pthread_mutex_unlock(&g_deletedMutex);
    // Sent after the unlock, so the control thread does not wait while texts are built and pages
    // are told.
    if (alarm_history_pointer_list.count > 0) notifyDeleted(d);
  }
}

int dravo_send_alarm_history_func(DravoResultContext* ctx, const AlarmAcb* e) {
  DravoAlarmTexts texts(e->textOff);
  return dravo_alarm_filter_read_return(ctx, kLogAddress, stampTime(e->stamp), dravo_alarm_state(e->state),
                                        dravo_alarm_priority(e->grpMask), nullptr, texts.get(), nullptr, nullptr);
}

void dravo_access_alarm_history_func(DravoResultContext* ctx) {
  // The log belongs to the control thread: each entry is copied before it is
  // written, the walk follows links inside the log only and ends after as
  // many steps as the log has entries.
  const AlarmAcb* e = ALRM_GetLogOldest();
  for (int step = 0; e && step < ALRM_LOG_MAX; ++step) {
    AlarmAcb copy = *e;
    // Entries with other events are skipped but still use up a step. When the writer has no room
    // the walk ends, so the newest entries are the ones left out.
    if (copy.state >= ALRM_EV_RETURN && copy.state <= ALRM_EV_CLEAR &&
        dravo_send_alarm_history_func(ctx, &copy) == DRAVO_WR_NO_ROOM)
      return;
    e = ALRM_Newer(e);
  }
}

void dravo_alarm_history_reset() {
  g_registry.clear();
  g_roundRobin = 0;
  pthread_mutex_lock(&g_deletedMutex);
  g_deletedHead = g_deletedCount = 0;
  pthread_mutex_unlock(&g_deletedMutex);
}
