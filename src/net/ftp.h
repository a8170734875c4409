// FTP server module. Not built yet: port 21 belongs to the external server.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

int Ftp_ConnCnt(int interface);
