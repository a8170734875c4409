// Register references and controller time of the web side.
#include "webhmi/binding/dravo_regs.h"

namespace {
constexpr PlcRegAddr kEsrBase = 0x10030000u;
constexpr int kEsrCount = 256;
constexpr uint32_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int SR_CLOCK = 44;  // second, minute, hour, day, month, year
}  // namespace

int EtnRdsPlcReg_Adr(int type, int number, int bit, PlcRegAddr* address) {
  if (type != DRAVO_REF_ESR || number < 1 || number > kEsrCount || bit < 1 || bit > 16) return -1;
  *address = kEsrBase + 16u * static_cast<uint32_t>(number - 1) + static_cast<uint32_t>(bit - 1);
  return 0;
}

uint32_t dravo_Conversion_to_UTC_Time_func(const uint8_t stamp[6]) {
  uint32_t sec = stamp[0], min = stamp[1], hour = stamp[2], day = stamp[3], month = stamp[4], year = stamp[5];
  if (month < 1 || month > 12) month = 1;
  if (day < 1) day = 1;
  uint32_t t = 31536000u * (year + 30) + 86400u * ((year + 31) / 4) + 86400u * kDaysBefore[month - 1] +
               86400u * (day - 1) + 3600u * hour + 60u * min + sec;
  if (year % 4 == 0 && month > 2) t += 86400u;
  return t;
}

uint32_t dravo_controller_now() {
  uint8_t stamp[6];
  for (int i = 0; i < 5; ++i) stamp[i] = static_cast<uint8_t>(SysReg(SR_CLOCK + i));
  stamp[5] = static_cast<uint8_t>(SysReg(SR_CLOCK + 5) % 100);
  return dravo_Conversion_to_UTC_Time_func(stamp);
}
