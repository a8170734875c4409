// Program images from internal flash fed arbitrary files: the input is split
// into ladder.pgm, config.pgm, netconfig.pgm and the bitmap-slot file (each
// piece led by a 24-bit little-endian length; a missing piece leaves no file),
// then the application is loaded as at start-up.
#include <cstddef>
#include <cstdint>

#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "support/fuzz_files.h"

namespace {

const char* const kFiles[] = {"/mnt/cfg/ladder.pgm", "/mnt/cfg/config.pgm", "/mnt/cfg/netconfig.pgm",
                              "/mnt/cfg/bmpslots.pgm"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDeviceOnce();
  FuzzWritePieces(data, size, kFiles, sizeof kFiles / sizeof kFiles[0]);
  PersStatus_Put(0);
  LoadProgram();
  return 0;
}
