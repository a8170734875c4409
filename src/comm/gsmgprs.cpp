// Cellular modem configuration ("GSME" section), its publication to the AT
// engine, the arbiter among the modem's users, the guarded register
// accessors and the shared time-out.
#include "comm/gsmgprs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/at_cmd_int.h"
#include "comm/ocb.h"
#include "comm/sms.h"
#include "core/base/bytes.h"
#include "core/base/cmd_state.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "data/scan_services.h"
#include "devices/io_api.h"
#include "devices/vcomm.h"

// Finds the GSME section at the end of the messaging part, turns its flags and texts into
// GSMGPRSInfo_St and shares the modem out among its users. GSMGPRSParmInit has to run first: it
// fills g_sec, from which the text and field readers work, and string_init then passes the texts
// to the AT engine. GSMGPRSRsrcMngr rules on the owner and reservedBy fields. Work on the line is
// spread over repeated calls, which poll the single time-out of GSMTimer instead of blocking.
GsmGprsInfo GSMGPRSInfo_St;
ModemConnRequest zentio_sock_conn_info;
uint8_t ProgPortChoices;

namespace {
GsmHooks g_gsmHooks;  // filled once at start-up
}  // namespace

void GSM_SetHooks(const GsmHooks& hooks) { g_gsmHooks = hooks; }

void GSM_UsePortChoices(uint8_t list) {
  ProgPortChoices = list;
  if (g_gsmHooks.portChoices) g_gsmHooks.portChoices(list);
}

