// DPR map, register access of the Ethernet protocols, the programming
// channel's datagram area and the Ethernet configuration parser.
#include "net/dpr.h"

#include "core/base/bytes.h"
#include "core/base/cmd_state.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_operand.h"
#include "core/services/rtc.h"
#include "core/services/sys_services.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/enet.h"
#include "platform/plat_start.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

// Holds the 64 KB map and everything that fills it, validates register access and turns the stored
// Ethernet configuration into one structure per interface. Dpr_Io_Service notices a changed
// configuration and makes the token differ from its acknowledge word; Dpr_Config copies the token
// back, parses the four interfaces and refreshes their address backups. Protocol reads and writes
// pass through Dpr_Data_Block, while the parser checks register addresses with EtnValidateReq. The
// programming channel exchanges bytes through toggle and acknowledge pairs in the datagram area,
// where unequal values mean that something is pending. DprParseConfig appends to a status list
// shared by all interfaces, so its callers zero DPR_EGD_STATUS_COUNT before a round.
uint8_t DprMap[DPR_SIZE];
uint8_t* const Dpr_Map_Ptr = DprMap;
// Bit addresses at which two register windows begin. They depend on the operand width: these
// values serve the wide form, and Dpr_Io_Service switches to 0x3800 and 0x3000 when NV_Operands16b
// is true.
uint32_t M_token = 0x1001C000u, T_token = 0x10008000u;
DprConfiguration Dpr_Configuration[4];
DprBackup Dpr_Backup[4];

namespace {

constexpr uint16_t kSignature = 29026;
// Exclusive end of the linearly addressed registers, in bits: a request may end exactly here but
// not beyond.
constexpr uint32_t kLinearEnd = 832752;
constexpr uint32_t kWindow32 = 16384, kWindow16 = 2048;
constexpr char kKey[] = "Qx7m 2P zAk wRT Lo h9NN MBa fe JuKoQdz ?";
// Characters of kKey without its terminator; the cipher index wraps at this count, so the two must
// change together.
constexpr int kKeyLength = 40;
constexpr int kWifiRecordsMax = 40;
constexpr uint16_t kWifiConfigId = 0xEF01;

uint32_t g_rxIndex;           // read index in the received block
bool g_ntpFlag;               // an NTP record was parsed
bool g_asciiRejected;         // an ASCII register was refused: off until restart
uint16_t g_ioCrc;             // the I/O configuration as last seen
uint32_t g_ioSize;
const uint8_t* g_ioConfp;
// False until the first comparison in Dpr_Io_Service, which then counts the configuration as
// changed whatever its CRC and length are.
bool g_ioSeen;

// Stores the low byte first, independent of the host's byte order, to match Dpr_Word and
// UTIL_GetDword.
void put32(uint32_t pos, uint32_t v) {
  for (int k = 0; k < 4; ++k) DprMap[pos + k] = static_cast<uint8_t>(v >> (8 * k));
}

// A length of 0 checks only the start address. Address 0 is refused outside the IEC case because
// EtnValidateReq rejects anything below 1024.
bool validReg(uint32_t reg, uint32_t length) {
  uint32_t req[2] = {reg, length};
  return EtnValidateReq(req) == 0;
}

// ---- Bounded reading of the configuration area ------------------------------------

struct Area {
  const uint8_t* start = nullptr;
  const uint8_t* end = nullptr;
  // Compares the remaining distance with n instead of forming p + n, which could run past the
  // buffer. An Area without a start holds nothing.
  bool has(const uint8_t* p, size_t n) const {
    return p && start && p >= start && p <= end && static_cast<size_t>(end - p) >= n;
  }
  // Reads outside the area give 0, and the record loops take a zero word as their end, so a
  // truncated configuration stops the parser instead of leading it into foreign memory.
  uint32_t u32(const uint8_t* p) const { return has(p, 4) ? UTIL_GetDword(p) : 0; }
  uint16_t u16(const uint8_t* p) const { return has(p, 2) ? UTIL_GetWord(p) : 0; }
  uint8_t u8(const uint8_t* p) const { return has(p, 1) ? *p : 0; }
};

Area ioArea() {
  Area a;
  uint32_t len = NvHdr_Length(io_config_bl);
  // The length comes from the stored header, so it is capped to what the buffer can hold after
  // that header.
  if (len > NV_IOCONFIG_SIZE - NV_HDR) len = NV_IOCONFIG_SIZE - NV_HDR;
  a.start = io_config_bl + NV_HDR;
  a.end = a.start + len;
  return a;
}

const uint8_t* blockStart(int interface, const Area& area) {
  // EtnConfp points 4 bytes behind the start of its block. All ones there means that no
  // configuration is stored, as in erased memory.
  if (!EtnConfp || !area.has(EtnConfp - 4, 8) || area.u32(EtnConfp) == 0xFFFFFFFFu) return nullptr;
  const uint8_t* b0 = EtnConfp - 4;
  if (interface == 0) return b0;
  if (interface == 1) {
    // The second block follows the first at its length plus 4, rounded down to a multiple of 4:
    // length 10 leads to offset 12, length 12 to offset 16.
    const uint8_t* b1 = b0 + ((area.u16(b0 + 2) + 4u) & ~3u);
    return area.has(b1, 4) ? b1 : nullptr;
  }
  // Interfaces 2 and 3 share one lookup: the area is walked record by record for kWifiConfigId,
  // and without a match both fall back to the block of interface 0. The record count is bounded so
  // that damaged lengths cannot prolong the search.
  const uint8_t* p = area.start;
  for (int n = 0; n < kWifiRecordsMax && area.has(p, 4); ++n) {
    uint16_t id = area.u16(p), len = area.u16(p + 2);
    if (len == 0xFFFF) break;
    if (id == kWifiConfigId) return p;
    // A record is a 4-byte head plus its data rounded up to 4, so a length of 5 moves on by 12
    // bytes.
    p += 4 + ((len + 3u) & ~3u);
  }
  return b0;
}

// Deciphers a string of L bytes into a field of cap bytes (cap - 1 kept).
void decipher(char* out, int cap, const Area& area, const uint8_t* p, int length) {
  int n = length < cap - 1 ? length : cap - 1;
  for (int i = 0; i < n; ++i) {
    uint8_t c = area.u8(p + i);
    out[i] = static_cast<char>(c ^ static_cast<uint8_t>(kKey[i % kKeyLength]));
  }
  out[n] = 0;
}

// A ciphered string: length byte L, L bytes, padded to (L + 4) & ~3.
const uint8_t* readString(char* out, int cap, const Area& area, const uint8_t* p) {
  uint8_t l = area.u8(p);
  // A null out skips the string. The position moves by the stored length even when the field kept
  // less, so the next string is still found: length 5 takes 8 bytes, length 3 takes 4.
  if (out) decipher(out, cap, area, p + 1, l);
  return p + ((l + 4u) & ~3u);
}

// User entries from p: three strings and a word each; the first `keep`
// entries fill users. Returns the position after the last entry.
const uint8_t* readUsers(DprUser* users, int keep, const Area& area, const uint8_t* p, const uint8_t* limit) {
  for (int n = 0; p < limit && area.has(p, 1); ++n) {
    // Entries beyond keep are read without being stored, because the caller needs the position
    // behind the last of them.
    DprUser* u = n < keep ? &users[n] : nullptr;
    p = readString(u ? u->userName : nullptr, DPR_NAME, area, p);
    p = readString(u ? u->password : nullptr, DPR_NAME, area, p);
    p = readString(u ? u->homeText : nullptr, DPR_HOME, area, p);
    uint32_t w = area.u32(p);
    if (u) u->accessLevel = static_cast<uint8_t>(w);
    p += 4;
    // The low byte of the word is the access level and the next byte tells whether another entry
    // follows: 0x0103 is level 3 with more to come, 0x0003 is level 3 and the last.
    if (((w >> 8) & 0xFF) == 0) break;
  }
  return p;
}

// Reports whether the first server name is empty, and does so before the host check, so that
// parsing takes the same course whether or not the file may be written. The list ends at the first
// empty name.
void writeNtpConf(DprConfiguration& c, bool* allEmpty) {
  *allEmpty = c.ntpServers[0][0] == 0;
  // The host's own configuration is written only when the machine is the device.
  if (!PLAT_IsSimulated() && !PLAT_HostActsAllowed()) return;
  FILE* f = PLAT_Fopen("/etc/ntp.conf", "w");
  if (!f) return;
  for (int i = 0; i < DPR_NTP_SERVERS && c.ntpServers[i][0]; ++i) std::fprintf(f, "server %s\n", c.ntpServers[i]);
  std::fclose(f);
}

// The system time is UTC: it is taken from the controller's UTC record, not
// from the local clock registers, which stand a time zone (and daylight
// saving) away from it.
void setHostClock() {
  // The host clock is touched only while CmdRun is CMD_IDLE, and it stays as it is when UtcGet
  // cannot convert the record.
  if (CmdRun != CMD_IDLE) return;
  UtcRecord u;
  std::memcpy(&u, Rtc_UtcWords(), sizeof u);
  uint32_t t[2] = {0, 0};
  if (!UtcGet(&u, t)) return;
  struct timeval tv = {static_cast<time_t>(t[0]), 0};
  PLAT_SetTimeOfDay(&tv);
}


}  // namespace

