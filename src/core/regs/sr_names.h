// Names of the system registers (1 to 192, words 128 to 319 of the register
// file), of the run modes kept in SR_MODE and of the status bits of SR_STATUS.
// A 32-bit value takes its register and the next one, low word first; a record
// (the clock, the slot summary, the model name) starts at the register named.
#pragma once

#include <cstdint>

enum : int {
  SR_USER_SCREEN = 1,        // user screen requested (also published by the ladder)
  SR_ALARM_SCREEN = 2,       // alarm screen requested
  SR_SYSTEM_SCREEN = 3,      // built-in system screen (0-28)
  SR_STATUS = 4,             // status and self-test bits (PLC_ST_*)
  SR_MODE = 5,               // run mode (PLC_MODE_*)
  SR_SCAN_AVG = 6,           // scan time average, 0.1 ms
  SR_SCAN_MIN = 7,           // scan time minimum, 0.1 ms
  SR_SCAN_MAX = 8,           // scan time maximum, 0.1 ms
  SR_TOUCH_PRESSURE = 9,     // last weighted touch pressure
  SR_PRESSURE_LIMIT = 10,    // touch pressure threshold, 0 = the default
  SR_LADDER_LEN = 11,        // 11-12: ladder program length
  SR_FORCE_LEN = 15,         // 15-16: force table length
  SR_IO_CFG_LEN = 17,        // 17-18: I/O configuration length
  SR_NET_CFG_LEN = 19,       // 19-20: network configuration length
  SR_SECURITY_LEN = 21,      // 21-22: security block length
  SR_LADDER_CRC = 23,
  SR_FORCE_CRC = 25,
  SR_IO_CFG_CRC = 26,
  SR_NET_CFG_CRC = 27,
  SR_SECURITY_CRC = 28,
  SR_NET_ID = 29,            // controller network ID
  SR_NET_RATE = 30,          // controller network rate code (0-4)
  SR_NET_FLAGS = 31,         // first byte of the network configuration; 0 = network off
  SR_CONTRAST = 32,          // display contrast (1-40)
  SR_FKEY_MODE = 33,         // function keys: 0 momentary, 1 toggle
  SR_PORT_SETUP = 34,        // written: the command server's port set-up
  SR_SERIAL_NUMBER = 35,     // 35-36
  SR_MODEL = 37,
  SR_FIRMWARE = 38,          // firmware version, 1550 = 15.50
  SR_FPGA_VERSION = 40,
  SR_SCREEN_WIDTH = 41,
  SR_SCREEN_HEIGHT = 42,
  SR_CLOCK = 44,             // 44-50 clock record: second, minute, hour, day, month, year, weekday
  SR_CLOCK_MINUTE = 45,
  SR_CLOCK_HOUR = 46,
  SR_CLOCK_DAY = 47,         // a 48-bit write here sets the date
  SR_CLOCK_MONTH = 48,
  SR_CLOCK_YEAR = 49,
  SR_CLOCK_WEEKDAY = 50,     // 1 = Sunday
  SR_UNCLEAN_STARTS = 52,    // starts without a clean shutdown
  SR_FAULT_TOKEN = 53,       // 53-54: word position of the failing ladder token
  SR_STATUS_SHOWN = 55,      // SR_STATUS with the network bits masked when the network is off
  SR_LAST_KEY = 56,          // code of the last key put by the key handler
  SR_BACKLIGHT = 57,         // backlight level (0-100, 255 full; bit 15 wakes the screen saver)
  SR_FIRMWARE_BUILD = 59,
  SR_NET_ID_COUNT = 61,      // network IDs the controller occupies
  SR_IO_SUMMARY = 64,        // 64-112: the I/O slot summary
  SR_SCREEN_PGM_LEN = 113,   // 113-114
  SR_STRINGS_LEN = 115,      // 115-116
  SR_BITMAPS_LEN = 117,      // 117-118
  SR_TEXTS_LEN = 119,        // 119-120
  SR_FONTS_LEN = 121,        // 121-122
  SR_DRIVERS_LEN = 123,      // 123-124
  SR_SCREEN_PGM_CRC = 125,
  SR_STRINGS_CRC = 126,
  SR_BITMAPS_CRC = 127,
  SR_TEXTS_CRC = 128,
  SR_FONTS_CRC = 129,
  SR_DRIVERS_CRC = 130,
  SR_MODEL_NAME = 131,       // 131-135: ten bytes
  SR_LINK_QUIET_MS = 136,    // programming link held until quiet this long (and 5 s)
  SR_PACKET_TIMEOUT_MS = 137,  // programming packet time-out (at least 500)
  SR_SMS_LEN = 143,          // 143-144
  SR_DATALOG_LEN_NOT = 145,  // 145-146: one's complement of the data-log table's length
  SR_SMS_CRC = 147,
  SR_DATALOG_CRC_NOT = 148,  // one's complement of the data-log table's CRC
  SR_LAST_SCAN_FRT = 149,    // 149-150: free-running counter at the last ladder scan
  SR_ENET1_RESTART = 153,    // restart requests of the Ethernet services, interface 1
  SR_FW_TRIGGERS = 154,      // firmware update triggers
  SR_LONG_REPLY = 155,       // long-reply size of the programming link (135-1500)
  SR_ENET0_RESTART = 156,    // restart requests of the Ethernet services, interface 0
  SR_OCB_IP = 157,           // 157-158: IPv4 address of the option board's Ethernet
  SR_OCB_NETMASK = 159,      // 159-160
  SR_OCB_GATEWAY = 161,      // 161-162
  SR_OCB_PORT = 163,         // default port of the option communication board
  SR_OPTIONS = 164,          // option bits (GPIO outputs, auto-load-run, backup and clone requests)
  SR_TIME_SLICE = 167,       // time-slice length in ms (2-50)
  SR_TOUCH_X = 171,          // position of the current press, 0 when none
  SR_TOUCH_Y = 172,
  SR_KEYS_DISABLED = 173,
  SR_MEDIA_REMOVAL = 174,    // removal control of the medium
  SR_MEDIA_STATUS = 175,     // 0 ready, else the media manager's result
  SR_MEDIA_FREE = 176,       // 176-177: free kilobytes
  SR_MEDIA_TOTAL = 178,      // 178-179: total kilobytes
  SR_POPUP_MODE = 180,       // controller-status pop-up (0-2)
  SR_ALARM_STATUS = 181,     // 181-182: alarm status, written by the alarm manager
  SR_BEEPER = 183,           // beeper enabled
  SR_BEEPER_OVERRIDE = 184,
  SR_SAVER_ON = 185,         // screen saver enabled
  SR_SAVER_DELAY = 186,      // screen-saver delay (5-1200)
};