namespace {

constexpr uint8_t FLAGS_A = 4, IDLE_SECONDS = 5, FLAGS_B = 6;
constexpr uint32_t OFF_PAD_BLOCK = 8, OFF_PAD_TIMEOUT = 12, OFF_APN = 16, OFF_USER = 20, OFF_PASSWORD = 24,
                   OFF_PAD_FWD = 28, OFF_PORT = 32, OFF_DEST = 36, OFF_STATUS = 40, OFF_RELEASE = 48, OFF_HOLD = 52,
                   OFF_DEBUG = 56;
constexpr uint32_t POOL_LENGTH = 44;  // of the messaging table header

// The section found at the last load: offsets into the messaging part.
struct Section {
  UTIL_Record rec;   // the section (fields past its length read 0)
  UTIL_Record pool;  // the string pool in front of it
} g_sec;

uint16_t g_lastCrc;
int32_t g_timerDuration;
uint32_t g_timerStart;
bool g_resumeSent;

const uint16_t kAtBoards[] = {0x6E0F, 0x6F0F, 0xAE0F, 0xAF0F, 0xEE0F, 0xEF0F};

// Points table behind the NV header and returns the length from that header. A length above
// NV_SMS_BOUND gives 0, with which GSMGPRSParmInit reads a size of 0 and falls back to the
// defaults.
uint32_t messagingSize(const uint8_t** table) {
  *table = sms_table_bl + NV_HDR;
  uint32_t length = NvHdr_Length(sms_table_bl);
  return length > NV_SMS_BOUND ? 0 : length;
}

bool sectionPresent() { return GSMGPRSInfo_St.sectionMagic == GSME_MAGIC && g_sec.rec.data; }

// A text of the pool at (offset, length), cut at max characters.
size_t poolText(uint32_t offsetField, char* dst, size_t max) {
  // The field is a pair of 16-bit words, offset then length. A range that leaves the pool counts
  // as an empty text, and dst needs max + 1 bytes for the terminator.
  uint32_t off = g_sec.rec.word(offsetField), len = g_sec.rec.word(offsetField + 2);
  if (!g_sec.pool.has(off, len)) len = 0;
  if (len > max) len = max;
  if (len) std::memcpy(dst, g_sec.pool.data + off, len);
  dst[len] = 0;
  return len;
}

// A text held in a register: up to max bytes, ending at NUL or at two blanks.
size_t registerText(uint32_t address, char* dst, size_t max) {
  size_t n = 0;
  const uint8_t* p = PlcReg_Ptr(address, static_cast<uint32_t>(8 * max));
  if (p) {
    for (; n < max && p[n]; ++n) {
      // A single blank inside the text is kept. The n + 1 test keeps the look-ahead within the max
      // bytes that were asked for.
      if (p[n] == ' ' && n + 1 < max && p[n + 1] == ' ') break;
      dst[n] = static_cast<char>(p[n]);
    }
  }
  dst[n] = 0;
  return n;
}

// APN, user or password: from the pool or, with flags B bit 1, a register.
size_t configText(uint32_t field, char* dst, size_t poolMax) {
  // A register text may be one character longer than a pool text, so up to 101 for the APN and 23
  // for user and password; the formats in GSMGPRSParm are sized for that.
  if (g_sec.rec.byte(FLAGS_B) & 0x02) return registerText(g_sec.rec.dword(field), dst, poolMax + 1);
  return poolText(field, dst, poolMax);
}

uint32_t destination() {
  uint32_t a = g_sec.rec.dword(OFF_DEST);
  if (g_sec.rec.byte(FLAGS_B) & 0x01) {
    uint32_t v = 0;
    if (!GSMPlcReg_Get(&v, a, 32)) v = 0;
    return v;
  }
  return a;
}

void clearNonCellular() {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  g.modeFlags &= static_cast<uint8_t>(~(GSM_MODE_CSD | GSM_MODE_GPRS | GSM_MODE_SMS | GSM_MODE_IDLE_REL));
  g.linkFlags &= static_cast<uint8_t>(~(GSM_LINK_LOADED | GSM_LINK_IPDEST));
  g.holdTimeReg = g.releaseReg = 0;
  g.idleSeconds = 0;
  g.owner = g.reservedBy = 0;
}

int modemPort() { return GSMGPRSInfo_St.portNibbles & 0x03; }

// Request 3 for users 1 and 2 while a suspended call waits: "ATO" resumes it.
bool resumeSuspended() {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  if (!(g.modeFlags & GSM_MODE_CSD)) return false;
  const int port = modemPort();
  VcommDrv& d = Vcomm_Drv[port];
  // The resume spans several calls: the first one sends ATO and starts a 10 s time-out, later ones
  // poll for the answer. False means ask again.
  if (!g_resumeSent) {
    if (d.FlushRx) d.FlushRx(port);
    // Without carrier the suspended call is gone, so the flag is dropped, and true lets the user
    // take the modem with nothing to resume.
    if (!d.GetDCD || !d.GetDCD(port)) {
      g.ctlFlags &= static_cast<uint8_t>(~GSM_CTL_SUSPENDED);
      return true;
    }
    if (d.PutsTx) d.PutsTx(port, "ATO\r");
    if (d.RtuTx) d.RtuTx(port);
    GSMTimer(100000);
    g_resumeSent = true;
    return false;
  }
  // Whatever result ends the wait, time-out included, the state becomes 32; there the driver tests
  // the carrier itself and goes on to waiting or redialling if it is missing.
  uint16_t r = GSMGetResult(port);
  if (r == GSM_RESULT_NONE) return false;
  g_resumeSent = false;
  g.linkFlags |= GSM_LINK_UP;
  g.status = GSM_ST_CONNECT;
  g.initState = 32;
  g.ctlFlags &= static_cast<uint8_t>(~GSM_CTL_SUSPENDED);
  return true;
}

// Decides whether the owner gives up the modem while a user is waiting in reservedBy. Returns 0 to
// keep it, 1 when given up, and 2 while a disconnect is running and the call must be repeated.
uint32_t idleRelease(int user) {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  if (g.reservedBy == 0) return 0;
  if (g.releaseReg) {
    uint8_t bit = 0;
    GSMPlcReg_Get(&bit, g.releaseReg, 1);
    if (bit & 1) {
      if (!(g.modeFlags & GSM_MODE_IDLE_REL) || g.idleSeconds != 1) {
        g.modeFlags |= GSM_MODE_IDLE_REL;
        g.idleSeconds = 1;
      }
      // The start is set back by the idle time plus 10 ticks, so the comparison below is met in
      // this same call: with 1 s, now + 1 - start is 10011 against 10000. Zero becomes 1 because
      // an idleStart of 0 means that no idle time is running.
      uint32_t start = FPGA_GetFrt() - static_cast<uint32_t>(g.idleSeconds) * 10000u - 10u;
      g.idleStart = start ? start : 1;
      g.ctlFlags |= GSM_CTL_RELEASING;
    } else if (g.idleSeconds == 1) {
      // An idle time of 1 marks a release forced by the register, since a loaded section gives at
      // least 10.
      g.modeFlags &= static_cast<uint8_t>(~GSM_MODE_IDLE_REL);
      g.idleSeconds = 10;
    }
  }
  if (user == GSM_USER_SMS || user == GSM_USER_EMAIL) {
    g.owner = 0;
    return 1;
  }
  // The programming link yields to the modem instruction without hanging up; state 0 and the
  // cleared SEQDONE make the driver run the set-up again.
  if ((g.reservedBy == GSM_USER_MODEM || (g.ctlFlags & GSM_CTL_MODEM_ASKS)) && g.owner == GSM_USER_LINK) {
    g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_SEQDONE);
    g.initState = 0;
    g.owner = 0;
    return 1;
  }
  if ((g.reservedBy == GSM_USER_SMS || g.reservedBy == GSM_USER_EMAIL) && (g.modeFlags & GSM_MODE_IDLE_REL) &&
      !(g.ctlFlags & GSM_CTL_KEEP) && g.status != GSM_ST_RING) {
    const int port = modemPort();
    VcommDrv& d = Vcomm_Drv[port];
    if (d.CheckRx && d.CheckRx(port) == 1 && !(g.ctlFlags & GSM_CTL_RELEASING)) {
      g.idleStart = 0;  // traffic keeps the connection
      return 0;
    }
    uint32_t now = FPGA_GetFrt();
    if (g.idleStart == 0) {
      g.idleStart = now + 1;
      return 0;
    }
    if (now + 1 - g.idleStart < static_cast<uint32_t>(g.idleSeconds) * 10000u) return 0;
    g.ctlFlags |= GSM_CTL_RELEASING;
    if (!GSMSMSDisconnect(port, g.reservedBy == GSM_USER_EMAIL ? 1 : 0)) return 2;
    g.ctlFlags &= static_cast<uint8_t>(~GSM_CTL_RELEASING);
    g.owner = 0;
    g.idleStart = 0;
    return 1;
  }
  return 0;
}

