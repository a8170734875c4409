// Touch-screen calibration file.
#include "core/tables/touch_calib.h"

#include <cstdint>

#include "core/base/bytes.h"
#include "core/services/sys_services.h"
#include "platform/platform.h"

namespace {

constexpr char kCalib[] = "/mnt/cfg/cal.dta";
constexpr mode_t kFileMode = 0600;

}  // namespace

// The fields go out in this fixed order, 4 bytes each, so the 24-byte file does not depend on the
// struct's layout. ReadTchClb must keep the same order.
int StrTchClb(const TouchCalib* table) {
  uint8_t buf[24];
  const int32_t fields[6] = {table->x_mx, table->y_mx, table->x_offset,
                             table->y_offset, table->x_scale, table->y_scale};
  for (int i = 0; i < 6; ++i) UTIL_PutDword(buf + 4 * i, static_cast<uint32_t>(fields[i]));
  return PLAT_WriteFileAtomic(kCalib, buf, sizeof buf, kFileMode);
}

int ReadTchClb(TouchCalib* table) {
  uint8_t buf[24];
  // The table is filled only after a full read, so on failure the caller's values stay as they
  // were.
  if (PLAT_ReadFile(kCalib, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return 0;
  int32_t* fields[6] = {&table->x_mx, &table->y_mx, &table->x_offset,
                        &table->y_offset, &table->x_scale, &table->y_scale};
  for (int i = 0; i < 6; ++i) *fields[i] = static_cast<int32_t>(UTIL_GetDword(buf + 4 * i));
  return 1;
}
