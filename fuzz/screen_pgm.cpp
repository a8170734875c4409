// Downloaded screen programs: the input is the screen table's data; the loader
// walks it, every page it names is opened, painted and touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/run/main_loop.h"
#include "graphics/gdi_dc.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/screen_fuzz.h"

namespace {

void display() {
  static bool ready = false;
  if (ready) return;
  static DevRoot root;
  SetKernelBuild(root, 25);
  if (GDI_Init() != 1) std::abort();
  pDC = GDI_GetDisplayDC();
  ready = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  display();
  ScreenProgramExercise(data, size);
  return 0;
}
