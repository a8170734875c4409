// Web HMI server hosting in the controller.
#include "webhmi/dravo.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/cmd_state.h"
#include "platform/platform.h"
#include "webhmi/binding/dravo_alarm_history.h"
#include "webhmi/binding/dravo_alarms.h"
#include "webhmi/binding/dravo_trends.h"
#include "webhmi/binding/dravo_regs.h"
#include "webhmi/binding/dravo_users.h"
#include "webhmi/binding/dravo_vars.h"
#include "webhmi/server/dravo_callbacks.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_methods.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_remote.h"
#include "webhmi/server/dravo_server.h"
#include "webhmi/server/dravo_sys.h"
#include "platform/plat_log.h"

std::atomic<uint8_t> DravoServerStatus{0};
uint16_t ConnectionTimeOut, SessionTimeOut;
int dravo_authentication_method = 2;
uint8_t dravoFtpStates;
pthread_mutex_t demoMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t DravoQueryFilterMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_t dravo_thread_id;
int Dravo_global_config_file_size;
PlcRegAddr Dravo_server_status_token;

namespace {

constexpr uint8_t OEM_SECOND_BRAND = 128;
constexpr int kSettingsRoom = 250;
constexpr uint16_t kDefaultKeepAlive = 60;
constexpr uint16_t kDefaultInactivity = 300;
constexpr int kStatusRegister = 17;
constexpr int kStatusBit = 3;
constexpr int kRsaBits = 1024;
constexpr long kRsaExponent = 65537;
constexpr int kServerKind = 2;
constexpr int kPassWaitMs = 5;
constexpr uint8_t kAbsentPollLimit = 100;
constexpr size_t kInotifyRead = 32768;
constexpr const char* kProjectFolder = "/mnt/USB0/Dravo";
constexpr const char* kEndMarker = "/mnt/USB0/EndOfFTP.txt";
constexpr const char* kPemFile = "/mnt/USB0/server.pem";

enum : uint8_t { FTP_LOOK = 0, FTP_CREATE_WATCH = 1, FTP_POLL_WATCH = 2, FTP_WAIT_FOLDER = 3, FTP_WAIT_END = 4 };

uint8_t g_absentPolls;
int g_inotifyFd = -1, g_inotifyWd = -1;
uint64_t g_lastIdle;

bool secondBrand() { return crc_header[3] == OEM_SECOND_BRAND; }

bool folderPresent(const char* path) { return dravo_sys_is_directory(path) != 0; }

// The project folder and the end marker on the card, looked at again only
// when the card's folder may have changed (the watcher steps on every pass).
struct CachedPresence {
  const char* path;
  bool folder;
  int watch = -1;
  bool present = false;
};
CachedPresence g_projectFolder = {kProjectFolder, true};
CachedPresence g_endMarker = {kEndMarker, false};

bool present(CachedPresence& c) {
  if (c.watch < 0) c.watch = PLAT_ChangeWatch(c.path, 1000);
  if (c.watch < 0 || PLAT_ChangeSeen(c.watch))
    c.present = c.folder ? folderPresent(c.path) : PLAT_Access(c.path, F_OK) == 0;
  return c.present;
}

void forget(CachedPresence& c) {
  PLAT_ChangeUnwatch(c.watch);
  c.watch = -1;
}

void writeStatusBit() {
  if (!Dravo_server_status_token) return;
  uint8_t v = DravoServerStatus.load();
  PlcReg_Set(Dravo_server_status_token, &v, 1);
}

// A time of the settings file in seconds: its decimal number times unit,
// held at the most the 16-bit time-out takes (a longer time must not wrap to
// a short one); a negative number counts as 0, which means the default.
uint16_t settingSeconds(const char* value, unsigned long long unit) {
  const long long n = std::strtoll(value, nullptr, 10);
  if (n <= 0) return 0;
  const unsigned long long seconds = static_cast<unsigned long long>(n) * unit;
  return seconds >= UINT16_MAX || seconds / unit != static_cast<unsigned long long>(n) ? UINT16_MAX
                                                                                      : static_cast<uint16_t>(seconds);
}

void closeWatch() {
  if (g_inotifyFd >= 0) {
    PLAT_LoopUnwatch(g_inotifyFd);
    ::close(g_inotifyFd);
  }
  g_inotifyFd = g_inotifyWd = -1;
}

}  // namespace