// Without an IEC binding, addresses below 1024 are refused, so a register field of 0 reads as no
// register. On refusal GSMPlcReg_Get leaves the destination untouched, which is why the variables
// here are preset.
bool regAddressAllowed(uint32_t address) {
  if (PlcReg_IecBound()) return true;
  return address >= 1024 && address <= 0x10030FFFu;
}

}  // namespace

bool GSM_AtBoard(uint16_t id) {
  for (uint16_t b : kAtBoards)
    if (b == id) return true;
  return false;
}

bool GSM_CellularBoard(uint16_t id) { return GSM_AtBoard(id) || id == 0xBF0F || id == 0xDF0F; }

uint32_t GSME_Field32(uint32_t offset) { return sectionPresent() ? g_sec.rec.dword(offset) : 0; }
uint8_t GSME_Field8(uint32_t offset) { return sectionPresent() ? g_sec.rec.byte(offset) : 0; }

// Loads the configuration when the table has changed. Returns 0 without a usable section, and 1
// after a load or when nothing was done because the CRC is unchanged or a download is running.
int GSMGPRSParmInit() {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  if (MagicID != SMS_MAGIC_V1 && !GSM_CellularBoard(IoIdList[1])) {
    clearNonCellular();
    return 0;
  }
  const uint16_t crc = NvHdr_Crc(sms_table_bl);
  if (crc == g_lastCrc || crc == 0xFFFF) return 1;
  GSM_UsePortChoices(PORTLIST_GSM);
  // The CRC is not remembered yet, so the load is made up for on the first call after the
  // download.
  if (Cmd_Downloading) return 1;
  g_lastCrc = crc;
  ModemReset();
  g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_BASIC);
  g.statusReg = 0;
  // The section ends the messaging part: 96 or 48 bytes with the magic, else 36.
  const uint8_t* table;
  const uint32_t length = messagingSize(&table);
  const uint32_t size = UTIL_Record{table, length}.dword(0);
  g_sec = Section{};
  uint32_t secOff = 0, secLen = 0, found = 0;
  if (size >= SMS_HEADER && size <= length) {
    // The magic is the section's first dword, so it is looked for at each possible length from the
    // end. For a size of 1000 these are offsets 904 and 952; if neither has it, 964 is tried with
    // length 36.
    for (uint32_t len : {96u, 48u}) {
      if (UTIL_GetDword(table + size - len) == GSME_MAGIC) {
        secLen = len;
        break;
      }
    }
    if (!secLen) secLen = 36;
    secOff = size - secLen;
    found = UTIL_GetDword(table + secOff);
  }
  if (SysReg(SR_OCB_PORT) != 7 && SysReg(SR_OCB_PORT) != 11 && SysReg(SR_OCB_PORT) != 13) g.owner = g.reservedBy = 0;
  g.ctlFlags &= static_cast<uint8_t>(~GSM_CTL_KEEP);
  // The pool lies in front of the section, behind the table's header.
  const uint32_t poolLen = UTIL_Record{table, length}.dword(POOL_LENGTH);
  // The order matters: poolLen <= secOff is tested first, as the unsigned subtraction would
  // otherwise wrap. With secOff 904 and poolLen 1000 the difference would be huge and pass.
  const bool fits = found == GSME_MAGIC && poolLen <= secOff && secOff - poolLen >= SMS_HEADER;
  if (!fits) {
    g.modeFlags = static_cast<uint8_t>((g.modeFlags | GSM_MODE_CSD | GSM_MODE_SMS) &
                                       ~(GSM_MODE_GPRS | GSM_MODE_IDLE_REL | GSM_MODE_OPERATOR));
    g.linkFlags = static_cast<uint8_t>((g.linkFlags | GSM_LINK_LOADED) & ~GSM_LINK_IPDEST);
    // A good magic with a pool that does not fit is stored as 0, so that sectionPresent stays
    // false; another value is kept as found.
    g.sectionMagic = found == GSME_MAGIC ? 0 : found;
    g.idleSeconds = 0;
    g.operatorName = nullptr;
    g.releaseReg = g.holdTimeReg = 0;
    return 0;
  }
  g.sectionMagic = GSME_MAGIC;
  g_sec.rec = UTIL_Record{table + secOff, secLen};
  g_sec.pool = UTIL_Record{table + secOff - poolLen, poolLen};
  const uint8_t a = g_sec.rec.byte(FLAGS_A) | 0x01, b = g_sec.rec.byte(FLAGS_B);
  // The low four bits are replaced and the rest kept. Flags A of 0x46 become 0x47 with the forced
  // data bit, giving 7 plus the idle-release bit, so 0x0F.
  g.modeFlags = static_cast<uint8_t>((g.modeFlags & ~0x0F) | (a & 0x07) | ((a & 0x40) ? GSM_MODE_IDLE_REL : 0));
  g.statusReg = g_sec.rec.dword(OFF_STATUS);
  if (b & 0x04) g.modeFlags |= GSM_MODE_OPERATOR;
  else g.modeFlags &= static_cast<uint8_t>(~GSM_MODE_OPERATOR);
  g.operatorName = nullptr;
  if (g.modeFlags & GSM_MODE_OPERATOR) {
    // The operator name has no offset field: it starts right behind the port text, at that text's
    // offset plus length. If this lies beyond the pool, the operator setting is dropped.
    uint32_t at = g_sec.rec.word(OFF_PORT) + static_cast<uint32_t>(g_sec.rec.word(OFF_PORT + 2));
    if (at <= poolLen) g.operatorName = g_sec.pool.data + at;
    else g.modeFlags &= static_cast<uint8_t>(~GSM_MODE_OPERATOR);
  }
  const uint8_t idle = g_sec.rec.byte(IDLE_SECONDS);
  g.idleSeconds = idle < 10 ? 10 : idle;
  if (a & 0x20) g.linkFlags |= GSM_LINK_IPDEST;
  else g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_IPDEST);
  g.modeFlags |= GSM_MODE_CSD;
  g.linkFlags |= GSM_LINK_LOADED;
  if (g.modeFlags & GSM_MODE_GPRS) GSM_UsePortChoices(PORTLIST_GPRS);
  if (b & 0x10) {
    g.releaseReg = g_sec.rec.dword(OFF_RELEASE);
    g.holdTimeReg = g_sec.rec.dword(OFF_HOLD);
  } else {
    g.releaseReg = g.holdTimeReg = 0;
  }
  // It reads g_sec and sectionMagic, so both must be in place by now.
  string_init();
  const uint32_t debugReg = g_sec.rec.dword(OFF_DEBUG);
  if (debugReg) {
    DbgLog.maskAddress = debugReg;
    DbgLog.enable = 1;
  } else {
    DbgLog.enable = 0;
  }
  return 1;
}

