// Retained application tables: storage, the start-up check and the resets.
#include "core/tables/nvram.h"
#include "platform/plat_log.h"

#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/tables/crc.h"
#include "core/tables/reg_backup.h"

alignas(8) uint8_t ladder_bl[NV_LADDER_SIZE];
uint8_t* const ladder = ladder_bl + NV_HDR;
alignas(8) uint8_t io_config_bl[NV_IOCONFIG_SIZE];
alignas(8) uint8_t net_config_bl[NV_NETCONFIG_SIZE];
alignas(8) uint8_t vkt_pgm_bl[NV_SCREEN_SIZE];
uint8_t* const vkt_pgm = vkt_pgm_bl + NV_HDR;
alignas(8) uint8_t string_table_bl[NV_STRING_SIZE];
alignas(8) uint8_t text_table_bl[NV_TEXT_SIZE];
alignas(8) uint8_t font_table_bl[NV_FONT_SIZE];
alignas(8) uint8_t promgr_table_bl[NV_PROMGR_SIZE];
uint8_t* const promgr_table = promgr_table_bl + NV_HDR;
alignas(8) uint8_t sms_table_bl[NV_SMS_SIZE];
alignas(8) uint8_t datalog_table[NV_DATALOG_SIZE];
alignas(8) uint8_t copendnet_tbl[NV_CANOPEN_SIZE];
alignas(8) uint8_t report_table[NV_REPORT_SIZE];
alignas(8) uint8_t recipe_tbl[NV_RECIPE_SIZE];
alignas(8) uint8_t login_tbl[NV_LOGIN_SIZE];
alignas(8) uint8_t mqtt_tbl[NV_MQTT_SIZE];
alignas(8) uint8_t ladder_olp[NV_OLP_SIZE];
alignas(8) uint8_t bmp_table[NV_BMP_SLOTS * NV_BMP_SLOT_SIZE];
alignas(8) uint8_t ram_map_tbl[NV_MAP_SIZE];
alignas(8) uint8_t rom_map_tbl[NV_MAP_SIZE];
alignas(8) uint8_t io_force[NV_FORCE_SIZE];

uint32_t NV_EditorFeatures;
uint8_t fwload_set_def;

const uint8_t graph_default[8] = {0x08, 0, 0, 0, 0, 0, 0, 0};
const uint8_t ladder_default[2] = {0x09, 0x00};
// Slots 0 and 1 empty; slot 2 holds the Ethernet module (identity 64000),
// which every unit has fitted, so a fresh unit reports no I/O fault.
const uint8_t io_config_default[12] = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0x00, 0xFA, 0, 0};
const uint8_t net_config_default[34] = {0, 0, 0, 0, 0, 0, 0x40};

// Every area holds its header and the largest body the check accepts.
static_assert(NV_HDR + NV_LADDER_BOUND <= NV_LADDER_SIZE);
static_assert(NV_HDR + NV_IOCONFIG_BOUND <= NV_IOCONFIG_SIZE);
static_assert(NV_HDR + NV_PROMGR_BOUND <= NV_PROMGR_SIZE);
static_assert(NV_HDR + NV_SMS_BOUND <= NV_SMS_SIZE);
static_assert(NV_HDR + NV_DATALOG_BOUND <= NV_DATALOG_SIZE);
static_assert(NV_HDR + NV_CANOPEN_BOUND <= NV_CANOPEN_SIZE);
static_assert(NV_HDR + NV_REPORT_BOUND <= NV_REPORT_SIZE);
static_assert(NV_HDR + NV_RECIPE_BOUND <= NV_RECIPE_SIZE);
static_assert(NV_HDR + NV_LOGIN_BOUND <= NV_LOGIN_SIZE);
static_assert(NV_HDR + NV_MQTT_BOUND <= NV_MQTT_SIZE);
static_assert(NV_HDR + NV_SCREEN_BOUND <= NV_SCREEN_SIZE);
static_assert(NV_HDR + NV_TEXT_BOUND <= NV_TEXT_SIZE);
static_assert(NV_HDR + NV_STRING_BOUND <= NV_STRING_SIZE);
static_assert(NV_HDR + NV_FONT_BOUND <= NV_FONT_SIZE);
static_assert(NV_FORCE_SIZE == (448 - REGW_FORCE_TABLE) * 2);
static_assert(NV_SECURITY_SIZE == (REGW_WATCHBAT - REGW_SECURITY) * 2);

