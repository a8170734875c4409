// Web HMI server supervision.
#include "webhmi/dravo.h"

uint8_t DravoServerState = 1;
uint8_t DravoUpdateNewIp, DravoFtping, DravoThreadCreated, DravoHttp;
pthread_mutex_t demoMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t DravoQueryFilterMutex = PTHREAD_MUTEX_INITIALIZER;

void dravo_check_ftp_state() {}

// Until the server is built its thread is never started.
void dravo_thread_create() {}

int Dravo_UserLoggedIn() { return 0; }

// The server keeps no web logins yet, so there is nothing to refresh.
void dravo_update_user_login_time() {}
