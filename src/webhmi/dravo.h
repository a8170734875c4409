// Web HMI server: state stepped by the main loop.
#pragma once

#include <cstdint>
#include <pthread.h>

extern uint8_t DravoServerState;  // 0 stop requested, 1 stopped, 2 start requested, 3 thread created, 4 running
extern uint8_t DravoUpdateNewIp, DravoFtping, DravoThreadCreated, DravoHttp;
extern pthread_mutex_t demoMutex;
extern pthread_mutex_t DravoQueryFilterMutex;

void dravo_check_ftp_state();
void dravo_thread_create();
int Dravo_UserLoggedIn();
// Refreshes the seconds of the web logins in the user table's login block.
void dravo_update_user_login_time();