// System screens with pages of their own (values of SR_SYSTEM_SCREEN).
constexpr uint16_t SYS_PAGE_MENU = 1;
constexpr uint16_t SYS_PAGE_MEDIA = 13;
constexpr uint16_t SYS_PAGE_CLONE = 20;
constexpr uint16_t SYS_PAGE_CALIBRATE = 21;
constexpr uint16_t SYS_PAGE_BOOT = 22;
constexpr uint16_t SYS_PAGE_RECOVER = 23;

// Bits of SR_OPTIONS.
constexpr uint16_t SR164_GPIO0 = 0x0001;
constexpr uint16_t SR164_GPIO1 = 0x0002;
constexpr uint16_t SR164_BACKUP_NEW = 0x0004;      // a backup is present and not yet restored
constexpr uint16_t SR164_BACKUP_PRESENT = 0x0008;
constexpr uint16_t SR164_SAVE_RUN = 0x0010;
constexpr uint16_t SR164_AUTO_LOAD_RUN = 0x0020;
constexpr uint16_t SR164_BACKUP_STORE = 0x0040;    // request: store the register backup
constexpr uint16_t SR164_BACKUP_ERASE = 0x0080;    // request: erase it

// System bits (SysBit, SysBitSet: bit address SB_ADDR(n)). Bits 14 and 15
// have no meaning beyond being cleared at start-up.
constexpr int SB_FIRST_SCAN = 1;         // set by the I/O start, cleared at the end of the first scan
constexpr int SB_NETWORK_OK = 2;         // no network fault in SR_STATUS
constexpr int SB_TOGGLE_5MS = 3;         // time bases of the scan: toggle every 5, 50 and 500 ms
constexpr int SB_TOGGLE_50MS = 4;
constexpr int SB_TOGGLE_500MS = 5;
constexpr int SB_IO_CONFIG_OK = 6;       // the I/O configuration is valid: the scan exchanges I/O
constexpr int SB_ALWAYS_ON = 7;
constexpr int SB_SUSPENDED_SCAN = 9;     // handed to the IEC runtime
constexpr int SB_RESUMED_SCAN = 10;      // resumed from hold (mode 4): the next scan is not counted
constexpr int SB_FORCING_ACTIVE = 11;    // forcing enabled and the force table holds an entry
constexpr int SB_FORCING_ENABLED = 12;
constexpr int SB_ENET_BOARD_READY = 16;  // the Ethernet option board's module was configured

