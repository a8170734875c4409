// The Wi-Fi module's inputs from files: the I/O configuration with its
// Wi-Fi record (0xEF02) applied to the machine, and the scan list the Wi-Fi
// script leaves in /tmp/wifilist.txt. The first byte chooses.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/wifi.h"
#include "support/devroot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  if (size < 1 || size > 8192) return 0;
  WiFi_Reset();
  const uint8_t* in = data + 1;
  size_t n = size - 1;
  if (data[0] & 1) {
    ::mkdir(root.host("/tmp").c_str(), 0755);
    root.writeText("/tmp/wifilist.txt", std::string(reinterpret_cast<const char*>(in), n));
    updateScanResult();
  } else {
    // The records as a download leaves them, then the settings applied and
    // the command lines built (no master script: they go nowhere).
    std::memcpy(io_config_bl + NV_HDR, in, n);
    NvHdr_Set(io_config_bl, crc16(in, n), static_cast<uint32_t>(n));
    wifiConfigDownload();
    wifiApplyConfig();
    for (const char* c : {"apMode", "stMode", "scan"}) sendCmdToMscript(c);
  }
  WiFi_Reset();
  return 0;
}
