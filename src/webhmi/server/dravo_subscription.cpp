// Subscriptions, the shared item index, notification queues and publish.
#include "webhmi/server/dravo_subscription.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_json.h"
#include "webhmi/server/dravo_lock.h"
#include "webhmi/server/dravo_methods.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Connects browser subscriptions to the addresses of the control binding and carries values back
// to the pages. Each address is one shared item in a sorted index; an item lists its subscriptions
// with a parallel slot for the notification still waiting, and each subscription lists its items.
// The first live subscription of an item subscribes at the binding, later ones just read the
// current value, and the last one to go unsubscribes. Values are queued per session, a newer one
// taking the place of a waiting one, and publish turns the queue into JSON for a long poll or
// other answer. Where the locks are nested, the order is session table, queue, content.
constexpr int kIndexInitial = 128;
constexpr int kFreeKept = 128;
constexpr uint32_t kFreeBufferMax = 128;
constexpr int kItemHeapFirst = 8;
constexpr int kFrameHeapFirst = 64;
constexpr int32_t kNanStatus = static_cast<int32_t>(0x803C0000u);
// The text needs at most 14 + 10 + 1 = 25 bytes, so 32 leaves some to spare.
constexpr int kFooterReserve = 32;  // ],"remaining":<10 digits>}

// Kept sorted by hash and then by address text, without duplicates; search, insert and remove all
// depend on that order.
DravoSubscriptionItem** g_index;
int g_indexCount, g_indexRoom;
// Released items chained through freeNext. They keep their address buffer for reuse.
DravoSubscriptionItem* g_free;
int g_freeCount;
// Both counters skip 0 when they wrap.
uint32_t g_frameCounter = 1;
uint32_t g_filterCounter = 1;

// An option of zero or less selects the built-in limit.
int maxItems() { return dravo_global_options.maxSubscriptionItems > 0 ? dravo_global_options.maxSubscriptionItems : 8192; }
int maxQueue() {
  return dravo_global_options.maxQueuedNotifications > 0 ? dravo_global_options.maxQueuedNotifications : 4608;
}

// Defines the one order used by the index and by each subscription's item list. The text is
// compared only when the hashes are equal, so the order is not alphabetical.
int compareKey(uint32_t hash, const char* text, const DravoSubscriptionItem* item) {
  if (hash != item->hash) return hash < item->hash ? -1 : 1;
  return std::strcmp(text, item->address);
}

// Room for one more entry in an item's parallel arrays.
bool growItem(DravoSubscriptionItem* item) {
  if (item->count < item->capacity) return true;
  // The first step out of the inline arrays goes to 8 entries, then by half: 12, 18, 27.
  int room = item->capacity <= DRAVO_ITEM_INLINE ? kItemHeapFirst : item->capacity + item->capacity / 2;
  // Both arrays are obtained before either is replaced, so a failure leaves the item as it was.
  auto* subs = static_cast<DravoSubscription**>(std::malloc(sizeof(DravoSubscription*) * static_cast<size_t>(room)));
  auto* pend = static_cast<DravoNotification**>(std::malloc(sizeof(DravoNotification*) * static_cast<size_t>(room)));
  if (!subs || !pend) {
    std::free(subs);
    std::free(pend);
    return false;
  }
  std::memcpy(subs, item->subscribers, sizeof(DravoSubscription*) * static_cast<size_t>(item->count));
  std::memcpy(pend, item->pending, sizeof(DravoNotification*) * static_cast<size_t>(item->count));
  // The inline arrays are part of the item and must not be freed. Both arrays move to the heap
  // together, so testing one pointer decides for both.
  if (item->subscribers != item->inlineSubscribers) {
    std::free(item->subscribers);
    std::free(item->pending);
  }
  item->subscribers = subs;
  item->pending = pend;
  item->capacity = room;
  return true;
}

// Same scheme as growItem for a subscription's item list: inline, then 64, 96, 144. On failure the
// old list stays valid.
bool growFrame(DravoSubscription* s) {
  if (s->itemCount < s->itemCapacity) return true;
  int room = s->itemCapacity <= DRAVO_FRAME_INLINE ? kFrameHeapFirst : s->itemCapacity + s->itemCapacity / 2;
  auto* items = static_cast<DravoSubscriptionItem**>(std::malloc(sizeof(DravoSubscriptionItem*) * static_cast<size_t>(room)));
  if (!items) return false;
  std::memcpy(items, s->items, sizeof(DravoSubscriptionItem*) * static_cast<size_t>(s->itemCount));
  if (s->items != s->inlineItems) std::free(s->items);
  s->items = items;
  s->itemCapacity = room;
  return true;
}

// Also accepts a zeroed item, whose array pointers are still null. It frees just the arrays:
// notifications and the lists of subscriptions that name the item are not touched.
void resetItemArrays(DravoSubscriptionItem* item) {
  if (item->subscribers && item->subscribers != item->inlineSubscribers) {
    std::free(item->subscribers);
    std::free(item->pending);
  }
  item->subscribers = item->inlineSubscribers;
  item->pending = item->inlinePending;
  item->capacity = DRAVO_ITEM_INLINE;
  item->count = item->live = 0;
}