void string_init() {
  if (!sectionPresent()) return;
  char t[128];
  size_t n = configText(OFF_APN, t, 100);
  AT_SetParam(5, t, static_cast<uint32_t>(n));
  n = configText(OFF_USER, t, 22);
  AT_SetParam(7, t, static_cast<uint32_t>(n));
  n = configText(OFF_PASSWORD, t, 22);
  AT_SetParam(8, t, static_cast<uint32_t>(n));
  ModemConnRequest& z = zentio_sock_conn_info;
  z = ModemConnRequest{};
  z.socket = 1;
  poolText(OFF_PORT, t, 22);
  z.port = static_cast<uint16_t>(std::strtoul(t, nullptr, 10));
  z.address = destination();
  z.flags = z.address ? SOCK_F_DIAL : 0;
}

// Writes the text of one setting to dest and sets flag to 1 when it did. The caller provides the
// room: 104 bytes for kind 4, 64 for kind 5, the size of destText for kind 7.
void GSMGPRSParm(char* dest, uint16_t* flag, int kind) {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  uint16_t dummy;
  if (!flag) flag = &dummy;
  *flag = 0;
  if (!dest) return;
  if (!sectionPresent()) {
    dest[0] = static_cast<char>(0xFF);
    dest[1] = 0;
    g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_LOADED);
    return;
  }
  dest[0] = 0;
  char t[128];
  switch (kind) {
    case 0:
      *flag = (g_sec.rec.byte(FLAGS_A) & 0x08) ? 1 : 0;
      return;
    case 1: poolText(OFF_PAD_FWD, dest, 22); break;
    case 2: poolText(OFF_PAD_BLOCK, dest, 22); break;
    case 3: poolText(OFF_PAD_TIMEOUT, dest, 22); break;
    case 6: poolText(OFF_PORT, dest, 22); break;
    case 4: {
      size_t n = configText(OFF_APN, t, 100);
      AT_SetParam(5, t, static_cast<uint32_t>(n));
      std::snprintf(dest, 104, "\"%.101s\"", t);
      break;
    }
    case 5: {
      char pw[32];
      size_t n = configText(OFF_USER, t, 22);
      AT_SetParam(7, t, static_cast<uint32_t>(n));
      n = configText(OFF_PASSWORD, pw, 22);
      AT_SetParam(8, pw, static_cast<uint32_t>(n));
      std::snprintf(dest, 64, "\"%.23s,%.23s\",0", t, pw);
      break;
    }
    case 7: {
      if (GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_STATE) != 2) return;
      if (g.modeFlags & GSM_MODE_CSD) {
        std::strcpy(g.destText, "1");
      } else {
        uint32_t a = destination();
        int n = std::snprintf(g.destText, sizeof g.destText, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF,
                              (a >> 8) & 0xFF, a & 0xFF);
        if (g.destFlags & 0x01) {
          poolText(OFF_PORT, t, 22);  // at most 22 characters: the whole destination fits
          std::snprintf(g.destText + n, sizeof g.destText - static_cast<size_t>(n), "/%.22s", t);
        } else if (!(g.linkFlags & GSM_LINK_IPDEST)) {
          std::snprintf(g.destText + n, sizeof g.destText - static_cast<size_t>(n), "/18501");
        }
      }
      // The driver passes destText itself as dest, and memcpy must not be given overlapping
      // ranges.
      if (dest != g.destText) std::memcpy(dest, g.destText, std::strlen(g.destText) + 1);
      break;
    }
    default:
      return;
  }
  *flag = 1;
}

