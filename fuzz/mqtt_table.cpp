// The MQTT configuration table: header, broker records, strings and blobs
// placed by offsets that may lie. Nothing may be read outside the table.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/mqtt.h"
#include "net/mqttMain.h"
#include "support/devroot.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  static bool once = (FuzzKeepRunning(), true);
  (void)once;
  if (size > 65536) return 0;
  mqtt_Reset();
  // The body sits at the start of the area with a stated length of size.
  std::memcpy(mqtt_tbl + NV_HDR, data, size);
  NvHdr_Set(mqtt_tbl, crc16(data, size), static_cast<uint32_t>(size));
  readConfigNvram(MQ_LOAD_REREAD);
  readConfigNvram(MQ_LOAD_REREAD);
  mqtt_Reset();
  return 0;
}
