// Web users, rights, web-login tracking and the user-defined requests.
#include "webhmi/binding/dravo_users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/base/bytes.h"
#include "core/base/dravo_md5.h"
#include "core/base/cmd_state.h"
#include "hmi/objm.h"
#include "platform/platform.h"
#include "sysscreens/usrmgr.h"
#include "webhmi/binding/dravo_regs.h"
#include "webhmi/binding/dravo_results.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_sys.h"

// Filled by the security file parser, which owns the allocated strings in it, and read by the two
// authentication callbacks. With a count of 0 the digest callback refuses every login.
DravoUserAccess user_access_rights_list;
// The login list is changed under login_flag. Its first count entries are kept dense, and entry i
// belongs to the i-th register block.
DravoLoginDetails user_details_list;
uint8_t DravoLoginStatus;
// Stays 0 until the status bit's address is resolved, and writeStatus skips the register write
// while it is 0.
PlcRegAddr Dravo_login_status_token;
extern int Dravo_global_config_file_size;

namespace {

constexpr uint8_t OEM_SECOND_BRAND = 128;
constexpr int kLevelPrefix = 5;
// Parsing stops when no more than this many bytes are left, so a few stray line ends after the
// last user do not count as another line.
constexpr size_t kTrailingSlack = 4;
constexpr const char* const access_levels[DRAVO_LEVEL_MAX + 1] = {"Right0", "Right1", "Right2", "Right3",
                                                                  "Right4", "Right5", "Right6", "Right7"};
// User table: flags byte, base register and tracking mode of web logins.
constexpr uint32_t kTableFlags = 1, kTableBase = 4, kTableMode = 8;
constexpr uint8_t kWebUsersFlag = 0x10;
constexpr uint32_t kTrackingMode = 1;
// Login registers of user i: register file (bits) and IEC variables (bytes).
constexpr uint32_t kRegTime = 160, kRegName = 192, kRegStep = 160;
constexpr uint32_t kIecTime = 20, kIecName = 24, kIecStep = 20;
constexpr int kStatusRegister = 17, kStatusBit = 4;
constexpr uint32_t kNameBits = 8 * DRAVO_LOGIN_NAME;

// Guards user_details_list. It is not recursive, so a function holding it must not call another
// one that takes it.
std::atomic_flag login_flag = ATOMIC_FLAG_INIT;

// Screen requests of the hook: kind and screen.
enum : int { SCREEN_NONE = 0, SCREEN_SWITCH = 1, SCREEN_BACK = 2 };
// One slot shared by the request hook, which stores, and dravo_screen_request_service, which
// takes. The low byte is the kind and the bits above it the screen, so screen 12 is stored as
// 0x0C01. A newer request replaces one not yet taken.
std::atomic<int> g_screenRequest{SCREEN_NONE};

// True once either first address is set. Without it logins are still listed, but no time or name
// registers are written.
bool tracking() { return user_details_list.firstName != 0 || user_details_list.firstTime != 0; }

void lockLogins() {
  while (login_flag.test_and_set(std::memory_order_acquire)) PLAT_SleepHostNs(100000);
}
void unlockLogins() { login_flag.clear(std::memory_order_release); }

// The first 16 characters of a name, zero-padded.
void copyName(char* to, const char* name) {
  std::memset(to, 0, DRAVO_LOGIN_NAME);
  // A name of DRAVO_LOGIN_NAME characters or more fills the field with no terminating zero, so the
  // field must be handled by length.
  std::memcpy(to, name, strnlen(name, DRAVO_LOGIN_NAME));
}

// The name goes through a padded local buffer because the register write always takes the full
// kNameBits, and a shorter name must overwrite the rest of a longer one.
void writeName(const DravoLoginEntry& e, const char* name) {
  char buf[DRAVO_LOGIN_NAME];
  copyName(buf, name);
  PlcReg_Set(e.nameRegister, buf, kNameBits);
}

void writeSeconds(const DravoLoginEntry& e, uint32_t seconds) { PlcReg_Set(e.timeRegister, &seconds, 32); }

// Seconds since a login; a clock set back before the login counts none
// (not some 136 years).
uint32_t sinceLogin(uint32_t now, const DravoLoginEntry& e) { return now >= e.loginTime ? now - e.loginTime : 0; }

void writeStatus(uint8_t on) {
  DravoLoginStatus = on;
  if (Dravo_login_status_token) PlcReg_Set(Dravo_login_status_token, &DravoLoginStatus, 1);
}

// Registers of entry i from the two first addresses.
void placeEntry(int i) {
  DravoLoginDetails& d = user_details_list;
  // The two top address bits mark IEC variables, whose step is in bytes; other addresses step in
  // bits. For entry 1 the time lies at firstTime + 20 or firstTime + 160.
  bool iec = (d.firstTime & 0xC0000000u) == 0xC0000000u;
  uint32_t step = iec ? kIecStep : kRegStep;
  d.user[i].timeRegister = d.firstTime + step * static_cast<uint32_t>(i);
  d.user[i].nameRegister = d.firstName + step * static_cast<uint32_t>(i);
}

void clearEntry(DravoLoginEntry& e) {
  e.loginTime = e.sessionKey = 0;
  std::memset(e.name, 0, sizeof e.name);
  // The registers are blanked only while tracking is on, so this must run before the first
  // addresses are dropped.
  if (tracking()) {
    writeName(e, "");
    writeSeconds(e, 0);
  }
}

// Cuts a field ending at stop (or the line end when stop is 0) starting at
// *at; null when the line or the text ends first.
char* field(const char* text, size_t length, size_t* at, char stop) {
  size_t i = *at;
  while (i < length && text[i] != stop && text[i] != '\n') ++i;
  // With a real separator, reaching the line end or the end of the text means the field is
  // incomplete. With stop 0 either one is a proper end.
  bool ended = stop ? (i >= length || text[i] != stop) : false;
  if (ended) return nullptr;
  size_t n = i - *at;
  // The caller owns the returned copy and must free it. On failure *at is left unchanged.
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  std::memcpy(out, text + *at, n);
  out[n] = 0;
  *at = i < length ? i + 1 : i;
  return out;
}

uint8_t levelOf(const char* f) {
  // Needs at least one character after the five-letter prefix: "Right5" gives 5, while "Right"
  // alone gives 0. The clamp below keeps the result a valid index into access_levels.
  if (std::strlen(f) <= static_cast<size_t>(kLevelPrefix)) return 0;
  long v = std::strtol(f + kLevelPrefix, nullptr, 10);
  return static_cast<uint8_t>(v < 0 ? 0 : v > DRAVO_LEVEL_MAX ? DRAVO_LEVEL_MAX : v);
}

void answerResult(DravoConnection* c, DravoBuffer** answer, const char* result) {
  DravoBuffer* content = dravo_engine_json_content();
  if (!content) return;
  struct Arg {
    const char* result;
  } arg{result};
  // An answer built earlier for the same request is given back first, so a request with a repeated
  // argument ends with the last result and leaks no buffer.
  if (*answer) {
    dravo_buffer_return(*answer);
    *answer = nullptr;
  }
  // The content is given back here only when writing it or wrapping it in the response fails.
  if (dravo_engine_put_written(content, [](char* out, int room, const void* a) {
        return dravo_engine_construct_json_object_string(out, room, "Result", static_cast<const Arg*>(a)->result);
      }, &arg) != 0 ||
      dravo_engine_construct_json_response(c ? c->keepAlive : 0, answer, content) != 0)
    dravo_buffer_return(content);
}

}  // namespace