// The owner holds the modem now and reservedBy is in line for it: a reservation keeps others from
// acquiring until it is used or released. In general 1 means granted or done and 0 refused or not
// finished; an acquire gives 2 to the present owner.
uint32_t GSMGPRSRsrcMngr(int user, int request) {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  switch (request) {
    case GSM_REQ_OWNER:
      return (g.owner == user || g.owner == 0) ? 1 : 0;
    case GSM_REQ_STATE:
      if (g.owner == GSM_USER_SMS) return 5;
      if (g.owner == GSM_USER_EMAIL) return 7;
      return g.owner;
    case GSM_REQ_RESERVE:
      if (g.reservedBy == 0 || (user == GSM_USER_EMAIL && g.owner == GSM_USER_SMS) ||
          ((user == GSM_USER_MODEM || user == GSM_USER_LINK) && g.owner == GSM_USER_EMAIL)) {
        g.reservedBy = static_cast<uint8_t>(user);
        return 1;
      }
      return 0;
    case GSM_REQ_ACQUIRE:
      if (g.reservedBy && g.reservedBy != user) return g.owner == user ? 2 : 0;
      if (g.owner == user) return 2;
      // A suspended data call is resumed before ownership changes, which takes several calls
      // returning 0. SMS and e-mail skip this and leave it suspended.
      if ((user == GSM_USER_MODEM || user == GSM_USER_LINK) && (g.ctlFlags & GSM_CTL_SUSPENDED)) {
        if (!resumeSuspended()) return 0;
        if (g.ctlFlags & GSM_CTL_SUSPENDED) return 0;
      }
      g.owner = static_cast<uint8_t>(user);
      g.reservedBy = 0;
      g.idleStart = 0;
      return 1;
    case GSM_REQ_IDLE:
      return idleRelease(user);
    case GSM_REQ_DISCONNECT:
      if (g.owner != user) return 1;
      return GSMSMSDisconnect(modemPort(),
                              user == GSM_USER_SMS ? !(g.ctlFlags & GSM_CTL_SUSPENDED) : 1) ? 1 : 0;
    case GSM_REQ_RELEASE:
      if (g.reservedBy == user) g.reservedBy = 0;
      if (g.owner == user) {
        // Release has to be repeated while it returns 0; ownership is kept until the line is down.
        if ((user == GSM_USER_MODEM || user == GSM_USER_LINK) && !GSMSMSDisconnect(modemPort(), 1)) return 0;
        g.owner = 0;
      } else if (user == GSM_USER_SMS && g.owner == GSM_USER_MODEM) {
        g.owner = 0;
        g.reservedBy = 0;
      }
      if (user == GSM_USER_SMS || user == GSM_USER_EMAIL) g.reservedBy = 0;
      return 1;
    default:
      return 0;
  }
}