// ---- Map ------------------------------------------------------------------------------

uint16_t Dpr_Init() {
  // Clearing comes first because the token words below are complements of words just zeroed: both
  // become 0xFFFF. The configuration token thus differs from its acknowledge word, and a
  // configuration is pending from the start.
  std::memset(DprMap, 0, sizeof DprMap);
  Dpr_SetWord(DPR_SIGNATURE, kSignature);
  put32(4, 0x16000000u);
  Dpr_SetWord(8, 512);
  // The words from here on publish the positions of the queues, fixed areas, status list and
  // datagram area inside the map, so they must follow the DPR_ constants.
  Dpr_SetWord(10, DPR_WRQ1);
  Dpr_SetWord(12, DPR_RDQ1);
  Dpr_SetWord(16, 256);
  Dpr_SetWord(18, 256);
  Dpr_SetWord(20, 248);
  Dpr_SetWord(22, 128);
  Dpr_SetWord(24, 120);
  Dpr_SetWord(26, 122);
  Dpr_SetWord(DPR_CONFIG_TOKEN, static_cast<uint16_t>(~Dpr_Word(DPR_CONFIG_TOKEN_ACK)));
  Dpr_SetWord(DPR_ASK_WORD, static_cast<uint16_t>(~Dpr_Word(40)));
  Dpr_SetWord(64, DPR_WRQ2);
  Dpr_SetWord(66, DPR_RDQ2);
  Dpr_SetWord(68, DPR_FIXED_WR);
  Dpr_SetWord(70, DPR_FIXED_RD);
  Dpr_SetWord(76, DPR_STATUS_LIST);
  Dpr_SetWord(82, 24960);
  Dpr_SetWord(84, DPR_DATAGRAM);
  Dpr_SetWord(86, DPR_DATAGRAM + dgram::TX_TOGGLE);
  Dpr_SetWord(88, DPR_DATAGRAM + dgram::BYTE_TOGGLE);
  M_token = 0x1001C000u;
  T_token = 0x10008000u;
  DprInitReq();
  g_rxIndex = 0;
  return Dpr_Word(DPR_CONFIG_TOKEN);
}