// Position of item in the subscription's sorted list, or -(insert position) - 1.
int framePosition(const DravoSubscription* s, const DravoSubscriptionItem* item) {
  int lo = 0, hi = s->itemCount - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const DravoSubscriptionItem* m = s->items[mid];
    if (m == item) return mid;
    int c = compareKey(item->hash, item->address, m);
    if (c < 0) hi = mid - 1;
    else if (c > 0) lo = mid + 1;
    else return mid;
  }
  // The extra 1 keeps "insert at 0" apart from "found at 0": insert position 0 becomes -1,
  // position 3 becomes -4.
  return -lo - 1;
}

// A subscription has at most one entry per item, because subscribing refuses a second one.
int entryOf(const DravoSubscriptionItem* item, const DravoSubscription* s) {
  for (int i = 0; i < item->count; ++i)
    if (item->subscribers[i] == s) return i;
  return -1;
}

// The entries [first, last) of a session in an item (grouped together).
bool groupOf(const DravoSubscriptionItem* item, const DravoSession* session, int* first, int* last) {
  // Finding one run is enough because subscribing inserts a new entry directly behind the
  // session's last one. An insert anywhere else would split the group and break the sharing of
  // notifications.
  int i = 0;
  while (i < item->count && (!item->subscribers[i] || item->subscribers[i]->session != session)) ++i;
  if (i == item->count) return false;
  int j = i;
  while (j < item->count && item->subscribers[j] && item->subscribers[j]->session == session) ++j;
  *first = i;
  *last = j;
  return true;
}

// The caller holds the queue mutex and n must be in this queue, since the length is lowered
// without a check. Pending slots and memory are left to the caller.
void queueUnlink(DravoSession* s, DravoNotification* n) {
  if (n->prev) n->prev->next = n->next;
  else s->queueHead = n->next;
  if (n->next) n->next->prev = n->prev;
  else s->queueTail = n->prev;
  n->prev = n->next = nullptr;
  --s->queueLength;
}

// One notification can stand in several slots, one for each subscription of the session. They must
// be emptied before it is freed, or a later insert would follow a dangling pointer.
void clearSlots(DravoNotification* n) {
  DravoSubscriptionItem* item = n->item;
  if (!item) return;
  for (int i = 0; i < item->count; ++i)
    if (item->pending[i] == n) item->pending[i] = nullptr;
  n->item = nullptr;
}

// Takes a subscription's id out of a notification's list of ids (in place:
// the list ends at its first empty text, the bytes freed become zeros).
void dropId(DravoNotification* n, const char* id) {
  if (n->text[DRAVO_NT_IDS] < 0) return;
  char* list = n->area + n->text[DRAVO_NT_IDS];
  char* end = list;
  while (*end) end += std::strlen(end) + 1;
  char* out = list;
  // Example: the bytes of "1", "2f", "3" and the closing zero take 8 bytes. Dropping "2f" moves
  // "3" to offset 2 and leaves out at 4, so offsets 4 to 7 are zeroed.
  for (char* p = list; *p;) {
    const size_t len = std::strlen(p);
    char* next = p + len + 1;
    // Source and target can overlap once an id has been dropped, so this has to be memmove.
    if (std::strcmp(p, id) != 0) {
      std::memmove(out, p, len + 1);
      out += len + 1;
    }
    p = next;
  }
  // The additional byte is the closing empty text itself, at end.
  std::memset(out, 0, static_cast<size_t>(end - out) + 1);
}

// Removes entry pos of an item: its pending notification leaves the queue
// unless another subscription of the same session still shares it; then it
// no longer names the subscription that left.
void removeEntry(DravoSubscriptionItem* item, int pos) {
  DravoSubscription* s = item->subscribers[pos];
  DravoNotification* p = item->pending[pos];
  if (p && item->notifying && s && s->session) {
    // Looking at the two neighbours is enough because a session's entries lie side by side.
    bool shared = (pos > 0 && item->subscribers[pos - 1] && item->subscribers[pos - 1]->session == s->session) ||
                  (pos + 1 < item->count && item->subscribers[pos + 1] &&
                   item->subscribers[pos + 1]->session == s->session);
    if (shared) {
      DravoSession* session = s->session;
      dravo_lock_mutex_lock(&session->queueMutex);
      dravo_lock_mutex_lock(&session->contentMutex);
      // Publish serializes each notification twice, to measure and to write, under the same two
      // mutexes; the list must not get shorter between the passes.
      dropId(p, s->id);
      dravo_lock_mutex_unlock(&session->contentMutex);
      dravo_lock_mutex_unlock(&session->queueMutex);
    } else {
      DravoSession* session = s->session;
      dravo_lock_mutex_lock(&session->queueMutex);
      // This was the session's only slot for the notification, so clearing it here replaces the
      // search through the whole item.
      queueUnlink(session, p);
      item->pending[pos] = nullptr;
      p->item = nullptr;
      dravo_engine_notification_free(p);
      dravo_lock_mutex_unlock(&session->queueMutex);
    }
  }
  // Both arrays shift by the same amount, as position i must mean the same subscription in each.
  std::memmove(&item->subscribers[pos], &item->subscribers[pos + 1],
               sizeof(DravoSubscription*) * static_cast<size_t>(item->count - pos - 1));
  std::memmove(&item->pending[pos], &item->pending[pos + 1],
               sizeof(DravoNotification*) * static_cast<size_t>(item->count - pos - 1));
  --item->count;
}

