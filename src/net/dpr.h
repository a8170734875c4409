// The 64 KB map shared between the Ethernet services and the controller side
// (identification, configuration token pair, clock copy, statistics, the
// network datagram area of the programming link), the register access every
// Ethernet protocol uses, and the Ethernet configuration of each interface.
#pragma once

#include <cstdint>

constexpr uint32_t DPR_SIZE = 65536;
// Byte positions in the map.
constexpr uint32_t DPR_SIGNATURE = 0;       // 29026
constexpr uint32_t DPR_SEMAPHORE = 15;
constexpr uint32_t DPR_RUN_CONFIGURED = 32;
constexpr uint32_t DPR_CONFIG_TOKEN = 34;
constexpr uint32_t DPR_CONFIG_TOKEN_ACK = 36;
constexpr uint32_t DPR_ASK_WORD = 38;
constexpr uint32_t DPR_VERSION = 42;
constexpr uint32_t DPR_CLOCK = 48;
constexpr uint32_t DPR_NET_ID = 60;
constexpr uint32_t DPR_EGD_STATUS_COUNT = 78;
constexpr uint32_t DPR_STATS = 92;          // 24 bytes of pool and link counts
constexpr uint32_t DPR_WRQ1 = 49408, DPR_RDQ1 = 52756, DPR_WRQ2 = 55080, DPR_RDQ2 = 58428;
constexpr uint32_t DPR_FIXED_WR = 60752, DPR_FIXED_RD = 60820;
constexpr uint32_t DPR_STATUS_LIST = 60888;
constexpr uint32_t DPR_DATAGRAM = 64984;
constexpr uint16_t DPR_MODULE_VERSION = 493;
constexpr int DPR_EGD_STATUS_MAX = 256;

// Datagram area, positions relative to DPR_DATAGRAM.
namespace dgram {
constexpr uint32_t RX_TOGGLE = 0, RX_ACK = 1, RX_LENGTH = 2, RX_DATA = 4;
constexpr uint32_t TX_TOGGLE = 72, TX_ACK = 73, TX_LENGTH = 74, TX_DATA = 76;
constexpr uint32_t BYTE_TOGGLE = 144, BYTE_ACK = 145, BYTE_VALUE = 146;
constexpr uint32_t END_TOGGLE = 150, END_ACK = 151;
constexpr uint32_t ACCESS_ID = 152, ACCESS_FLAGS = 168;
constexpr uint32_t BLOCK_MAX = 67;
}  // namespace dgram

extern uint8_t DprMap[DPR_SIZE];
extern uint8_t* const Dpr_Map_Ptr;
extern uint32_t M_token, T_token;

// ---- Configuration of one interface ------------------------------------------------

// protocolEnables
constexpr uint8_t PE_SRTP = 0x01, PE_MODBUS = 0x02, PE_EGD = 0x04, PE_PING = 0x08, PE_EIP = 0x10,
                  PE_FTP = 0x20, PE_HTTP = 0x40, PE_STATIC = 0x80;
// addressOptions
constexpr uint8_t AO_ASCII = 0x01, AO_NETID_BYTE = 0x02, AO_REG_BOUND = 0x04, AO_ADDR_REG = 0x08,
                  AO_MASK_REG = 0x10, AO_GW_REG = 0x20, AO_NO_CONFIG = 0x40, AO_MODBUS_PORT = 0x80;
// serviceOptions
constexpr uint8_t SO_NTP = 0x01, SO_DNS = 0x02, SO_DNS_REG = 0x04, SO_DHCP = 0x08;

constexpr int DPR_EGD_EXCHANGES = 128;
constexpr int DPR_EGD_ITEMS = 99;
constexpr int DPR_NAME = 41;
constexpr int DPR_HOME = 512;
constexpr int DPR_NTP_SERVERS = 10;
constexpr int DPR_NTP_NAME = 96;

struct DprEgdExchange {
  uint32_t words[5];  // kind, then words 1 to 4
  uint32_t itemCount;
  uint32_t items[DPR_EGD_ITEMS][2];
};

struct DprUser {
  char userName[DPR_NAME];
  char password[DPR_NAME];
  char homeText[DPR_HOME];
  uint8_t accessLevel;
};