uint16_t NvHdr_Crc(const uint8_t* block) { return UTIL_GetWord(block); }
uint32_t NvHdr_Length(const uint8_t* block) { return UTIL_GetDword(block + 4); }
void NvHdr_Set(uint8_t* block, uint16_t crc, uint32_t length) {
  UTIL_PutWord(block, crc);
  UTIL_PutDword(block + 4, length);
}

void NvHdr_Mirror(const uint8_t* block, int crcReg, int lengthReg) {
  SysReg(crcReg) = NvHdr_Crc(block);
  SysRegSetDword(lengthReg, NvHdr_Length(block));
}

void nv_write(uint8_t* destination, const uint8_t* source, uint32_t length) {
  std::memcpy(destination, source, length);
  if (length & 1u) destination[length] = 0xFF;
}

namespace {
NvHooks g_hooks{};
}  // namespace

void nv_get_features() {
  uint32_t len = NvHdr_Length(ladder_bl);
  // The feature word sits 9 bytes before the end; shorter bodies carry none.
  if (len < 9 || len > NV_LADDER_SIZE - NV_HDR || ladder[len - 1] == 0xFE ||
      ladder[len - 1] == 0xFF)
    NV_EditorFeatures = 0;
  else
    NV_EditorFeatures = UTIL_GetDword(ladder + len - 9);
  // The program and its operand mode are known: decode it for the scans.
  if (g_hooks.ladderKnown) g_hooks.ladderKnown();
}