const char* dravo_settings_path() {
  return secondBrand() ? "/mnt/USB0/k7TPQ/config/DravoGlobal.cfg" : "/mnt/USB0/Dravo/config/DravoGlobal.cfg";
}

const char* dravo_web_root() { return secondBrand() ? "/mnt/USB0/k7TPQ/wwwroot" : "/mnt/USB0/Dravo/wwwroot"; }

// Back to the start-up state: a running server thread is asked to stop and
// waited for (at most about 10 s), then the run state and watcher are reset.
void dravo_ResetState() {
  if (DravoThreadCreated.load()) {
    DravoServerState = DRAVO_STATE_STOP_REQUESTED;
    for (int i = 0; i < 60000 && DravoThreadCreated.load(); ++i) PLAT_SleepHostNs(1000000);
  }
  dravo_reset();
}

void dravo_reset() {
  dravo_engine_stop_deferred_query_filter_threads();
  dravo_variables_reset();
  dravo_alarms_reset();
  dravo_alarm_history_reset();
  dravo_trends_reset();
  dravo_users_reset();
  DravoServerState = DRAVO_STATE_STOPPED;
  DravoFtping = 0;
  DravoUploadWatched = 0;
  DravoUpdateNewIp = 0;
  dravoFtpStates = FTP_LOOK;
  g_absentPolls = 0;
  closeWatch();
  forget(g_projectFolder);
  forget(g_endMarker);
}

// ---- Upload watcher ----

int dravo_create_inotify(int* fd, int* wd, const char* path, int creation) {
  *fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (*fd < 0) {
    PLAT_LogLimited("webhmi", "inotify_init: %s", std::strerror(errno));
    return 0;
  }
  std::string host = PLAT_Path(path);
  *wd = ::inotify_add_watch(*fd, host.c_str(), creation ? IN_CREATE : IN_DELETE);
  if (*wd < 0) {
    PLAT_LogLimited("webhmi", "inotify_add_watch: %s", std::strerror(errno));
    ::close(*fd);
    *fd = -1;
    return 0;
  }
  return 1;
}

int dravo_check_inotify(int fd, int wd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return 0;
  alignas(struct inotify_event) static char events[kInotifyRead];
  ssize_t n = ::read(fd, events, sizeof events);
  if (n < 0) {
    if (errno != EAGAIN) PLAT_LogLimited("webhmi", "read: %s", std::strerror(errno));
    return 0;
  }
  for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
    const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
    bool self = e->len == 0;
    bool wwwrootGone = (e->mask & IN_DELETE) && (e->mask & IN_ISDIR) && !(e->mask & IN_CREATE) &&
                       std::strcmp(e->name, "wwwroot") == 0;
    if (self || wwwrootGone) {
      ::inotify_rm_watch(fd, wd);
      PLAT_LoopUnwatch(fd);
      ::close(fd);
      return 1;
    }
    at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
  }
  return 0;
}

namespace {
// An upload has begun: the server stops until its end marker comes. A
// marker already on the card is older than this upload (left by an upload
// that ended without one begun here, or by a power-down before it was
// taken) and would restart the server in the middle of it.
void uploadBegins() {
  PLAT_Unlink(kEndMarker);
  g_endMarker.present = false;
  DravoFtping = 1;
  DravoUploadWatched = 1;
  dravo_request_stop();
  dravoFtpStates = FTP_WAIT_END;
}
}  // namespace

