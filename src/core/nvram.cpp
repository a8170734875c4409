// Retained application tables.
#include "core/nvram.h"

#include <cstring>

#include "graphics/util.h"

// Static 8-byte-aligned buffers hold the tables, and ladder, vkt_pgm and promgr_table point NV_HDR
// bytes into theirs, past the header. The header helpers take the start of a block instead, with
// the CRC at offset 0 and the length at offset 4.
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

uint16_t NvHdr_Crc(const uint8_t* block) { return UTIL_GetWord(block); }
uint32_t NvHdr_Length(const uint8_t* block) { return UTIL_GetDword(block + 4); }
// Bytes 2 and 3, between the two fields, keep their old contents.
void NvHdr_Set(uint8_t* block, uint16_t crc, uint32_t length) {
  UTIL_PutWord(block, crc);
  UTIL_PutDword(block + 4, length);
}

void nv_write(uint8_t* destination, const uint8_t* source, uint32_t length) {
  std::memcpy(destination, source, length);
  // An odd length gets one 0xFF pad byte, so 5 bytes fill 6 and the destination needs room for the
  // even size.
  if (length & 1u) destination[length] = 0xFF;
}

void nv_get_features() { NV_EditorFeatures = 0; }

// Until the table check is built: report the firmware-load request as forced.
int nvram_init(int force, int, int) {
  // The request is read before it is cleared, so it counts for one call; the next unforced call
  // returns 0 unless it is set again.
  int f = force || fwload_set_def;
  fwload_set_def = 0;
  return f;
}
