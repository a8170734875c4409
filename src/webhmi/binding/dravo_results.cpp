// Result writers (one JSON item per call into the request's answer) and the
// notification builders of subscribed items.
#include "webhmi/binding/dravo_results.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_json.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_subscription.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Which closing text must still fit behind an item.
enum Footer { NO_FOOTER, PLAIN_FOOTER, MORE_FOOTER };

// The lengths are taken from the footer builders themselves, called without a buffer, so the
// reserve follows a change of the footer text. The statics are filled on the first call and reused
// for every later item.
int footerLength(Footer f) {
  static const int plain = dravo_engine_construct_json_result_footer_buff(nullptr, 0, 1);
  static const int more = dravo_engine_construct_json_more_flag_footer_buff(nullptr, 0, 1);
  return f == PLAIN_FOOTER ? plain : f == MORE_FOOTER ? more : 0;
}

// Appends one item written by fill (measured first) to the context's answer.
template <typename Fill>
int appendItem(DravoResultContext* ctx, int kind, Footer footer, Fill fill) {
  if (!ctx || !ctx->response) return DRAVO_WR_NO_CONTEXT;
  if (ctx->kind != kind) return DRAVO_WR_OTHER_KIND;
  // Set before the work starts, so the context holds an error until the item is completely
  // written; each exit below replaces it with its own result.
  ctx->result = DRAVO_ERR_INTERNAL;
  DravoBuffer* b = ctx->response;
  const int comma = ctx->count > 0 ? 1 : 0;
  // The first pass has no buffer and just counts in measure.n. The same fill runs again for the
  // real output, so it must produce the same text both times and must not change anything outside
  // the writer.
  DravoJsonWriter measure{nullptr, 0};
  fill(measure);
  // With 100 bytes in the answer, a comma and a 40-byte item, need is 141, and 141 plus the footer
  // must not exceed the maximum. The sum is kept in 64 bits so that it cannot wrap before the
  // comparison.
  uint64_t need = static_cast<uint64_t>(b->length) + comma + static_cast<uint64_t>(measure.n);
  if (need + static_cast<uint64_t>(footerLength(footer)) > b->maximum) {
    // Nothing has been appended at this point: the earlier items stay whole and their closing text
    // still fits, so the answer can be ended properly.
    ctx->result = DRAVO_ERR_OVERFLOW;
    return DRAVO_WR_NO_ROOM;
  }
  if (dravo_buffer_grow(b, static_cast<uint32_t>(need)) != 0) {
    ctx->result = DRAVO_ERR_MEMORY;
    return DRAVO_WR_NO_MEMORY;
  }
  if (comma) b->data[b->length++] = ',';
  // The write position is taken after the growth and after the comma, because both change where
  // the item begins.
  DravoJsonWriter w{reinterpret_cast<char*>(b->data + b->length), static_cast<int>(b->capacity - b->length)};
  fill(w);
  b->length += static_cast<uint32_t>(w.n);
  ++ctx->count;
  ctx->result = DRAVO_OK;
  return DRAVO_WR_OK;
}

// The optional status, description and user members of a value's answer.
void statusMembers(DravoJsonWriter& w, int32_t status, const DravoLocalizedText* texts, const char* user) {
  // Zero status, null texts and a null user leave their members out altogether, so a reader of the
  // answer has to treat a missing status as 0.
  if (status != 0) {
    w.key("status");
    w.integer(status, 0);
  }
  if (texts) {
    w.key("description");
    w.localized(texts);
  }
  if (user) {
    w.key("username");
    w.str(user);
  }
}

void errorMembers(DravoJsonWriter& w, int32_t error) {
  w.key("error");
  w.integer(error, 0);
  if (error != 0) {
    w.key("errorstring");
    // The error text is written straight at the writer's position instead of through a writer
    // method, so its length must be added to w.n by hand; otherwise the next member would
    // overwrite it and the measured size would be too small.
    w.n += dravo_util_write_errstrings(w.at(), w.left(), error);
  }
}

void readItem(DravoJsonWriter& w, const DravoValue* value, const DravoTimestamp* time, int32_t status,
              const DravoLocalizedText* texts, const char* user, int32_t error) {
  // A null value is replaced by a zeroed one, so the "value" member is written in either case.
  // Time, status, texts and user describe a value and are dropped when its type is
  // DRAVO_VALUE_NONE; the error member always follows.
  DravoValue none{};
  const DravoValue* v = value ? value : &none;
  w.open();
  w.key("value");
  w.value(v);
  if (v->type != DRAVO_VALUE_NONE) {
    if (time) {
      w.key("timestamp");
      w.time(*time);
    }
    statusMembers(w, status, texts, user);
  }
  errorMembers(w, error);
  w.close();
}

