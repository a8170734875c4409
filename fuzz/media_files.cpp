// Files read from the card and from internal flash: the first byte chooses the
// file, the rest is its content. Pictures for the viewer (BMP, JPEG), the
// register file of a clone (clone.dat, also with its CRC made right so that it
// loads), an application image (AUTOLOAD.PGM or DEFAULT.PGM) checked and
// staged, the slide-in keypad's keys.bmp, the identity image TINYIMGE.BIN
// and the installer medium's MACIDS.TXT, and a firmware image copied from the
// card. Nothing may be read past a file's bytes or written past a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/protocol/fxp.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/tables/crc.h"
#include "core/tables/mac_id.h"
#include "data/capture.h"
#include "data/fw_update.h"
#include "data/pgm_file.h"
#include "data/reg_data.h"
#include "fuzz_common.h"
#include "graphics/gdi_dc.h"
#include "hmi/objects/key.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/fuzz_files.h"
#include "support/gfx.h"

namespace {

enum Kind : uint8_t { kBmp, kJpeg, kClone, kCloneCrc, kAutoload, kDefault, kKeys, kTiny, kMacList, kFirmware, kKinds };

DevRoot* g_root;
GdiDC* g_dc;
std::vector<uint16_t> g_pixels(CAPT_BUFFER_BYTES / 2);

void setUp() {
  static DevRoot root;
  g_root = &root;
  PLAT_ClockUseManual(1000000000ull);
  FuzzKeepRunning();
  root.insertCard();
  root.mkdirs("/mnt/USB0");
  root.mkdirs("/mnt/USB");
  root.mkdirs("/mnt/cfg");
  Fx_Reset();
  CF_Init();
  Fxp_Initialise();
  SetKernelBuild(root, 25);
  if (GDI_Init() != 1) std::abort();
  g_dc = GDI_GetDisplayDC();
}

void put(const char* devicePath, const uint8_t* data, size_t size) {
  g_root->writeFile(devicePath, std::vector<uint8_t>(data, data + size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 1 || size > 300000) return 0;
  const uint8_t kind = data[0] % kKinds;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  switch (kind) {
    case kBmp:
    case kJpeg: {
      put(kind == kBmp ? "/mnt/USB0/P.BMP" : "/mnt/USB0/P.JPG", in, n);
      ImageView v{0, 0, g_pixels.data(), kind == kBmp ? CAPT_VIEW_BMP : CAPT_VIEW_JPEG};
      if (kind == kBmp) ReadBitmap("A:\\P.BMP", &v);
      else ReadJpeg("A:\\P.JPG", &v);
      break;
    }
    case kClone:
      put("/mnt/USB0/clone.dat", in, n);
      LoadDat("A:\\clone.dat");
      break;
    case kCloneCrc: {
      // The whole register file from the input (repeated), with its CRC.
      if (n == 0) break;
      std::vector<uint8_t> image(REGDATA_SIZE);
      for (size_t i = 0; i < REGDATA_BODY; ++i) image[i] = in[i % n];
      const uint16_t c = crc16(image.data(), REGDATA_BODY);
      image[REGDATA_BODY] = static_cast<uint8_t>(c);
      image[REGDATA_BODY + 1] = static_cast<uint8_t>(c >> 8);
      g_root->writeFile("/mnt/USB0/clone.dat", image);
      LoadDat("A:\\clone.dat");
      break;
    }
    case kAutoload:
    case kDefault: {
      const char* file = kind == kAutoload ? "AUTOLOAD.PGM" : "DEFAULT.PGM";
      put((std::string("/mnt/USB0/") + file).c_str(), in, n);
      uint8_t header[PGM_HEADER_COPY];
      ValidatePgm((std::string("A:\\") + file).c_str(), header);
      PGM_FileReset();
      break;
    }
    case kKeys:
      put("/mnt/cfg/keys.bmp", in, n);
      if (KEY_LoadImage("/mnt/cfg/keys.bmp")) {
        for (int i = 0; i < KEY_Keys() && i < 64; ++i) KEY_KeyRect(i);
        KEY_PaintBMP(g_dc, 0, 0);
      }
      break;
    case kTiny:
      put("/mnt/cfg/TINYIMGE.BIN", in, n);
      SYS_HardwareCheck();
      SaveAndSetMACID();
      MacId_ResetState();
      break;
    case kMacList: {
      // The identity record a port is given an address in, then the list.
      if (n < 1) break;
      uint8_t record[TINY_IMAGE_SIZE] = {};
      const size_t r = n - 1 < TINY_IMAGE_SIZE ? n - 1 : TINY_IMAGE_SIZE;
      if (in[0] & 2) std::memcpy(record, in + 1, r);
      put("/mnt/USB/MACIDS.TXT", in + 1, n - 1);
      SaveMACID(record, in[0] & 1);
      break;
    }
    case kFirmware:
      put("/mnt/USB0/vmt9ew", in, n);
      if (SD_check_fw_file("\\vmt9ew")) Load_fw_file_from_mSD("vmt9ew");
      FW_Reset();
      break;
    default:
      break;
  }
  return 0;
}
