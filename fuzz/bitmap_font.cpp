// Downloaded bitmaps and user fonts: the first byte picks the packing and
// depth of a bitmap unpacked and drawn from the rest, or a font table whose
// first font is selected and drawn with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "devices/vdr.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_font.h"
#include "hmi/pgm.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/gfx.h"

namespace {

GdiDC* display() {
  static GdiDC* dc = nullptr;
  if (dc) return dc;
  static DevRoot root;
  SetKernelBuild(root, 25);
  if (GDI_Init() != 1) std::abort();
  dc = GDI_GetDisplayDC();
  return dc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GdiDC* dc = display();
  if (size < 8) return 0;
  uint8_t pick = data[0];
  std::vector<uint8_t> body(data + 8, data + size);  // exactly sized: overreads are seen
  if (pick & 0x80) {
    pPGM_Fonts = body.data();
    PGM_FontsSize = static_cast<uint32_t>(body.size());
    PGM_UnicodePresent = pick & 1;
    if (GDI_SelectFont(dc, 8 + (pick & 0x0E) / 2, nullptr, nullptr)) {
      GDI_SetTextAlign(dc, (pick >> 4) & 7);
      GDI_ByteTextOut(dc, data[1], data[2], "Az\x7F\xFF");
    }
    GDI_SelectFont(dc, 0, nullptr, nullptr);
    pPGM_Fonts = nullptr;
    PGM_FontsSize = 0;
    return 0;
  }
  static const uint8_t depths[4] = {1, 4, 8, 16};
  GdiDIB d{};
  d.width = static_cast<int16_t>(1 + data[1] % 64);
  d.height = static_cast<int16_t>(1 + data[2] % 64);
  d.bitsPerPixel = depths[pick & 3];
  d.packing = static_cast<uint8_t>((pick >> 2) & 3);
  d.bytesPerRow = static_cast<int16_t>((d.width * d.bitsPerPixel + 7) / 8);
  d.flags = (pick >> 4) & 1;
  d.keyColor = static_cast<uint16_t>(data[3] | data[4] << 8);
  d.packedLength = static_cast<int32_t>(body.size());
  d.data = body.data();
  uint32_t room = static_cast<uint32_t>(3 * d.width * d.height);
  std::vector<uint8_t> out(room);
  if (uint8_t* r = VDR_BmpUnpack(&d, out.data(), room)) {
    GdiDIB u = d;
    u.data = r;
    u.packing = 0;
    u.bitsPerPixel = 16;
    u.bytesPerRow = static_cast<int16_t>(2 * d.width);
    u.packedLength = static_cast<int32_t>(room);
    GDI_WriteDIB(dc, data[5], data[6], d.width, d.height, &u, 0, 0);
  }
  // Packed data drawn in place (the driver unpacks it into its image buffer).
  // Raw data is the caller's to size, and keyed 16-bit raw data must be rows
  // that VDR_BmpUnpack built: those two are left out.
  if (d.packing != 0 || body.size() >= static_cast<size_t>(d.bytesPerRow) * d.height)
    if (!(d.flags & 1) || d.packing == 3 || d.bitsPerPixel != 16)
      GDI_WriteDIB(dc, data[5] - 32, data[6] - 32, d.width, d.height, &d, data[7] % 8, 0);
  return 0;
}
