// Answers of a modem: the input's first byte picks a script row and the
// driver (AT engine, GSM/GPRS result lines, socket status lines); the rest
// arrives on the modem's port. Counts, copies and pointers taken from the
// answer must stay inside the buffers whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/at_cmd.h"
#include "comm/gsmgprs.h"
#include "core/regs/plc_reg.h"
#include "devices/vcomm.h"
#include "support/devroot.h"

namespace {

const uint8_t* g_in;
size_t g_left;
uint8_t g_settings[6] = {9, 0, 3, 0, 0, 1};

int checkRx(int) { return g_left ? 1 : 0; }
uint8_t getRx(int) {
  if (!g_left) return 0;
  --g_left;
  return *g_in++;
}
int putn(int, const uint8_t*, int n) { return n; }
uint16_t puts(int, const char*) { return 0; }
uint8_t put(int, uint8_t b) { return b; }
int none(int) { return 0; }
void flush(int) {}

// Command rows whose answer the engine evaluates.
const int kRows[] = {8, 16, 24, 29, 37, 60, 88, 96, 104, 106, 108, 110, 112, 114, 116};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  if (size < 1) return 0;
  AT_ResetState();
  GSMGPRS_ResetState();
  VcommDrv& d = Vcomm_Drv[2];
  d = VcommDrv{};
  d.settings = g_settings;
  d.CheckRx = checkRx;
  d.GetRx = getRx;
  d.PutnTx = putn;
  d.PutsTx = puts;
  d.PutTx = put;
  d.RtuTx = none;
  d.FlushRx = flush;
  d.FlushTx = flush;
  g_in = data + 1;
  g_left = size - 1;
  const uint8_t pick = data[0];
  AtEngineState& s = at_status;
  s.atPort = 2;
  if (pick < 200) {
    // A script row waiting for its answer, with the argument blocks its callers give.
    static char texts[6][64];
    static AtArg args[6];
    for (int k = 0; k < 6; ++k) {
      args[k] = AtArg{0, sizeof texts[k] - 1, texts[k], nullptr};
      at_stack_data[k] = &args[k];
    }
    const int row = kRows[pick % (sizeof kRows / sizeof kRows[0])];
    static uint8_t buffer[1601];
    AT_StartScript(static_cast<uint32_t>(row), &at_cmd[row], 0, buffer, pick & 1 ? 1600 : 64);
    s.phase = 1;
    s.cmdTimeout = 0;
    for (int i = 0; i < 4 && s.phase == 1; ++i) AT_Cmd_Handler(&at_cmd[row]);
  } else if (pick < 230) {
    AT_ApplySocketStatus(reinterpret_cast<const char*>(data + 1), static_cast<uint32_t>(size - 1));
  } else {
    GSMGPRSInfo_St.modeFlags = static_cast<uint8_t>(pick & 0x40 ? GSM_MODE_COPS_QUERY : 0);
    std::strcpy(NWOprtrName, "I TIM");
    GSMTimer(-1);
    for (int i = 0; i < 64 && g_left; ++i) GSMGetResult(2);
  }
  Vcomm_Drv[2] = VcommDrv{};
  return 0;
}
