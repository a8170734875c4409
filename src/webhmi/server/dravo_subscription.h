// Subscriptions of the web server: one shared item per address, watched by
// the controller binding while a subscription holds it; notifications queued
// per session (at most one pending per item) and collected by "publish".
#pragma once

#include <cstdint>

#include "webhmi/server/dravo_callbacks.h"

struct DravoBuffer;
struct DravoSession;
struct DravoNotification;
struct DravoSubscription;

enum : int { DRAVO_ITEM_DATA = 0, DRAVO_ITEM_ALARM = 1, DRAVO_ITEM_FILTER = 2 };
enum : int { DRAVO_NOTIFY_USER = 0, DRAVO_NOTIFY_DATA = 1, DRAVO_NOTIFY_ALARM = 2 };
// Subscribe modes.
enum : int { DRAVO_SUB_IMMEDIATE = 0, DRAVO_SUB_DEFER_FIRST = 1, DRAVO_SUB_DEFER_SECOND = 2 };

constexpr int DRAVO_ITEM_INLINE = 4;
constexpr int DRAVO_FRAME_INLINE = 31;
constexpr int DRAVO_SUBSCRIPTION_ID = 9;

struct DravoSubscriptionItem {
  DravoSubscriptionItem* freeNext;
  char* address;
  uint32_t addressRoom;
  uint32_t hash;
  void* handle;
  int type;
  int notifying;
  int deferredCode;
  int bound;  // the binding watches the item
  DravoSubscription** subscribers;
  DravoNotification** pending;
  int count;
  int capacity;
  int live;
  DravoSubscription* inlineSubscribers[DRAVO_ITEM_INLINE];
  DravoNotification* inlinePending[DRAVO_ITEM_INLINE];
};

struct DravoSubscription {
  char id[DRAVO_SUBSCRIPTION_ID];
  DravoSession* session;
  DravoSubscription* next;
  DravoSubscriptionItem** items;
  int itemCount;
  int itemCapacity;
  int dead;  // its items were unsubscribed (the record waits to be freed)
  DravoSubscriptionItem* inlineItems[DRAVO_FRAME_INLINE];
};

// Text fields of a notification: offsets into its text area, -1 when absent.
enum : int {
  DRAVO_NT_ADDRESS = 0, DRAVO_NT_IDS, DRAVO_NT_DESCRIPTION, DRAVO_NT_USER, DRAVO_NT_EVENT, DRAVO_NT_DISPLAY,
  DRAVO_NT_PRIORITY, DRAVO_NT_RIGHTS, DRAVO_NT_ATTRIBUTES, DRAVO_NT_COUNT
};

struct DravoNotification {
  DravoNotification* prev;
  DravoNotification* next;
  DravoSubscriptionItem* item;
  int kind;
  DravoValue value;  // a text value points into the text area
  DravoTimestamp time;
  int32_t status;    // data: status; alarm: state
  uint32_t priority;
  int32_t text[DRAVO_NT_COUNT];
  uint32_t textSize;
  int valueText;     // offset of a copied text value, -1 when none
  char* area;        // the text area (in the same allocation)
};

int dravo_engine_subscriptions_init();
void dravo_engine_subscriptions_clear();
void dravo_engine_subscriptions_free();
DravoSubscriptionItem** dravo_engine_get_subscription_map(int* count);

DravoSubscription* dravo_engine_subscription_frame_alloc();
// A filter item (type 2) takes the address "//F/" and the next eight
// hexadecimal digits of the filter counter; filter is what it asks for.
DravoSubscriptionItem* dravo_engine_subscription_frame_subscribe_item(DravoSubscription* s, int type,
                                                                      const char* address,
                                                                      const DravoFilterRecord* filter, int* first,
                                                                      int mode, int* code);
int dravo_engine_subscription_frame_unsubscribe_item(DravoSubscription* s, DravoSubscriptionItem* item,
                                                     int noCallback, int* code);
int dravo_engine_subscription_frame_unsubscribe_all(DravoSubscription* s, int* code);
// The caller holds the session table lock (for reading or writing).
void dravo_engine_subscription_frame_free(DravoSubscription* s);
// The subscription's item of an address (exact text), or null.
DravoSubscriptionItem* dravo_engine_subscription_frame_find(DravoSubscription* s, const char* address);

DravoSubscriptionItem* dravo_engine_subscription_item_get(const char* address, int create);
void dravo_engine_subscription_item_remove(DravoSubscriptionItem* item);
void dravo_engine_subscription_item_free(DravoSubscriptionItem* item);
int dravo_string_dictionary_find(DravoSubscriptionItem* const* array, int count, const char* text, int* position,
                                 int knownHash, uint32_t* hash, int* length);
uint32_t dravo_engine_address_hash(const char* text);
int dravo_engine_subscription_item_count();

// Notifications.
DravoNotification* dravo_engine_notification_alloc(uint32_t textSize);
void dravo_engine_notification_free(DravoNotification* n);
void dravo_engine_clear_notifications_of_item(DravoSubscriptionItem* item, int position);
int dravo_engine_session_insert_notification(DravoSession* s, DravoNotification* n, DravoSubscriptionItem* item,
                                             int* code);
DravoNotification* dravo_engine_session_get_next_notification(DravoSession* s);
void dravo_engine_session_unlink_notification(DravoSession* s, DravoNotification* n);
void dravo_engine_session_clear_notification_queue(DravoSession* s, DravoSubscriptionItem* onlyItem);
// Writes the publish result into b (at most max notifications); 0, or 1 when
// b could not take the frame.
int dravo_engine_session_do_publish(DravoSession* s, int max, DravoBuffer* b);
int dravo_engine_publish_item_serialize(const DravoNotification* n, char* out, int room);
// Answers a parked publish with the notifications queued now.
void dravo_engine_longpoll_answer(DravoSession* s);
// The long-poll service of one server tick.
void dravo_engine_longpoll_service(uint64_t now);