// ---- Notifications ----

// Localized texts in the packed form of a notification.
std::string pack(const DravoLocalizedText* texts) {
  // Two layouts come out, told apart by the first byte. A lone text without a language gives
  // "\0Hello\0", and so does a lone entry that has just its language field filled with Hello.
  // Entries with a language give "en\0Hello\0de\0Hallo\0" plus one more zero as the end of the
  // list. An empty or null language ends the input array.
  std::string out;
  int n = 0;
  while (texts[n].language && texts[n].language[0]) ++n;
  bool single = n <= 1 && (!texts[0].language || !texts[0].language[0] || !texts[0].text || !texts[0].text[0]);
  if (single) {
    const char* t = texts[0].text && texts[0].text[0] ? texts[0].text : texts[0].language ? texts[0].language : "";
    out.push_back('\0');
    out += t;
    out.push_back('\0');
    return out;
  }
  for (int i = 0; i < n; ++i) {
    out += texts[i].language;
    out.push_back('\0');
    out += texts[i].text ? texts[i].text : "";
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

// The zero becomes part of the string's size, so the size sum and the memcpy in Template::make
// include the terminator without further care.
std::string zeroEnded(const char* t) { return std::string(t) + '\0'; }

// The parts of a notification before the subscription ids are added.
struct Template {
  int kind = DRAVO_NOTIFY_DATA;
  DravoValue value{};
  DravoTimestamp time{};
  int32_t status = 0;
  uint32_t priority = 0;
  std::string field[DRAVO_NT_COUNT];
  bool present[DRAVO_NT_COUNT] = {};
  std::string valueText;

  void set(int f, std::string text) {
    // A field counts as present even when its text is empty; presence, not length, decides whether
    // make stores an offset for it.
    field[f] = std::move(text);
    present[f] = true;
  }
  void common(const char* address, const DravoValue* v, DravoTimestamp t, const char* user) {
    if (address) set(DRAVO_NT_ADDRESS, zeroEnded(address));
    if (v) {
      value = *v;
      // A DravoValue holds just a pointer to its text. The characters are copied here so that make
      // can place them in the notification's own area.
      if (v->type == DRAVO_DV_STRING) valueText = zeroEnded(v->v.s ? v->v.s : "");
    }
    time = t;
    if (user) set(DRAVO_NT_USER, zeroEnded(user));
  }
  // A notification carrying these ids (a list ended by an empty text).
  DravoNotification* make(const std::string& ids) const {
    // The area is sized exactly: the ids, the string value and each present field. Whatever put
    // copies below must be counted here too, or the copies would run past the end of the area. The
    // ids come as an argument because one template serves several sessions, each with its own
    // list.
    uint32_t size = static_cast<uint32_t>(ids.size() + valueText.size());
    for (int f = 0; f < DRAVO_NT_COUNT; ++f)
      if (present[f] && f != DRAVO_NT_IDS) size += static_cast<uint32_t>(field[f].size());
    DravoNotification* n = dravo_engine_notification_alloc(size);
    if (!n) {
      dravo_log_error("Out of memory allocating a publish item");
      return nullptr;
    }
    n->kind = kind;
    n->value = value;
    n->time = time;
    n->status = status;
    n->priority = priority;
    uint32_t at = 0;
    // Appends one text to the area and returns the offset where it began. Texts are therefore
    // found by offset from the area, not by pointer: a first text of 6 bytes gets 0, the next one
    // 6.
    auto put = [&](const std::string& t) {
      std::memcpy(n->area + at, t.data(), t.size());
      int32_t offset = static_cast<int32_t>(at);
      at += static_cast<uint32_t>(t.size());
      return offset;
    };
    for (int f = 0; f < DRAVO_NT_COUNT; ++f)
      if (present[f] && f != DRAVO_NT_IDS) n->text[f] = put(field[f]);
    n->text[DRAVO_NT_IDS] = put(ids);
    if (value.type == DRAVO_DV_STRING) n->valueText = put(valueText);
    return n;
  }
};

// The ids of the entries [first, last) of an item, as a list.
std::string idList(const DravoSubscriptionItem* item, int first, int last) {
  // Two entries with ids a and b give "a\0b\0\0". Null entries are skipped, and a range without
  // any subscriber yields just the closing zero.
  std::string ids;
  for (int i = first; i < last; ++i) {
    if (!item->subscribers[i]) continue;
    ids += item->subscribers[i]->id;
    ids.push_back('\0');
  }
  ids.push_back('\0');
  return ids;
}

void queueTo(DravoSession* s, DravoNotification* n, DravoSubscriptionItem* item) {
  int code = 0;
  // A result other than 0 means the session did not take the notification, so it is freed here;
  // after a 0 it belongs to the session and must not be touched any more.
  if (dravo_engine_session_insert_notification(s, n, item, &code) != 0) dravo_engine_notification_free(n);
}

// One notification per subscribing session, carrying the ids of its entries.
void distribute(DravoSubscriptionItem* item, const Template& t) {
  if (!item || item->count == 0) return;
  // The read lock is held over the whole walk because the subscriber entries and their sessions
  // are followed until the last notification is queued.
  dravo_session_lock_read();
  for (int i = 0; i < item->count;) {
    DravoSubscription* sub = item->subscribers[i];
    if (!sub || !sub->session) {
      ++i;
      continue;
    }
    // Gathers the run of neighbouring entries with the same session: sessions A, A, B give the
    // ranges [0, 2) and [2, 3), hence two notifications. Grouping depends on a session's entries
    // standing next to each other; separated entries would each get their own notification.
    int j = i + 1;
    while (j < item->count && item->subscribers[j] && item->subscribers[j]->session == sub->session) ++j;
    // A failed allocation costs this session its notification, but the loop goes on to the
    // remaining sessions.
    if (DravoNotification* n = t.make(idList(item, i, j))) queueTo(sub->session, n, item);
    i = j;
  }
  dravo_session_unlock_read();
}

// The joining subscriber of a kind-2 context: the ids of its session's group
// (shared notifications) or its own.
int joinNotify(DravoResultContext* ctx, const Template& t) {
  DravoSubscriptionItem* item = ctx->item;
  DravoSubscription* sub = ctx->subscriber;
  if (!item || !sub || !sub->session) return DRAVO_WR_NO_CONTEXT;
  dravo_session_lock_read();
  int pos = -1;
  for (int i = 0; i < item->count; ++i)
    if (item->subscribers[i] == sub) pos = i;
  // Starts with the subscriber's own entry. If the item is notifying, the range is widened both
  // ways over neighbours of the same session, so the notification carries the same group of ids
  // that distribute would use.
  int first = pos, last = pos + 1;
  if (pos >= 0 && item->notifying) {
    while (first > 0 && item->subscribers[first - 1] && item->subscribers[first - 1]->session == sub->session) --first;
    while (last < item->count && item->subscribers[last] && item->subscribers[last]->session == sub->session) ++last;
  }
  // A subscriber not yet among the item's entries has no range, so its single id is built by hand
  // in the same form as idList: the id, its zero and the zero that ends the list.
  std::string ids = pos >= 0 ? idList(item, first, last) : zeroEnded(sub->id) + '\0';
  DravoNotification* n = t.make(ids);
  if (n) queueTo(sub->session, n, item);
  dravo_session_unlock_read();
  ctx->result = n ? DRAVO_OK : DRAVO_ERR_MEMORY;
  return n ? DRAVO_WR_OK : DRAVO_WR_NO_MEMORY;
}

Template dataTemplate(const char* address, const DravoValue* value, DravoTimestamp time, int32_t status,
                      const DravoLocalizedText* texts, const char* user) {
  Template t;
  t.kind = DRAVO_NOTIFY_DATA;
  t.common(address, value, time, user);
  t.status = status;
  if (texts) t.set(DRAVO_NT_DESCRIPTION, pack(texts));
  return t;
}

Template alarmTemplate(const char* address, DravoTimestamp time, uint32_t state, uint32_t priority,
                       const DravoValue* value, const DravoLocalizedText* texts, const char* display,
                       const char* user) {
  Template t;
  t.kind = DRAVO_NOTIFY_ALARM;
  t.common(address, value, time, user);
  // An alarm has no separate state field in the notification: the state travels in status, and
  // kind tells the receiver how to read it.
  t.status = static_cast<int32_t>(state);
  t.priority = priority;
  if (texts) t.set(DRAVO_NT_EVENT, pack(texts));
  if (display) t.set(DRAVO_NT_DISPLAY, zeroEnded(display));
  return t;
}

}  // namespace

int dravo_data_read_return(DravoResultContext* ctx, const DravoValue* value, const DravoTimestamp* time,
                           int32_t status, const DravoLocalizedText* texts, const char* user, int32_t error) {
  // The same callback serves plain reads and joining subscribers. For the latter the value goes
  // out as a notification instead of a JSON item. An error is left in the context and still
  // returns DRAVO_WR_OK, since the result was accepted. A null context falls through to
  // appendItem, which refuses it.
  if (ctx && ctx->kind == DRAVO_CTX_SUBSCRIBE_READ) {
    if (error != 0) {
      ctx->result = error;
      return DRAVO_WR_OK;
    }
    return joinNotify(ctx, dataTemplate(ctx->item ? ctx->item->address : nullptr, value, time ? *time : DravoTimestamp{},
                                        status, texts, user));
  }
  return appendItem(ctx, DRAVO_CTX_READ, PLAIN_FOOTER,
                    [&](DravoJsonWriter& w) { readItem(w, value, time, status, texts, user, error); });
}

int dravo_read_processimage_return(DravoResultContext* ctx, const DravoValue* value, const DravoTimestamp* time,
                                   int32_t status, const DravoLocalizedText* texts, const char* user, int32_t error) {
  // Same item layout as a plain read, but bound to another context kind, so a callback that uses
  // the wrong one of the two writers gets DRAVO_WR_OTHER_KIND and adds nothing.
  return appendItem(ctx, DRAVO_CTX_READ_IMAGE, PLAIN_FOOTER,
                    [&](DravoJsonWriter& w) { readItem(w, value, time, status, texts, user, error); });
}

int dravo_data_write_return(DravoResultContext* ctx, int32_t error) {
  return appendItem(ctx, DRAVO_CTX_WRITE, NO_FOOTER, [&](DravoJsonWriter& w) {
    w.open();
    errorMembers(w, error);
    w.close();
  });
}

int dravo_list_processimage_return(DravoResultContext* ctx, const char* address) {
  return appendItem(ctx, DRAVO_CTX_LIST_IMAGE, NO_FOOTER, [&](DravoJsonWriter& w) {
    w.open();
    w.key("address");
    w.str(address ? address : "");
    w.close();
  });
}

int dravo_data_filter_read_return(DravoResultContext* ctx, const char* address, const DravoValue* value,
                                  const DravoTimestamp* time, int32_t status, const DravoLocalizedText* texts,
                                  const char* user) {
  // Filter answers reserve room for the longer "more" ending. When an item no longer fits,
  // DRAVO_WR_NO_ROOM tells the caller to stop, and the answer can still be closed. The "type"
  // number separates the items of such an answer: 1 for data, 2 for alarms, 99 for events.
  return appendItem(ctx, DRAVO_CTX_FILTER_READ, MORE_FOOTER, [&](DravoJsonWriter& w) {
    w.open();
    w.key("type");
    w.integer(1, 0);
    w.key("address");
    w.str(address ? address : "");
    // Unlike in a plain read, a missing value leaves the member out instead of writing an empty
    // one.
    if (value && value->type != DRAVO_VALUE_NONE) {
      w.key("value");
      w.value(value);
    }
    if (time) {
      w.key("timestamp");
      w.time(*time);
    }
    statusMembers(w, status, texts, user);
    w.close();
  });
}

int dravo_event_filter_read_return(DravoResultContext* ctx, const char* address, DravoTimestamp time,
                                   const DravoValue* value, const DravoLocalizedText* texts, const char* user) {
  return appendItem(ctx, DRAVO_CTX_FILTER_READ, MORE_FOOTER, [&](DravoJsonWriter& w) {
    w.open();
    w.key("type");
    w.integer(99, 0);
    w.key("timestamp");
    w.time(time);
    w.key("address");
    w.str(address ? address : "");
    if (value) {
      w.key("value");
      w.value(value);
    }
    if (texts) {
      w.key("eventtext");
      w.localized(texts);
    }
    if (user) {
      w.key("username");
      w.str(user);
    }
    w.close();
  });
}

int dravo_alarm_filter_read_return(DravoResultContext* ctx, const char* address, DravoTimestamp time, uint32_t state,
                                   uint32_t priority, const DravoValue* value, const DravoLocalizedText* texts,
                                   const char* display, const char* user) {
  return appendItem(ctx, DRAVO_CTX_FILTER_READ, MORE_FOOTER, [&](DravoJsonWriter& w) {
    w.open();
    w.key("type");
    w.integer(2, 0);
    w.key("timestamp");
    w.time(time);
    w.key("state");
    w.integer(state, 1);
    w.key("priority");
    w.integer(priority, 1);
    w.key("address");
    w.str(address ? address : "");
    if (value) {
      w.key("value");
      w.value(value);
    }
    if (texts) {
      w.key("eventtext");
      w.localized(texts);
    }
    if (display) {
      w.key("display");
      w.str(display);
    }
    if (user) {
      w.key("username");
      w.str(user);
    }
    w.close();
  });
}

int dravo_read_history_return(DravoResultContext* ctx, const char* address, const DravoValue* value,
                              DravoTimestamp time, int32_t status, const DravoLocalizedText* texts, const char* user) {
  // History items need both address and value. This check comes before appendItem, so the
  // context's result stays as it was.
  if (!address || !value) return DRAVO_WR_NO_CONTEXT;
  return appendItem(ctx, DRAVO_CTX_HISTORY, MORE_FOOTER, [&](DravoJsonWriter& w) {
    w.open();
    w.key("address");
    w.str(address);
    w.key("value");
    w.value(value);
    w.key("timestamp");
    w.time(time);
    statusMembers(w, status, texts, user);
    w.close();
  });
}

int dravo_alarm_read_return(DravoResultContext* ctx, DravoTimestamp time, uint32_t state, uint32_t priority,
                            const DravoValue* value, const DravoLocalizedText* texts, const char* display,
                            const char* user, int32_t error) {
  // joinNotify does not check the context itself, so null and a wrong kind have to be caught here
  // before ctx is used.
  if (!ctx) return DRAVO_WR_NO_CONTEXT;
  if (ctx->kind != DRAVO_CTX_SUBSCRIBE_READ) return DRAVO_WR_OTHER_KIND;
  if (error != 0) {
    ctx->result = error;
    return DRAVO_WR_OK;
  }
  return joinNotify(ctx, alarmTemplate(ctx->item ? ctx->item->address : nullptr, time, state, priority, value, texts,
                                       display, user));
}

int dravo_user_info_return(DravoUserInfoContext* ctx, const char* const* rights, const char* const* names,
                           const DravoValue* values) {
  if (!ctx || !ctx->session) return DRAVO_WR_NO_CONTEXT;
  Template t;
  t.kind = DRAVO_NOTIFY_USER;
  t.set(DRAVO_NT_USER, zeroEnded(ctx->user ? ctx->user : ""));
  if (rights) {
    std::string list;
    for (int i = 0; rights[i]; ++i) list += zeroEnded(rights[i]);
    t.set(DRAVO_NT_RIGHTS, list + '\0');
  }
  // Each attribute is packed as its name with a zero, the raw bytes of its DravoValue and, for
  // strings, the text with a zero, since the raw bytes carry just a pointer. The values start at
  // any byte offset, so a reader must copy them out before use. names and values run in parallel,
  // and a null name ends both.
  if (names && values) {
    std::string list;
    for (int i = 0; names[i]; ++i) {
      list += zeroEnded(names[i]);
      list.append(reinterpret_cast<const char*>(&values[i]), sizeof(DravoValue));
      if (values[i].type == DRAVO_DV_STRING) list += zeroEnded(values[i].v.s ? values[i].v.s : "");
    }
    t.set(DRAVO_NT_ATTRIBUTES, list + '\0');
  }
  // No subscription is involved, so the id list holds one empty id followed by the list's closing
  // zero.
  DravoNotification* n = t.make(std::string(1, '\0') + '\0');
  if (!n) return DRAVO_WR_NO_MEMORY;
  queueTo(ctx->session, n, nullptr);
  return DRAVO_WR_OK;
}

void dravo_data_notify(DravoSubscriptionItem* item, const DravoValue* value, DravoTimestamp time, int32_t status,
                       const DravoLocalizedText* texts, const char* user) {
  if (!item) return;
  distribute(item, dataTemplate(item->address, value, time, status, texts, user));
}

void dravo_data_filter_notify(DravoSubscriptionItem* item, const char* address, const DravoValue* value,
                              DravoTimestamp time, int32_t status, const DravoLocalizedText* texts, const char* user) {
  if (!item) return;
  // The address comes from the caller, not from the item: a filter item can stand for many
  // addresses, and the receiver has to learn which one changed. dravo_data_notify can use the
  // item's own address instead.
  distribute(item, dataTemplate(address, value, time, status, texts, user));
}

void dravo_alarm_notify(DravoSubscriptionItem* item, DravoTimestamp time, uint32_t state, uint32_t priority,
                        const DravoValue* value, const DravoLocalizedText* texts, const char* display,
                        const char* user) {
  if (!item) return;
  distribute(item, alarmTemplate(item->address, time, state, priority, value, texts, display, user));
}

void dravo_alarm_filter_notify(DravoSubscriptionItem* item, const char* address, DravoTimestamp time, uint32_t state,
                               uint32_t priority, const DravoValue* value, const DravoLocalizedText* texts,
                               const char* display, const char* user) {
  if (!item) return;
  distribute(item, alarmTemplate(address, time, state, priority, value, texts, display, user));
}
