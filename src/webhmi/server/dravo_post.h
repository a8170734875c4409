// POST protocol of the web server: the front end of "/Dravo/?<method>"
// requests, the method table, the request dictionary, the JSON framing of
// answers and the protocol's error answers.
#pragma once

#include <cstdint>

struct DravoBuffer;
struct DravoConnection;
struct DravoSession;

// Error codes of the protocol (texts in dravo_get_error_strings).
enum : int {
  DRAVO_OK = 0, DRAVO_ERR_UNKNOWN_METHOD = 300, DRAVO_ERR_ADDRESS = 301, DRAVO_ERR_DEFERRED = 302,
  DRAVO_ERR_SEND = 303, DRAVO_ERR_OVERFLOW = 304, DRAVO_ERR_AUTH_NEEDED = 401, DRAVO_ERR_RSA = 402,
  DRAVO_ERR_DIGEST = 403, DRAVO_ERR_ACCESS = 405, DRAVO_ERR_AUTH_MALFORMED = 406, DRAVO_ERR_AUTH_FULL = 407,
  DRAVO_ERR_SESSIONS_FULL = 450, DRAVO_ERR_SESSION_UNKNOWN = 451, DRAVO_ERR_XDRAVO_MALFORMED = 453,
  DRAVO_ERR_XDRAVO_MISSING = 454, DRAVO_ERR_FORM_LOGIN = 455, DRAVO_ERR_ARGUMENTS = 457,
  DRAVO_ERR_SUBSCRIPTION = 459, DRAVO_ERR_ITEM_UNKNOWN = 460, DRAVO_ERR_QUEUE_FULL = 461,
  DRAVO_ERR_REPLAY = 462, DRAVO_ERR_FRAMES_FULL = 463, DRAVO_ERR_ITEMS_FULL = 464, DRAVO_ERR_ITEM_TWICE = 465,
  DRAVO_ERR_ABORTED = 466, DRAVO_ERR_FILTER_SYNTAX = 467, DRAVO_ERR_INTERNAL = 500,
  DRAVO_ERR_NOT_IMPLEMENTED = 501, DRAVO_ERR_NO_READ = 502, DRAVO_ERR_NO_WRITE = 503,
  DRAVO_ERR_NO_PASSWORD_CHANGE = 505, DRAVO_ERR_NO_DIGEST = 507, DRAVO_ERR_LOST_AUTH = 508, DRAVO_ERR_NO_QUERY_FILTER = 509,
  DRAVO_ERR_NO_HISTORY = 510,
  DRAVO_ERR_REMOTE_UNKNOWN = 600, DRAVO_ERR_REMOTE_ACCESS = 601, DRAVO_ERR_REMOTE_RESOLVE = 602,
  DRAVO_ERR_REMOTE_SESSION = 603, DRAVO_ERR_REMOTE_DATA = 604, DRAVO_ERR_REMOTE_HEADER = 605,
  DRAVO_ERR_REMOTE_CREATE = 606, DRAVO_ERR_REMOTE_SEND = 607, DRAVO_ERR_REMOTE_LOGIN = 608,
  DRAVO_ERR_REMOTE_LOGIN_FAILED = 609, DRAVO_ERR_REMOTE_DIGEST_ONLY = 610, DRAVO_ERR_REMOTE_NOT_LOGGED = 611,
  DRAVO_ERR_REMOTE_AUTH_KIND = 612, DRAVO_ERR_REMOTE_NO_AUTH = 613, DRAVO_ERR_REMOTE_REALM = 614,
  DRAVO_ERR_REMOTE_ALGORITHM = 615, DRAVO_ERR_REMOTE_CHALLENGE = 616, DRAVO_ERR_REMOTE_SECURITY = 617,
  DRAVO_ERR_MEMORY = 900,
  DRAVO_ERR_INVALID_DATA = 10000
};

