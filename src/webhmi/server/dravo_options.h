// Settings of the web server: one process-wide record filled with defaults at
// each server start and adjusted by the controller integration.
#pragma once

#include <cstddef>
#include <cstdint>

// Lays out the settings record and the calls that change it. Ownership follows the setters: texts,
// loaded MIME rows and key bytes are heap copies made by them, while serverHeader points to
// constant text. dravo_options_initialize must run before the other calls, because it resets the
// whole record, and dravo_options_free ends the cycle. Assigning an owned pointer directly would
// leak the old copy or lead to freeing foreign memory.
struct DravoRsaKey;

struct DravoMimeRow {
  char* extension;
  char* type;
};

// Login methods.
enum : int {
  DRAVO_LOGIN_NONE = 0, DRAVO_LOGIN_HTTP = 1, DRAVO_LOGIN_DIGEST = 2, DRAVO_LOGIN_FORM = 5
};
// Feature classes.
enum : int { DRAVO_CLASS_BASIC = 0, DRAVO_CLASS_ADVANCED = 1, DRAVO_CLASS_SCADA = 2, DRAVO_CLASS_MULTIPOINT = 3 };

struct DravoOptions {
  char* serverName;
  size_t serverNameLength;
  char* dravoPrefix;
  size_t dravoPrefixLength;
  char* httpAddress;
  int httpPort;
  char* httpsAddress;
  int httpsPort;
  char* certificateFile;
  char* keyFile;
  char* passPhrase;
  char* webRoot;
  char* indexFiles;
  // Sorted by extension with case ignored, as the binary search requires.
  DravoMimeRow* mime;
  int mimeRows;
  int mimeCapacity;
  // True only for rows loaded from a file, which then have to be freed.
  bool mimeOwned;
  int featureClass;
  int loginMethod;
  char* realm;
  uint8_t* publicModulus;
  int publicModulusLength;
  uint8_t* publicExponent;
  int publicExponentLength;
  uint8_t* privateBlock;  // d, p, q, dP, dQ, qInv one after the other
  // Part i of privateBlock starts at the sum of the lengths before it: with lengths 256 and 128
  // first, q starts at 384.
  int privateLengths[6];
  // Owned working key. It is replaced only by a completely built one and is null after the keys
  // are dropped.
  DravoRsaKey* rsa;
  int tcpNoDelay;
  int sessionTimeoutLimit;
  uint32_t requestMaximum;
  uint32_t responseMaximum;
  void (*errorLogCb)(const char* text);
  // Stays null after initialisation, unlike errorLogCb, which gets a default.
  void (*idleCb)(uint64_t now);
  const char* serverHeader;
  int longPollSupport;
  int maxSessions;
  int maxSubscriptionsPerSession;
  int maxSubscriptionItems;
  int maxCredentials;
  int maxQueuedNotifications;
};

extern DravoOptions dravo_global_options;

int dravo_options_initialize();
void dravo_options_free();
void dravo_options_set_server_name(const char* name);
int dravo_options_set_dravo_prefix(const char* prefix);
void dravo_options_set_http_options(const char* address, int port);
void dravo_options_set_https_options(const char* address, int port, const char* certificate, const char* key);
void dravo_options_set_web_root(const char* root, const char* indexList);
void dravo_options_set_auth_options(int method, const char* realm);
int dravo_options_set_mimetypes_from_file(const char* path);
// The MIME type of an extension (case ignored), or null.
const char* dravo_engine_find_mimetype(const char* extension);
int dravo_options_generate_temporary_rsa(int bits, long exponent);
void dravo_options_set_public_encryption_options(const uint8_t* modulus, int modulusLength, const uint8_t* exponent,
                                                 int exponentLength);
void dravo_options_set_private_encryption_options(const uint8_t* d, int dLen, const uint8_t* p, int pLen,
                                                  const uint8_t* q, int qLen, const uint8_t* dP, int dPLen,
                                                  const uint8_t* dQ, int dQLen, const uint8_t* qInv, int qInvLen);
int dravo_options_set_rsa_from_buffer(const uint8_t* der, int size);
int dravo_options_set_rsa_from_file(const char* path);
int dravo_options_der_decode_integer(const uint8_t* der, int size, uint8_t* out, int room, int* length);