void dravo_check_ftp_state() {
  switch (dravoFtpStates) {
    case FTP_LOOK:
      if (present(g_projectFolder)) {
        dravoFtpStates = FTP_CREATE_WATCH;
      } else {
        bool over = ++g_absentPolls > kAbsentPollLimit;
        if (over) g_absentPolls = kAbsentPollLimit;
        dravoFtpStates = over ? FTP_WAIT_FOLDER : FTP_LOOK;
      }
      break;
    case FTP_CREATE_WATCH:
      // A failed watch is retried on the next step, so the main loop never waits.
      if (dravo_create_inotify(&g_inotifyFd, &g_inotifyWd, kProjectFolder, 0)) {
        PLAT_LoopWatch(g_inotifyFd);
        dravoFtpStates = FTP_POLL_WATCH;
      }
      break;
    case FTP_POLL_WATCH:
      // Looked at only when the loop's wait did not find the watch quiet.
      if (PLAT_LoopMayRead(g_inotifyFd) && dravo_check_inotify(g_inotifyFd, g_inotifyWd)) {
        g_inotifyFd = g_inotifyWd = -1;
        uploadBegins();
      }
      break;
    case FTP_WAIT_FOLDER:
      if (present(g_projectFolder)) uploadBegins();
      break;
    case FTP_WAIT_END:
      if (present(g_endMarker) && DravoServerState.load() == DRAVO_STATE_STOPPED) {
        PLAT_Unlink(kEndMarker);
        g_endMarker.present = false;
        PLAT_Sync();
        DravoFtping = 0;
        DravoUploadWatched = 0;
        DravoServerState = DRAVO_STATE_START_REQUESTED;
        dravoFtpStates = FTP_LOOK;
      }
      break;
    default:
      dravoFtpStates = FTP_LOOK;
      break;
  }
}

// ---- Server thread ----

void dravo_thread_create() {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // Marked before the thread exists, so that the thread finds state 3.
  DravoThreadCreated = 1;
  DravoServerState = DRAVO_STATE_THREAD_CREATED;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&dravo_thread_id, &attr, dravo_Loop, nullptr) != 0) {
    // No thread: the start request stays to be tried again.
    DravoThreadCreated = 0;
    DravoServerState = DRAVO_STATE_START_REQUESTED;
  }
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void dravo_update_global_config_parameters(char* text, int size) {
  Dravo_global_config_file_size = size;
  // One entry a line: the key up to the first colon, the value up to the
  // line feed. An empty value stays empty (the next line is an entry of its
  // own); a line without colon is no entry.
  const char* const end = text + strnlen(text, static_cast<size_t>(size));
  for (const char* line = text; line < end;) {
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    const char* stop = lf ? lf : end;
    if (const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(stop - line)))) {
      const std::string key(line, colon), value(colon + 1, stop);
      if (key == "KeepAlive") {
        ConnectionTimeOut = settingSeconds(value.c_str(), 1);
      } else if (key == "InactivityTimeOut") {
        SessionTimeOut = settingSeconds(value.c_str(), 60);
      } else if (key == "Authentication") {
        dravo_authentication_method = value.find("Basic") != std::string::npos ? 1 : 2;
      }
    }
    if (!lf) break;
    line = lf + 1;
  }
}

void dravo_read_global_settings() {
  // One byte more than is parsed tells whether the file goes on.
  char settings[kSettingsRoom + 2] = {};
  dravo_read_file(settings, kSettingsRoom + 1, dravo_settings_path(), 2);
  if (std::strlen(settings) > static_cast<size_t>(kSettingsRoom)) {
    // A value cut short is not taken ("KeepAlive:120" as 12): the line the
    // cut runs through is dropped unless the cut falls on its line end.
    const bool lineEnds = settings[kSettingsRoom] == '\n';
    settings[kSettingsRoom] = 0;
    if (!lineEnds) {
      char* lf = std::strrchr(settings, '\n');
      if (lf) lf[1] = 0;
      else settings[0] = 0;
    }
  }
  int n = static_cast<int>(std::strlen(settings));
  if (n > 0) dravo_update_global_config_parameters(settings, n);
}

// On a simulated device the tests may name remote servers in
// <root>/sim/webremotes, one a line: "name host port [tls]". The controller
// itself defines none.
static void dravo_define_simulated_remotes() {
  if (!PLAT_IsSimulated()) return;
  FILE* f = std::fopen(PLAT_SimPath("webremotes").c_str(), "r");
  if (!f) return;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    char name[64], host[128], tls[8] = {};
    unsigned port = 0;
    if (std::sscanf(line, "%63s %127s %u %7s", name, host, &port, tls) < 3 || port == 0 || port > 65535) continue;
    if (dravo_server_remote_server_define(name, host, static_cast<uint16_t>(port), std::strcmp(tls, "tls") == 0) >= 0)
      dravo_server_remote_server_enable(name, 1);
  }
  std::fclose(f);
}

