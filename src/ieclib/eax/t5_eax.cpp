// External-variable exchange (least form: no connection configured).
#include "ieclib/eax/t5_eax.h"

int T5EAX_Open(const T5CodeImage&, uint8_t*) { return 0; }
void T5EAX_Close(uint8_t*) {}
void T5EAX_Exchange(uint8_t*) {}
int T5EAX_CanBuildHOT(const T5CodeImage&, uint8_t*) { return 0; }
int T5EAX_BuildHOT(const T5CodeImage&, uint8_t*) { return 0; }
