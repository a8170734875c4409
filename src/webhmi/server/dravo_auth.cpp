// Access check and nonce secret of the web server.
#include "webhmi/server/dravo_auth.h"

#include <cstring>

#include "webhmi/server/dravo_sys.h"

namespace {
uint8_t g_secret[DRAVO_NONCE_SECRET];
bool g_secretReady;
uint16_t g_nonceCounter;
}  // namespace

int dravo_auth_prepare() {
  g_nonceCounter = 0;
  g_secretReady = dravo_sys_get_random_data(g_secret, DRAVO_NONCE_SECRET, 0, 0) == 0;
  if (!g_secretReady) std::memset(g_secret, 0, sizeof g_secret);
  return g_secretReady ? 0 : -1;
}

void dravo_auth_free() {
  std::memset(g_secret, 0, sizeof g_secret);
  g_secretReady = false;
}

const uint8_t* dravo_auth_nonce_secret() { return g_secretReady ? g_secret : nullptr; }

uint16_t dravo_auth_next_nonce_counter() { return ++g_nonceCounter; }

// Web users and access rights are not loaded yet: every request passes.
int dravo_auth_check_request(DravoConnection*, const char*, const char*, int, const char*, char* realm, char* user,
                             char* password, DravoBuffer** answer) {
  if (realm) realm[0] = 0;
  if (user) user[0] = 0;
  if (password) password[0] = 0;
  *answer = nullptr;
  return 0;
}
