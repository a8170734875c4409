// Protocol-driver manager: the downloaded driver block (retained table 20)
// carries up to eight shared-object images that talk a field protocol on a
// serial port. The manager writes each image to /dev/shm/drv<i>.so, loads
// it, hands it a block of host services, starts and stops it with the run
// mode, and exchanges register blocks with its devices through scan lists:
// a state machine per entry run once per PLC scan (PMGR_Scan) and the
// driver's read and write calls run from the main loop (PMGR_TheLoop).
//
// Host records that a driver image sees (PmgrDrvHeader, PmgrHostServices)
// keep the device's slot order with pointer-wide slots.
#pragma once

#include <cstdint>

constexpr int PMGR_DRIVERS = 8;
constexpr int PMGR_DEVICES = 128;
constexpr int PMGR_ENTRIES = 512;
constexpr int PMGR_TIMERS = 32;
constexpr uint32_t PMGR_DATA_BYTES = 32768;   // data segment and exchange buffers, per driver
constexpr uintptr_t PMGR_MAGIC = 0xA5A55A5A;
constexpr uint32_t PMGR_BLOCK_MIN = 48;

// Driver states.
enum PmgrDriverState : uint16_t {
  PMGR_STOPPED, PMGR_PASS_REQUESTED, PMGR_PASS_RUNNING, PMGR_LIST_WALKED, PMGR_INTERVAL, PMGR_TRIGGER_WAIT
};
// Device states.
enum PmgrDevState : uint16_t { PMGR_DEV_OK, PMGR_DEV_BACK, PMGR_DEV_FAILED, PMGR_DEV_REPORTED, PMGR_DEV_OFFLINE };
// Entry states.
enum PmgrEntryState : uint8_t {
  PMGR_E_READ, PMGR_E_READ_DONE, PMGR_E_FIRST, PMGR_E_WRITE_RUN, PMGR_E_RUN_DONE, PMGR_E_WRITE_BLOCK,
  PMGR_E_BLOCK_DONE, PMGR_E_FAILED, PMGR_E_DEVICE_FAILED, PMGR_E_CYCLE_DONE, PMGR_E_TRIGGER_WAIT, PMGR_E_FRAME_WAIT
};

// Scan-record flags.
constexpr uint16_t PMGR_REC_READ = 0x0001;
constexpr uint16_t PMGR_REC_COV = 0x0002;
constexpr uint16_t PMGR_REC_TRIGGER = 0x0004;
constexpr uint16_t PMGR_REC_TRIGGER_WRITE = 0x0008;
constexpr uint16_t PMGR_REC_WRITE_FIRST = 0x0010;
constexpr uint16_t PMGR_REC_DWORD = 0x0100;
// Driver flags.
constexpr uint32_t PMGR_FLAG_OPTIONAL = 0x8000;

struct PmgrHostServices;

struct PmgrDrvHeader {
  uintptr_t magic;
  const char* name;
  void* reserved8;
  const uint16_t* build;
  void* reserved16;
  int (*init)(PmgrHostServices* host);
  void (*stop)();
  int (*read)(const uint8_t* request, uint8_t* buffer);
  int (*write)(const uint8_t* request, const uint8_t* buffer);
  int (*type)(int typeCode, int typeWord);
  void (*status)(uint16_t* words);
  void (*statusReset)();
  void* further;
  int (*control)(int command, void* argument);
  void (*optional)();
};