void DprInitReq() {
  // The sizes fill the gaps between neighbouring areas exactly: 49408 + 3348 is 52756, where
  // DPR_RDQ1 starts, and 52756 + 2324 is 55080, where DPR_WRQ2 starts. A larger size would wipe
  // the next area's head.
  std::memset(DprMap + DPR_WRQ1, 0, 3348);
  std::memset(DprMap + DPR_RDQ1, 0, 2324);
  std::memset(DprMap + DPR_WRQ2, 0, 3348);
  std::memset(DprMap + DPR_RDQ2, 0, 2324);
  std::memset(DprMap + DPR_FIXED_WR, 0, 68);
  std::memset(DprMap + DPR_FIXED_RD, 0, 68);
  std::memset(DprMap + DPR_STATUS_LIST, 0, 4);
}

void Dpr_Io_Service() {
  if (SysReg(SR_MODE) == 2) {
    // DPR_RUN_CONFIGURED makes this happen once per entry into mode 2; any other mode clears it,
    // so the next entry parses again.
    if (Dpr_Word(DPR_RUN_CONFIGURED) == 0) {
      // The operand width of the program that runs, as its first scan will
      // set it: this pass may come before that scan.
      if (NV_Operands16b()) {
        M_token = 0x3800;
        T_token = 0x3000;
      } else {
        M_token = 0x1001C000u;
        T_token = 0x10008000u;
      }
      // Each parse appends its status entries behind this count, so it goes back to zero once
      // before the loop, not within it.
      Dpr_SetWord(DPR_EGD_STATUS_COUNT, 0);
      for (int i = 0; i < 4; ++i) DprParseConfig(i);
      Dpr_SetWord(DPR_RUN_CONFIGURED, 1);
    }
  } else {
    Dpr_SetWord(DPR_RUN_CONFIGURED, 0);
  }
  for (int k = 0; k < 6; ++k) Dpr_SetWord(DPR_CLOCK + 2 * k, SysReg(44 + k));
  uint16_t crc = NvHdr_Crc(io_config_bl);
  uint32_t size = NvHdr_Length(io_config_bl);
  // During a download the remembered values stay untouched, so the change is still noticed on the
  // first pass after it ends.
  if ((!g_ioSeen || crc != g_ioCrc || size != g_ioSize || EtnConfp != g_ioConfp) && !Cmd_Downloading) {
    g_ioSeen = true;
    g_ioCrc = crc;
    g_ioSize = size;
    g_ioConfp = EtnConfp;
    // The token moves only when the last one was acknowledged: with both at 0xFFFF it becomes 0.
    // If they already differ, a configuration is still pending and will pick up this change as
    // well.
    if (Dpr_Word(DPR_CONFIG_TOKEN_ACK) == Dpr_Word(DPR_CONFIG_TOKEN))
      Dpr_SetWord(DPR_CONFIG_TOKEN, static_cast<uint16_t>(~Dpr_Word(DPR_CONFIG_TOKEN_ACK)));
  }
}

// Returns the module to its power-up values. Both token words become 0 and g_ioSeen false, so the
// next Dpr_Io_Service outside a download sees a change and raises the token to 0xFFFF.
void Dpr_Reset() {
  std::memset(DprMap, 0, sizeof DprMap);
  std::memset(Dpr_Configuration, 0, sizeof Dpr_Configuration);
  std::memset(Dpr_Backup, 0, sizeof Dpr_Backup);
  M_token = 0x1001C000u;
  T_token = 0x10008000u;
  g_rxIndex = 0;
  g_ntpFlag = false;
  g_asciiRejected = false;
  g_ioSeen = false;
  g_ioCrc = 0;
  g_ioSize = 0;
  g_ioConfp = nullptr;
}

// ---- Register access --------------------------------------------------------------------

int EtnValidateReq(const uint32_t request[2]) {
  uint32_t a = request[0];
  // The sum is 64 bits wide so that a large address plus length cannot wrap around and pass as a
  // small end.
  uint64_t end = static_cast<uint64_t>(a) + request[1];
  if (PlcReg_IecRuntime() && (a >> 30) == 3) return 0;
  if (a < 1024) return 1;
  // Ends of the low areas in ascending order. The first end above the address decides, and the
  // request may not cross it: 1270 with 10 bits ends at 1280 and is valid, with 11 bits it is
  // refused.
  static const uint32_t kAreas[][2] = {{1280, 1280},  {1536, 1536},   {1792, 1792}, {2048, 2048},
                                       {2560, 2560},  {3072, 3072},   {6144, 6144}, {10240, 10240},
                                       {22527, 22527}};
  for (const auto& r : kAreas)
    if (a < r[0]) return end <= r[1] ? 0 : 1;
  uint32_t width = RegTokLen_16b && T_token < 0x10000000u ? kWindow16 : kWindow32;
  // The two windows are tested before the linear limits because their wide addresses lie far above
  // kLinearEnd and would be refused there. Tokens below 22527 need no test here, since the areas
  // above have already decided such addresses.
  if (T_token >= 22527 && a >= T_token && a - T_token < width) return end <= uint64_t{T_token} + width ? 0 : 1;
  if (M_token >= 22527 && a >= M_token && a - M_token < width) return end <= uint64_t{M_token} + width ? 0 : 1;
  if (a < 24576) return end <= 24576 ? 0 : 1;
  if (a < 32768) return end <= 32768 ? 0 : 1;
  return end <= kLinearEnd ? 0 : 1;
}