namespace {

uint8_t* regBytes(uint32_t word) { return PlcRegBytes() + 2u * word; }

bool bodyOk(const uint8_t* body, uint32_t len, uint16_t crc, uint32_t bound) {
  return len >= 1 && len <= bound && crc16(body, len) == crc;
}

bool blockOk(const uint8_t* block, uint32_t bound) {
  return bodyOk(block + NV_HDR, NvHdr_Length(block), NvHdr_Crc(block), bound);
}

void mirror(int crcReg, int lenReg, uint16_t crc, uint32_t len) {
  SysReg(crcReg) = crc;
  SysRegSetDword(lenReg, len);
}

// Default body into a table; the header is valid or zero.
void installDefault(uint8_t* block, uint32_t area, bool erase, const uint8_t* body, uint32_t len,
                    bool valid) {
  if (erase) SYS_BlockErase(block, area);
  std::memcpy(block + NV_HDR, body, len);
  if (valid) NvHdr_Set(block, crc16(body, len), len);
  else NvHdr_Set(block, 0, 0);
}

// Range repairs of the network registers and the rest (step order matters:
// register 29's bound depends on register 61).
void repairRegisters(bool force) {
  if (SysReg(SR_NET_ID_COUNT) < 1 || SysReg(SR_NET_ID_COUNT) > 127) SysReg(SR_NET_ID_COUNT) = 1;
  uint16_t maxId = static_cast<uint16_t>(128 - SysReg(SR_NET_ID_COUNT));
  if (SysReg(SR_NET_ID) == 0 || SysReg(SR_NET_ID) > maxId) {
    SysReg(SR_NET_ID) = maxId;
    SysReg(SR_STATUS) |= PLC_ST_NET_ID_RANGE;
  }
  if (SysReg(SR_NET_RATE) > 4) SysReg(SR_NET_RATE) = 0;

  if (!force) {
    if (SysReg(SR_MODE) > 2) SysReg(SR_MODE) = 0;
    if (SysReg(SR_CONTRAST) == 0 || SysReg(SR_CONTRAST) > 40) SysReg(SR_CONTRAST) = 16;
    if (SysReg(SR_FKEY_MODE) > 1) SysReg(SR_FKEY_MODE) = 0;
    if (SysReg(SR_NET_FLAGS) > 127) SysReg(SR_NET_FLAGS) = 0;
    if (SysReg(SR_PACKET_TIMEOUT_MS) < 500) SysReg(SR_PACKET_TIMEOUT_MS) = 500;
    if (SysReg(SR_KEYS_DISABLED) > 1) SysReg(SR_KEYS_DISABLED) = 0;
    if (SysReg(SR_POPUP_MODE) > 2) SysReg(SR_POPUP_MODE) = 0;
    if (SysReg(SR_BEEPER) > 1) SysReg(SR_BEEPER) = 1;
    if (SysReg(SR_SAVER_ON) > 1) SysReg(SR_SAVER_ON) = 0;
    if (SysReg(SR_SAVER_DELAY) < 5 || SysReg(SR_SAVER_DELAY) > 1200) SysReg(SR_SAVER_DELAY) = 15;
    if (SysReg(152) > 3) SysReg(152) = 0;
    if (SysReg(SR_TIME_SLICE) < 2 || SysReg(SR_TIME_SLICE) > 50) SysReg(SR_TIME_SLICE) = 2;
  } else {
    SysReg(169) = 0x7FFF;
    SysReg(170) = 0x8000;
    SysReg(SR_MODE) = 0;
    SysReg(SR_CONTRAST) = 16;
    SysReg(SR_FKEY_MODE) = 0;
    SysReg(SR_NET_FLAGS) = 0;
    SysReg(SR_PACKET_TIMEOUT_MS) = 500;
    SysReg(SR_KEYS_DISABLED) = 0;
    SysReg(SR_POPUP_MODE) = 0;
    SysReg(SR_BEEPER) = 1;
    SysReg(SR_SAVER_ON) = 0;
    SysReg(SR_SAVER_DELAY) = 15;
    SysReg(152) = 0;
    SysReg(SR_TIME_SLICE) = 2;
    SysReg(SR_OPTIONS) = 0;
    SysReg(SR_OCB_PORT) = 0;
  }
}

// The application tables as the start-up check sees them.
bool applicationOk() {
  if (!blockOk(io_config_bl, NV_IOCONFIG_BOUND)) return false;
  if (!blockOk(ladder_bl, NV_LADDER_BOUND)) return false;

  uint32_t forceLen = SysRegDword(SR_FORCE_LEN);
  std::memcpy(io_force, regBytes(REGW_FORCE_TABLE), forceLen < NV_FORCE_SIZE ? forceLen : NV_FORCE_SIZE);
  if (!bodyOk(regBytes(REGW_FORCE_TABLE), forceLen, SysReg(SR_FORCE_CRC), NV_FORCE_SIZE)) return false;
  if (!bodyOk(regBytes(REGW_SECURITY), SysRegDword(SR_SECURITY_LEN), SysReg(SR_SECURITY_CRC), NV_SECURITY_SIZE)) return false;

  nv_get_features();
  uint32_t f = NV_EditorFeatures;
  if ((f & NV_FEAT_PROTOCOLS) && !blockOk(promgr_table_bl, NV_PROMGR_BOUND)) return false;
  if ((f & NV_FEAT_SMS) && !blockOk(sms_table_bl, NV_SMS_BOUND)) return false;
  if ((f & NV_FEAT_DATALOG) && !blockOk(datalog_table, NV_DATALOG_BOUND)) return false;
  if ((f & NV_FEAT_CANOPEN) && !blockOk(copendnet_tbl, NV_CANOPEN_BOUND)) return false;
  if ((f & NV_FEAT_REPORT) && !blockOk(report_table, NV_REPORT_BOUND)) return false;
  if ((f & NV_FEAT_RECIPES) && !blockOk(recipe_tbl, NV_RECIPE_BOUND)) return false;
  if ((f & NV_FEAT_LOGINS) && !blockOk(login_tbl, NV_LOGIN_BOUND)) return false;
  if ((f & (NV_FEAT_REPORT | NV_FEAT_LOGINS)) && !blockOk(mqtt_tbl, NV_MQTT_BOUND)) return false;
  return true;
}

// Every application table back to its default: valid headers after a forced
// reset, zero headers (the application must be downloaded again) otherwise.
void resetApplication(bool valid) {
  if (!valid) {
    SysReg(SR_STATUS) |= PLC_ST_USER_PROGRAM;
    if (g_hooks.stopProgram) g_hooks.stopProgram();
  }
  fwload_set_def = 0;

  installDefault(ladder_bl, NV_LADDER_SIZE, true, ladder_default, sizeof ladder_default, valid);
  NvHdr_Mirror(ladder_bl, 23, 11);
  installDefault(io_config_bl, NV_IOCONFIG_SIZE, true, io_config_default, sizeof io_config_default,
                 valid);
  NvHdr_Mirror(io_config_bl, 26, 17);
  installDefault(net_config_bl, NV_NETCONFIG_SIZE, false, net_config_default,
                 sizeof net_config_default, valid);
  NvHdr_Mirror(net_config_bl, 27, 19);

  SysBitSet(SB_FORCING_ENABLED, false);
  // Force table: two zero counts, always with a valid header (registers 15-16, 25).
  std::memset(regBytes(REGW_FORCE_TABLE), 0, 4);
  std::memset(io_force, 0, 4);
  mirror(25, 15, crc16(io_force, 4), 4);
  // Security block: 80 zero bytes; header in registers 21-22, 28.
  std::memset(regBytes(REGW_SECURITY), 0, NV_SECURITY_SIZE);
  if (valid) mirror(28, 21, crc16(regBytes(REGW_SECURITY), NV_SECURITY_SIZE), NV_SECURITY_SIZE);
  else mirror(28, 21, 0, 0);

  installDefault(promgr_table_bl, NV_PROMGR_SIZE, true, graph_default, sizeof graph_default, valid);
  NvHdr_Mirror(promgr_table_bl, 130, 123);
  installDefault(sms_table_bl, NV_SMS_SIZE, true, graph_default, sizeof graph_default, valid);
  NvHdr_Mirror(sms_table_bl, 147, 143);
  installDefault(datalog_table, NV_DATALOG_SIZE, false, graph_default, sizeof graph_default, valid);
  mirror(148, 145, static_cast<uint16_t>(~NvHdr_Crc(datalog_table)), ~NvHdr_Length(datalog_table));
  installDefault(copendnet_tbl, NV_CANOPEN_SIZE, true, graph_default, sizeof graph_default, true);
  if (g_hooks.netTablesReset) g_hooks.netTablesReset();
  installDefault(report_table, NV_REPORT_SIZE, true, graph_default, sizeof graph_default, valid);
  installDefault(recipe_tbl, NV_RECIPE_SIZE, true, graph_default, sizeof graph_default, valid);
  installDefault(login_tbl, NV_LOGIN_SIZE, true, graph_default, sizeof graph_default, valid);
  installDefault(mqtt_tbl, NV_MQTT_SIZE, true, graph_default, sizeof graph_default, valid);
  // The END program carries no feature word: forget the replaced program's.
  nv_get_features();
}

uint8_t* slot(uint32_t n) { return bmp_table + n * NV_BMP_SLOT_SIZE; }
uint8_t* mapEntry(uint8_t* map, uint32_t n) { return map + 8 * n; }

bool screenOk() {
  if (!blockOk(vkt_pgm_bl, NV_SCREEN_BOUND)) return false;
  if (!blockOk(text_table_bl, NV_TEXT_BOUND)) return false;
  if (!blockOk(string_table_bl, NV_STRING_BOUND)) return false;
  uint32_t total = UTIL_GetDword(rom_map_tbl + NV_MAP_TOTAL + 4);
  if (total < 1 || total > NV_BMP_TOTAL_BOUND) return false;
  std::memcpy(ram_map_tbl, rom_map_tbl, NV_MAP_SIZE);
  for (uint32_t n = 0; n < NV_BMP_SLOTS; ++n) {
    uint32_t crc = UTIL_GetDword(mapEntry(ram_map_tbl, n));
    uint32_t len = UTIL_GetDword(mapEntry(ram_map_tbl, n) + 4);
    if (len > NV_BMP_SLOT_SIZE || crc16(slot(n), len) != crc) return false;
  }
  // Fonts are checked only when the screen program uses them.
  uint32_t screenLen = NvHdr_Length(vkt_pgm_bl);
  if (screenLen >= 24 && UTIL_GetDword(vkt_pgm + 20) != 0 && UTIL_GetWord(vkt_pgm + 8) >= 24 &&
      !blockOk(font_table_bl, NV_FONT_BOUND))
    return false;
  return true;
}

void resetScreen(bool valid) {
  if (!valid) SysReg(SR_STATUS) |= PLC_ST_USER_GRAPHICS;
  installDefault(vkt_pgm_bl, NV_SCREEN_SIZE, false, graph_default, sizeof graph_default, valid);
  NvHdr_Mirror(vkt_pgm_bl, 125, 113);
  installDefault(text_table_bl, NV_TEXT_SIZE, false, graph_default, sizeof graph_default, valid);
  NvHdr_Mirror(text_table_bl, 128, 119);
  installDefault(string_table_bl, NV_STRING_SIZE, false, graph_default, sizeof graph_default,
                 valid);
  NvHdr_Mirror(string_table_bl, 126, 115);

  // Slot 0 holds the empty default; every other slot becomes an empty bitmap
  // (8 zero bytes), which is also what an unsaved slot reads after a restart,
  // so the map stays true across the next start.
  std::memcpy(slot(0), graph_default, sizeof graph_default);
  for (uint32_t n = 1; n < NV_BMP_SLOTS; ++n) std::memset(slot(n), 0, 8);
  for (uint32_t n = 0; n < NV_BMP_SLOTS; ++n) {
    UTIL_PutDword(mapEntry(ram_map_tbl, n), crc16(slot(n), 8));
    UTIL_PutDword(mapEntry(ram_map_tbl, n) + 4, 8);
  }
  uint16_t totalCrc = valid ? crc16(graph_default, sizeof graph_default) : 0;
  uint32_t totalLen = valid ? sizeof graph_default : 0;
  UTIL_PutDword(ram_map_tbl + NV_MAP_TOTAL, totalCrc);
  UTIL_PutDword(ram_map_tbl + NV_MAP_TOTAL + 4, totalLen);
  std::memcpy(rom_map_tbl, ram_map_tbl, NV_MAP_SIZE);
  mirror(127, 117, totalCrc, totalLen);

  installDefault(font_table_bl, NV_FONT_SIZE, false, graph_default, sizeof graph_default, valid);
  NvHdr_Mirror(font_table_bl, 129, 121);
}

}  // namespace