const char* dravo_security_path() {
  return crc_header[3] == OEM_SECOND_BRAND ? "/mnt/USB0/k7TPQ/config/security.cfg"
                                           : "/mnt/USB0/Dravo/config/security.cfg";
}

int dravo_read_file(char* buffer, size_t room, const char* path, int mode) {
  int fd = PLAT_Open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = PLAT_ReadAll(fd, buffer, room);
  // Only modes 2 and 3 record the number of bytes read as the configuration file size.
  if (n > 0 && (mode == 2 || mode == 3)) Dravo_global_config_file_size = static_cast<int>(n);
  return PLAT_Close(fd);
}

// Frees the realm and the strings of the used entries, and leaves the table ready for refilling or
// for another clear.
void dravo_acccess_rights_clear() {
  DravoUserAccess& a = user_access_rights_list;
  std::free(a.realm);
  a.realm = nullptr;
  for (uint32_t i = 0; i < a.count; ++i) {
    std::free(a.users[i].name);
    std::free(a.users[i].digest);
    a.users[i] = DravoUserEntry{};
  }
  a.count = 0;
}

// The first line is the realm; each further line is name;digest;level A;level B. For example
// "ann;<digest>;Right1;Right3" gives levels 1 and 3. The old table is dropped first, so a text
// with no user lines leaves a realm and no users.
void dravo_parse_n_get_access_rights_from_buffer(const char* text, size_t length) {
  dravo_acccess_rights_clear();
  DravoUserAccess& a = user_access_rights_list;
  size_t at = 0;
  while (at < length && text[at] != '\n') ++at;
  size_t realmLength = at;
  // The realm line loses its line end (a CR before the LF, when there is one).
  if (realmLength > 0 && text[realmLength - 1] == '\r') --realmLength;
  a.realm = static_cast<char*>(std::malloc(realmLength + 1));
  if (!a.realm) return;
  std::memcpy(a.realm, text, realmLength);
  a.realm[realmLength] = 0;
  size_t lastEnd = at < length ? at + 1 : at;
  // The first test keeps the unsigned subtraction from wrapping, and the last one stops at the
  // table's capacity, ignoring further lines.
  while (length > lastEnd && length - lastEnd > kTrailingSlack && a.count < DRAVO_USERS) {
    size_t pos = lastEnd;
    // Each field is cut only if the one before succeeded, so testing levelB alone tells whether
    // the whole line was read.
    char* name = field(text, length, &pos, ';');
    char* digest = name ? field(text, length, &pos, ';') : nullptr;
    char* levelA = digest ? field(text, length, &pos, ';') : nullptr;
    char* levelB = levelA ? field(text, length, &pos, 0) : nullptr;
    // An incomplete line or a failed allocation ends the parsing. Users already stored stay valid,
    // and free accepts the null pointers.
    if (!levelB) {
      std::free(name);
      std::free(digest);
      std::free(levelA);
      return;
    }
    DravoUserEntry& u = a.users[a.count++];
    // Name and digest now belong to the table and are freed by dravo_acccess_rights_clear; the
    // level texts are only needed for their numbers.
    u.name = name;
    u.digest = digest;
    // Level B's field may end with the line's CR: the number stops before it.
    u.levelA = levelOf(levelA);
    u.levelB = levelOf(levelB);
    std::free(levelA);
    std::free(levelB);
    lastEnd = pos;
  }
}