int dravo_server_configure() {
  if (EtnRdsPlcReg_Adr(&Dravo_server_status_token, DRAVO_REF_ESR, kStatusRegister, kStatusBit)) {
    DravoServerStatus = 0;
    writeStatusBit();
  }
  dravo_acccess_rights_clear();
  dravo_read_global_settings();
  dravo_get_acccess_rights();
  dravo_server_initialize();
  dravo_define_simulated_remotes();
  const bool second = secondBrand();
  dravo_options_set_web_root(dravo_web_root(), "index.htm;index.html");
  dravo_options_set_server_name(second ? "ZUL_server" : "Dravo_server");
  dravo_options_set_auth_options(dravo_authentication_method, second ? "k7TPQ" : "Dravo");
  dravo_options_set_http_options(nullptr, 80);
  dravo_options_set_https_options(nullptr, 443, kPemFile, kPemFile);
  if (dravo_options_generate_temporary_rsa(kRsaBits, kRsaExponent) != 0)
    dravo_log_error("Cannot generate the temporary RSA key");
  dravo_global_options.featureClass = kServerKind;
  dravo_server_set_basic_callbacks_simple(dravo_read_data_simple_cb, dravo_write_data_simple_cb);
  dravo_server_set_basic_callbacks_multi(dravo_read_data_multi_cb, dravo_write_data_multi_cb);
  dravo_server_set_advanced_callbacks(dravo_subscribe_data_cb, dravo_unsubscribe_data_cb);
  dravo_server_set_alarm_callbacks(dravo_subscribe_alarm_cb, dravo_unsubscribe_alarm_cb, dravo_read_alarm_simple_cb,
                                   dravo_accept_alarm_cb);
  dravo_server_set_scada_callbacks(nullptr, nullptr, dravo_query_filter_cb);
  dravo_server_set_auth_callbacks(nullptr, dravo_authentication_digest_cb, dravo_authentication_user_info_cb,
                                  nullptr);
  dravo_server_set_request_hook_callback(request_hook_callback);
  int r = dravo_server_prepare();
  if (dravo_set_user_login_register_details()) dravo_invalidate_all_user_login_details();
  return r;
}

int dravo_server_main() {
  dravo_server_configure();
  dravo_server_mainloop();
  DravoServerStatus = 1;
  if (ConnectionTimeOut == 0) ConnectionTimeOut = kDefaultKeepAlive;
  if (SessionTimeOut == 0) SessionTimeOut = kDefaultInactivity;
  writeStatusBit();
  dravo_sys_sleep(1);
  return 0;
}

void dravo_thread_clear() {
  dravo_comm_mainloop_exit();
  dravo_server_clear();
  dravo_server_free();
  dravo_acccess_rights_clear();
  if (DravoServerStatus.load() == 1) {
    DravoServerStatus = 0;
    writeStatusBit();
    dravo_invalidate_all_user_login_details();
    dravo_clear_user_login_details();
  }
}

void dravo_idle_cb(uint64_t now) {
  if (now < g_lastIdle + 1) return;
  g_lastIdle = now;
  dravo_automatic_update_variables();
  dravo_automatic_update_alarms_func();
  dravo_automatic_update_alarms_history_func();
}

const char* test_get_error_strings_simple_cb(int code) { return dravo_get_error_strings(code); }

void* dravo_Loop(void*) {
  pthread_setname_np(pthread_self(), "DravoServer");
  dravo_server_main();
  uint8_t created = DRAVO_STATE_THREAD_CREATED;
  DravoServerState.compare_exchange_strong(created, DRAVO_STATE_RUNNING);
  for (;;) {
    if (pthread_mutex_trylock(&demoMutex) != 0) {
      dravo_sys_sleep(1);
      continue;
    }
    dravo_comm_mainloop_accept_conn();
    dravo_automatic_update_variables();
    dravo_automatic_update_alarms_func();
    dravo_automatic_update_alarms_history_func();
    if (DravoServerState.load() == DRAVO_STATE_STOP_REQUESTED) {
      dravo_sys_thread_shutdown_threads();
      dravo_thread_clear();
      pthread_mutex_unlock(&demoMutex);
      dravo_server_thread_ended();
      PLAT_LoopWake();  // the main loop steps the server's states
      return nullptr;
    }
    pthread_mutex_unlock(&demoMutex);
    dravo_comm_wait(kPassWaitMs);
  }
}

