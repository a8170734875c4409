// The Ethernet configuration parser on any I/O configuration: the input is
// the table's body; its first two bytes place the Ethernet module's record.
// Lying sizes, lengths and string counts must never read outside the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/tables/nvram.h"
#include "net/dpr.h"
#include "net/enet.h"
#include "platform/platform.h"
#include "support/devroot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  if (size < 2 || size > 65536) return 0;
  uint16_t at = static_cast<uint16_t>(data[0] | data[1] << 8);
  data += 2;
  size -= 2;
  // The body sits at the end of the area, so a read past it leaves the table.
  uint8_t* body = io_config_bl + NV_IOCONFIG_SIZE - size;
  std::memcpy(body, data, size);
  NvHdr_Set(io_config_bl, 0, static_cast<uint32_t>(NV_IOCONFIG_SIZE - NV_HDR));
  std::memset(io_config_bl + NV_HDR, 0xFF, NV_IOCONFIG_SIZE - NV_HDR - size);
  EtnConfp = size >= 4 ? body + 4 + (at % (size - 3)) : nullptr;
  for (int i = 0; i < 4; ++i) DprParseConfig(i);
  EtnConfp = nullptr;
  return 0;
}
