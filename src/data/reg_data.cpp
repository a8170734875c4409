// Register data files.
#include "data/reg_data.h"

#include <cstring>

#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/tables/crc.h"

static_assert(REGDATA_BODY == PLC_REG_BYTES, "the file holds the register file whole");

namespace {

constexpr uint32_t BLOCK = 1024;
constexpr uint32_t OPEN_READ = 0;
uint8_t g_block[BLOCK];

uint8_t* regImage() { return reinterpret_cast<uint8_t*>(plc_reg); }

RegDataHooks g_hooks;

int closeWith(CfFile* file, int r) {
  const int c = CF_Close(file);
  return r != CF_OK ? r : c;
}

}  // namespace

void RegData_SetHooks(const RegDataHooks& hooks) { g_hooks = hooks; }

void Update_SystemVariables() {
  std::memcpy(&plc_reg[REGW_KERNEL_REV], KernelRev, sizeof KernelRev);
  plc_reg[REGW_INITRD_VER] = InitRdVer;
}

int MakeDat(const char* path) {
  CfFile file;
  // Written beside the old file, which it replaces only once it is whole.
  int r = CF_OpenReplacement(&file, path);
  if (r != CF_OK) {
    CF_DropReplacement(&file, path);
    return r;
  }
  // The application's part failed: neither file is replaced.
  if (g_hooks.iecSave && !g_hooks.iecSave()) {
    CF_DropReplacement(&file, path);
    return CF_WRITE_FAILED;
  }
  uint16_t crc = 0xFFFF;
  for (uint32_t at = 0; at < REGDATA_BODY && r == CF_OK; at += BLOCK) {
    const uint32_t n = REGDATA_BODY - at < BLOCK ? REGDATA_BODY - at : BLOCK;
    std::memcpy(g_block, regImage() + at, n);  // a stable copy of a changing file
    crc = crc16_next(g_block, n, crc);
    uint32_t written = 0;
    r = CF_Write(&file, g_block, n, &written);
    if (r == CF_OK && written != n) r = CF_WRITE_FAILED;
  }
  if (r == CF_OK) {
    const uint8_t tail[2] = {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
    uint32_t written = 0;
    r = CF_Write(&file, tail, 2, &written);
    if (r == CF_OK && written != 2) r = CF_WRITE_FAILED;
  }
  if (r == CF_OK) return CF_CommitReplacement(&file, path);
  CF_DropReplacement(&file, path);
  return r;
}

int LoadDat(const char* path) {
  CfFile file;
  int r = CF_Open(&file, path, OPEN_READ);
  if (r != CF_OK) return r;
  if (g_hooks.iecLoad) g_hooks.iecLoad();
  // Read and checked whole before a single register changes.
  static uint8_t image[REGDATA_SIZE];
  uint32_t got = 0, total = 0;
  while (total < REGDATA_SIZE) {
    const uint32_t n = REGDATA_SIZE - total < BLOCK ? REGDATA_SIZE - total : BLOCK;
    r = CF_Read(&file, image + total, n, &got);
    if (r != CF_OK) return closeWith(&file, r == CF_READ_PAST ? CF_BAD_FILE : r);
    if (got == 0) break;
    total += got;
  }
  // A file with more bytes is of another register layout, even when its
  // first bytes happen to check.
  uint8_t more = 0;
  if (total == REGDATA_SIZE && CF_Read(&file, &more, 1, &got) == CF_OK && got != 0) total = 0;
  CF_Close(&file);
  if (total != REGDATA_SIZE) return CF_BAD_FILE;
  const uint16_t crc = crc16(image, REGDATA_BODY);
  if ((image[REGDATA_BODY] | image[REGDATA_BODY + 1] << 8) != crc) return CF_BAD_FILE;
  PlcReg_TakeImage(image);
  Update_SystemVariables();
  return CF_OK;
}
