// Remote servers: the controller defines none, so a session header that
// names one is answered "Remote server not accessible" by the session check.
#include "webhmi/server/dravo_remote.h"

int dravo_comm_remote_server_find(const char*) { return -1; }
