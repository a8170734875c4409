// Callback slots through which the web server reaches controller data, the
// contexts the engine hands to them and the typed values they answer with.
// Every slot is empty at server start; an empty slot is a missing feature.
#pragma once

#include <cstdint>

#include "webhmi/server/dravo_json.h"

struct DravoBuffer;
struct DravoConnection;
struct DravoSession;
struct DravoSubscription;
struct DravoSubscriptionItem;

// A typed value: 0 none (written as null), 1 boolean ... 8 text.
using DravoValue = DravoDataValue;
constexpr int32_t DRAVO_VALUE_NONE = 0;
// Seconds since 1970 and nanoseconds.
using DravoTimestamp = DravoJsonTime;

// Result context kinds.
enum : int32_t {
  DRAVO_CTX_READ = 0, DRAVO_CTX_WRITE = 1, DRAVO_CTX_SUBSCRIBE_READ = 2, DRAVO_CTX_LIST_IMAGE = 3,
  DRAVO_CTX_READ_IMAGE = 4, DRAVO_CTX_USER_INFO = 5, DRAVO_CTX_FILTER_READ = 6, DRAVO_CTX_HISTORY = 7
};

// One per request (or per joining subscriber for kind 2): the writers append
// their items to the response buffer.
struct DravoResultContext {
  int32_t kind;
  DravoBuffer* response;
  int32_t count;                    // items already written
  DravoSubscription* subscriber;    // kind 2: the joining subscription
  DravoSubscriptionItem* item;      // kind 2: the item it joins
  int32_t result;                   // 0, 304, 900; 500 while a writer works
};

struct DravoUserInfoContext {
  int32_t kind;  // DRAVO_CTX_USER_INFO
  DravoSession* session;
  const char* user;
};

// The user of a request: realm and user name of the session's credentials.
struct DravoAuthRecord {
  const char* realm;
  const char* user;
};

// One filter argument: its key and its value split at the first ':'. A list
// of terms ends with a term whose name is null.
struct DravoFilterTerm {
  const char* name;
  const char* before;
  const char* after;
};

// What a filter subscription asks for: two texts and the terms.
struct DravoFilterRecord {
  const char* aggregation;
  const char* interval;
  const DravoFilterTerm* terms;
};

using DravoRequestHookCb = int (*)(const char* method, const char* path, DravoConnection* c, DravoBuffer* request,
                                   DravoBuffer** answer, int* keep, const char* user);
using DravoResponseHookCb = void (*)(DravoBuffer* answer);
using DravoErrorTextCb = const char* (*)(int code);
using DravoErrorTextExCb = int (*)(int code, const char** text, const DravoLocalizedText** texts, int* freeThem);
using DravoReadSimpleCb = void (*)(DravoResultContext* ctx, const DravoAuthRecord* user, const char* address);
using DravoWriteSimpleCb = void (*)(DravoResultContext* ctx, const DravoAuthRecord* user, const char* address,
                                    const char* value, uint32_t length);
using DravoProcessImageCb = void (*)(DravoResultContext* ctx, const DravoAuthRecord* user, int unused);
using DravoReadMultiCb = void (*)(DravoResultContext* ctx, const DravoAuthRecord* user, const char* const* addresses);
using DravoWriteMultiCb = void (*)(DravoResultContext* ctx, const DravoAuthRecord* user,
                                   const char* const* addresses, const char* const* values, const uint32_t* lengths);
using DravoDeferredAddressCb = int (*)(const char* address);
using DravoSubscribeCb = void (*)(DravoSubscriptionItem* item, const DravoAuthRecord* user, const char* address,
                                  void** handle, int* notifying, int* error);
using DravoUnsubscribeCb = void (*)(void* handle, int* error);
using DravoSubscribeFilterCb = void (*)(DravoSubscriptionItem* item, const DravoAuthRecord* user,
                                        const char* aggregation, double interval, const DravoFilterTerm* terms,
                                        void** handle, int* error);
