// An application already on the simulated unit's internal flash: its
// ladder, configuration and network tables, and a saved register image that
// the controller takes as its own (battery mark, no forces, the saved mark).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "support/devroot.h"
#include "support/tables.h"

// `regs` may change the register image before it is written (a saved run
// mode, for one).
inline void SeedFlashApplication(const DevRoot& root, const tables::App& app,
                                 const std::function<void(std::vector<uint16_t>&)>& regsEdit = {}) {
  root.writeFile("/mnt/cfg/ladder.pgm", tables::LadderPgm(app));
  root.writeFile("/mnt/cfg/config.pgm", tables::ConfigPgm(app));
  root.writeFile("/mnt/cfg/netconfig.pgm", tables::NetConfigPgm(app));
  std::vector<uint16_t> regs(PLC_REG_WORDS, 0);
  std::memcpy(&regs[REGW_WATCHBAT], "WATCHBAT", 8);
  regs[REGW_BATTERY_VOLTS] = 3300;
  const uint8_t noForces[4] = {};
  regs[127 + 15] = 4;
  regs[127 + 25] = tables::RefCrc16(noForces, 4);
  regs[127 + 21] = 80;
  regs[127 + 28] = tables::RefCrc16(std::vector<uint8_t>(80, 0));
  regs[127 + 29] = 1;
  regs[127 + 61] = 1;
  if (regsEdit) regsEdit(regs);
  std::vector<uint8_t> image(PLC_REG_BYTES);
  std::memcpy(image.data(), regs.data(), PLC_REG_BYTES);
  root.writeFile("/mnt/cfg/autoreg.dta",
                 Bytes().u16(tables::RefCrc16(image)).u16(0).u32(PLC_REG_BYTES).raw(image).vec());
  root.writeText("/mnt/cfg/saved.dat", "Saved autoreg.dta");
}
