// Retained application tables: each a static area with an 8-byte NvBlockHdr
// {CRC-16 of the body, 16 bits left erased, 32-bit body length} in front.
#pragma once

#include <cstdint>

constexpr uint32_t NV_HDR = 8;

// Area sizes (header included): the larger of the download capacity and the
// header plus the largest body the start-up check or the file load accepts.
constexpr uint32_t NV_LADDER_SIZE = 4u << 20;
constexpr uint32_t NV_IOCONFIG_SIZE = 1040384;
constexpr uint32_t NV_NETCONFIG_SIZE = 4096;
constexpr uint32_t NV_SCREEN_SIZE = (1u << 20) + NV_HDR;
constexpr uint32_t NV_STRING_SIZE = 520192 + NV_HDR;
constexpr uint32_t NV_TEXT_SIZE = 520192 + NV_HDR;
constexpr uint32_t NV_FONT_SIZE = (4u << 20) + NV_HDR;
constexpr uint32_t NV_PROMGR_SIZE = (4u << 20) + NV_HDR;
constexpr uint32_t NV_SMS_SIZE = (128u << 10) + NV_HDR;
constexpr uint32_t NV_DATALOG_SIZE = (128u << 10) + NV_HDR;
constexpr uint32_t NV_CANOPEN_SIZE = (128u << 10) + NV_HDR;
constexpr uint32_t NV_REPORT_SIZE = (256u << 10) + NV_HDR;
constexpr uint32_t NV_RECIPE_SIZE = (256u << 10) + NV_HDR;
constexpr uint32_t NV_LOGIN_SIZE = (64u << 10) + NV_HDR;
constexpr uint32_t NV_MQTT_SIZE = (8u << 20) + NV_HDR;
constexpr uint32_t NV_OLP_SIZE = 4u << 20;
constexpr uint32_t NV_BMP_SLOTS = 64;
constexpr uint32_t NV_BMP_SLOT_SIZE = 262144;
constexpr uint32_t NV_MAP_SIZE = 520;
constexpr uint32_t NV_MAP_TOTAL = 512;  // offset of the bitmap total {CRC, length}
constexpr uint32_t NV_FORCE_SIZE = 256;
constexpr uint32_t NV_SECURITY_SIZE = 80;

// Largest body the start-up check accepts per table.
constexpr uint32_t NV_LADDER_BOUND = 2097152;
constexpr uint32_t NV_IOCONFIG_BOUND = 520192;
constexpr uint32_t NV_PROMGR_BOUND = 4194304;
constexpr uint32_t NV_SMS_BOUND = 131072;
constexpr uint32_t NV_DATALOG_BOUND = 131072;
constexpr uint32_t NV_CANOPEN_BOUND = 131072;
constexpr uint32_t NV_REPORT_BOUND = 262144;
constexpr uint32_t NV_RECIPE_BOUND = 262144;
constexpr uint32_t NV_LOGIN_BOUND = 65536;
constexpr uint32_t NV_MQTT_BOUND = 8388608;
constexpr uint32_t NV_SCREEN_BOUND = 1048576;
constexpr uint32_t NV_TEXT_BOUND = 520192;
constexpr uint32_t NV_STRING_BOUND = 520192;
constexpr uint32_t NV_FONT_BOUND = 4194304;
constexpr uint32_t NV_BMP_TOTAL_BOUND = NV_BMP_SLOTS * NV_BMP_SLOT_SIZE;

// Register-file homes of the two tables that live in registers (word indexes).
constexpr uint32_t REGW_FORCE_TABLE = 320;  // words 320-447; header in system registers 15-16, 25