// Method ids (0: none), classes and the method table.
enum : int {
  DRAVO_M_NONE = 0, DRAVO_M_ACCEPTALARM, DRAVO_M_CHANGEPASSWORD, DRAVO_M_CREATESESSION, DRAVO_M_CREATESUBSCRIPTION,
  DRAVO_M_DELETESESSION, DRAVO_M_DELETESUBSCRIPTION, DRAVO_M_INFO, DRAVO_M_LISTPROCESSIMAGE, DRAVO_M_LOGIN,
  DRAVO_M_LOGOUT, DRAVO_M_PUBLISH, DRAVO_M_QUERYFILTER, DRAVO_M_READ, DRAVO_M_READHISTORY,
  DRAVO_M_READPROCESSIMAGE, DRAVO_M_SUBSCRIBEALARM, DRAVO_M_SUBSCRIBEDATA, DRAVO_M_SUBSCRIBEFILTER,
  DRAVO_M_UNSUBSCRIBEALARM, DRAVO_M_UNSUBSCRIBEDATA, DRAVO_M_UNSUBSCRIBEFILTER, DRAVO_M_WRITE, DRAVO_M_COUNT
};
struct DravoPostMethod {
  const char* name;
  int nameLength;
  int id;
  int methodClass;
  int needsSession;
};
extern const DravoPostMethod dravo_post_methods[DRAVO_M_COUNT - 1];

// What every method handler gets.
struct DravoPostRequest {
  DravoConnection* c;
  DravoBuffer* request;  // holds the request dictionary
  DravoSession* session;
  int keepAlive;
  DravoBuffer** answer;
  int* keep;  // set when a handler keeps the request buffer
  const char* realm;
  const char* user;
  const char* password;  // Basic: the password; Digest: the HA1 in hexadecimal
};

// Answers a POST of url (request positioned after the request line);
// releases the request buffer unless a handler kept it. The answer or null.
DravoBuffer* dravo_engine_handle_post_request(DravoConnection* c, const char* url, DravoBuffer* request);
int dravo_engine_get_post_request_method(const char* name, int length);
// Verifies an X-Dravo value (null: none): its code, 0 with no session when
// absent or when the server kind is 0.
int dravo_engine_get_session(const char* header, DravoSession** session);
int dravo_engine_check_if_session_is_missing(DravoSession* session, int method);

// ---- Request dictionary ----
// Decodes the body (length bytes at offset) of the request into its
// dictionary; 0, or -1 when the buffer cannot hold it.
int dravo_engine_decode_request_dictionary(DravoBuffer* request, uint32_t offset, uint32_t length);
// The value of the first or last entry whose key begins with the n
// characters of key (and its decoded length), or null.
const char* dravo_dict_first(const DravoBuffer* request, const char* key, int n, uint32_t* length);
const char* dravo_dict_last(const DravoBuffer* request, const char* key, int n, uint32_t* length);
// Entries whose key begins with key (n characters).
int dravo_dict_count(const DravoBuffer* request, const char* key, int n);

// ---- JSON answers ----
// Head "200 OK" with the JSON content headers, the content chained behind.
int dravo_engine_construct_json_response(int keepAlive, DravoBuffer** answer, DravoBuffer* content);
// The error object of code as the whole answer (code 0 too, for the first;
// the second answers code 0 with an empty object).
int dravo_engine_construct_json_error_response(DravoBuffer** answer, int keepAlive, int code);
int dravo_engine_construct_json_on_error_response(DravoBuffer** answer, int keepAlive, int code);
// Content-buffer variants: the object is appended to *content (created when null).
int dravo_engine_construct_json_error_response_content(DravoBuffer** content, int code);
int dravo_engine_construct_json_on_error_response_content(DravoBuffer** content, int code);
// Framing into a buffer: 0, or 1 when the buffer cannot grow.
int dravo_engine_construct_json_result_header(DravoBuffer* b, int array);
int dravo_engine_construct_json_result_footer(DravoBuffer* b, int array);
int dravo_engine_construct_json_more_flag_footer(DravoBuffer* b, int array);
int dravo_engine_construct_json_result(DravoBuffer* b, const char* text, int length, int array);
int dravo_engine_construct_json_result_error(DravoBuffer* b, int code);
// Sizing forms: a null output gives the length.
int dravo_engine_construct_json_result_header_buff(char* out, int room, int array);
int dravo_engine_construct_json_result_footer_buff(char* out, int room, int array);
int dravo_engine_construct_json_more_flag_footer_buff(char* out, int room, int array);
int dravo_engine_construct_json_object_string(char* out, int room, const char* name, const char* value);
// "error":code[,"errorstring":texts]
int dravo_engine_construct_json_errstrings(char* out, int room, int code);
// {"error":code[,"errorstring":texts]}
int dravo_engine_construct_json_error_object(char* out, int room, int code);
// Appends n bytes measured and written by a writer (null output: length).
int dravo_engine_put_written(DravoBuffer* b, int (*writer)(char* out, int room, const void* arg), const void* arg);
// A content buffer for a JSON answer (512 bytes, growing to the answer limit).
DravoBuffer* dravo_engine_json_content();
