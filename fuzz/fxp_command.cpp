// File-transfer command lines from a host: the input is one command text,
// split into words and run against the drives of a temporary device root,
// with its data packets and reads; the same text is also resolved as a path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/files/fx_layer.h"
#include "core/protocol/fxp.h"
#include "core/regs/plc_reg.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

void setUp() {
  // Lives until the process ends; the root is removed then.
  static DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
  Fx_Reset();
  Fxp_Initialise();
  SysReg(175) = FXP_MEDIA_READY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    setUp();
    ready = true;
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // a command text ends at its first zero
  char path[FX_PATH_SIZE];
  int drive = 0;
  Fx_Resolve(&Cf_Media, text.c_str(), &drive, path);
  char words[FXP_WORDS][FXP_WORD_SIZE];
  Fxp_SplitCommand(text.c_str(), words);

  Fxp_DoParseCommand(text.c_str(), nullptr);
  uint32_t transfer = 0;
  for (int pass = 0; pass < 4 && Fxp_DoParseCommand(nullptr, &transfer) == FXP_WAIT; ++pass) FxpMain(1);
  // Some data both ways, then the end of it.
  uint8_t buf[1024];
  Fxp_DoWriteData(data, static_cast<uint32_t>(size < sizeof buf ? size : sizeof buf));
  for (int pass = 0; pass < 8; ++pass) {
    FxpMain(1);
    uint32_t n = 0;
    Fxp_DoReadData(buf, sizeof buf, &n);
  }
  Fxp_DoWriteData(nullptr, 0);
  FxpMain(1);
  FxpMain(1);
  // The next input starts from a clean transfer state.
  Fxp_Initialise();
  Fx_Reset();
  return 0;
}
