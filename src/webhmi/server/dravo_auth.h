// Authentication of the web server: the access check of every request (HTTP
// Basic and Digest with stateless nonces), the credential table that binds a
// session key to its user, and the RSA password ciphers.
#pragma once

#include <cstdint>

struct DravoBuffer;
struct DravoConnection;
struct DravoRsaKey;
struct DravoSession;

constexpr int DRAVO_NONCE_SECRET = 16;
constexpr int DRAVO_AUTH_TEXT = 64;  // realm, user and password outputs
constexpr int DRAVO_STALE_TEXT = 16;
// Authorization values longer than this are malformed.
constexpr int DRAVO_AUTH_VALUE_MAX = 66560;
// Oldest nonce (server clock units) that is not stale.
constexpr uint64_t DRAVO_NONCE_AGE = 60;

// One credential entry: the session key (by its MD5) and its user.
struct DravoAuthEntry {
  char* realm;
  char* user;
  uint64_t lastUse;
  uint8_t keyDigest[16];
  uint8_t ha1[16];
  uint8_t hasHa1;
  char* password;
};

// Draws the nonce secret (short random read: -1 and no secret), empties the
// credential table.
int dravo_auth_initialize();
void dravo_auth_clear();
void dravo_auth_free();
const uint8_t* dravo_auth_nonce_secret();
uint16_t dravo_auth_next_nonce_counter();

// Access check: 1 when the request may proceed; 0 with the answer (the 401
// challenge, or 403) in *answer. authorization: the header value (length
// bytes, null when absent). head: refusals carry no body.
int dravo_auth_verify_access(DravoConnection* c, const char* authorization, int length, const char* method,
                             const char* url, int tls, int head, char* realm, char* user, char* password,
                             DravoBuffer** answer);
// 0 with code 0 when the credentials hold; -1 with a code otherwise (stale:
// ", stale=\"true\"" after a correct answer to a nonce too old).
int dravo_auth_verify_auth_header(DravoConnection* c, const char* value, int length, const char* method,
                                  const char* url, char* realm, char* user, char* password, int* code, char* stale);
int dravo_auth_verify_spnego_auth_header(int* code);

// Credential table (at most the option's count, sorted by the key's MD5).
DravoAuthEntry* dravo_auth_insert_auth_data(const char* key, const char* user, const char* realm);
DravoAuthEntry* dravo_auth_find_auth_data(const char* key);
void dravo_auth_remove_auth_data(const char* key);
// digest 1: credential is the 16-byte HA1; else the password (HA1 computed).
void dravo_auth_fill_authdata(int digest, const char* realm, const char* user, const void* credential,
                              DravoAuthEntry* e);
void dravo_auth_data_clear(DravoAuthEntry* e);
void dravo_auth_expire_auth_data(uint64_t now, uint64_t timeout);
int dravo_auth_entry_count();
// MD5 of "user:realm:password".
void dravo_auth_ha1(const char* user, const char* realm, const char* password, uint8_t out[16]);

// Plain text of a hexadecimal RSA cipher (PKCS#1 v1.5 block) into out: its
// length, or -1.
int dravo_auth_rsa_decrypt(const char* hex, char* out, int outSize);
// Hexadecimal cipher of text under the public key: its length, or -1.
int dravo_auth_rsa_encrypt(const char* text, const DravoRsaKey* key, char* out, int outSize);

// Session-side credential operations.
int dravo_engine_session_login(DravoSession* s, const char* user, const char* cipher, const char* digest,
                               DravoAuthEntry* e, int* code);
int dravo_engine_session_change_password(DravoSession* s, const char* user, const char* oldCipher,
                                         const char* newCipher, const char* digest, int* code);
int dravo_engine_session_logout(DravoSession* s, int* code);
DravoAuthEntry* dravo_engine_session_get_user_data(DravoSession* s);
