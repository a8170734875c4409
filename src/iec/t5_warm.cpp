// Retained variables (least form: the application declares no retain store,
// so there is nothing to prepare and nothing to load).
#include "iec/t5_warm.h"

int T5VM_PrepareRetains(const T5CodeImage& code, uint8_t* db) { return code.p && db ? 0 : 1; }
int T5VM_LoadRetains(const T5CodeImage& code, uint8_t* db, const char* path) {
  return code.p && db && path ? 0 : 1;
}