// The copy takes one of three ways: IEC variables, whole bytes, or single bits when the address or
// the count is not a multiple of 8. A count of 0 succeeds without touching the buffer; a refusal
// returns 1 before anything is copied.
int Dpr_Data_Block(uint32_t address, uint32_t bitCount, uint8_t* buffer, int toRegister, int mode) {
  DprMap[DPR_SEMAPHORE] = 0;
  if (bitCount == 0) return 0;
  bool iec = PlcReg_IecBound() && (address >> 30) == 3;
  uint8_t* p = PlcReg_Ptr(address, bitCount);
  if (!p) return 1;
  if (iec) {
    // Bits 26 to 28 of an IEC address select its area.
    uint32_t area = (address >> 26) & 7;
    uint32_t room = PlcReg_IecRoom(address);
    // BOOL variables (area 6) are one byte a bit whatever the count.
    bool bools = area == 6 && !(address & (1u << 29));
    if (!bools && (area == 1 || area == 2 || (bitCount % 8) == 0) && !(mode == 1 && area == 0 && bitCount % 8)) {
      if (room < bitCount / 8) return 1;
      if (toRegister) std::memcpy(p, buffer, bitCount / 8);
      else std::memcpy(buffer, p, bitCount / 8);
      return 0;
    }
    // Here each bit occupies a whole byte of variable storage, so 16 bits need 16 bytes of room,
    // not 2.
    if (room < bitCount) return 1;
    if (toRegister) Corvane_Bit_To_Byte(buffer, p, static_cast<int>(bitCount));
    else Corvane_Byte_To_Bit(p, buffer, static_cast<int>(bitCount));
    return 0;
  }
  // Both ends must lie in one mapped run of the register storage.
  uint8_t* last = PlcReg_Ptr(address + bitCount - 1, 1);
  // The last bit must lie as many bytes behind the first as the count implies. Starting at bit 5
  // with 10 bits, that is (5 + 9) / 8 = 1 byte; another distance means that the request spans
  // separate storage.
  if (!last || last - p != static_cast<ptrdiff_t>(((address & 7) + bitCount - 1) / 8)) return 1;
  if ((address & 7) == 0 && (bitCount & 7) == 0) {
    if (toRegister) std::memcpy(p, buffer, bitCount / 8);
    else std::memcpy(buffer, p, bitCount / 8);
    return 0;
  }
  uint32_t first = address & 7;
  for (uint32_t k = 0; k < bitCount; ++k) {
    uint32_t rb = first + k;
    // For 3 bits from an address with low bits 5, mode 0 uses buffer bits 5 to 7 and mode 1 uses
    // bits 0 to 2. Bits outside the request keep their value on the receiving side.
    uint32_t bb = mode == 0 ? first + k : k;
    uint8_t& reg = p[rb >> 3];
    uint8_t& buf = buffer[bb >> 3];
    if (toRegister) {
      if (buf & (1u << (bb & 7))) reg = static_cast<uint8_t>(reg | (1u << (rb & 7)));
      else reg = static_cast<uint8_t>(reg & ~(1u << (rb & 7)));
    } else {
      if (reg & (1u << (rb & 7))) buf = static_cast<uint8_t>(buf | (1u << (bb & 7)));
      else buf = static_cast<uint8_t>(buf & ~(1u << (bb & 7)));
    }
  }
  return 0;
}

