// Download, upload and verify of the application tables.
#include "core/cmd_download.h"

uint8_t Cmd_SS_Info[CMD_SS_INFO_SIZE];
