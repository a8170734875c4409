// Remote servers (forwarding to other servers of the protocol). None is ever
// defined in this controller, so every lookup finds nothing.
#pragma once

// Index of the enabled remote server of this name, or -1.
int dravo_comm_remote_server_find(const char* name);
