// Access check and credential tables of the web server (the part the
// request engine needs so far).
#pragma once

#include <cstdint>

struct DravoBuffer;
struct DravoConnection;

constexpr int DRAVO_NONCE_SECRET = 16;

// Draws the nonce secret; -1 when the random source fails (no secret then).
int dravo_auth_prepare();
void dravo_auth_free();
const uint8_t* dravo_auth_nonce_secret();
uint16_t dravo_auth_next_nonce_counter();
// The access check of a request: 0 and no answer lets it pass; otherwise
// the answer (401 or 403) is in *answer.
int dravo_auth_check_request(DravoConnection* c, const char* method, const char* url, int tls,
                             const char* authorization, char* realm, char* user, char* password,
                             DravoBuffer** answer);