struct DprConfiguration {
  uint32_t configLength;
  uint32_t ipAddress, subnetMask, gateway, dnsServer;
  uint32_t pingTimeout, pingTargetReg, pingResultReg;
  uint32_t versionReg, statusReg;
  uint32_t ipAddressReg, subnetMaskReg, gatewayReg, dnsServerReg;
  uint8_t dhcpEnabled, protocolEnables, addressOptions, serviceOptions;
  DprEgdExchange egdExchanges[DPR_EGD_EXCHANGES];
  uint32_t eipAreas[3][2];
  DprUser ftpUsers[2];
  DprUser httpUser;
  uint32_t modbusIecInhibitBit, modbusIecOne;
  uint16_t modbusIecOption, modbusIecPort;
  uint32_t modbusIecMap[8];
  uint32_t modbusInhibitBit, modbusOne;
  uint16_t modbusOption, modbusPort;
  uint32_t asciiPortMode, asciiPort, asciiTxData, asciiTxTrigger, asciiRxData, asciiRxStatus;
  uint16_t ntpWords[2];
  char ntpServers[DPR_NTP_SERVERS][DPR_NTP_NAME];
  uint32_t egdStatusCount;
  uint32_t srtpWord1, srtpWord2;
};

extern DprConfiguration Dpr_Configuration[4];

struct DprBackup {
  uint32_t word0, marker;
  uint32_t ipAddress, subnetMask, gateway, dnsServer;
};
constexpr uint32_t DPR_BACKUP_MARKER = 0x12345678u;
extern DprBackup Dpr_Backup[4];

// ---- Start-up and service ---------------------------------------------------------
uint16_t Dpr_Init();
void DprInitReq();
void Dpr_Config();
int DprParseConfig(int interface);
void Dpr_Io_Service();
char* Dpr_StrCrypt(char* out, const uint8_t* in, int length);
// True once an NTP record was parsed (until a configuration without one).
bool Dpr_NtpConfigured();
void Dpr_NtpClear();

// ---- Register access --------------------------------------------------------------
// request[0] register bit address, request[1] length in bits; 0 when valid.
int EtnValidateReq(const uint32_t request[2]);
// Copies between the register file and a buffer (toRegister 1 writes the
// registers); mode 0 same bit positions, 1 buffer packed from bit 0.
// 0 done, 1 refused (an end outside the register areas).
int Dpr_Data_Block(uint32_t address, uint32_t bitCount, uint8_t* buffer, int toRegister, int mode);
void Dpr_Set_Char_Data(uint32_t address, uint8_t value);
uint8_t Dpr_Get_Char_Data(uint32_t address);
void Dpr_Set_W_Data(uint32_t address, uint16_t value);
uint16_t Dpr_Get_W_Data(uint32_t address);
void Dpr_Set_Dw_Data(uint32_t address, uint32_t value);
uint32_t Dpr_Get_Dw_Data(uint32_t address);
void Dpr_Set_Egd_Status(uint16_t value, int index);
int Dpr_Add_Req(...);
int Dpr_Chk_Rd_Pending();
int Dpr_Chk_Wr_Pending();
void DprSetSemaphore();
void DprClearSemaphore();

// ---- Programming channel (the command server's Ethernet host) ---------------------
int Etn_CheckRx();
int Etn_GetRx();
void Etn_FlushRx();
int Etn_PutTx(int byte);
void Etn_PutnTx(const uint8_t* data, int length);
void Etn_UpdateSecurity();
void Etn_UpdateStatus();

// Map helpers.
inline uint16_t Dpr_Word(uint32_t pos) { return static_cast<uint16_t>(DprMap[pos] | DprMap[pos + 1] << 8); }
inline void Dpr_SetWord(uint32_t pos, uint16_t v) {
  DprMap[pos] = static_cast<uint8_t>(v);
  DprMap[pos + 1] = static_cast<uint8_t>(v >> 8);
}
inline uint8_t* Dpr_Dgram() { return DprMap + DPR_DATAGRAM; }

// Resets the map and the configuration state.
void Dpr_Reset();