void dravo_get_acccess_rights() {
  // Clearing before the file is looked at means that a missing or unreadable file leaves no users
  // rather than the old ones.
  dravo_acccess_rights_clear();
  struct stat st;
  const char* path = dravo_security_path();
  if (PLAT_Stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The extra byte keeps the buffer non-empty for a file of size 0.
  std::vector<char> text(static_cast<size_t>(st.st_size) + 1);
  int fd = PLAT_Open(path, O_RDONLY);
  if (fd < 0) return;
  ssize_t n = PLAT_ReadAll(fd, text.data(), static_cast<size_t>(st.st_size));
  PLAT_Close(fd);
  if (n > 0) dravo_parse_n_get_access_rights_from_buffer(text.data(), static_cast<size_t>(n));
}

// Returns 0 with the stored digest and *error 0 on success; otherwise -1 with *error left at the
// access error set first.
int dravo_authentication_digest_cb(const DravoAuthRecord* record, const char* password, char* digest, int* error) {
  const DravoUserAccess& a = user_access_rights_list;
  *error = DRAVO_ERR_ACCESS;
  if (a.count == 0 || !record || !record->user || !record->realm || !a.realm) return -1;
  if (std::strcmp(record->realm, a.realm) != 0) return -1;
  int method = dravo_global_options.loginMethod;
  for (uint32_t i = 0; i < a.count; ++i) {
    const DravoUserEntry& u = a.users[i];
    if (std::strcmp(u.name, record->user) != 0) continue;
    // In digest mode the stored value is handed back without looking at the password, leaving the
    // comparison to the caller.
    if (method == DRAVO_LOGIN_DIGEST) {
      std::snprintf(digest, 33, "%s", u.digest);
      *error = 0;
      return 0;
    }
    // With a plain password the MD5 of user:realm:password is computed here and must match the
    // stored hex text, in either letter case. On a mismatch the loop goes on to later entries.
    if (method == DRAVO_LOGIN_HTTP && password) {
      DravoMd5State s;
      uint8_t d[16];
      char hex[33];
      dravo_md5_init(&s);
      for (const char* part : {record->user, ":", record->realm, ":", password})
        dravo_md5_process(&s, reinterpret_cast<const uint8_t*>(part), static_cast<long>(std::strlen(part)));
      dravo_md5_done(&s, d);
      dravo_util_hex_encode(d, 16, hex);
      if (strcasecmp(hex, u.digest) == 0) {
        std::snprintf(digest, 33, "%s", u.digest);
        *error = 0;
        return 0;
      }
    }
  }
  return -1;
}

int dravo_authentication_user_info_cb(DravoUserInfoContext* ctx, const DravoAuthRecord* record) {
  const DravoUserAccess& a = user_access_rights_list;
  bool matched = false;
  if (record && record->user && record->realm && a.realm && std::strcmp(record->realm, a.realm) == 0) {
    for (uint32_t i = 0; i < a.count; ++i) {
      if (std::strcmp(a.users[i].name, record->user) != 0) continue;
      // Two more places than the highest level, all null at first, so the list stays
      // null-terminated even for DRAVO_LEVEL_MAX.
      const char* rights[DRAVO_LEVEL_MAX + 2] = {};
      // Rights are cumulative: level B 2 yields Right0, Right1 and Right2.
      for (int k = 0; k <= a.users[i].levelB; ++k) rights[k] = access_levels[k];
      dravo_user_info_return(ctx, rights, nullptr, nullptr);
      matched = true;
    }
  }
  // An unknown user or another realm is still reported, with no rights, so the context does not go
  // unanswered.
  if (!matched) dravo_user_info_return(ctx, nullptr, nullptr, nullptr);
  return 0;
}

// ---- User-defined requests ----

void dravo_ping_func(DravoConnection* c, DravoBuffer** answer) { answerResult(c, answer, "OK"); }

void dravo_allow_esc_to_return_func(DravoConnection* c, DravoBuffer* request, DravoBuffer** answer) {
  const char* name;
  const char* value;
  uint32_t length;
  bool any = false;
  for (int i = 0; dravo_buffer_get_dict_entry(request, i, &name, &value, &length) == 0; ++i) {
    // Only the first four characters are compared, so "value" and "value[]" both match.
    if (std::strncmp(name, "valu", 4) != 0) continue;
    any = true;
    if (length > 0) {
      // The number is cut to one byte before packing: 300 becomes screen 44.
      g_screenRequest = SCREEN_SWITCH | (static_cast<int>(std::strtol(value, nullptr, 10) & 0xFF) << 8);
      PLAT_LoopWake();  // the screen application takes it at its next pass
      answerResult(c, answer, "OK");
    } else {
      answerResult(c, answer, "ERROR");
    }
  }
  // A request without the argument is answered too (it would wait forever).
  if (!any) answerResult(c, answer, "ERROR");
}

void dravo_return_to_previous_esc_func(DravoConnection* c, DravoBuffer** answer) {
  g_screenRequest = SCREEN_BACK;
  PLAT_LoopWake();
  answerResult(c, answer, "OK");
}

// Returns 1 when the request was answered here and 0 when it is not one of these. The path is
// compared whole, query part included.
int request_hook_callback(const char* method, const char* path, DravoConnection* c, DravoBuffer* request,
                          DravoBuffer** answer, int*, const char*) {
  if (!method || !path || std::strcmp(method, "POST") != 0) return 0;
  if (std::strcmp(path, "/Dravo/?Ping") == 0) {
    dravo_ping_func(c, answer);
    return 1;
  }
  if (std::strcmp(path, "/Dravo/?AllowEscToReturn") == 0) {
    dravo_allow_esc_to_return_func(c, request, answer);
    return 1;
  }
  if (std::strcmp(path, "/Dravo/?ReturnToPreviousEsc") == 0) {
    dravo_return_to_previous_esc_func(c, answer);
    return 1;
  }
  return 0;
}

void dravo_screen_request_service() {
  // Reading and emptying the slot in one atomic step means a request is run once, and one stored
  // meanwhile is kept for the next pass.
  int r = g_screenRequest.exchange(SCREEN_NONE);
  if ((r & 0xFF) == SCREEN_SWITCH) OBJM_SwitchUserScreen(r >> 8, 1);
  else if (r == SCREEN_BACK) OBJM_PopUserScreen();
}

// ---- Web-login tracking ----

int dravo_set_user_login_register_details() {
  DravoLoginDetails& d = user_details_list;
  UTIL_Record t{usrInfo.hdr, usrInfo.length};
  // Returns 0 with the addresses untouched unless the user table has web users enabled and the
  // tracking mode selected.
  if (!(t.byte(kTableFlags) & kWebUsersFlag) || t.dword(kTableMode) != kTrackingMode) return 0;
  uint32_t base = t.dword(kTableBase);
  if (PlcReg_IecBound()) {
    d.firstTime = base + kIecTime;
    d.firstName = base + kIecName;
  } else {
    d.firstTime = base + kRegTime;
    d.firstName = base + kRegName;
  }
  // Must follow the setting of both first addresses, since each entry's registers are derived from
  // them.
  for (int i = 0; i < DRAVO_WEB_LOGINS; ++i) placeEntry(i);
  EtnRdsPlcReg_Adr(&Dravo_login_status_token, DRAVO_REF_ESR, kStatusRegister, kStatusBit);
  return 1;
}

void dravo_add_user_login_details(uint32_t sessionKey, const char* user, uint32_t loginTime) {
  lockLogins();
  DravoLoginDetails& d = user_details_list;
  // The count before adding decides about the status bit, so the login that takes the last place
  // still sets it.
  uint8_t before = d.count;
  bool known = false;
  // A session key already listed is not added again, which keeps its original login time. A full
  // list ignores the login as well.
  for (int i = 0; i < d.count; ++i) known |= d.user[i].sessionKey == sessionKey;
  if (d.count < DRAVO_WEB_LOGINS && !known) {
    DravoLoginEntry& e = d.user[d.count];
    e.sessionKey = sessionKey;
    e.loginTime = loginTime;
    std::memset(e.name, 0, sizeof e.name);
    copyName(e.name, user ? user : "");
    if (tracking()) {
      writeName(e, e.name);
      writeSeconds(e, 0);
    }
    ++d.count;
  }
  if (before < DRAVO_WEB_LOGINS) {
    // The address is resolved here too, because the bit is written even when register tracking was
    // never set up.
    if (!Dravo_login_status_token) EtnRdsPlcReg_Adr(&Dravo_login_status_token, DRAVO_REF_ESR, kStatusRegister, kStatusBit);
    writeStatus(1);
  }
  unlockLogins();
}

void dravo_delete_user_login_details(uint32_t sessionKey) {
  lockLogins();
  DravoLoginDetails& d = user_details_list;
  int at = -1;
  for (int i = 0; i < d.count && at < 0; ++i)
    if (d.user[i].sessionKey == sessionKey) at = i;
  if (at >= 0) {
    uint32_t now = dravo_controller_now();
    // Later entries move down to close the gap: removing A from A, B, C leaves B, C. Only key,
    // time and name are copied; the register addresses stay with their slot, so the registers are
    // rewritten with the new contents.
    for (int i = at; i + 1 < d.count; ++i) {
      DravoLoginEntry& to = d.user[i];
      const DravoLoginEntry& from = d.user[i + 1];
      to.sessionKey = from.sessionKey;
      to.loginTime = from.loginTime;
      std::memcpy(to.name, from.name, sizeof to.name);
      if (tracking()) {
        // The login time moves unchanged, and the elapsed seconds are worked out again for the
        // register now showing this user.
        writeSeconds(to, sinceLogin(now, to));
        writeName(to, to.name);
      }
    }
    // The last slot is a duplicate after the move, or the removed entry itself. It must be cleared
    // before the count drops, while count - 1 still points at it.
    clearEntry(d.user[d.count - 1]);
    --d.count;
    if (d.count == 0) writeStatus(0);
  }
  unlockLogins();
}

void dravo_update_user_login_time() {
  // The control thread never waits for the server thread: a busy record is
  // refreshed on a later pass.
  if (login_flag.test_and_set(std::memory_order_acquire)) return;
  if (tracking()) {
    uint32_t now = dravo_controller_now();
    const DravoLoginDetails& d = user_details_list;
    for (int i = 0; i < d.count && i < DRAVO_WEB_LOGINS; ++i) writeSeconds(d.user[i], sinceLogin(now, d.user[i]));
  }
  unlockLogins();
}

void dravo_invalidate_all_user_login_details() {
  lockLogins();
  // Goes through every slot, not just the counted ones, so registers of unused entries are blanked
  // too.
  for (DravoLoginEntry& e : user_details_list.user) clearEntry(e);
  writeStatus(0);
  unlockLogins();
}

void dravo_clear_user_login_details() {
  lockLogins();
  DravoLoginDetails& d = user_details_list;
  // The entries are cleared while the first addresses are still set. With the order reversed,
  // tracking() would be false and the old names and times would stay in the registers.
  for (DravoLoginEntry& e : d.user) clearEntry(e);
  d.count = 0;
  d.firstName = d.firstTime = 0;
  for (DravoLoginEntry& e : d.user) e.nameRegister = e.timeRegister = 0;
  unlockLogins();
}

int Dravo_UserLoggedIn() { return user_details_list.count; }

// Resets the memory state only and writes no registers. It takes no lock and releases the flag
// regardless of who holds it, so no other thread may be using the login list.
void dravo_users_reset() {
  dravo_acccess_rights_clear();
  user_details_list = DravoLoginDetails{};
  DravoLoginStatus = 0;
  Dravo_login_status_token = 0;
  login_flag.clear();
  g_screenRequest = SCREEN_NONE;
}