// Run modes (SR_MODE).
enum : uint8_t {
  PLC_MODE_IDLE = 0,     // no I/O, no logic
  PLC_MODE_DOIO = 1,     // I/O exchanged, no logic
  PLC_MODE_RUN = 2,      // I/O, logic and scan statistics
  PLC_MODE_RUN_ANY = 3,  // as run, accepted even while faults are reported
  PLC_MODE_HOLD = 4,     // I/O kept running, no logic
};

// Status and self-test bits of SR_STATUS.
constexpr uint16_t PLC_ST_BOOT_FLASH = 0x0001;
constexpr uint16_t PLC_ST_ENGINE_FLASH = 0x0002;
constexpr uint16_t PLC_ST_USER_PROGRAM = 0x0004;
constexpr uint16_t PLC_ST_STATIC_RAM = 0x0008;
constexpr uint16_t PLC_ST_DUP_NET_ID = 0x0010;
constexpr uint16_t PLC_ST_NET_ID_RANGE = 0x0020;
constexpr uint16_t PLC_ST_IO_CONFIG = 0x0040;
constexpr uint16_t PLC_ST_NET_FAULT = 0x0080;
constexpr uint16_t PLC_ST_LADDER_ERROR = 0x0100;
constexpr uint16_t PLC_ST_CLOCK_DEFAULT = 0x0200;
constexpr uint16_t PLC_ST_RESERVED_800 = 0x0800;
constexpr uint16_t PLC_ST_BATTERY = 0x1000;
constexpr uint16_t PLC_ST_USER_GRAPHICS = 0x4000;
// Faults that block every mode but PLC_MODE_RUN_ANY.
constexpr uint16_t PLC_ST_MODE_BLOCK = PLC_ST_BOOT_FLASH | PLC_ST_ENGINE_FLASH | PLC_ST_USER_PROGRAM |
                                       PLC_ST_STATIC_RAM | PLC_ST_LADDER_ERROR | PLC_ST_RESERVED_800;
// The network faults, masked in the copy when the network is not configured.
constexpr uint16_t PLC_ST_NETWORK = PLC_ST_DUP_NET_ID | PLC_ST_NET_ID_RANGE | PLC_ST_NET_FAULT;
// A damaged application or screen program: auto-load-run is requested.
constexpr uint16_t PLC_ST_APP_DAMAGED = PLC_ST_USER_PROGRAM | PLC_ST_USER_GRAPHICS;