void removeFromFrame(DravoSubscription* s, DravoSubscriptionItem* item) {
  int at = -1;
  for (int i = 0; i < s->itemCount; ++i)
    if (s->items[i] == item) at = i;
  if (at < 0) return;
  std::memmove(&s->items[at], &s->items[at + 1], sizeof(DravoSubscriptionItem*) * static_cast<size_t>(s->itemCount - at - 1));
  --s->itemCount;
}

// Acts once per successful subscribe: bound is cleared before the callback, so a second call
// returns at once. An error from the binding is ignored.
void tellBinding(DravoSubscriptionItem* item) {
  if (!item->bound) return;
  item->bound = 0;
  int error = 0;
  DravoUnsubscribeCb cb = item->type == DRAVO_ITEM_ALARM    ? dravo_callbacks.unsubscribeAlarm
                          : item->type == DRAVO_ITEM_FILTER ? dravo_callbacks.unsubscribeFilter
                                                            : dravo_callbacks.unsubscribeData;
  if (cb) cb(item->handle, &error);
  item->handle = nullptr;
}

// Drops the entry of s (a live one when live is set) and, once the item has
// no entry left, the item itself. The caller holds the session table lock.
void detach(DravoSubscription* s, DravoSubscriptionItem* item, bool live, bool callBinding) {
  // The item may be freed here, so the caller must not use its pointer afterwards.
  int pos = entryOf(item, s);
  if (pos >= 0) removeEntry(item, pos);
  removeFromFrame(s, item);
  // Entries of a dead subscription were already taken off the live count, so the caller passes
  // live as false for them; counting twice would cut off other subscribers.
  if (live && item->live > 0) --item->live;
  // The binding is told when the last live subscription goes, even if dead ones still have
  // entries. The item itself stays until count reaches 0.
  if (item->live == 0) {
    if (callBinding) tellBinding(item);
    else item->bound = 0;
  }
  if (item->count == 0) {
    dravo_engine_subscription_item_remove(item);
    dravo_engine_subscription_item_free(item);
  }
}

const DravoAuthRecord* userOf(DravoSubscription* s, DravoAuthRecord* record) {
  return dravo_engine_session_user(s ? s->session : nullptr, record);
}

// ---- Notification JSON ----

const char* textOf(const DravoNotification* n, int field) {
  // Texts are stored as offsets into the area; a negative offset means the text is absent, which
  // differs from an empty text.
  return n->text[field] >= 0 ? n->area + n->text[field] : nullptr;
}

bool isNan(const DravoValue& v) {
  return (v.type == DRAVO_DV_DOUBLE && std::isnan(v.v.d)) || (v.type == DRAVO_DV_FLOAT && std::isnan(v.v.f));
}

}  // namespace

// ---- Index ----

int dravo_engine_subscriptions_init() {
  dravo_engine_subscriptions_clear();
  g_frameCounter = g_filterCounter = 1;  // each start counts from 1
  return 0;
}

// Frees the items directly, bypassing the free list, and keeps the index array for reuse.
// Subscriptions that still list these items would be left with dangling pointers, so they have to
// be gone first.
void dravo_engine_subscriptions_clear() {
  for (int i = 0; i < g_indexCount; ++i) {
    DravoSubscriptionItem* item = g_index[i];
    resetItemArrays(item);
    std::free(item->address);
    std::free(item);
  }
  g_indexCount = 0;
}

void dravo_engine_subscriptions_free() {
  dravo_engine_subscriptions_clear();
  std::free(g_index);
  g_index = nullptr;
  g_indexRoom = 0;
  // Items on the free list had their arrays reset when they were released, so just the address and
  // the item remain to be freed.
  while (g_free) {
    DravoSubscriptionItem* n = g_free->freeNext;
    std::free(g_free->address);
    std::free(g_free);
    g_free = n;
  }
  g_freeCount = 0;
}

// The array is the live index, not a copy: creating or removing an item can move it or shift its
// entries.
DravoSubscriptionItem** dravo_engine_get_subscription_map(int* count) {
  if (count) *count = g_indexCount;
  return g_index;
}

int dravo_engine_subscription_item_count() { return g_indexCount; }

// Multiplies by 33 and adds each byte, wrapping at 32 bits: "AB" gives 65 * 33 + 66 = 2211. Bytes
// are taken as unsigned so that characters above 127 do not depend on the platform's char.
uint32_t dravo_engine_address_hash(const char* text) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) h = h * 33u + *p;
  return h;
}

