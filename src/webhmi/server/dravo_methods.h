// Handlers of the POST methods: basic (read, write, process image, info),
// session and subscription methods, and the SCADA methods.
#pragma once

#include <vector>

#include "webhmi/server/dravo_post.h"

struct DravoResultContext;
struct DravoAuthRecord;
struct DravoSubscription;

void dravo_engine_handle_info_request(DravoPostRequest* r);
void dravo_engine_handle_read_request(DravoPostRequest* r);
void dravo_engine_handle_write_request(DravoPostRequest* r);
void dravo_engine_handle_readprocessimage_request(DravoPostRequest* r);
void dravo_engine_handle_listprocessimage_request(DravoPostRequest* r);
// Result framing and callback batching of read and write.
int dravo_engine_process_read_request(const DravoBuffer* request, DravoResultContext* ctx,
                                      const DravoAuthRecord* user);
int dravo_engine_process_write_request(const DravoBuffer* request, DravoResultContext* ctx,
                                       const DravoAuthRecord* user);
int dravo_engine_write_handle_info_request(char* out, int room);
int dravo_engine_contains_deferred_addresses(const DravoBuffer* request);
void dravo_engine_start_deferred_rdwr_threads();

void dravo_engine_handle_create_session_request(DravoPostRequest* r);
void dravo_engine_handle_delete_session_request(DravoPostRequest* r);
void dravo_engine_handle_login_request(DravoPostRequest* r);
void dravo_engine_handle_logout_request(DravoPostRequest* r);
void dravo_engine_handle_change_password_request(DravoPostRequest* r);
void dravo_engine_handle_create_subscription_request(DravoPostRequest* r);
void dravo_engine_handle_remove_subscription_request(DravoPostRequest* r);
void dravo_engine_handle_sub_unsubscribe_item_request(DravoPostRequest* r, int unsubscribe, int alarm);
void dravo_engine_handle_publish_request(DravoPostRequest* r);

// The session's subscription whose id matches in its first 9 characters.
DravoSubscription* dravo_engine_find_subscription(DravoSession* s, const char* id);
// Answers {"result":[error objects]}: one per code, stopping when the next
// object and the closing characters would pass the answer limit.
void dravo_engine_answer_codes(DravoPostRequest* r, const std::vector<int>& codes);

int dravo_engine_process_read_history_request(const DravoBuffer* request, DravoResultContext* ctx,
                                              const DravoAuthRecord* user);
void dravo_engine_handle_read_history_request(DravoPostRequest* r);
void dravo_engine_handle_query_filter_request(DravoPostRequest* r);
void dravo_engine_handle_subscribe_filter_request(DravoPostRequest* r);
void dravo_engine_handle_unsubscribe_filter_request(DravoPostRequest* r);
void dravo_engine_handle_accept_alarm_request(DravoPostRequest* r);
void dravo_engine_start_deferred_query_filter_threads();
void dravo_engine_start_deferred_rdhst_threads();
// Stops and joins the query-filter worker and frees the requests still queued.
void dravo_engine_stop_deferred_query_filter_threads();
// Requests waiting in the query-filter queue (tests).
int dravo_engine_query_filter_waiting();
// True while the query-filter worker is asked to stop, or the browser of the
// query it runs has left (its walks end early).
bool dravo_engine_query_filter_stopping();

// The user of a session's requests (its credentials with a user name), or
// null; record is filled when it is returned.
const DravoAuthRecord* dravo_engine_session_user(DravoSession* s, DravoAuthRecord* record);
