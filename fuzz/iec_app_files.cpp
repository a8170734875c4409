// The IEC application's files in internal flash: the first byte chooses the
// file, the rest is its content. The code image "/mnt/cfg/t5.cod" is checked,
// its database sized and built and a few cycles run (cold start); the retain
// file "/mnt/cfg/t5.ret" is read at a warm start of an application with a
// retained run in every area; the database "t5.hot" that a stop leaves is
// taken back by a hot start. A file that lies must be refused or loaded
// within the database, never read past its end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "fuzz_common.h"
#include "iec/corvane.h"
#include "iec/t5_memory.h"
#include "iec/t5_vm.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/t5_image.h"

namespace {

enum Kind : uint8_t { kCode, kRetain, kHot, kKinds };

t5img::Body g_app;

t5img::App retained() {
  t5img::App a;
  for (int k = 0; k < 6; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 8;
  a.strMax = {4, 3, 5};
  a.ctSegSize = 16;
  a.init8 = {{2, 20}, {5, 50}};
  a.init32 = {{3, 300}, {6, 600}};
  a.hasRetain = true;
  const uint16_t counts[6] = {2, 2, 2, 1, 1, 2}, firsts[6] = {2, 1, 3, 1, 1, 1};
  for (int k = 0; k < 6; ++k) {
    a.retain.count[k] = counts[k];
    a.retain.first[k] = firsts[k];
  }
  a.retain.crc = 0x00C0FFEE;
  a.retain.ctLength = 4;
  a.retain.ctOffset = 8;
  return a;
}

void setUp() {
  static DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
  FuzzKeepRunning();
  g_app = t5img::Image(retained());
}

void writeHost(const std::string& path, const uint8_t* data, size_t size) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
}

void cycles() {
  for (int i = 0; i < 3 && pDB; ++i) {
    T5VM_Cycle(pCode, pDB, 1000u * static_cast<uint32_t>(i + 1));
    PLAT_ClockAdvanceNs(100000000ull);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 1 || size > 200000) return 0;
  const uint8_t kind = data[0] % kKinds;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  t5img::StopApp();
  PLAT_Unlink("/mnt/cfg/t5.ret");
  switch (kind) {
    case kCode:
      if (t5img::StartApp(t5img::Body(in, in + n)) == 0) cycles();
      break;
    case kRetain:
      PLAT_Mkdir("/mnt", 0755);
      PLAT_Mkdir("/mnt/cfg", 0755);
      if (!PLAT_WriteFileAtomic("/mnt/cfg/t5.cod", g_app.data(), g_app.size(), 0600)) break;
      PLAT_WriteFileAtomic("/mnt/cfg/t5.ret", in, n, 0600);
      T5MM_Open(&mmData, T5FILE_PATH);
      if (_Start(T5StartInfo{1, 0, "t5"}) == 0) cycles();
      break;
    case kHot:
      // A stop leaves the database behind; the input replaces it.
      if (t5img::StartApp(g_app) != 0) break;
      _Stop();
      writeHost(T5_HostPath("t5.hot"), in, n);
      if (_HotStart(T5StartInfo{0, 0, "t5"}) == 0) cycles();
      break;
    default:
      break;
  }
  t5img::StopApp();
  return 0;
}