// The typed accessors below drop the result of Dpr_Data_Block: a refused write changes nothing,
// and a refused read returns 0 from the pre-cleared bytes, which looks the same as a register
// holding 0. Multi-byte values go low byte first.
void Dpr_Set_Char_Data(uint32_t address, uint8_t value) { Dpr_Data_Block(address, 8, &value, 1, 0); }
uint8_t Dpr_Get_Char_Data(uint32_t address) {
  uint8_t v = 0;
  Dpr_Data_Block(address, 8, &v, 0, 0);
  return v;
}
void Dpr_Set_W_Data(uint32_t address, uint16_t value) {
  uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  Dpr_Data_Block(address, 16, b, 1, 0);
}
uint16_t Dpr_Get_W_Data(uint32_t address) {
  uint8_t b[2] = {0, 0};
  Dpr_Data_Block(address, 16, b, 0, 0);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
void Dpr_Set_Dw_Data(uint32_t address, uint32_t value) {
  uint8_t b[4];
  for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(value >> (8 * k));
  Dpr_Data_Block(address, 32, b, 1, 0);
}
uint32_t Dpr_Get_Dw_Data(uint32_t address) {
  uint8_t b[4] = {0, 0, 0, 0};
  Dpr_Data_Block(address, 32, b, 0, 0);
  return UTIL_GetDword(b);
}

void Dpr_Set_Egd_Status(uint16_t value, int index) {
  if (index < 0 || index >= DPR_EGD_STATUS_MAX) return;
  // A list entry has 8 bytes: an update counter in byte 0, an offset in bytes 2 and 3, and the
  // register address in bytes 4 to 7. An address of 0 marks an entry without a target.
  uint8_t* e = DprMap + DPR_STATUS_LIST + 8 * static_cast<uint32_t>(index);
  uint32_t reg = UTIL_GetDword(e + 4);
  if (!reg) return;
  Dpr_Set_W_Data(reg, value);
  // Counted after the register is written, modulo 256.
  ++e[0];
}

int Dpr_Add_Req(...) { return 1; }

// A queue has work while its first two words differ. The result is a bit mask: 1 for the first
// queue, 2 for the second, 3 for both.
int Dpr_Chk_Rd_Pending() {
  return (Dpr_Word(DPR_RDQ1) != Dpr_Word(DPR_RDQ1 + 2) ? 1 : 0) |
         (Dpr_Word(DPR_RDQ2) != Dpr_Word(DPR_RDQ2 + 2) ? 2 : 0);
}
int Dpr_Chk_Wr_Pending() {
  return (Dpr_Word(DPR_WRQ1) != Dpr_Word(DPR_WRQ1 + 2) ? 1 : 0) |
         (Dpr_Word(DPR_WRQ2) != Dpr_Word(DPR_WRQ2 + 2) ? 2 : 0);
}
void DprSetSemaphore() {}
void DprClearSemaphore() { DprMap[DPR_SEMAPHORE] = 0; }

// ---- Programming channel ------------------------------------------------------------

int Etn_CheckRx() {
  uint8_t* d = Dpr_Dgram();
  return d[dgram::RX_TOGGLE] != d[dgram::RX_ACK] || d[dgram::BYTE_TOGGLE] != d[dgram::BYTE_ACK] ? 1 : 0;
}

// Takes one byte per call, a single byte ahead of a block. It returns 0 when nothing is pending,
// just as for a received zero, so Etn_CheckRx has to be asked first.
int Etn_GetRx() {
  uint8_t* d = Dpr_Dgram();
  if (d[dgram::BYTE_TOGGLE] != d[dgram::BYTE_ACK]) {
    d[dgram::BYTE_TOGGLE] = d[dgram::BYTE_ACK];
    return d[dgram::BYTE_VALUE];
  }
  if (d[dgram::RX_TOGGLE] == d[dgram::RX_ACK]) return 0;  // nothing pending
  uint16_t length = UTIL_GetWord(d + dgram::RX_LENGTH);
  // Caps the length at 67 bytes, which from RX_DATA at 4 ends before TX_TOGGLE at 72.
  if (length > dgram::BLOCK_MAX) length = dgram::BLOCK_MAX;
  uint8_t b = g_rxIndex < length ? d[dgram::RX_DATA + g_rxIndex] : 0;
  // The block is released only with its last byte; until then g_rxIndex carries the position from
  // call to call. A block of length 0 is released on the first call.
  if (++g_rxIndex >= length) {
    g_rxIndex = 0;
    d[dgram::RX_LENGTH] = d[dgram::RX_LENGTH + 1] = 0;
    d[dgram::RX_TOGGLE] = d[dgram::RX_ACK];
  }
  return b;
}

void Etn_FlushRx() {
  if (!Etn_CheckRx()) return;
  uint8_t* d = Dpr_Dgram();
  // The index returns to 0 as well, otherwise the next block would be read from the middle.
  g_rxIndex = 0;
  d[dgram::BYTE_TOGGLE] = d[dgram::BYTE_ACK];
  d[dgram::RX_TOGGLE] = d[dgram::RX_ACK];
}

namespace {
// Gives a value that differs from its argument in every case: 0 becomes 1, 1 becomes 0, and
// anything from 2 upward becomes 0. A toggle set from its acknowledge byte is therefore pending
// whatever it held before.
uint8_t flip(uint8_t ack) { return ack >= 2 ? 0 : static_cast<uint8_t>(1 - ack); }
}  // namespace

int Etn_PutTx(int byte) {
  uint8_t* d = Dpr_Dgram();
  // The byte 0x70 is not sent as data: it flips END_TOGGLE and leaves the transmit block alone.
  if ((byte & 0xFF) == 0x70) {
    d[dgram::END_TOGGLE] = flip(d[dgram::END_TOGGLE]);
    return byte;
  }
  d[dgram::TX_DATA] = static_cast<uint8_t>(byte);
  d[dgram::TX_LENGTH] = 1;
  d[dgram::TX_LENGTH + 1] = 0;
  // Set last, because the toggle announces data and length that must already be in place. The area
  // holds one block, so a further call replaces its content.
  d[dgram::TX_TOGGLE] = flip(d[dgram::TX_ACK]);
  return byte;
}

void Etn_PutnTx(const uint8_t* data, int length) {
  uint8_t* d = Dpr_Dgram();
  if (length < 0) length = 0;
  // BLOCK_MAX also keeps the copy below BYTE_TOGGLE: 76 + 67 is 143, one short of 144.
  if (length > static_cast<int>(dgram::BLOCK_MAX)) length = dgram::BLOCK_MAX;
  std::memcpy(d + dgram::TX_DATA, data, static_cast<size_t>(length));
  d[dgram::TX_LENGTH] = static_cast<uint8_t>(length);
  d[dgram::TX_LENGTH + 1] = 0;
  d[dgram::TX_TOGGLE] = flip(d[dgram::TX_ACK]);
}

void Etn_UpdateSecurity() {
  uint8_t* d = Dpr_Dgram();
  const uint8_t* regs = PlcRegBytes();
  // Register numbers count 16-bit words, hence the factor 2 for byte positions.
  uint32_t id0 = UTIL_GetDword(regs + 2u * 54546);
  for (int k = 0; k < 4; ++k) d[dgram::ACCESS_ID + k] = static_cast<uint8_t>(id0 >> (8 * k));
  // The flags keep 0x10: an access list downloaded with its check in force
  // holds tools of other identities off the link until they pass a challenge.
  d[dgram::ACCESS_FLAGS] = static_cast<uint8_t>(plc_reg[54544] & 0xFF);
  // Entries 1 to 3 repeat every 12 words: identities at 54548, 54560 and 54572, each with its
  // flags 10 words further on. Entry 0 lies apart from this pattern.
  for (int i = 1; i < 4; ++i) {
    std::memcpy(d + dgram::ACCESS_ID + 4 * i, regs + 2u * (54548 + 12 * (i - 1)), 4);
    d[dgram::ACCESS_FLAGS + i] = static_cast<uint8_t>(plc_reg[54558 + 12 * (i - 1)] & 0xFF);
  }
}

void Etn_UpdateStatus() { Dpr_SetWord(DPR_NET_ID, SysReg(SR_NET_ID)); }

// ---- Configuration ------------------------------------------------------------------

char* Dpr_StrCrypt(char* out, const uint8_t* in, int length) {
  for (int i = 0; i < length; ++i) out[i] = static_cast<char>(in[i] ^ static_cast<uint8_t>(kKey[i % kKeyLength]));
  out[length < 0 ? 0 : length] = 0;
  return out;
}

bool Dpr_NtpConfigured() { return g_ntpFlag; }
void Dpr_NtpClear() { g_ntpFlag = false; }

// Walks the records of one interface's block and returns 0 when a block was found. A refusal with
// 1 comes before the structure is cleared, so the former configuration stays in place; Dpr_Config
// relies on this for its defaults.
int DprParseConfig(int interface) {
  if (interface < 0 || interface > 3) return 1;
  Area area = ioArea();
  const uint8_t* b = blockStart(interface, area);
  if (!b || area.u16(b + 2) == 0) return 1;
  DprConfiguration& c = Dpr_Configuration[interface];
  std::memset(&c, 0, sizeof c);
  c.configLength = area.u32(b + 4);
  c.ipAddress = area.u32(b + 8);
  c.subnetMask = area.u32(b + 12);
  // Records start below the configured end and inside the area.
  uint64_t limitOff = (static_cast<uint64_t>(c.configLength) + 4) & ~uint64_t{3};
  // Compares distances before forming the pointer, so an oversized configured length ends at the
  // area instead of producing an address beyond it.
  const uint8_t* limit = static_cast<uint64_t>(area.end - b) < limitOff ? area.end : b + limitOff;
  uint32_t modbusFlags = 0;
  int exchanges = 0;
  bool ntpSeenHere = false;
  const uint8_t* p = b + 16;
  auto W = [&](int k) { return area.u32(p + 4 * k); };
  while (p < limit && area.has(p, 4)) {
    uint32_t kind = W(0);
    if (kind == 0) break;
    const uint8_t* next;
    // The order of these tests matters because a kind can carry further bits as options. A kind of
    // 0x30000000 is an EIP area with its 0x20000000 option, so it must be caught before the test
    // for 0x20000000 alone.
    if (kind & 0x80000000u) {
      DprEgdExchange& x = c.egdExchanges[exchanges];
      for (int k = 0; k < 5; ++k) x.words[k] = W(k);
      const uint8_t* q = p + 20;
      while (area.has(q, 4) && q < limit && area.u32(q) != 0) {
        uint32_t reg = area.u32(q), word = area.u32(q + 4);
        // Items beyond the table are still walked, so that the end of the record is found and
        // their status entries are still listed.
        if (x.itemCount < DPR_EGD_ITEMS) {
          x.items[x.itemCount][0] = reg;
          x.items[x.itemCount][1] = word;
          ++x.itemCount;
        }
        uint32_t statusEntries = Dpr_Word(DPR_EGD_STATUS_COUNT);
        // The top three bits of the low half must be 100. The low 11 bits times 8 give the offset:
        // a word of 0x8005 yields 40, and the largest, 16376, still fits 16 bits.
        if ((word & 0xE000) == 0x8000 && statusEntries < DPR_EGD_STATUS_MAX) {
          uint8_t* e = DprMap + DPR_STATUS_LIST + 8 * statusEntries;
          e[0] = 0;
          e[1] = 0;
          uint16_t off = static_cast<uint16_t>((word & 0x7FF) * 8);
          e[2] = static_cast<uint8_t>(off);
          e[3] = static_cast<uint8_t>(off >> 8);
          for (int k = 0; k < 4; ++k) e[4 + k] = static_cast<uint8_t>(reg >> (8 * k));
          ++c.egdStatusCount;
          Dpr_SetWord(DPR_EGD_STATUS_COUNT, static_cast<uint16_t>(Dpr_Word(DPR_EGD_STATUS_COUNT) + 1));
        }
        q += 8;
      }
      next = q + 8;
      // Leaves the whole record loop once the table is full, so the index stays in range and later
      // records are not read.
      if (++exchanges >= DPR_EGD_EXCHANGES) break;
    } else if (kind & 0x40000000u) {
      c.pingTimeout = W(3);
      c.pingTargetReg = validReg(W(5), 2) ? W(5) : 0;
      c.pingResultReg = validReg(W(7), 2) ? W(7) : 0;
      // Both registers are needed, so one invalid address drops the pair. Clearing PE_PING lasts
      // only if the 0x20000000 record came earlier, since that record sets the bit.
      if (!c.pingTargetReg || !c.pingResultReg) {
        c.pingTargetReg = c.pingResultReg = 0;
        c.protocolEnables &= static_cast<uint8_t>(~PE_PING);
      }
      next = p + 4 * 9 + 8;
    } else if (kind & 0x10000000u) {
      uint32_t reg = W(5), len = W(6);
      if (!validReg(reg, len)) c.protocolEnables &= static_cast<uint8_t>(~PE_EIP);
      if (reg && len) {
        int e = (kind & 0x20000000u) ? 2 : (kind & 0x2u) ? 0 : 1;
        c.eipAreas[e][0] = reg;
        c.eipAreas[e][1] = len;
      }
      next = p + 4 * 7 + 8;
    } else if (kind & 0x08000000u) {
      next = readUsers(c.ftpUsers, 2, area, p + 4, limit) + 8;
    } else if (kind & 0x04000000u) {
      next = readUsers(&c.httpUser, 1, area, p + 4, limit) + 8;
    } else if (kind & 0x01000000u) {
      modbusFlags |= W(1) & 0x60000u;
      int k = 2;
      uint16_t option = 0, port = 0;
      // AO_MODBUS_PORT is set by the 0x20000000 record, so that record has to precede this one for
      // its option to count.
      bool portWords = (modbusFlags & 0x40000u) || (c.addressOptions & AO_MODBUS_PORT);
      if (portWords) {
        option = static_cast<uint16_t>(W(k++));
        port = static_cast<uint16_t>(W(k++));
      }
      uint32_t mapWord = W(k++);
      if (PlcReg_IecBound()) {
        if (portWords) {
          c.modbusIecOption = option;
          c.modbusIecPort = port;
        }
        c.modbusIecInhibitBit = mapWord;
        c.modbusIecOne = 1;
        for (int m = 0; m < 8; ++m) c.modbusIecMap[m] = W(k++);
      } else {
        if (portWords) {
          c.modbusOption = option;
          c.modbusPort = port;
        }
        c.modbusInhibitBit = mapWord;
        c.modbusOne = 1;
        if (modbusFlags & 0x20000u) k += 8;
      }
      // k has counted the words that were present. With port words and the eight map words it
      // reaches 13, so the record spans 52 + 8 bytes; with port words alone it reaches 5, giving
      // 20 + 8.
      next = p + 4 * k + 8;
    } else if (kind & 0x00800000u) {
      c.asciiPortMode = W(1);
      c.asciiPort = W(2);
      c.asciiTxData = W(3);
      c.asciiTxTrigger = W(4);
      c.asciiRxData = W(5);
      c.asciiRxStatus = W(6);
      // Length 0 checks the start addresses only. The port register matters only when
      // asciiPortMode is set.
      if ((c.asciiPortMode && !validReg(c.asciiPort, 0)) || !validReg(c.asciiTxData, 0) ||
          !validReg(c.asciiTxTrigger, 0) || !validReg(c.asciiRxData, 0))
        g_asciiRejected = true;
      next = p + 4 * 7 + 8;
    } else if (kind & 0x00200000u) {
      // The 242 words are the kind, one more word and ten names of 96 bytes: 8 + 960 = 968 = 4 *
      // 242. Interfaces other than 0 just step over them.
      next = p + 4 * 242 + 8;
      if (interface == 0) {
        g_ntpFlag = true;
        ntpSeenHere = true;
        uint32_t w1 = W(1);
        c.ntpWords[0] = static_cast<uint16_t>(w1);
        c.ntpWords[1] = static_cast<uint16_t>(w1 >> 16);
        for (int s = 0; s < DPR_NTP_SERVERS; ++s) {
          const uint8_t* n = p + 8 + DPR_NTP_NAME * s;
          for (int i = 0; i < DPR_NTP_NAME - 1; ++i) c.ntpServers[s][i] = static_cast<char>(area.u8(n + i));
          c.ntpServers[s][DPR_NTP_NAME - 1] = 0;
        }
        bool allEmpty = false;
        writeNtpConf(c, &allEmpty);
        // An empty first server ends the record loop, not just this branch.
        if (allEmpty) break;
      }
    } else if (kind & 0x20000000u) {
      uint32_t opt = W(2);
      c.gateway = W(3);
      // A DNS address shifts all following words by one, so the register pairs are counted from
      // base.
      int base = 4;
      if (opt & (1u << 15)) {
        c.dnsServer = W(4);
        base = 5;
      }
      // Each register is an address word followed by a length word, and an invalid pair yields 0.
      // With base 4 the version register is word 5 with its length in word 6.
      auto reg = [&](int k) { return validReg(W(base + k), W(base + k + 1)) ? W(base + k) : 0u; };
      c.versionReg = reg(1);
      c.statusReg = reg(3);
      c.ipAddressReg = reg(5);
      int last = base + 6;
      if (opt & (1u << 29)) {
        c.subnetMaskReg = reg(7);
        c.gatewayReg = reg(9);
        last = base + 10;
        if (opt & (1u << 15)) {
          c.dnsServerReg = reg(11);
          last = base + 12;
        }
      }
      if (opt & 0x1) c.addressOptions |= AO_NETID_BYTE;
      // Most protocol bits work inverted: a clear bit enables. An option word of 0 sets all eight
      // protocolEnables bits, including PE_STATIC because DHCP is not requested.
      if (!(opt & 0x2)) c.protocolEnables |= PE_SRTP;
      if (opt & 0x4) c.addressOptions |= AO_ADDR_REG;
      if (!(opt & 0x8)) {
        c.protocolEnables |= PE_MODBUS;
        // 502 is the standard Modbus TCP port; a later Modbus record with port words replaces it
        // when no IEC runtime is bound.
        c.modbusPort = 502;
        c.modbusOption = 0;
        if (!(opt & (1u << 12))) c.addressOptions |= AO_MODBUS_PORT;
      } else {
        c.protocolEnables &= static_cast<uint8_t>(~PE_MODBUS);
      }
      if (!(opt & 0x10)) c.protocolEnables |= PE_EGD;
      if (!(opt & 0x20)) c.protocolEnables |= PE_PING;
      if (!(opt & 0x40)) c.protocolEnables |= PE_EIP;
      if (!(opt & 0x80)) c.protocolEnables |= PE_FTP;
      if (!(opt & 0x100)) c.protocolEnables |= PE_HTTP;
      if (opt & 0x200) {
        c.dhcpEnabled = 1;
        c.serviceOptions |= SO_DHCP;
      } else {
        c.protocolEnables |= PE_STATIC;
      }
      if (!(opt & 0x400)) c.addressOptions |= AO_ASCII;
      if (opt & (1u << 15)) c.serviceOptions |= SO_DNS;
      if (opt & (1u << 16)) c.serviceOptions |= SO_DNS_REG;
      if (opt & (1u << 29)) c.addressOptions |= AO_REG_BOUND;
      if (opt & (1u << 30)) c.addressOptions |= AO_MASK_REG;
      if (opt & (1u << 31)) c.addressOptions |= AO_GW_REG;
      if (interface == 0) {
        // SO_NTP needs the flag to be set already when this record is read. The flag outlives a
        // parse, so it can stem from an NTP record of an earlier round.
        if (g_ntpFlag) {
          if (!(opt & (1u << 13))) c.serviceOptions |= SO_NTP;
        } else {
          c.serviceOptions &= static_cast<uint8_t>(~SO_NTP);
          g_ntpFlag = false;
        }
        setHostClock();
      }
      // last is the final word used. Without DNS and the extra registers it is 10, so the record
      // takes 44 + 8 bytes.
      next = p + 4 * (last + 1) + 8;
    } else if (kind == 0x100000u) {
      c.srtpWord1 = W(2);
      c.srtpWord2 = W(3);
      next = p + 4 * 4 + 8;
    } else {
      // An unrecognised kind is stepped over: five words, then everything up to a zero word, then
      // 8 bytes.
      const uint8_t* q = p + 20;
      while (q < limit && area.has(q, 4) && area.u32(q) != 0) q += 4;
      next = q + 8;
    }
    // Guarantees progress, so a record that does not move forward cannot hold the loop.
    if (next <= p) break;
    p = next;
  }
  (void)ntpSeenHere;
  // Applied after the loop because the 0x20000000 record may set AO_ASCII at any point. The
  // refusal is shared by all interfaces and lasts until Dpr_Reset.
  if (g_asciiRejected) c.addressOptions &= static_cast<uint8_t>(~AO_ASCII);
  if (exchanges < DPR_EGD_EXCHANGES) std::memset(c.egdExchanges[exchanges].words, 0, sizeof(uint32_t) * 5);
  return 0;
}

void Dpr_Config() {
  std::memset(&Dpr_Configuration[0], 0, sizeof Dpr_Configuration[0]);
  // These defaults survive only where no block is found, since a successful parse clears the
  // structure first.
  Dpr_Configuration[0].protocolEnables |= PE_EGD;
  Dpr_Configuration[1].protocolEnables |= PE_EGD;
  DprInitReq();
  // Acknowledges the token, which allows Dpr_Io_Service to signal the next change.
  Dpr_SetWord(DPR_CONFIG_TOKEN_ACK, Dpr_Word(DPR_CONFIG_TOKEN));
  Dpr_SetWord(DPR_EGD_STATUS_COUNT, 0);
  for (int i = 0; i < 4; ++i) {
    DprBackup& bk = Dpr_Backup[i];
    uint8_t raw[24];
    // Each interface owns 24 bytes of the stored backup: interface 2 uses bytes 48 to 71.
    SYS_ReadCmd(raw, 24u * static_cast<uint32_t>(i), sizeof raw);
    bk.word0 = UTIL_GetDword(raw);
    bk.marker = UTIL_GetDword(raw + 4);
    bk.ipAddress = UTIL_GetDword(raw + 8);
    bk.subnetMask = UTIL_GetDword(raw + 12);
    bk.gateway = UTIL_GetDword(raw + 16);
    bk.dnsServer = UTIL_GetDword(raw + 20);
    // Without the marker the bytes are not a backup, so all addresses start from 0 and the marker
    // is stored for the next start.
    if (bk.marker != DPR_BACKUP_MARKER) bk = DprBackup{0, DPR_BACKUP_MARKER, 0, 0, 0, 0};
    DprConfiguration& c = Dpr_Configuration[i];
    int r = DprParseConfig(i);
    if (r != 0) c.addressOptions |= AO_NO_CONFIG;
    // Addresses flow one way or the other: a parsed configuration refreshes the backup, and a
    // missing one is filled from it, so the interface keeps its last known addresses. AO_NO_CONFIG
    // tells the two cases apart.
    if (r == 0) {
      bk.ipAddress = c.ipAddress;
      bk.subnetMask = c.subnetMask;
      bk.gateway = c.gateway;
      bk.dnsServer = c.dnsServer;
    } else {
      c.ipAddress = bk.ipAddress;
      c.subnetMask = bk.subnetMask;
      c.gateway = bk.gateway;
      c.dnsServer = bk.dnsServer;
    }
    // Written in the order in which the bytes were read above, low byte first; the two layouts
    // must stay alike.
    const uint32_t words[6] = {bk.word0, bk.marker, bk.ipAddress, bk.subnetMask, bk.gateway, bk.dnsServer};
    for (int w = 0; w < 6; ++w)
      for (int k = 0; k < 4; ++k) raw[4 * w + k] = static_cast<uint8_t>(words[w] >> (8 * k));
    SYS_WriteCmd(raw, 24u * static_cast<uint32_t>(i), sizeof raw);
  }
  Etn_UpdateSecurity();
}