int nvram_init(int force, int resetApp, int resetScr) {
  RestoreSRReg(0, 0, 0);
  if (force) EraseBackupData();
  if (fwload_set_def) force = 1;

  repairRegisters(force != 0);
  plc_reg[REGW_OLP_CONTROL] = 0;

  // Application tables. A start-up in run mode (register 5 = 2) keeps a
  // damaged application running; a reset the caller asks for is always done.
  bool appFailed = false;
  if (!force && !resetApp) appFailed = !applicationOk();
  bool startupExempt = !force && !resetApp && SysReg(SR_MODE) == 2;
  if (resetApp || (appFailed && !startupExempt)) resetApplication(false);
  else if (force) resetApplication(true);
  // Kept in run mode although a check before the feature word failed: the
  // program runs as it was downloaded, its operand width read from its tail.
  else if (appFailed) nv_get_features();

  // Screen tables, judged and reset as a group of their own.
  bool screenFailed = false;
  if (!force && !resetScr) screenFailed = !screenOk();
  if (screenFailed && NvHdr_Length(vkt_pgm_bl) != 0)
    PLAT_Log("screens", "screen program refused at start-up: a screen table (program, texts, strings, bitmaps or "
             "fonts) fails its check; the device runs without screens until they are downloaded again");
  if (appFailed && NvHdr_Length(ladder_bl) != 0)
    PLAT_Log("ladder", "application refused at start-up: a table fails its check; %s",
             startupExempt ? "kept running as it was saved in run mode" : "the device starts without an application");
  if (resetScr || screenFailed) resetScreen(false);
  else if (force) resetScreen(true);

  SysReg(SR_FW_TRIGGERS) &= 0x3FFF;
  return force ? 1 : 0;
}

void NV_ResetState() {
  constexpr size_t kResetBytes = 64;  // header and the first entries of each table
  for (uint8_t* t : {io_config_bl, net_config_bl, vkt_pgm_bl, string_table_bl, text_table_bl, font_table_bl,
                     promgr_table_bl, sms_table_bl, datalog_table, copendnet_tbl, report_table, recipe_tbl,
                     login_tbl, mqtt_tbl, ladder_olp, bmp_table})
    std::memset(t, 0, kResetBytes);
  // Empty bitmap map: a total left from before would be saved with the next program.
  std::memset(ram_map_tbl, 0, sizeof ram_map_tbl);
  std::memset(rom_map_tbl, 0, sizeof rom_map_tbl);
  std::memset(io_force, 0, sizeof io_force);
  NV_EditorFeatures = 0;
  fwload_set_def = 0;
}

void NV_SetHooks(const NvHooks& hooks) { g_hooks = hooks; }
