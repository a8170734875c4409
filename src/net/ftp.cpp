#include "net/ftp.h"

int Ftp_ConnCnt(int) { return 0; }