// Editor feature bits (NV_EditorFeatures): tables validated at start-up.
constexpr uint32_t NV_FEAT_PROTOCOLS = 0x01;
constexpr uint32_t NV_FEAT_SMS = 0x02;
constexpr uint32_t NV_FEAT_DATALOG = 0x04;
constexpr uint32_t NV_FEAT_CANOPEN = 0x08;
constexpr uint32_t NV_FEAT_REPORT = 0x10;
constexpr uint32_t NV_FEAT_RECIPES = 0x20;
constexpr uint32_t NV_FEAT_LOGINS = 0x80;
constexpr uint32_t NV_FEAT_OPERANDS16 = 0x8000;  // the ladder's register operands are 16 bits long

// Default bodies.
extern const uint8_t graph_default[8];       // empty table: 0x08 and seven 0x00
extern const uint8_t ladder_default[2];      // END token
extern const uint8_t io_config_default[12];  // slots 0 and 1 empty, the Ethernet module in 2
extern const uint8_t net_config_default[34];

extern uint8_t ladder_bl[NV_LADDER_SIZE];
extern uint8_t* const ladder;  // body of ladder_bl
extern uint8_t io_config_bl[NV_IOCONFIG_SIZE];
extern uint8_t net_config_bl[NV_NETCONFIG_SIZE];
extern uint8_t vkt_pgm_bl[NV_SCREEN_SIZE];
extern uint8_t* const vkt_pgm;  // body of vkt_pgm_bl
extern uint8_t string_table_bl[NV_STRING_SIZE];
extern uint8_t text_table_bl[NV_TEXT_SIZE];
extern uint8_t font_table_bl[NV_FONT_SIZE];
extern uint8_t promgr_table_bl[NV_PROMGR_SIZE];
extern uint8_t* const promgr_table;  // body of promgr_table_bl
extern uint8_t sms_table_bl[NV_SMS_SIZE];
extern uint8_t datalog_table[NV_DATALOG_SIZE];
extern uint8_t copendnet_tbl[NV_CANOPEN_SIZE];
extern uint8_t report_table[NV_REPORT_SIZE];
extern uint8_t recipe_tbl[NV_RECIPE_SIZE];
extern uint8_t login_tbl[NV_LOGIN_SIZE];
extern uint8_t mqtt_tbl[NV_MQTT_SIZE];
extern uint8_t ladder_olp[NV_OLP_SIZE];
extern uint8_t bmp_table[NV_BMP_SLOTS * NV_BMP_SLOT_SIZE];
extern uint8_t ram_map_tbl[NV_MAP_SIZE];
extern uint8_t rom_map_tbl[NV_MAP_SIZE];
extern uint8_t io_force[NV_FORCE_SIZE];

extern uint32_t NV_EditorFeatures;
// Whether the stored ladder program uses 16-bit register operands (the
// width its first scan sets for the whole run).
inline bool NV_Operands16b() { return (NV_EditorFeatures & NV_FEAT_OPERANDS16) != 0; }
extern uint8_t fwload_set_def;

// Header fields of a table (block = start of its NvBlockHdr).
uint16_t NvHdr_Crc(const uint8_t* block);
uint32_t NvHdr_Length(const uint8_t* block);
void NvHdr_Set(uint8_t* block, uint16_t crc, uint32_t length);
// Copies a table's CRC word and length into its mirror system registers.
void NvHdr_Mirror(const uint8_t* block, int crcReg, int lengthReg);

int nvram_init(int force, int resetApplication, int resetScreen);
void nv_write(uint8_t* destination, const uint8_t* source, uint32_t length);
void nv_get_features();

// Application tables of a unit that holds none: the headers of every table,
// the bitmap maps and the force table cleared, no editor features, no default
// load.
void NV_ResetState();

// What the table start-up asks of higher modules, installed at start-up by
// their owners; a null hook does nothing.
struct NvHooks {
  void (*ladderKnown)();      // the ladder table and its operand mode are known
  void (*stopProgram)();      // a refused application stops the PLC
  void (*netTablesReset)();   // the network and CAN tables were reset
};
void NV_SetHooks(const NvHooks& hooks);