// On a miss the position is where the text would have to be inserted to keep the order. With
// knownHash set, the value in hash is trusted and not computed again.
int dravo_string_dictionary_find(DravoSubscriptionItem* const* array, int count, const char* text, int* position,
                                 int knownHash, uint32_t* hash, int* length) {
  uint32_t h = knownHash && hash ? *hash : dravo_engine_address_hash(text);
  if (hash) *hash = h;
  if (length) *length = static_cast<int>(std::strlen(text));
  int lo = 0, hi = count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = compareKey(h, text, array[mid]);
    if (c == 0) {
      *position = mid;
      return 1;
    }
    if (c < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  *position = lo;
  return 0;
}

// Returns the existing item even when the index is full; the limit applies to new ones. A new item
// has no entries yet, so a caller that fails to add one has to remove it again.
DravoSubscriptionItem* dravo_engine_subscription_item_get(const char* address, int create) {
  int pos = 0, length = 0;
  uint32_t hash = 0;
  if (dravo_string_dictionary_find(g_index, g_indexCount, address, &pos, 0, &hash, &length)) return g_index[pos];
  if (!create || g_indexCount >= maxItems()) return nullptr;
  if (g_indexCount >= g_indexRoom) {
    // Grows by half: 128, 192, 288. The old array stays in use when realloc fails, and pos stays
    // right because the order does not change.
    int room = g_indexRoom ? g_indexRoom + g_indexRoom / 2 : kIndexInitial;
    auto* grown = static_cast<DravoSubscriptionItem**>(std::realloc(g_index, sizeof(DravoSubscriptionItem*) * static_cast<size_t>(room)));
    if (!grown) return nullptr;
    g_index = grown;
    g_indexRoom = room;
  }
  DravoSubscriptionItem* item = g_free;
  uint32_t need = static_cast<uint32_t>(length) + 1;
  if (item) {
    g_free = item->freeNext;
    --g_freeCount;
    char* buffer = item->address;
    uint32_t room = item->addressRoom;
    // Wipes all state of the previous use, including handle, bound and deferredCode; the address
    // buffer is put back only if the new text fits.
    std::memset(item, 0, sizeof *item);
    if (buffer && room >= need) {
      item->address = buffer;
      item->addressRoom = room;
    } else {
      std::free(buffer);
    }
  } else {
    item = static_cast<DravoSubscriptionItem*>(std::calloc(1, sizeof(DravoSubscriptionItem)));
    if (!item) return nullptr;
  }
  if (!item->address) {
    item->address = static_cast<char*>(std::malloc(need));
    item->addressRoom = need;
    if (!item->address) {
      // The item is not in the index yet, so freeing it is all the cleanup needed.
      std::free(item);
      return nullptr;
    }
  }
  std::memcpy(item->address, address, need);
  item->hash = hash;
  resetItemArrays(item);
  // Opens the gap at the position the search reported; the growth above guarantees the extra
  // place.
  std::memmove(&g_index[pos + 1], &g_index[pos], sizeof(DravoSubscriptionItem*) * static_cast<size_t>(g_indexCount - pos));
  g_index[pos] = item;
  ++g_indexCount;
  return item;
}

void dravo_engine_subscription_item_remove(DravoSubscriptionItem* item) {
  int pos = 0;
  uint32_t hash = item->hash;
  if (!dravo_string_dictionary_find(g_index, g_indexCount, item->address, &pos, 1, &hash, nullptr)) return;
  // Another item with the same address must not be removed in place of this one.
  if (g_index[pos] != item) return;
  std::memmove(&g_index[pos], &g_index[pos + 1], sizeof(DravoSubscriptionItem*) * static_cast<size_t>(g_indexCount - pos - 1));
  --g_indexCount;
}

// The item must already be out of the index, or the index would keep a pointer to reused memory.
void dravo_engine_subscription_item_free(DravoSubscriptionItem* item) {
  resetItemArrays(item);
  // Limits what the free list can hold to 128 items with at most 128 bytes of address each; longer
  // addresses are given back at once.
  if (g_freeCount < kFreeKept && item->addressRoom <= kFreeBufferMax) {
    item->freeNext = g_free;
    g_free = item;
    ++g_freeCount;
    return;
  }
  std::free(item->address);
  std::free(item);
}

// ---- Subscriptions ----

DravoSubscription* dravo_engine_subscription_frame_alloc() {
  auto* s = static_cast<DravoSubscription*>(std::calloc(1, sizeof(DravoSubscription)));
  if (!s) return nullptr;
  // The id is the counter in hexadecimal without padding, so the tenth subscription after a start
  // is "a".
  std::snprintf(s->id, sizeof s->id, "%x", g_frameCounter);
  if (++g_frameCounter == 0) g_frameCounter = 1;
  s->items = s->inlineItems;
  s->itemCapacity = DRAVO_FRAME_INLINE;
  return s;
}

// Compares texts one by one, as the list is sorted by hash and no hash is computed here.
DravoSubscriptionItem* dravo_engine_subscription_frame_find(DravoSubscription* s, const char* address) {
  for (int i = 0; i < s->itemCount; ++i)
    if (std::strcmp(s->items[i]->address, address) == 0) return s->items[i];
  return nullptr;
}

// Enters the subscription in both lists before it calls the binding, so that a value delivered
// during the callback already finds its entry. An error afterwards takes the entry out again,
// unless the call is the first half of a deferred pair.
DravoSubscriptionItem* dravo_engine_subscription_frame_subscribe_item(DravoSubscription* s, int type,
                                                                      const char* address,
                                                                      const DravoFilterRecord* filter, int* first,
                                                                      int mode, int* code) {
  *code = 0;
  if (first) *first = 0;
  char key[16];
  if (type == DRAVO_ITEM_FILTER) {
    // Each filter gets a key of its own, such as "//F/0000001a" for counter 26, so filters of
    // different subscriptions are not merged into one item. The 12 characters and the zero fit the
    // buffer.
    std::snprintf(key, sizeof key, "//F/%08x", g_filterCounter);
    if (++g_filterCounter == 0) g_filterCounter = 1;
    address = key;
  }
  DravoSubscriptionItem* item = dravo_engine_subscription_item_get(address, 1);
  if (!item) {
    *code = g_indexCount >= maxItems() ? DRAVO_ERR_ITEMS_FULL : DRAVO_ERR_MEMORY;
    return nullptr;
  }
  // Second half of a deferred subscribe: the first call did the work and left its error in the
  // item. Reading the error clears it, and a failed item loses its entry now.
  if (mode == DRAVO_SUB_DEFER_SECOND) {
    *code = item->deferredCode;
    item->deferredCode = 0;
    if (*code != 0 && entryOf(item, s) >= 0) {
      dravo_session_lock_read();
      detach(s, item, true, false);
      dravo_session_unlock_read();
      return nullptr;
    }
    return item;
  }
  // An address held as another kind (a data address asked for as an alarm, a
  // filter's key as data) is not known as this kind: the item keeps its kind,
  // so its holders' unsubscribes and the binding's handle stay its own.
  if (item->count > 0 && item->type != type) {
    *code = DRAVO_ERR_ADDRESS;
    return nullptr;
  }
  item->type = type;
  // Tests live and not count: an item with nothing but dead subscriptions has already been
  // unsubscribed at the binding and needs a new subscribe.
  bool firstSubscriber = item->live == 0;
  if (first) *first = firstSubscriber ? 1 : 0;
  if (entryOf(item, s) >= 0) {
    *code = DRAVO_ERR_ITEM_TWICE;
    return nullptr;
  }
  // An index and not a pointer, so it stays right when growFrame moves the list.
  int at = framePosition(s, item);
  if (!growItem(item) || !growFrame(s)) {
    *code = DRAVO_ERR_MEMORY;
    // An item created just for this call must not stay in the index without entries.
    if (item->count == 0) {
      dravo_engine_subscription_item_remove(item);
      dravo_engine_subscription_item_free(item);
    }
    return nullptr;
  }
  // Undoes the encoding of framePosition: -4 becomes insert position 3.
  int fpos = at < 0 ? -at - 1 : at;
  std::memmove(&s->items[fpos + 1], &s->items[fpos], sizeof(DravoSubscriptionItem*) * static_cast<size_t>(s->itemCount - fpos));
  s->items[fpos] = item;
  ++s->itemCount;

  dravo_session_lock_read();
  int first_ = 0, last = 0;
  int pos = item->count;
  DravoNotification* shared = nullptr;
  if (s->session && groupOf(item, s->session, &first_, &last)) {
    // Directly behind the session's last entry, which keeps its group in one run. The new entry
    // also takes over the notification still waiting there, so that a later value replaces it for
    // the whole group.
    pos = last;
    shared = item->pending[last - 1];
  }
  std::memmove(&item->subscribers[pos + 1], &item->subscribers[pos],
               sizeof(DravoSubscription*) * static_cast<size_t>(item->count - pos));
  std::memmove(&item->pending[pos + 1], &item->pending[pos], sizeof(DravoNotification*) * static_cast<size_t>(item->count - pos));
  item->subscribers[pos] = s;
  item->pending[pos] = shared;
  ++item->count;
  ++item->live;
  dravo_session_unlock_read();

  DravoAuthRecord record;
  const DravoAuthRecord* user = userOf(s, &record);
  int error = 0;
  if (type == DRAVO_ITEM_FILTER) {
    if (dravo_callbacks.subscribeFilter) {
      const char* aggregation = filter && filter->aggregation ? filter->aggregation : "";
      // A missing interval counts as 0.
      double interval = filter && filter->interval ? std::atof(filter->interval) : 0.0;
      dravo_callbacks.subscribeFilter(item, user, aggregation, interval, filter ? filter->terms : nullptr,
                                      &item->handle, &error);
      if (error == 0) item->bound = 1;
    }
  } else if (firstSubscriber) {
    DravoSubscribeCb cb = type == DRAVO_ITEM_ALARM ? dravo_callbacks.subscribeAlarm : dravo_callbacks.subscribeData;
    // Without a callback the subscribe still succeeds, but the item stays unbound and no
    // unsubscribe will be sent for it.
    if (cb) {
      void* handle = nullptr;
      // The notifying slot is the item's own: the current value that the
      // callback hands over at once is then queued as the item's pending
      // notification, so a later one replaces it (or an unsubscribe takes
      // it back) instead of the page being told twice.
      item->notifying = 0;
      cb(item, user, address, &handle, &item->notifying, &error);
      if (error == 0) {
        item->handle = handle;
        item->bound = 1;
      } else {
        item->notifying = 0;
      }
    }
  } else {
    // The binding already delivers this address, so a newcomer needs just the current value. The
    // context names the subscription and the item the result is for, and brings back the error.
    DravoResultContext ctx{DRAVO_CTX_SUBSCRIBE_READ, nullptr, 0, s, item, 0};
    if (type == DRAVO_ITEM_ALARM) {
      if (dravo_callbacks.alarmRead) dravo_callbacks.alarmRead(&ctx, user, address);
    } else if (dravo_callbacks.readSimple) {
      dravo_callbacks.readSimple(&ctx, user, address);
    } else if (dravo_callbacks.readMulti) {
      // The list of addresses ends with a null pointer.
      const char* list[2] = {address, nullptr};
      dravo_callbacks.readMulti(&ctx, user, list);
    } else {
      dravo_log_error("No read data callback is defined!");
    }
    error = ctx.result;
  }
  if (mode == DRAVO_SUB_DEFER_FIRST) {
    // The entry stays even after an error; the call with the second mode reports the error and
    // removes it.
    item->deferredCode = error;
    *code = 0;
    return item;
  }
  if (error != 0) {
    *code = error;
    dravo_session_lock_read();
    detach(s, item, true, false);
    dravo_session_unlock_read();
    return nullptr;
  }
  return item;
}

int dravo_engine_subscription_frame_unsubscribe_item(DravoSubscription* s, DravoSubscriptionItem* item,
                                                     int noCallback, int* code) {
  *code = 0;
  if (!item || entryOf(item, s) < 0) {
    *code = DRAVO_ERR_ITEM_UNKNOWN;
    return -1;
  }
  dravo_session_lock_read();
  // A dead subscription has already given up its live share. The item pointer may be invalid after
  // this.
  detach(s, item, !s->dead, !noCallback);
  dravo_session_unlock_read();
  return 0;
}

// Ends delivery from the binding but keeps the entries and the waiting notifications until the
// subscription is freed. The dead mark makes a second call do nothing, so no item loses two live
// counts.
int dravo_engine_subscription_frame_unsubscribe_all(DravoSubscription* s, int* code) {
  *code = 0;
  if (s->dead) return 0;
  s->dead = 1;
  for (int i = 0; i < s->itemCount; ++i) {
    DravoSubscriptionItem* item = s->items[i];
    if (item->live > 0 && --item->live == 0) tellBinding(item);
  }
  return 0;
}

void dravo_engine_subscription_frame_free(DravoSubscription* s) {
  if (!s) return;
  int code = 0;
  // Gives up the live counts first, which is why the loop below detaches with live false. Each
  // detach shortens the list by one, so the loop ends.
  dravo_engine_subscription_frame_unsubscribe_all(s, &code);
  while (s->itemCount > 0) detach(s, s->items[s->itemCount - 1], false, true);
  // The subscription is not taken out of the session's list here; that is up to the caller.
  if (s->items != s->inlineItems) std::free(s->items);
  std::free(s);
}

// ---- Notifications ----

DravoNotification* dravo_engine_notification_alloc(uint32_t textSize) {
  // Header and texts share one block, the area starting right behind the structure, so a single
  // free releases both.
  auto* n = static_cast<DravoNotification*>(std::calloc(1, sizeof(DravoNotification) + textSize));
  if (!n) return nullptr;
  n->area = reinterpret_cast<char*>(n + 1);
  n->textSize = textSize;
  n->valueText = -1;
  // Offset 0 is a valid text position, so the zeros from calloc cannot stand for "absent".
  for (int32_t& t : n->text) t = -1;
  return n;
}

// The notification must be out of its queue and out of the pending slots before this.
void dravo_engine_notification_free(DravoNotification* n) { std::free(n); }

// Drops the notification for the session's whole group on the item, not just for this position. An
// empty slot or a position out of range is ignored.
void dravo_engine_clear_notifications_of_item(DravoSubscriptionItem* item, int position) {
  if (!item || position < 0 || position >= item->count) return;
  DravoNotification* p = item->pending[position];
  DravoSubscription* s = item->subscribers[position];
  if (!p || !s || !s->session) return;
  DravoSession* session = s->session;
  dravo_lock_mutex_lock(&session->queueMutex);
  queueUnlink(session, p);
  clearSlots(p);
  dravo_engine_notification_free(p);
  dravo_lock_mutex_unlock(&session->queueMutex);
}

// On 0 the queue owns the notification; on -1 it was not taken and still belongs to the caller.
int dravo_engine_session_insert_notification(DravoSession* s, DravoNotification* n, DravoSubscriptionItem* item,
                                             int* code) {
  *code = 0;
  n->item = nullptr;
  dravo_lock_mutex_lock(&s->queueMutex);
  int first = 0, last = 0;
  // Only a notification of an item in notifying mode can be replaced later. User information is
  // queued each time, so none of it gets lost to a newer one.
  bool tracked = item && item->notifying && n->kind != DRAVO_NOTIFY_USER && groupOf(item, s, &first, &last);
  if (tracked) {
    DravoNotification* old = nullptr;
    for (int i = first; i < last && !old; ++i) old = item->pending[i];
    if (old) {
      dravo_lock_mutex_lock(&s->contentMutex);
      // The new value takes the old one's place in the queue, so the order and the length stay the
      // same. This works even when the queue is full, because the limit is tested further down.
      n->prev = old->prev;
      n->next = old->next;
      if (n->prev) n->prev->next = n;
      else s->queueHead = n;
      if (n->next) n->next->prev = n;
      else s->queueTail = n;
      dravo_lock_mutex_unlock(&s->contentMutex);
      // All slots of the group must point to the new one before the old one is freed.
      for (int i = first; i < last; ++i) item->pending[i] = n;
      n->item = item;
      dravo_engine_notification_free(old);
      dravo_lock_mutex_unlock(&s->queueMutex);
      return 0;
    }
  }
  // The first overflow is logged and marks the session for teardown; later ones are refused
  // without another log line.
  if (s->queueLength >= maxQueue()) {
    *code = DRAVO_ERR_QUEUE_FULL;
    if (!s->overflowLogged) {
      s->overflowLogged = 1;
      dravo_log_error("Publish queue overflow on session %s (%d items)", s->id, s->queueLength);
      s->teardown = 1;
    }
    dravo_lock_mutex_unlock(&s->queueMutex);
    return -1;
  }
  n->next = nullptr;
  n->prev = s->queueTail;
  if (s->queueTail) s->queueTail->next = n;
  else s->queueHead = n;
  s->queueTail = n;
  ++s->queueLength;
  if (tracked) {
    for (int i = first; i < last; ++i) item->pending[i] = n;
    n->item = item;
  }
  dravo_lock_mutex_unlock(&s->queueMutex);
  return 0;
}

// Hands ownership to the caller, who has to free the notification; null when the queue is empty.
// Its slots are cleared, so the next value is queued anew.
DravoNotification* dravo_engine_session_get_next_notification(DravoSession* s) {
  dravo_lock_mutex_lock(&s->queueMutex);
  DravoNotification* n = s->queueHead;
  if (n) {
    queueUnlink(s, n);
    clearSlots(n);
  }
  dravo_lock_mutex_unlock(&s->queueMutex);
  return n;
}

// Leaves pending slots and memory as they are, so the caller must see to both.
void dravo_engine_session_unlink_notification(DravoSession* s, DravoNotification* n) {
  dravo_lock_mutex_lock(&s->queueMutex);
  queueUnlink(s, n);
  dravo_lock_mutex_unlock(&s->queueMutex);
}

void dravo_engine_session_clear_notification_queue(DravoSession* s, DravoSubscriptionItem* onlyItem) {
  dravo_lock_mutex_lock(&s->queueMutex);
  for (DravoNotification* n = s->queueHead; n;) {
    // Fetched before the free, since n is gone afterwards.
    DravoNotification* next = n->next;
    // Notifications that are not tracked have no item and survive when one item is given; with
    // null the whole queue is emptied.
    if (!onlyItem || n->item == onlyItem) {
      queueUnlink(s, n);
      clearSlots(n);
      dravo_engine_notification_free(n);
    }
    n = next;
  }
  dravo_lock_mutex_unlock(&s->queueMutex);
}

// Called with no output to measure and again to write, so both calls must see the same
// notification. Returns the length.
int dravo_engine_publish_item_serialize(const DravoNotification* n, char* out, int room) {
  DravoJsonWriter w{out, room};
  w.open();
  w.key("type");
  w.integer(n->kind, 0);
  w.key("subscriptionid");
  const char* ids = textOf(n, DRAVO_NT_IDS);
  if (n->kind == DRAVO_NOTIFY_USER) {
    // User information belongs to no subscription: one empty id.
    w.delim(DRAVO_JSON_ARR_OPEN);
    w.str("");
    w.delim(DRAVO_JSON_ARR_CLOSE);
  } else {
    w.textList(ids ? ids : "");
  }
  // A time of zero means that none was given, and the key is left out.
  const bool hasTime = n->time.seconds || n->time.nanoseconds;
  if (n->kind == DRAVO_NOTIFY_USER) {
    if (const char* rights = textOf(n, DRAVO_NT_RIGHTS)) {
      w.key("right");
      w.textList(rights);
    }
    bool userGiven = false;
    if (const char* attr = textOf(n, DRAVO_NT_ATTRIBUTES)) {
      // name, then a value record: type byte and its text or 8 bytes.
      for (const char* p = attr; *p;) {
        const char* name = p;
        p += std::strlen(p) + 1;
        DravoValue v;
        // The record lies at any offset in the text area, so it is copied out and not read in
        // place.
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        if (v.type == DRAVO_DV_STRING) {
          // A pointer stored in the record would mean nothing here; the string itself follows the
          // record.
          v.v.s = p;
          p += std::strlen(p) + 1;
        }
        // A username among the attributes suppresses the default below, so the key does not appear
        // twice.
        if (std::strcmp(name, "username") == 0) userGiven = true;
        w.key(name);
        w.value(&v);
      }
    }
    if (!userGiven) {
      w.key("username");
      const char* u = textOf(n, DRAVO_NT_USER);
      w.str(u ? u : "");
    }
  } else {
    if (const char* a = textOf(n, DRAVO_NT_ADDRESS)) {
      w.key("address");
      w.str(a);
    }
    DravoValue value = n->value;
    // The string is kept as an offset, so the pointer is built in the local copy and the
    // notification stays unchanged.
    if (value.type == DRAVO_DV_STRING) value.v.s = n->valueText >= 0 ? n->area + n->valueText : "";
    int32_t status = n->status;
    // JSON has no NaN, so a 0 is sent in its place. For data the status is replaced to mark it; an
    // alarm keeps its state.
    if (isNan(value)) {
      value.type = DRAVO_DV_INT32;
      value.v.i64 = 0;
      if (n->kind == DRAVO_NOTIFY_DATA) status = kNanStatus;
    }
    if (n->kind == DRAVO_NOTIFY_ALARM) {
      w.key("state");
      w.integer(static_cast<uint32_t>(n->status), 1);
      w.key("priority");
      w.integer(n->priority, 1);
      if (hasTime) {
        w.key("timestamp");
        w.time(n->time);
      }
      if (value.type != DRAVO_VALUE_NONE) {
        w.key("value");
        w.value(&value);
      }
      if (const char* t = textOf(n, DRAVO_NT_EVENT)) {
        w.key("eventtext");
        w.localized(t);
      }
      if (const char* d = textOf(n, DRAVO_NT_DISPLAY)) {
        w.key("display");
        w.str(d);
      }
    } else {
      if (value.type != DRAVO_VALUE_NONE) {
        w.key("value");
        w.value(&value);
      }
      if (hasTime) {
        w.key("timestamp");
        w.time(n->time);
      }
      // Status 0 is left out, so a page has to read a missing status as 0.
      if (status != 0) {
        w.key("status");
        w.integer(status, 0);
      }
      if (const char* d = textOf(n, DRAVO_NT_DESCRIPTION)) {
        w.key("description");
        w.localized(d);
      }
    }
    if (const char* u = textOf(n, DRAVO_NT_USER)) {
      w.key("username");
      w.str(u);
    }
  }
  w.close();
  return w.n;
}

int dravo_engine_session_do_publish(DravoSession* s, int max, DravoBuffer* b) {
  // Taken in the order table, queue, content. Other code that nests these locks must keep this
  // order to avoid a deadlock.
  dravo_session_lock_read();
  dravo_lock_mutex_lock(&s->queueMutex);
  dravo_lock_mutex_lock(&s->contentMutex);
  int r = dravo_engine_construct_json_result_header(b, 1);
  int taken = 0;
  uint32_t limit = b->maximum;
  while (r == 0 && taken < max && s->queueHead) {
    DravoNotification* n = s->queueHead;
    // The first pass only measures; the comma in front of each later element is counted too.
    int size = dravo_engine_publish_item_serialize(n, nullptr, 0) + (taken ? 1 : 0);
    // Keeps room for the footer: with 900 bytes used, 100 more and a limit of 1024, the sum is
    // 1032 and the notification waits for the next publish. The 64-bit sum cannot wrap.
    if (static_cast<uint64_t>(b->length) + static_cast<uint64_t>(size) + kFooterReserve > limit) break;
    if (dravo_buffer_grow(b, b->length + static_cast<uint32_t>(size)) != 0) break;
    if (taken) b->data[b->length++] = ',';
    b->length += static_cast<uint32_t>(dravo_engine_publish_item_serialize(
        n, reinterpret_cast<char*>(b->data + b->length), static_cast<int>(b->capacity - b->length)));
    // Leaves the queue only once it has been written, so whatever the loop breaks on is still
    // there next time.
    queueUnlink(s, n);
    clearSlots(n);
    dravo_engine_notification_free(n);
    ++taken;
  }
  if (r == 0) {
    char footer[kFooterReserve + 8];
    // The length is read after the removals, so the page learns how many notifications are still
    // waiting.
    int fl = std::snprintf(footer, sizeof footer, "],\"remaining\":%d}", s->queueLength);
    r = dravo_buffer_put_data(b, footer, static_cast<uint32_t>(fl)) ? 1 : 0;
  }
  dravo_lock_mutex_unlock(&s->contentMutex);
  dravo_lock_mutex_unlock(&s->queueMutex);
  dravo_session_unlock_read();
  return r;
}

void dravo_engine_longpoll_answer(DravoSession* s) {
  DravoBuffer* content = s->parked;
  DravoConnection* c = s->parkedConnection;
  // The session must have a parked poll on entry. It is forgotten before the answer is built, so
  // the buffer is not used a second time by a later answer.
  s->parked = nullptr;
  s->parkedConnection = nullptr;
  DravoBuffer* answer = nullptr;
  if (dravo_engine_session_do_publish(s, s->parkedMax, content) != 0 || !c ||
      dravo_engine_construct_json_response(c->keepAlive, &answer, content) != 0) {
    // No response has taken over the content here, so it has to be given back.
    dravo_buffer_return(content);
    if (c) {
      dravo_log_error("Got no buffer for session %s longpoll answer", s->id);
      s->teardown = 1;
    }
  } else {
    dravo_comm_send(c, answer);
  }
  if (c) {
    c->longPoll = 0;
    // The connection may have been given another session by now, whose link must stay.
    if (c->session == s) c->session = nullptr;
  }
}

void dravo_engine_longpoll_service(uint64_t now) {
  if (!dravo_global_options.longPollSupport) return;
  for (int i = 0; i < dravo_engine_session_count(); ++i) {
    DravoSession* s = dravo_engine_session_at(i);
    if (!s || !s->parked) continue;
    // Answers at once when something is queued, otherwise after half the session timeout: parked
    // at 1000 with a timeout of 120, the empty answer goes out from 1060 on.
    if (s->queueHead || now >= s->parkedAt + s->timeout / 2) dravo_engine_longpoll_answer(s);
  }
}