using DravoQueryFilterCb = void (*)(DravoResultContext* ctx, const DravoAuthRecord* user, const char* aggregation,
                                    double interval, const DravoFilterTerm* terms);
using DravoAcceptAlarmCb = void (*)(const DravoAuthRecord* user, const char* address, int* error);
using DravoReadHistoryCb = void (*)(DravoResultContext* ctx, const DravoAuthRecord* user,
                                    const char* const* addresses, DravoTimestamp start, DravoTimestamp end,
                                    int returnBounds, const char* aggregation, double interval);
using DravoChangePasswordCb = int (*)(const char* user, const char* oldCipher, const char* newCipher, int* error);
using DravoAccessCb = int (*)(const char* method, const char* path, int tls, const char* realm, const char* user,
                              int* error);
// Stored HA1 (32 hexadecimal characters and a zero) of the record's user:
// 0, or -1 with an error code.
using DravoDigestCb = int (*)(const DravoAuthRecord* record, const char* password, char* digest, int* error);
using DravoUserInfoCb = int (*)(DravoUserInfoContext* ctx, const DravoAuthRecord* record);

struct DravoServerCallbacks {
  DravoRequestHookCb requestHook;
  DravoResponseHookCb responseHook;
  DravoErrorTextCb errorText;
  DravoErrorTextExCb errorTextEx;
  DravoReadSimpleCb readSimple;
  DravoWriteSimpleCb writeSimple;
  DravoProcessImageCb listProcessImage;
  DravoProcessImageCb readProcessImage;
  DravoReadSimpleCb alarmRead;
  DravoReadMultiCb readMulti;
  DravoWriteMultiCb writeMulti;
  DravoDeferredAddressCb deferredAddress;
  DravoSubscribeCb subscribeData;
  DravoUnsubscribeCb unsubscribeData;
  DravoSubscribeCb subscribeAlarm;
  DravoUnsubscribeCb unsubscribeAlarm;
  DravoSubscribeFilterCb subscribeFilter;
  DravoUnsubscribeCb unsubscribeFilter;
  DravoQueryFilterCb queryFilter;
  DravoAcceptAlarmCb acceptAlarm;
  DravoReadHistoryCb readHistory;
  DravoChangePasswordCb changePassword;
  DravoAccessCb access;
  DravoDigestCb digest;
  DravoUserInfoCb userInfo;
};

extern DravoServerCallbacks dravo_callbacks;

// Empties every slot (server start).
void dravo_callbacks_clear();

void dravo_server_set_basic_callbacks_simple(DravoReadSimpleCb read, DravoWriteSimpleCb write);
void dravo_server_set_basic_callbacks_multi(DravoReadMultiCb read, DravoWriteMultiCb write);
void dravo_server_set_processimage_callbacks(DravoProcessImageCb list, DravoProcessImageCb read);
void dravo_server_set_deferred_address_callback(DravoDeferredAddressCb cb);
void dravo_server_set_advanced_callbacks(DravoSubscribeCb subscribe, DravoUnsubscribeCb unsubscribe);
void dravo_server_set_alarm_callbacks(DravoSubscribeCb subscribe, DravoUnsubscribeCb unsubscribe,
                                      DravoReadSimpleCb read, DravoAcceptAlarmCb accept);
void dravo_server_set_scada_callbacks(DravoSubscribeFilterCb subscribe, DravoUnsubscribeCb unsubscribe,
                                      DravoQueryFilterCb query);
void dravo_server_set_history_callbacks(DravoReadHistoryCb read);
void dravo_server_set_auth_callbacks(DravoAccessCb access, DravoDigestCb digest, DravoUserInfoCb userInfo,
                                     DravoChangePasswordCb changePassword);
void dravo_server_set_request_hook_callback(DravoRequestHookCb cb);
void dravo_server_set_response_hook_callback(DravoResponseHookCb cb);
void dravo_server_set_error_callback_simple(DravoErrorTextCb cb);
void dravo_server_set_error_callback_ex(DravoErrorTextExCb cb);
