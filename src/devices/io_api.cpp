// Local I/O API.
#include "devices/io_api.h"

// Until slot identification is built no option board is known, and boards
// that are not known are left alone.
int IoPutDTR(int, int) { return 0; }
int IoGetDCD(int) { return 0; }