struct PmgrHostServices {
  PmgrDrvHeader* header;
  uint8_t* dataSeg;
  const uint8_t* config;
  const uint8_t* device;  // current device record
  const uint8_t* scan;    // current scan record
  int (*Beep)(int count);
  int (*Wait)(int x);
  uint16_t (*CreateTimer)();
  void (*WriteTimer)(int t, int ms);
  uint16_t (*ReadTimer)(int t);
  void (*CloseTimer)(int t);
  int (*Open)(int port, const uint8_t* mode);
  void (*FlushTx)(int port);
  uint8_t (*PutTx)(int port, uint8_t byte);
  int (*DoTx)(int port);
  void (*FlushRx)(int port);
  int (*CheckRx)(int port);
  int (*GetRx)(int port);
  void (*InitWait)(int port, uint32_t microseconds, int shortDelay);
  int (*WaitRx)(int port, uint8_t* byte);
  int32_t (*IoCtl)(int port, int command, int32_t* argument);
  uintptr_t constants[7];
  int (*PutnTx)(int port, const uint8_t* data, int length);
  uint8_t* (*RegPtr)(uint32_t address, uint32_t bits);
  int (*RegGet)(void* dst, uint32_t address, uint32_t bits);
  int (*RegSet)(uint32_t address, const void* src, uint32_t bits);
  struct {
    uint16_t yield;  // set by a driver that must be called again on the next pass
    uint16_t one;
  } flags;
  void* Close;
};

// One device of an Ethernet driver in its device table. On this host config
// word 16 of the configuration an Ethernet driver receives holds the byte
// offset from that configuration to its table (the device keeps an address
// there); a zero address ends the table.
struct PmgrEthDevice {
  uint32_t address;      // IPv4 address (device record word 4)
  uint32_t port;         // TCP or UDP port, or the alternative value (byte 29 bit 1)
  uint16_t option;       // device record byte 29, 0 when the record is 28 bytes
  uint16_t marker;       // PMGR_DEVTABLE_MARKER
  uint32_t alternative;  // the 32-bit value at 32 when byte 29 bit 1 is set
};
constexpr uint16_t PMGR_DEVTABLE_MARKER = 0xA5;
constexpr uint32_t PMGR_CONFIG_DEVTABLE = 16;  // config word that leads to the device table

// The device table of an Ethernet driver's configuration (null when none).
inline const PmgrEthDevice* PMGR_DevTable(const uint8_t* config) {
  if (!config) return nullptr;
  const uint8_t* w = config + PMGR_CONFIG_DEVTABLE;
  uint32_t off = static_cast<uint32_t>(w[0] | w[1] << 8 | w[2] << 16) | static_cast<uint32_t>(w[3]) << 24;
  return off ? reinterpret_cast<const PmgrEthDevice*>(config + off) : nullptr;
}

// Driver information for the screen: name (NUL at byte 20), version text from byte 25.
struct PmgrDrvInfo {
  char name[25];
  char version[25];
};

extern uint8_t PromgrDriversLoaded;
extern uint8_t port_switch[4];

int PMGR_Config(int driver);
void PMGR_Start();
void PMGR_Stop();
void PMGR_Scan();
void PMGR_TheLoop(int driver);
void PMGR_GetDrvInfo(PmgrDrvInfo* records, int count);
// The four port drivers' records, read once the display starts.
extern PmgrDrvInfo SYS_DrvInfo[4];
// The dynamic scan lists of the page on display: 8 descriptors of 12 bytes
// (offset, count, a word not read) indexed by driver port code, or null.
// The next PMGR_Scan rebuilds the lists (PMGR_LoadDynamicBlocks).
void PMGR_LoadDynamicScanListInfo(const void* descriptors);
void PMGR_LoadDynamicBlocks();

// Back to no drivers: stopped, timers free, images forgotten (tests and a
// fresh start of the controller).
void PMGR_Reset();

// Host timers (10-ms ticks of sysDTic), shared by all drivers.
uint16_t CreateTimer();
void WriteTimer(int t, int ms);
uint16_t ReadTimer(int t);
void CloseTimer(int t);

// Version (driver-block entry word at 28) of the first driver on this config
// port byte; 0 when none.
uint16_t PMGR_VersionOfPort(uint8_t portByte);

// Read-only views for diagnostics and tests.
uint16_t PMGR_DriverState(int driver);
uint16_t PMGR_DeviceState(int driver, int device);
uint8_t PMGR_EntryState(int driver, int entry);
uint32_t PMGR_EntryCount(int driver);  // static + dynamic entries
PmgrHostServices* PMGR_Host(int driver);