int GSMPlcReg_Get(void* dst, uint32_t address, uint32_t bits) {
  return regAddressAllowed(address) ? PlcReg_Get(dst, address, bits) : 0;
}
int GSMPlcReg_Set(uint32_t address, const void* src, uint32_t bits) {
  return regAddressAllowed(address) ? PlcReg_Set(address, src, bits) : 0;
}
int SMSPlcReg_Get(void* dst, uint32_t address, uint32_t bits) { return GSMPlcReg_Get(dst, address, bits); }
int SMSPlcReg_Set(uint32_t address, const void* src, uint32_t bits) { return GSMPlcReg_Set(address, src, bits); }

int GSMTimer(int32_t duration) {
  // Nonzero starts the time-out, 0 asks whether it has run out. One time-out serves all callers,
  // so a new start replaces the running one. A negative duration never expires. Ten thousand ticks
  // are one second.
  if (duration != 0) {
    g_timerStart = FPGA_GetFrt();
    g_timerDuration = duration;
  }
  int32_t since = static_cast<int32_t>(FPGA_GetFrt() - g_timerStart);
  return g_timerDuration > 0 && since >= g_timerDuration ? 1 : 0;
}

// Operator name prepared for selection: upper case, leading blanks dropped,
// ended at a blank that is not followed by a printable character.
int GSMGPRSOprtor() {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  AT_SetParam(4, "", 0);
  if (!g.operatorName || !sectionPresent()) return 0;
  char raw[23] = {};
  if (g_sec.rec.byte(FLAGS_B) & 0x08) {
    registerText(UTIL_GetDword(g.operatorName), raw, 22);
  } else {
    const uint8_t* end = g_sec.rec.data;
    size_t n = 0;
    for (const uint8_t* p = g.operatorName; p < end && n < 22; ++p) raw[n++] = static_cast<char>(*p);
    raw[n] = 0;
  }
  char name[23] = {};
  size_t n = 0, i = 0;
  while (raw[i] == ' ') ++i;
  for (; raw[i] && n < 21; ++i) {
    char c = raw[i];
    if (c == ' ') {
      char next = raw[i + 1];
      if (!(next > ' ' && next <= 'z')) break;
    } else if (static_cast<unsigned char>(c) < ' ') {
      break;
    }
    name[n++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  name[n] = 0;
  bool digits = n > 0;
  for (size_t k = 0; k < n; ++k)
    if (name[k] < '0' || name[k] > '9') digits = false;
  NumericOprtCode = digits ? 1 : 0;
  if (digits) {
    // The code goes to the selection command with its closing double quote:
    // it is cut to what the operator code holds with the quote and the end.
    n = std::min(n, sizeof g.operatorCode - 2);
    name[n] = 0;
    std::memcpy(NWOprtrName, name, n);
    // The closing quote is stored here because state 9 of the driver writes the opening one alone.
    NWOprtrName[n] = '"';
    NWOprtrName[n + 1] = 0;
  } else {
    std::memcpy(NWOprtrName, name, n + 1);
  }
  AT_SetParam(4, name, static_cast<uint32_t>(n));
  return static_cast<int>(n);
}

// The hooks stay installed, and the choice list is set without calling them. With g_lastCrc 0 the
// next GSMGPRSParmInit loads the table again, provided that its CRC is not 0.
void GSMGPRS_ResetState() {
  GSMGPRSInfo_St = GsmGprsInfo{};
  zentio_sock_conn_info = ModemConnRequest{};
  std::memset(NWOprtrName, 0, sizeof NWOprtrName);
  std::memset(LastNWOprtrName, 0, sizeof LastNWOprtrName);
  NumericOprtCode = 0;
  ProgPortChoices = PORTLIST_DEFAULT;
  g_sec = Section{};
  g_lastCrc = 0;
  g_timerDuration = 0;
  g_timerStart = 0;
  g_resumeSent = false;
  GSMDriver_ResetState();
}
