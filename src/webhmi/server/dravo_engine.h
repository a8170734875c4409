// HTTP request engine: frames requests from a connection's bytes, parses the
// request line, dispatches by method and builds status lines, error pages
// and the authentication challenge. Answers are HTTP/1.0.
#pragma once

#include <cstdint>

struct DravoBuffer;
struct DravoConnection;

constexpr uint32_t DRAVO_METHOD_ROOM = 16;
constexpr uint32_t DRAVO_URL_MAX = 65536;
constexpr uint32_t DRAVO_PENDING_INITIAL = 1024;
constexpr uint32_t DRAVO_ANSWER_INITIAL = 1024;
constexpr uint32_t DRAVO_CONTENT_INITIAL = 512;
// Answers a kept connection may have waiting to go out before its next
// requests are carried out (each may hold a file open); the requests behind
// them wait with the connection's pending bytes.
constexpr int DRAVO_PIPELINE_DEPTH = 4;

int dravo_engine_handle_data(DravoConnection* c, DravoBuffer** pending, DravoBuffer* received, DravoBuffer** answer);
// Returns a list of answers linked by next.
void dravo_engine_return_answers(DravoBuffer* answers);
DravoBuffer* dravo_engine_handle_request(DravoConnection* c, DravoBuffer* request);
DravoBuffer* dravo_engine_initialize_response(int status, const char* reason, int keepAlive);
DravoBuffer* dravo_engine_initialize_response_mtsafe(int status, const char* reason, int keepAlive);
int dravo_engine_initialize_response_fields(DravoBuffer* b, int status, const char* reason, int keepAlive);
DravoBuffer* dravo_engine_get_content_buffer_mtsafe();
int dravo_engine_chain_content(DravoBuffer* head, DravoBuffer* content, const char* contentType);
DravoBuffer* dravo_engine_initialize_request(const char* path);
DravoBuffer* dravo_engine_not_available_err(const char* entity, int status, const char* reason, int keepAlive,
                                            int noBody);
// noBody: the challenge of a HEAD request (status line and headers only).
DravoBuffer* dravo_auth_generate_401_response(int keepAlive, const char* extra, int noBody = 0);
// Reads one header line (up to CR LF) of the request at its read position;
// its length without CR LF, -1 when none is left.
int dravo_engine_next_header_line(DravoBuffer* request, const char** line);

// The engine embedded without the dispatcher. init prepares options,
// credentials, sessions, subscriptions and the connection, buffer and server
// parts and starts the server clock: 0, or 1 with the failing part's message.
// A record (from dravo_connection_info_get) takes the received bytes
// (init_dispatcher: 0, 1 without a buffer, 2 when they do not fit in one
// request); call_dispatcher frames and handles them: 3 while a request is
// incomplete (its bytes stay with the record for the next call), 0 with the
// answer's head and content (valid until the record's next call), 4 when no
// answer was produced. free_dispatcher returns the record with its buffers;
// shutdown frees what init prepared and stops the clock.
int dravo_engine_raw_handler_init();
int dravo_engine_raw_handler_init_dispatcher(DravoConnection* c, const void* bytes, uint32_t length);
int dravo_engine_raw_handler_call_dispatcher(DravoConnection* c, const uint8_t** first, uint32_t* firstLength,
                                             const uint8_t** second, uint32_t* secondLength);
void dravo_engine_raw_handler_free_dispatcher(DravoConnection* c);
void dravo_engine_raw_handler_shutdown();
