// Callback slots of the web server and their registration functions.
#include "webhmi/server/dravo_callbacks.h"

// Keeps one process-wide table of function pointers and fills it group by group. Each setter
// overwrites all the slots of its group and leaves the others alone, so passing null for one
// argument empties that slot. The stores are plain assignments without a lock, and nothing is
// called or checked here. Static storage makes the slots null even before the first clear.
DravoServerCallbacks dravo_callbacks;

// Assigning a value-initialized struct nulls each pointer, also in slots added to the struct
// later. Earlier registrations are lost, so callbacks must be set after this call.
void dravo_callbacks_clear() { dravo_callbacks = DravoServerCallbacks{}; }

void dravo_server_set_basic_callbacks_simple(DravoReadSimpleCb read, DravoWriteSimpleCb write) {
  dravo_callbacks.readSimple = read;
  dravo_callbacks.writeSimple = write;
}

void dravo_server_set_basic_callbacks_multi(DravoReadMultiCb read, DravoWriteMultiCb write) {
  dravo_callbacks.readMulti = read;
  dravo_callbacks.writeMulti = write;
}

// Both parameters have the same type, so the compiler accepts them swapped.
void dravo_server_set_processimage_callbacks(DravoProcessImageCb list, DravoProcessImageCb read) {
  dravo_callbacks.listProcessImage = list;
  dravo_callbacks.readProcessImage = read;
}

void dravo_server_set_deferred_address_callback(DravoDeferredAddressCb cb) { dravo_callbacks.deferredAddress = cb; }

void dravo_server_set_advanced_callbacks(DravoSubscribeCb subscribe, DravoUnsubscribeCb unsubscribe) {
  dravo_callbacks.subscribeData = subscribe;
  dravo_callbacks.unsubscribeData = unsubscribe;
}

// The subscribe pair has the same types as the data pair but its own slots, so both can be
// registered together.
void dravo_server_set_alarm_callbacks(DravoSubscribeCb subscribe, DravoUnsubscribeCb unsubscribe,
                                      DravoReadSimpleCb read, DravoAcceptAlarmCb accept) {
  dravo_callbacks.subscribeAlarm = subscribe;
  dravo_callbacks.unsubscribeAlarm = unsubscribe;
  dravo_callbacks.alarmRead = read;
  dravo_callbacks.acceptAlarm = accept;
}

void dravo_server_set_scada_callbacks(DravoSubscribeFilterCb subscribe, DravoUnsubscribeCb unsubscribe,
                                      DravoQueryFilterCb query) {
  dravo_callbacks.subscribeFilter = subscribe;
  dravo_callbacks.unsubscribeFilter = unsubscribe;
  dravo_callbacks.queryFilter = query;
}

void dravo_server_set_history_callbacks(DravoReadHistoryCb read) { dravo_callbacks.readHistory = read; }

void dravo_server_set_auth_callbacks(DravoAccessCb access, DravoDigestCb digest, DravoUserInfoCb userInfo,
                                     DravoChangePasswordCb changePassword) {
  dravo_callbacks.access = access;
  dravo_callbacks.digest = digest;
  dravo_callbacks.userInfo = userInfo;
  dravo_callbacks.changePassword = changePassword;
}

void dravo_server_set_request_hook_callback(DravoRequestHookCb cb) { dravo_callbacks.requestHook = cb; }
void dravo_server_set_response_hook_callback(DravoResponseHookCb cb) { dravo_callbacks.responseHook = cb; }
void dravo_server_set_error_callback_simple(DravoErrorTextCb cb) { dravo_callbacks.errorText = cb; }
// Leaves errorText untouched; both forms can be set at once.
void dravo_server_set_error_callback_ex(DravoErrorTextExCb cb) { dravo_callbacks.errorTextEx = cb; }
