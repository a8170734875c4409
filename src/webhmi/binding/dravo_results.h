// Result writers and notification builders: the only way a controller
// callback hands results to the web server. Writers append one JSON item to
// the answer of the callback's context; builders queue notifications to the
// sessions that subscribe an item.
#pragma once

#include <cstdint>

#include "webhmi/server/dravo_callbacks.h"

// Writer results.
enum : int {
  DRAVO_WR_OK = 0, DRAVO_WR_NO_CONTEXT = 1, DRAVO_WR_OTHER_KIND = 2, DRAVO_WR_NO_ROOM = 3, DRAVO_WR_NO_MEMORY = 4
};

int dravo_data_read_return(DravoResultContext* ctx, const DravoValue* value, const DravoTimestamp* time,
                           int32_t status, const DravoLocalizedText* texts, const char* user, int32_t error);
int dravo_data_write_return(DravoResultContext* ctx, int32_t error);
int dravo_read_processimage_return(DravoResultContext* ctx, const DravoValue* value, const DravoTimestamp* time,
                                   int32_t status, const DravoLocalizedText* texts, const char* user, int32_t error);
int dravo_list_processimage_return(DravoResultContext* ctx, const char* address);
int dravo_data_filter_read_return(DravoResultContext* ctx, const char* address, const DravoValue* value,
                                  const DravoTimestamp* time, int32_t status, const DravoLocalizedText* texts,
                                  const char* user);
int dravo_event_filter_read_return(DravoResultContext* ctx, const char* address, DravoTimestamp time,
                                   const DravoValue* value, const DravoLocalizedText* texts, const char* user);
int dravo_alarm_filter_read_return(DravoResultContext* ctx, const char* address, DravoTimestamp time, uint32_t state,
                                   uint32_t priority, const DravoValue* value, const DravoLocalizedText* texts,
                                   const char* display, const char* user);
int dravo_read_history_return(DravoResultContext* ctx, const char* address, const DravoValue* value,
                              DravoTimestamp time, int32_t status, const DravoLocalizedText* texts, const char* user);
// Kind 2 only: the current alarm state for a joining subscriber.
int dravo_alarm_read_return(DravoResultContext* ctx, DravoTimestamp time, uint32_t state, uint32_t priority,
                            const DravoValue* value, const DravoLocalizedText* texts, const char* display,
                            const char* user, int32_t error);
// A user-information notification to the context's session: rights and
// named values end with a null name.
int dravo_user_info_return(DravoUserInfoContext* ctx, const char* const* rights, const char* const* names,
                           const DravoValue* values);

// Notifications to every subscriber of an item (nothing without one).
void dravo_data_notify(DravoSubscriptionItem* item, const DravoValue* value, DravoTimestamp time, int32_t status,
                       const DravoLocalizedText* texts, const char* user);
void dravo_alarm_notify(DravoSubscriptionItem* item, DravoTimestamp time, uint32_t state, uint32_t priority,
                        const DravoValue* value, const DravoLocalizedText* texts, const char* display,
                        const char* user);
void dravo_data_filter_notify(DravoSubscriptionItem* item, const char* address, const DravoValue* value,
                              DravoTimestamp time, int32_t status, const DravoLocalizedText* texts, const char* user);
void dravo_alarm_filter_notify(DravoSubscriptionItem* item, const char* address, DravoTimestamp time, uint32_t state,
                               uint32_t priority, const DravoValue* value, const DravoLocalizedText* texts,
                               const char* display, const char* user);
