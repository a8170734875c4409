// Web HMI server hosting: the run state the main loop steps, the server
// thread, its settings file and the watcher of web project uploads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "net/port80.h"  // the run state and the stop request

extern std::atomic<uint8_t> DravoServerStatus;
extern uint16_t ConnectionTimeOut, SessionTimeOut;
extern int dravo_authentication_method;
extern uint8_t dravoFtpStates;
extern pthread_mutex_t demoMutex;
extern pthread_mutex_t DravoQueryFilterMutex;

void dravo_check_ftp_state();
void dravo_thread_create();
void* dravo_Loop(void* arg);
int dravo_server_main();
// Steps of the server start before the listeners open: settings, users,
// options, RSA key, callbacks, preparation and login registers.
int dravo_server_configure();
void dravo_thread_clear();
void dravo_update_global_config_parameters(char* text, int size);
// Reads the settings file of the branding (its first 250 bytes) and parses
// it; a file longer than that loses the line the cut runs through.
void dravo_read_global_settings();
void dravo_idle_cb(uint64_t now);
const char* test_get_error_strings_simple_cb(int code);
int dravo_create_inotify(int* fd, int* wd, const char* path, int creation);
int dravo_check_inotify(int fd, int wd);
// Back to the state of a fresh start (tests): run state 1, watcher state 0.
void dravo_reset();
// Stops a running server thread and waits for it, then dravo_reset().
void dravo_ResetState();
// The branding: settings file and web root of the OEM code.
const char* dravo_settings_path();
const char* dravo_web_root();

int Dravo_UserLoggedIn();
// Refreshes the seconds of the web logins in the user table's login block.
void dravo_update_user_login_time();
