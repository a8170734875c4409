// The kernel build number from the register file's revision text.
#include "core/services/kernel_rev.h"

#include <initializer_list>

#include "core/regs/plc_reg.h"

int KernelBuildNumber() {
  const uint8_t* rev = PlcRegBytes() + 2 * REGW_KERNEL_REV;
  // A revision text without digits in those places has no build number.
  for (int i : {4, 5, 7, 8})
    if (rev[i] < '0' || rev[i] > '9') return 0;
  return (rev[4] & 15) * 1000 + (rev[5] & 15) * 100 + (rev[7] & 15) * 10 + (rev[8] & 15);
}
