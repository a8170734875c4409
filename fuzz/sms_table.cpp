// The messaging table as downloaded: header, contacts, messages, fields,
// descriptor texts, string pool and the cellular section. Whatever its
// offsets, lengths and counts say, the loaders and a send pass read only
// inside the table and write only the registers it names.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/at_cmd.h"
#include "comm/gsmgprs.h"
#include "comm/sms.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "support/devroot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  if (size > NV_SMS_BOUND) return 0;
  AT_ResetState();
  GSMGPRS_ResetState();
  SMS_ResetState();
  std::memset(sms_table_bl, 0, NV_HDR + 256);
  std::memcpy(sms_table_bl + NV_HDR, data, size);
  NvHdr_Set(sms_table_bl, crc16(data, size), static_cast<uint32_t>(size));
  NV_EditorFeatures |= NV_FEAT_SMS;
  IoIdList[1] = 0x6E0F;
  SMS_Start();
  GSMGPRSParmInit();
  GSMGPRSOprtor();
  char text[128];
  uint16_t flag;
  for (int kind = 0; kind < 8; ++kind) GSMGPRSParm(text, &flag, kind);
  if (MagicID == SMS_MAGIC_V1) {
    // Every trigger on: the send side builds each message with its fields.
    std::memset(plc_reg + 2000, 0xFF, 2000);
    for (int k = 0; k < 64; ++k) PrepareSMS(&CfgSetUp);
    for (int f = 0; f < 16; ++f) {
      char v[48];
      char place[40];
      std::memset(place, 'x', sizeof place);
      if (GetDataFromReg(f, v, &CfgSetUp)) DataFormat(place, sizeof place, v, f, &CfgSetUp);
    }
  }
  return 0;
}
