// Register images from internal flash fed arbitrary files: the input is split
// into autoreg.dta, bbram.dta, bkpreg.dta and the OEM code file oeminfo (each
// piece led by a 24-bit little-endian length; a missing piece leaves no
// file). The images are read as after a clean shutdown, and the register
// backup as the backup service reads it.
#include <cstddef>
#include <cstdint>

#include "core/regs/plc_reg.h"
#include "core/tables/reg_image.h"
#include "support/fuzz_files.h"

namespace {

const char* const kFiles[] = {"/mnt/cfg/autoreg.dta", "/mnt/cfg/bbram.dta", "/mnt/cfg/bkpreg.dta",
                              "/mnt/cfg/oeminfo"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDeviceOnce();
  FuzzWritePieces(data, size, kFiles, sizeof kFiles / sizeof kFiles[0]);
  // A clean shutdown: the loaded image is judged by its CRC, with no dialog.
  CreateSavedFile();
  AutoLoadRegisters();
  LoadRegisters(0);
  return 0;
}
