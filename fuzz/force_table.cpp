// The force table as a host downloads it (type 2): the input is its body,
// at most the 256 bytes the table holds (two counts, then {word, AND mask,
// OR mask} entries, inputs first). The command server stores it in the
// register file and the forcing copy; the host verifies it and reads it
// back with its header; then passes with forcing on apply the entries to
// the inputs and the outputs. Counts that lie and words past the register
// file must never reach outside the entries or the registers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/regs/sr_names.h"
#include "core/run/plc_scan.h"
#include "core/tables/nvram.h"
#include "support/devroot.h"
#include "command_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  static bool ready = (FuzzCommandServerUp(), true);
  static FuzzTableHost host;
  // The forces may write any register word: each input starts from the
  // same register file.
  static std::vector<uint8_t> start(PlcRegBytes(), PlcRegBytes() + PLC_REG_BYTES);
  (void)ready;
  if (size > NV_FORCE_SIZE) size = NV_FORCE_SIZE;
  const std::vector<uint8_t> body(data, data + size);
  pclient::Client& c = host.client();
  c.download(2, body);
  c.verify(2, body);
  c.upload(2);
  c.upload(2, {1});
  // Forcing on: inputs forced before the logic, outputs after it.
  SysBitSet(12, true);
  SysReg(SR_MODE) = PLC_MODE_DOIO;
  for (int k = 0; k < 2; ++k) PlcScan();
  SysReg(SR_MODE) = PLC_MODE_IDLE;
  SysBitSet(12, false);
  host.idle(10);
  std::memcpy(PlcRegBytes(), start.data(), PLC_REG_BYTES);
  std::memset(io_force, 0, NV_FORCE_SIZE);
  return 0;
}
