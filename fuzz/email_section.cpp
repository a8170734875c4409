// The e-mail section of the messaging table: the input is the table's body
// (its first word places the section). Offsets, sizes and counts that lie
// must never read outside the table; the trigger scan walks the messages.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/email.h"
#include "support/devroot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  if (size > NV_SMS_BOUND) return 0;
  EtnEmail_Reset();
  std::memset(sms_table_bl, 0, NV_SMS_SIZE);
  std::memcpy(sms_table_bl + NV_HDR, data, size);
  NvHdr_Set(sms_table_bl, crc16(data, size), static_cast<uint32_t>(size));
  SysReg(SR_MODE) = 2;
  for (int i = 0; i < 4; ++i) EtnEmailScan(1);
  EmailTriggerScan(0, 1);
  EtnEmail_Reset();
  return 0;
}
