// Web users of the project's security file, their rights, the record of web
// logins mirrored into registers, and the user-defined POST requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "webhmi/server/dravo_callbacks.h"

constexpr int DRAVO_USERS = 255;
constexpr int DRAVO_LEVEL_MAX = 7;
constexpr int DRAVO_WEB_LOGINS = 4;
constexpr int DRAVO_LOGIN_NAME = 16;

struct DravoUserEntry {
  char* name;
  char* digest;
  uint8_t levelA;
  uint8_t levelB;
};

struct DravoUserAccess {
  char* realm;
  DravoUserEntry users[DRAVO_USERS];
  uint32_t count;
};
extern DravoUserAccess user_access_rights_list;

struct DravoLoginEntry {
  uint32_t nameRegister;
  uint32_t timeRegister;
  uint32_t loginTime;
  uint32_t sessionKey;
  char name[DRAVO_LOGIN_NAME + 1];
};
struct DravoLoginDetails {
  DravoLoginEntry user[DRAVO_WEB_LOGINS];
  uint32_t firstName;
  uint32_t firstTime;
  uint8_t count;
};
extern DravoLoginDetails user_details_list;
extern uint8_t DravoLoginStatus;

// Security file of the branding.
const char* dravo_security_path();
void dravo_get_acccess_rights();
void dravo_parse_n_get_access_rights_from_buffer(const char* text, size_t length);
void dravo_acccess_rights_clear();

int dravo_authentication_digest_cb(const DravoAuthRecord* record, const char* password, char* digest, int* error);
int dravo_authentication_user_info_cb(DravoUserInfoContext* ctx, const DravoAuthRecord* record);

int request_hook_callback(const char* method, const char* path, DravoConnection* c, DravoBuffer* request,
                          DravoBuffer** answer, int* keep, const char* user);
void dravo_ping_func(DravoConnection* c, DravoBuffer** answer);
void dravo_allow_esc_to_return_func(DravoConnection* c, DravoBuffer* request, DravoBuffer** answer);
void dravo_return_to_previous_esc_func(DravoConnection* c, DravoBuffer** answer);
// The screen switch the hook asked for, carried out by the screen pass (the
// screens belong to the control thread). One request is kept; a newer one
// replaces it.
void dravo_screen_request_service();

int dravo_set_user_login_register_details();
void dravo_add_user_login_details(uint32_t sessionKey, const char* user, uint32_t loginTime);
void dravo_delete_user_login_details(uint32_t sessionKey);
void dravo_invalidate_all_user_login_details();
void dravo_clear_user_login_details();

// Reads a whole file of the web project into buffer (room bytes at most).
// Modes 2 and 3 record its size in Dravo_global_config_file_size. 0 when it
// does not open, else the result of closing it (0).
int dravo_read_file(char* buffer, size_t room, const char* path, int mode);

// Users, logins and the pending screen request back to a fresh start.
void dravo_users_reset();
