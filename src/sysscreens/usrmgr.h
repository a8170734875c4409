// User manager: operator login against the downloaded user table, access
// levels of screen objects, the idle time-out and the login block published
// in registers.
#pragma once

#include <cstdint>

struct RCB;

constexpr int USR_SLOTS = 255;
constexpr uint32_t USR_MIN_TABLE = 40;   // a shorter table means no users
constexpr uint32_t USR_ENTRY_BYTES = 36;
constexpr int USR_NAME_LEN = 16;
constexpr int USR_PASS_LEN = 10;

// Table flags (data byte 1).
constexpr uint8_t USRF_ENABLED = 0x02;
constexpr uint8_t USRF_PUBLISH = 0x10;
// Entry flags.
constexpr uint16_t USRE_REGISTERS = 0x0001;
constexpr uint16_t USRE_STORED = 0x0002;
// Web login tracking mode that publishes web logins in the login block too.
constexpr uint32_t USR_WEB_TRACKING = 1;

// One run-time slot: links to the user's credentials when they live in
// registers, and to the login block.
struct UsrSlot {
  RCB* name;       // 16 bytes
  RCB* password;   // 10 bytes
  RCB* level;      // 4 bytes
  RCB* counter;    // 2 bytes: seconds since login
  RCB* blockName;  // 16 bytes: the logged-in user's name
};

struct UsrInfo {
  const uint8_t* hdr;  // data of the user table, null without a configuration
  uint32_t length;     // bytes of that data
  UsrSlot slot[USR_SLOTS];
  uint16_t loggedSlot;
};

struct UsrCurrent {
  char name[USR_NAME_LEN + 1];
  char password[USR_PASS_LEN + 1];
  uint8_t level;
};

extern uint8_t IsUserConfigValid;
extern uint8_t UserLoggedIn;
extern uint8_t UserAccessLevel;
extern UsrCurrent CurUser;
extern UsrInfo usrInfo;

// Reads the user table again and logs everybody out (screen program load).
void USRMGR_Init();
// No user table, nobody logged in, the login timer stopped (Init starts so).
void USRMGR_ResetState();
// Every screen pass: seconds since login, idle time-out, changed credentials.
void USRMGR_Update();
// 1 when the name and password log a user in, else 0.
int ValidateUser(const char* name, const char* password);
void USRMGR_logout();
// 1 when the logged-in user (or, without a user table, anybody) may use an
// object of access level 0-7.
int UserGotAccess(int level);
// Restarts the idle time after a permitted touch.
void USRMGR_resetTimeout();
