// CSV register files: the input's first 16 bytes choose the request (type,
// count, row or column range, column-list form and its descriptors), the rest
// is the file the reader takes into a register area.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/files/cf_csv.h"
#include "core/files/fx_layer.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

DevRoot* g_root;
uint8_t g_area[DPRAM_FILE_DATA_SIZE];

uint32_t dword(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_root) {
    static DevRoot root;
    g_root = &root;
    PLAT_ClockUseManual(1000000000ull);
    Fx_Reset();
  }
  if (size < 16) return 0;
  g_root->writeFile("/mnt/cfg/F.CSV", std::vector<uint8_t>(data + 16, data + size));
  DpramFileReq q;
  std::strcpy(q.path, "Z:\\F.CSV");
  q.data = g_area;
  // A small area now and then, to hold the reader to its bounds.
  q.dataSize = (data[0] & 0x80) ? (data[1] & 0x3F) : 0;
  q.type = data[0] & 0x0F;
  q.count = dword(data + 2);
  q.row = static_cast<int32_t>(dword(data + 6));
  uint32_t done = 0;
  q.done = &done;
  if (data[10] & 1) {
    q.form = DPRAM_FORM_COLUMNS_READ;
    q.columns = data[11] & 0x03;
    q.descriptors = data + 12;  // at most one 4-byte descriptor inside the header
    if (q.columns > 1) q.columns = 1;
  }
  CF_ReadFile(2, &q);
  return 0;
}
