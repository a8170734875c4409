// Wi-Fi state machine: applies the downloaded settings (or register and page
// changes), commands the Wi-Fi script through the master script's pipe,
// waits for its effect with time-outs (FrtTicks), reads the access point's
// result, the scan list and the client's link, and publishes a status word.
#include "net/wifi.h"

#include "core/base/cmd_state.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "net/dpr.h"
#include "net/enet.h"
#include "net/nx_api.h"
#include "platform/net_sim.h"
#include "platform/platform.h"
#include "platform/plat_log.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

WifiConfig wifiConf;
WifiControl wifiCntFlw;
WifiMenuInfo wifiMenuCntInfo;
uint16_t statusRegVal;

namespace {

constexpr uint32_t kPresenceTicks = 10000;    // 1 s
constexpr uint32_t kApPollTicks = 20000;      // 2 s
constexpr uint32_t kApStartTicks = 200000;    // 20 s
constexpr uint32_t kScanTicks = 50000;        // 5 s
constexpr uint32_t kClientTicks = 100000;     // 10 s
constexpr uint32_t kDisableTicks = 30000;     // 3 s
constexpr uint32_t kLoadTicks = 200000;       // 20 s
constexpr uint32_t kUnloadTicks = 20000;      // 2 s
constexpr uint32_t kSteadyTicks = 50000;      // 5 s
constexpr int kApStartsMax = 5;
constexpr int kRecordsMax = 40;
constexpr size_t kSsidMax = 32;            // a network name's bytes
constexpr size_t kScanLineMax = 80;        // an entry's line: name, colon, level
constexpr size_t kScanBytesMax = 64 * 1024;  // of a scan file, read at most
constexpr char kAllowed[] = "~!@#$%^*_+-=.";
constexpr char kDefaultSsid[] = "StjpnuTIY";
constexpr char kDefaultPass[] = "WobselQJK";
constexpr char kRenew[] = "/root/bin/renew_udhcpc.sh\n";
const char* const kVendorFile = "/sys/devices/platform/fsl-ehci.0/usb2/2-1/idVendor";
const char* const kProductFile = "/sys/devices/platform/fsl-ehci.0/usb2/2-1/idProduct";

uint8_t g_raw[WIFI_CONFIG_SIZE];      // the record as last read
uint8_t g_applied[WIFI_CONFIG_SIZE];  // the record the machine runs with
uint16_t g_ioCrc;
bool g_changed;      // the I/O configuration was written
int g_afterDownload;  // passes since its download ended
uint32_t g_stepTimer, g_apPoll, g_apTimeout, g_presenceTimer, g_steadyTimer;
int g_failures;
int g_missingPasses;
WifiView g_mirrored;

uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void parseConfig() {
  const uint8_t* b = g_raw;
  WifiConfig& c = wifiConf;
  c.flags = static_cast<uint16_t>(b[0] | b[1] << 8);
  c.useApOptions = b[2];
  c.apOption = b[3];
  c.mode = b[4];
  c.apSecurity = b[5];
  c.clientOption = b[6];
  c.apChannel = static_cast<uint16_t>(b[7] | b[8] << 8);
  uint32_t* regs[] = {&c.modeReg,       &c.apSsidReg,     &c.apPassReg,       &c.apSecurityReg, &c.apChannelReg,
                      &c.clientSsidReg, &c.clientPassReg, &c.clientOptionReg, &c.statusReg};
  for (int k = 0; k < 9; ++k) *regs[k] = le32(b + 9 + 4 * k);
  std::memcpy(c.apSsid, b + 45, 32);
  std::memcpy(c.apPass, b + 77, 32);
  std::memcpy(c.clientSsid, b + 109, 32);
  std::memcpy(c.clientPass, b + 141, 32);
  std::memcpy(c.country, b + 173, 32);
  c.applyReg = le32(b + 205);
}

uint16_t regWord(uint32_t address) {
  uint16_t v = 0;
  PlcReg_Get(&v, address, 16);
  return v;
}

void setRegWord(uint32_t address, uint16_t v) { PlcReg_Set(address, &v, 16); }

// A text of at most n characters from n bytes of registers.
void regText(uint32_t address, size_t n, char* out) {
  uint8_t buf[32] = {0};
  PlcReg_Get(buf, address, static_cast<uint32_t>(8 * n));
  size_t k = 0;
  while (k < n && buf[k]) {
    out[k] = static_cast<char>(buf[k]);
    ++k;
  }
  out[k] = 0;
}

void setRegText(uint32_t address, size_t n, const char* text) {
  uint8_t buf[32] = {0};
  std::strncpy(reinterpret_cast<char*>(buf), text, n);
  PlcReg_Set(address, buf, static_cast<uint32_t>(8 * n));
}

// A text of the record's 32-byte fields, at most n characters.
void confText(const char* field, size_t n, char* out) {
  size_t k = 0;
  while (k < n && k < 32 && field[k]) {
    out[k] = field[k];
    ++k;
  }
  out[k] = 0;
}

// The record's field holds 32 characters, without a terminator when full
// (as a downloaded one may): a network name of 32 bytes is kept whole.
void setConfText(char* field, const char* text) {
  std::memset(field, 0, 32);
  std::memcpy(field, text, strnlen(text, 32));
}

// A setting's text: from its register (regBytes) when its flag says so,
// else the record's field (32 characters at most).
void settingText(uint16_t flag, uint32_t reg, size_t regBytes, const char* field, char* out) {
  if (wifiConf.flags & flag) regText(reg, regBytes, out);
  else confText(field, 32, out);
}

void putSettingText(uint16_t flag, uint32_t reg, char* field, size_t n, const char* text) {
  if (wifiConf.flags & flag) setRegText(reg, n, text);
  else setConfText(field, text);
}

uint16_t settingWord(uint16_t flag, uint32_t reg, uint16_t value) { return (wifiConf.flags & flag) ? regWord(reg) : value; }

uint32_t channelOf(uint32_t code) { return code == 1 ? 1 : code == 2 ? 6 : code == 3 ? 11 : 0; }
uint32_t codeOfChannel(uint32_t ch) { return ch == 1 ? 1 : ch == 6 ? 2 : ch == 11 ? 3 : 0; }

void setFailures(int n) {
  g_failures = n;
  statusRegVal = static_cast<uint16_t>((statusRegVal & ~WIFI_ST_FAILURES) | ((n & 0xF) << 12));
}

// The page sees the machine's view whenever something changed. A value the
// page has set and asked for stays until its request is served: the machine
// may change its view in a step that does not serve requests (an access
// point that failed to start), and the page's new value would be lost.
void mirror() {
  if (std::memcmp(&g_mirrored, &wifiCntFlw.v, sizeof g_mirrored) == 0) return;
  g_mirrored = wifiCntFlw.v;
  const WifiView page = wifiMenuCntInfo.v;
  const uint32_t rq = wifiMenuCntInfo.request;
  WifiView& p = wifiMenuCntInfo.v;
  p = wifiCntFlw.v;
  if (rq & WIFI_RQ_MODE) p.requestedMode = page.requestedMode;
  if (rq & WIFI_RQ_AP_SSID) std::memcpy(p.apSsid, page.apSsid, sizeof p.apSsid);
  if (rq & WIFI_RQ_AP_PASS) std::memcpy(p.apPass, page.apPass, sizeof p.apPass);
  if (rq & WIFI_RQ_AP_SECURITY) p.apSecurity = page.apSecurity;
  if (rq & WIFI_RQ_AP_ADDRESS) p.apAddress = page.apAddress;
  if (rq & WIFI_RQ_AP_CHANNEL) p.apChannel = page.apChannel;
  if (rq & WIFI_RQ_CL_SSID) std::memcpy(p.clientSsid, page.clientSsid, sizeof p.clientSsid);
  if (rq & WIFI_RQ_CL_PASS) std::memcpy(p.clientPass, page.clientPass, sizeof p.clientPass);
  if (rq & WIFI_RQ_PAGE_FLAG) p.pageFlag = page.pageFlag;
}

// Apply again: directly when Wi-Fi is off, else off first.
void reapply() {
  WifiControl& w = wifiCntFlw;
  w.v.requestedMode = w.currentMode == WIFI_OFF ? WIFI_APPLY : WIFI_OFF;
  w.retry = 1;
}

uint32_t apAddressOfConfig() {
  uint32_t a = Dpr_Configuration[3].ipAddress;
  if (a == 0) {
    a = WIFI_AP_DEFAULT_ADDRESS;
    Dpr_Configuration[3].ipAddress = a;
    Enet_IpInstance[3].ipAddress = a;
  }
  return a;
}

// One line of the scan list, "SSID:signal": the SSID is the text before the
// last colon. A name the client could not join by (empty, or longer than a
// network name's 32 bytes) is no entry.
bool scanEntry(char* line, WifiScanEntry* e) {
  size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\r') line[--n] = 0;
  char* colon = std::strrchr(line, ':');
  if (!colon) return false;
  size_t len = static_cast<size_t>(colon - line);
  if (len == 0 || len > kSsidMax) return false;
  std::memcpy(e->ssid, line, len);
  e->ssid[len] = 0;
  long level = std::strtol(colon + 1, nullptr, 10);
  e->signal = static_cast<int8_t>(level < -128 ? -128 : level > 127 ? 127 : level);
  return true;
}

// ---- Steps ----------------------------------------------------------------------------

void stepAccessPoint() {
  WifiControl& w = wifiCntFlw;
  if (w.currentMode != w.v.requestedMode) {
    PLAT_Unlink(WIFI_AP_STATUS_FILE);
    w.modeSwitching = 1;
    sendCmdToMscript("apMode");
    w.currentMode = WIFI_AP;
    nonBlkDelay(&g_apTimeout, 0, 0);
    nonBlkDelay(&g_apPoll, 0, 0);
  }
  int result = -1;  // -1 none yet, 0 running, 1 failed
  if (nonBlkDelay(&g_apPoll, kApPollTicks, 1)) {
    nonBlkDelay(&g_apPoll, 0, 0);
    char c = 0;
    if (PLAT_ReadFile(WIFI_AP_STATUS_FILE, &c, 1) == 1) {
      PLAT_Unlink(WIFI_AP_STATUS_FILE);
      if (c == '0') result = 0;
      else if (c >= '1' && c <= '4') result = 1;
    }
  }
  if (result < 0 && nonBlkDelay(&g_apTimeout, kApStartTicks, 1)) result = 1;
  if (result == 0) {
    statusRegVal |= WIFI_ST_AP;
    w.apRunning = 1;
    w.modeSwitching = 0;
    EnetAddressChanged(3);
    setFailures(0);
    w.step = WIFI_STEP_MONITOR;
  } else if (result == 1) {
    setFailures(g_failures + 1);
    statusRegVal &= static_cast<uint16_t>(~WIFI_ST_AP);
    w.apRunning = 0;
    w.modeSwitching = 0;
    w.v.requestedMode = WIFI_OFF;
    if (g_failures < kApStartsMax) w.retry = 1;
    w.step = WIFI_STEP_MONITOR;
  }
}

void stepClient() {
  WifiControl& w = wifiCntFlw;
  if (w.currentMode != WIFI_CLIENT) {
    // Network and pass phrase go into a command line: only texts the script
    // can take as they are; otherwise the client stays off.
    if (!wifiTextValid(w.v.clientSsid, 1, 32) || !wifiTextValid(w.v.clientPass, 0, 32)) {
      w.v.requestedMode = WIFI_OFF;
      w.retry = w.reload = 0;
      w.step = WIFI_STEP_MONITOR;
      return;
    }
    w.v.clientLink = 2;
    w.v.clientAddress = 0;
    sendCmdToMscript("stMode");
    w.currentMode = WIFI_CLIENT;
    nonBlkDelay(&g_stepTimer, 0, 0);
  }
  if (nonBlkDelay(&g_stepTimer, kClientTicks, 1)) w.step = WIFI_STEP_MONITOR;
}

void stepDisable() {
  WifiControl& w = wifiCntFlw;
  if (w.currentMode != WIFI_OFF) {
    w.v.clientLink = 0;
    w.v.clientSignal = 0;
    w.v.clientAddress = 0;
    Dpr_Configuration[2].ipAddress = 0;
    sendCmdToMscript("disable");
    w.currentMode = WIFI_OFF;
    nonBlkDelay(&g_stepTimer, 0, 0);
  }
  if (!nonBlkDelay(&g_stepTimer, kDisableTicks, 1)) return;
  w.clientConnected = w.apRunning = 0;
  statusRegVal &= static_cast<uint16_t>(~(WIFI_ST_AP | WIFI_ST_ASSOCIATED | WIFI_ST_AP_SSID_BAD | WIFI_ST_AP_PASS_BAD |
                                          WIFI_ST_DEFAULTS | WIFI_ST_SIGNAL));
  if (w.reload || w.retry) {
    w.v.requestedMode = WIFI_APPLY;
    w.retry = 0;
  }
  w.step = WIFI_STEP_MONITOR;
}

// A step that sends its command once and waits: true when it is over.
bool timedCommand(uint32_t mode, const char* command, uint32_t ticks) {
  WifiControl& w = wifiCntFlw;
  if (w.currentMode != mode) {
    sendCmdToMscript(command);
    w.currentMode = mode;
    nonBlkDelay(&g_stepTimer, 0, 0);
  }
  return nonBlkDelay(&g_stepTimer, ticks, 1) != 0;
}

// Register and page requests.
void serveRequests() {
  WifiControl& w = wifiCntFlw;
  WifiConfig& c = wifiConf;
  uint32_t rq = wifiMenuCntInfo.request;
  bool reapplied = false;
  if ((rq & ~WIFI_RQ_SCAN) == 0) {
    uint8_t apply = 0;
    if (c.applyReg) PlcReg_Get(&apply, c.applyReg, 1);
    if (apply) {
      uint8_t zero = 0;
      PlcReg_Set(c.applyReg, &zero, 1);
      setFailures(0);
      bool differs = false;
      if ((c.flags & WIFI_F_MODE) && regWord(c.modeReg) != w.savedMode) {
        w.savedMode = regWord(c.modeReg);
        differs = true;
      }
      auto text = [&](uint16_t flag, uint32_t reg, size_t n, char* inUse) {
        if (!(c.flags & flag)) return;
        char t[33];
        regText(reg, n, t);
        if (std::strcmp(t, inUse) != 0) {
          std::strcpy(inUse, t);
          differs = true;
        }
      };
      text(WIFI_F_AP_SSID, c.apSsidReg, 16, w.v.apSsid);
      text(WIFI_F_AP_PASS, c.apPassReg, 16, w.v.apPass);
      text(WIFI_F_CL_SSID, c.clientSsidReg, 32, w.v.clientSsid);
      text(WIFI_F_CL_PASS, c.clientPassReg, 32, w.v.clientPass);
      if (c.flags & WIFI_F_AP_CHANNEL) {
        uint32_t ch = channelOf(regWord(c.apChannelReg));
        if (ch != w.v.apChannel) {
          w.v.apChannel = ch;
          differs = true;
        }
      }
      if (c.flags & WIFI_F_AP_SECURITY) {
        uint32_t sec = regWord(c.apSecurityReg) == 1 ? WIFI_SECURED : WIFI_OPEN;
        if (sec != w.v.apSecurity) {
          w.v.apSecurity = sec;
          differs = true;
        }
      }
      if (differs) {
        reapply();
        reapplied = true;
      }
    }
  } else {
    const WifiView& page = wifiMenuCntInfo.v;
    if (rq & WIFI_RQ_MODE) {
      setFailures(0);
      if (page.requestedMode == WIFI_LOAD || page.requestedMode == WIFI_UNLOAD) {
        w.v.requestedMode = page.requestedMode;
      } else if (c.flags & WIFI_F_MODE) {
        setRegWord(c.modeReg, static_cast<uint16_t>(page.requestedMode));
      } else {
        c.mode = static_cast<uint8_t>(page.requestedMode);
      }
    }
    if (rq & WIFI_RQ_AP_SSID) putSettingText(WIFI_F_AP_SSID, c.apSsidReg, c.apSsid, 16, page.apSsid);
    if (rq & WIFI_RQ_AP_PASS) putSettingText(WIFI_F_AP_PASS, c.apPassReg, c.apPass, 16, page.apPass);
    if (rq & WIFI_RQ_AP_SECURITY) {
      uint16_t sec = page.apSecurity == WIFI_SECURED ? 1 : 0;
      if (c.flags & WIFI_F_AP_SECURITY) setRegWord(c.apSecurityReg, sec);
      else c.apSecurity = static_cast<uint8_t>(sec);
    }
    if (rq & WIFI_RQ_AP_ADDRESS) {
      uint32_t a = page.apAddress ? page.apAddress : WIFI_AP_DEFAULT_ADDRESS;
      Dpr_Configuration[3].ipAddress = a;
      w.v.apAddress = a;
      Enet_IpInstance[3].ipAddress = a;
    }
    if (rq & WIFI_RQ_AP_CHANNEL) {
      uint16_t code = static_cast<uint16_t>(codeOfChannel(page.apChannel));
      if (c.flags & WIFI_F_AP_CHANNEL) setRegWord(c.apChannelReg, code);
      else c.apChannel = code;
    }
    if (rq & WIFI_RQ_CL_SSID) putSettingText(WIFI_F_CL_SSID, c.clientSsidReg, c.clientSsid, 32, page.clientSsid);
    if (rq & WIFI_RQ_CL_PASS) putSettingText(WIFI_F_CL_PASS, c.clientPassReg, c.clientPass, 32, page.clientPass);
    if (rq & WIFI_RQ_PAGE_FLAG) {
      if (page.pageFlag) c.flags |= WIFI_F_PAGE;
      else c.flags &= static_cast<uint16_t>(~WIFI_F_PAGE);
    }
    bool loadRequest = (rq & WIFI_RQ_MODE) && (page.requestedMode == WIFI_LOAD || page.requestedMode == WIFI_UNLOAD);
    wifiMenuCntInfo.request = rq & WIFI_RQ_SCAN;
    if (!(rq & WIFI_RQ_SCAN) && !loadRequest) {
      reapply();
      reapplied = true;
    }
  }
  // The scan request holds while the page keeps it.
  if (rq & WIFI_RQ_SCAN) {
    if (w.savedMode == WIFI_CLIENT && (w.currentMode == WIFI_CLIENT || w.currentMode == WIFI_SCANNING)) {
      statusRegVal |= WIFI_ST_SCANNING;
      w.v.requestedMode = WIFI_SCANNING;
    }
  } else if (statusRegVal & WIFI_ST_SCANNING) {
    // Back to the client, unless the settings are applied again (a network
    // picked from the list comes with the scan's end): that ends in the
    // client with the new settings, where going straight back would join
    // the old network.
    statusRegVal &= static_cast<uint16_t>(~WIFI_ST_SCANNING);
    if (!reapplied) w.v.requestedMode = WIFI_CLIENT;
  }
}

void watchHardware() {
  WifiControl& w = wifiCntFlw;
  if (!w.v.hwPresent) {
    if (g_missingPasses++ == 0) {
      getMacAddress();
    } else {
      wifiMenuCntInfo.v.requestedMode = WIFI_OFF;
      w.v.requestedMode = WIFI_OFF;
    }
    w.reinitDone = 0;
  } else {
    g_missingPasses = 0;
  }
  if (w.v.hwPresent != w.lastPresent) {
    w.lastPresent = w.v.hwPresent;
    getMacAddress();
    // A module plugged in again takes up the configured mode.
    if (w.v.hwPresent && w.currentMode == WIFI_OFF) w.v.requestedMode = WIFI_APPLY;
  }
}

bool dispatch() {
  WifiControl& w = wifiCntFlw;
  if (w.currentMode == w.v.requestedMode) return false;
  switch (w.v.requestedMode) {
    case WIFI_OFF: w.step = WIFI_STEP_DISABLE; break;
    case WIFI_AP: w.step = WIFI_STEP_AP; break;
    case WIFI_CLIENT: w.step = WIFI_STEP_CLIENT; break;
    case WIFI_APPLY: w.step = WIFI_STEP_APPLY; break;
    case WIFI_LOAD: w.step = WIFI_STEP_LOAD; break;
    case WIFI_UNLOAD: w.step = WIFI_STEP_UNLOAD; break;
    case WIFI_SCANNING: w.step = WIFI_STEP_SCAN; break;
    default: w.step = WIFI_STEP_DISABLE; break;
  }
  uint32_t shown = w.step == WIFI_STEP_AP ? 1 : (w.step == WIFI_STEP_CLIENT || w.step == WIFI_STEP_SCAN) ? 2 : 0;
  wifiMenuCntInfo.v.requestedMode = shown;
  return true;
}

void clientLink() {
  WifiControl& w = wifiCntFlw;
  int link = 0, level = -256;
  getStModeStatus(&link, &level);
  bool was = w.clientConnected;
  if (link == 0 && level <= -256) {
    statusRegVal = static_cast<uint16_t>((statusRegVal & ~(WIFI_ST_ASSOCIATED | WIFI_ST_SIGNAL)) | WIFI_SIGNAL_WEAK);
    w.v.clientLink = 3;
    // No bars on the page for a link that is gone, as after the off step.
    w.v.clientSignal = 0;
    w.clientConnected = 0;
    if (was) {
      w.v.clientAddress = 0;
      Dpr_Configuration[2].ipAddress = 0;
      w.v.renewPending = 1;
    }
    return;
  }
  uint16_t cls = statusRegVal & WIFI_ST_SIGNAL;
  if (level >= -29) cls = WIFI_SIGNAL_STRONG;
  else if (level >= -66 && level <= -30) cls = WIFI_SIGNAL_GOOD;
  else if (level >= -79 && level <= -68) cls = WIFI_SIGNAL_FAIR;
  else if (level < -80) cls = WIFI_SIGNAL_WEAK;
  statusRegVal = static_cast<uint16_t>((statusRegVal & ~WIFI_ST_SIGNAL) | cls | WIFI_ST_ASSOCIATED);
  w.v.clientLink = 1;
  w.v.clientSignal = level;
  w.clientConnected = 1;
  if (w.v.renewPending) {
    // The host's DHCP client asks again instead of the address being read.
    w.v.renewPending = 0;
    Enet_MasterWrite(kRenew, sizeof kRenew - 1);
    return;
  }
  uint32_t address = 0, mask = 0;
  if (_nx_ip_address_get(&Enet_IpInstance[2], &address, &mask) != NX_SUCCESS) return;
  Dpr_Configuration[2].ipAddress = address;
  if (address != w.v.clientAddress) {
    w.v.clientAddress = address;
    EnetAddressChanged(2);
  }
}

void steadyState() {
  WifiControl& w = wifiCntFlw;
  if (w.currentMode == WIFI_CLIENT && nonBlkDelay(&g_steadyTimer, kSteadyTicks, 1)) {
    nonBlkDelay(&g_steadyTimer, 0, 0);
    clientLink();
  } else if (w.currentMode == WIFI_SCANNING && nonBlkDelay(&g_steadyTimer, kSteadyTicks, 1)) {
    nonBlkDelay(&g_steadyTimer, 0, 0);
    updateScanResult();
    sendCmdToMscript("scan");
  } else if (w.currentMode == WIFI_AP && w.apRunning && w.v.apAddress != Dpr_Configuration[3].ipAddress) {
    w.retry = 1;
    w.v.requestedMode = WIFI_OFF;
  }
}

void monitor() {
  serveRequests();
  watchHardware();
  if (!dispatch()) steadyState();
}

// A download wrote the I/O configuration: two passes after it ends the
// Wi-Fi record is read again and a changed one applied.
bool followDownload() {
  uint16_t crc = NvHdr_Crc(io_config_bl);
  if (crc != g_ioCrc) {
    g_ioCrc = crc;
    g_changed = true;
    g_afterDownload = 0;
    return true;
  }
  if (!g_changed || Cmd_Downloading) return false;
  if (++g_afterDownload == 1) return true;
  g_changed = false;
  wifiConfigDownload();
  if (std::memcmp(g_raw, g_applied, sizeof g_raw) != 0) {
    WifiControl& w = wifiCntFlw;
    w.v.requestedMode = w.currentMode == WIFI_OFF ? WIFI_APPLY : WIFI_OFF;
    w.reload = 1;
    w.step = WIFI_STEP_MONITOR;
  }
  return true;
}

}  // namespace

// ---- Entry points --------------------------------------------------------------------

void WiFi_Init() {
  WifiControl& w = wifiCntFlw;
  if (w.ctlSocket <= 0) w.ctlSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::snprintf(w.ifName, sizeof w.ifName, "%s", "mlan0");
  wifiHwStatus();
  w.lastPresent = w.v.hwPresent;
  getMacAddress();
  w.step = WIFI_STEP_APPLY;
  g_ioCrc = NvHdr_Crc(io_config_bl);
  g_changed = false;
  w.currentMode = 4;
  w.reload = 1;
  wifiConfigDownload();
  statusRegVal = 0;
  setWifiStatusReg(0, statusRegVal, 16);
  nonBlkDelay(&g_presenceTimer, 0, 0);
  mirror();
}

int WiFi_Scan() {
  WifiControl& w = wifiCntFlw;
  setWifiStatusReg(0, statusRegVal, 16);
  if (nonBlkDelay(&g_presenceTimer, kPresenceTicks, 1)) {
    nonBlkDelay(&g_presenceTimer, 0, 0);
    wifiHwStatus();
    if (!w.macKnown) getMacAddress();
  }
  if (followDownload()) {
    mirror();
    return 1;
  }
  switch (w.step) {
    case WIFI_STEP_APPLY:
      if (w.reload) {
        wifiConfigDownload();
        w.reload = 0;
      }
      wifiApplyConfig();
      w.step = WIFI_STEP_MONITOR;
      break;
    case WIFI_STEP_AP: stepAccessPoint(); break;
    case WIFI_STEP_SCAN:
      // A new scan starts from an empty list: the page shows its animation
      // until the script's list comes, never an old one as the current (nor
      // the file the last scan's repeated command left).
      if (w.currentMode != WIFI_SCANNING) {
        std::memset(w.v.scanList, 0, sizeof w.v.scanList);
        w.v.scanCount = 0;
        PLAT_Unlink(WIFI_SCAN_FILE);
      }
      if (timedCommand(WIFI_SCANNING, "scan", kScanTicks)) w.step = WIFI_STEP_MONITOR;
      break;
    case WIFI_STEP_CLIENT: stepClient(); break;
    case WIFI_STEP_DISABLE: stepDisable(); break;
    case WIFI_STEP_LOAD:
      if (timedCommand(WIFI_LOAD, "load", kLoadTicks)) {
        getMacAddress();
        w.v.requestedMode = w.savedMode;
        w.step = WIFI_STEP_MONITOR;
      }
      break;
    case WIFI_STEP_UNLOAD:
      if (timedCommand(WIFI_UNLOAD, "unLoad", kUnloadTicks)) {
        getMacAddress();
        w.step = WIFI_STEP_MONITOR;
      }
      break;
    default: monitor(); break;
  }
  mirror();
  return 1;
}

int WiFi_Mode() {
  const WifiControl& w = wifiCntFlw;
  if (!w.v.hwPresent) return 0;
  if (w.currentMode == WIFI_AP) return 1;
  if (w.currentMode == WIFI_CLIENT || w.currentMode == WIFI_SCANNING) return 2;
  return 0;
}

int wifiConfigDownload() {
  uint32_t len = NvHdr_Length(io_config_bl);
  if (len > NV_IOCONFIG_SIZE - NV_HDR) len = NV_IOCONFIG_SIZE - NV_HDR;
  const uint8_t* body = io_config_bl + NV_HDR;
  uint32_t pos = 0;
  // A configuration without the record runs Wi-Fi off.
  std::memset(g_raw, 0, sizeof g_raw);
  int found = 0;
  for (int n = 0; n < kRecordsMax && pos + 4 <= len; ++n) {
    uint16_t id = static_cast<uint16_t>(body[pos] | body[pos + 1] << 8);
    uint16_t l = static_cast<uint16_t>(body[pos + 2] | body[pos + 3] << 8);
    if (l == 0xFFFF) break;
    if (id == WIFI_CONFIG_ID) {
      uint32_t have = len - pos - 4;
      uint32_t n = l < WIFI_CONFIG_SIZE ? l : WIFI_CONFIG_SIZE;
      std::memcpy(g_raw, body + pos + 4, n < have ? n : have);
      found = 1;
      break;
    }
    pos += 4 + ((l + 3u) & ~3u);
  }
  parseConfig();
  return found;
}

void wifiApplyConfig() {
  WifiControl& w = wifiCntFlw;
  WifiConfig& c = wifiConf;
  WifiView& v = w.v;
  std::memcpy(g_applied, g_raw, sizeof g_applied);
  uint16_t mode = settingWord(WIFI_F_MODE, c.modeReg, c.mode);
  if (mode == WIFI_AP) {
    w.savedMode = WIFI_AP;
    v.requestedMode = WIFI_AP;
    // Texts are taken whole (a register holds 16 characters, the record 32)
    // so that a long one is refused rather than silently cut.
    char ssid[33], pass[33];
    settingText(WIFI_F_AP_SSID, c.apSsidReg, 16, c.apSsid, ssid);
    settingText(WIFI_F_AP_PASS, c.apPassReg, 16, c.apPass, pass);
    v.apSecurity = settingWord(WIFI_F_AP_SECURITY, c.apSecurityReg, c.apSecurity) == 1 ? WIFI_SECURED : WIFI_OPEN;
    v.apAddress = apAddressOfConfig();
    v.apChannel = channelOf(settingWord(WIFI_F_AP_CHANNEL, c.apChannelReg, c.apChannel));
    // The country goes into the script's command line: two letters only.
    bool ownCountry = c.useApOptions == 1 && std::isalpha(static_cast<unsigned char>(c.country[0])) &&
                      std::isalpha(static_cast<unsigned char>(c.country[1]));
    v.apOption = c.useApOptions == 1 ? (c.apOption & 1) : 1;
    std::snprintf(v.country, sizeof v.country, "%.2s", ownCountry ? c.country : "US");
    bool ssidOk = wifiTextValid(ssid, 4, 16), passOk = wifiTextValid(pass, 8, 16);
    statusRegVal &= static_cast<uint16_t>(~(WIFI_ST_AP_SSID_BAD | WIFI_ST_AP_PASS_BAD | WIFI_ST_DEFAULTS));
    if (!ssidOk) statusRegVal |= WIFI_ST_AP_SSID_BAD;
    if (!passOk) statusRegVal |= WIFI_ST_AP_PASS_BAD;
    if (!ssidOk || !passOk) {
      std::strcpy(ssid, kDefaultSsid);
      std::strcpy(pass, kDefaultPass);
      putSettingText(WIFI_F_AP_SSID, c.apSsidReg, c.apSsid, 16, ssid);
      putSettingText(WIFI_F_AP_PASS, c.apPassReg, c.apPass, 16, pass);
      statusRegVal |= WIFI_ST_DEFAULTS;
    }
    std::strcpy(v.apSsid, ssid);
    std::strcpy(v.apPass, pass);
  } else if (mode == WIFI_CLIENT) {
    w.savedMode = WIFI_CLIENT;
    v.requestedMode = WIFI_CLIENT;
    settingText(WIFI_F_CL_SSID, c.clientSsidReg, 32, c.clientSsid, v.clientSsid);
    settingText(WIFI_F_CL_PASS, c.clientPassReg, 32, c.clientPass, v.clientPass);
    v.clientOption = static_cast<uint8_t>(settingWord(WIFI_F_CL_OPTION, c.clientOptionReg, c.clientOption));
    v.pageFlag = (c.flags & WIFI_F_PAGE) ? 1 : 0;
  } else {
    v.requestedMode = WIFI_OFF;
  }
}

void sendCmdToMscript(const char* command) {
  const WifiView& v = wifiCntFlw.v;
  char line[256];
  int n;
  if (!std::strcmp(command, "apMode")) {
    char address[16];
    getIpString(v.apAddress, address);
    n = std::snprintf(line, sizeof line, "%s %s %s %s %s %d %d %d %s\n", WIFI_SCRIPT, command, v.apSsid, v.apPass,
                      address, static_cast<int>(v.apSecurity), static_cast<int>(v.apChannel),
                      static_cast<int>(v.apOption), v.country);
  } else if (!std::strcmp(command, "stMode")) {
    n = std::snprintf(line, sizeof line, "%s %s %s %s\n", WIFI_SCRIPT, command, v.clientSsid, v.clientPass);
  } else {
    n = std::snprintf(line, sizeof line, "%s %s\n", WIFI_SCRIPT, command);
  }
  if (n > 0 && n < static_cast<int>(sizeof line)) Enet_MasterWrite(line, static_cast<size_t>(n));
}

void wifiHwStatus() {
  char vendor[8] = {0}, product[8] = {0};
  if (PLAT_ReadFile(kVendorFile, vendor, 7) < 0 || PLAT_ReadFile(kProductFile, product, 7) < 0) return;
  unsigned long v = std::strtoul(vendor, nullptr, 16), p = std::strtoul(product, nullptr, 16);
  bool present = v == 0x1286 && (p == 0x2049 || p == 0x204A);
  wifiCntFlw.v.hwPresent = present ? 1 : 0;
  if (present) statusRegVal |= WIFI_ST_PRESENT;
  else statusRegVal &= static_cast<uint16_t>(~WIFI_ST_PRESENT);
}

void getMacAddress() {
  WifiControl& w = wifiCntFlw;
  WifiView& v = w.v;
  uint8_t m[6];
  if (w.ctlSocket < 0) {
    std::snprintf(v.macText, sizeof v.macText, "%s", v.hwPresent ? ">>:>>:>>:>>:>>:>>" : "00:00:00:00:00:00");
    v.macValid = 0;
  } else if (PLAT_NetIfGetMac(w.ifName, m) == 0) {
    std::snprintf(v.macText, sizeof v.macText, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", m[0], m[1], m[2], m[3], m[4], m[5]);
    v.macValid = 1;
    w.macKnown = 1;
  } else {
    std::snprintf(v.macText, sizeof v.macText, "%s", v.hwPresent ? "XX:XX:XX:XX:XX:XX" : "00:00:00:00:00:00");
    v.macValid = 0;
  }
}

void updateScanResult() {
  if (PLAT_Access(WIFI_SCAN_FILE, F_OK) != 0) return;
  FILE* f = PLAT_Fopen(WIFI_SCAN_FILE, "r");
  if (!f) {
    PLAT_LogLimited("net", "%s: %s", WIFI_SCAN_FILE, std::strerror(errno));
    return;
  }
  WifiView& v = wifiCntFlw.v;
  std::memset(v.scanList, 0, sizeof v.scanList);
  // Lines are read whole: the rest of one too long for an entry is skipped,
  // never taken for a network of its own; a file of any size is read only
  // as far as the list needs.
  int n = 0;
  size_t total = 0, len = 0;
  bool tooLong = false;
  char line[kScanLineMax];
  int c = 0;
  while (n < WIFI_SCAN_ENTRIES && total < kScanBytesMax && (c = std::getc(f)) != EOF) {
    ++total;
    if (c != '\n') {
      if (len < sizeof line - 1) line[len++] = static_cast<char>(c);
      else tooLong = true;
      continue;
    }
    line[len] = 0;
    if (!tooLong && scanEntry(line, &v.scanList[n])) ++n;
    len = 0;
    tooLong = false;
  }
  if (c == EOF && len > 0 && !tooLong && n < WIFI_SCAN_ENTRIES) {
    line[len] = 0;
    if (scanEntry(line, &v.scanList[n])) ++n;
  }
  std::fclose(f);
  // The index of the last entry; 0 also while none is there.
  v.scanCount = n > 0 ? static_cast<uint32_t>(n - 1) : 0;
  PLAT_Unlink(WIFI_SCAN_FILE);
  PLAT_Sync();
}

void setWifiStatusReg(uint32_t offset, uint32_t value, int bits) {
  if (!wifiConf.statusReg) return;
  uint32_t address = wifiConf.statusReg + offset;
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 24)};
  if (bits == 1) b[0] = value ? 1 : 0;
  if (bits == 1 || bits == 8 || bits == 16 || bits == 32) PlcReg_Set(address, b, static_cast<uint32_t>(bits));
}

int nonBlkDelay(uint32_t* timer, uint32_t ticks, int wait) {
  uint32_t now = FPGA_GetFrt();
  if (wait == 0) {
    *timer = now;
    return 0;
  }
  if (now - *timer > ticks) {
    *timer = 0;
    return 1;
  }
  return 0;
}

void getIpString(uint32_t a, char* text) {
  std::snprintf(text, 16, "%d.%d.%d.%d", static_cast<int>(a >> 24), static_cast<int>((a >> 16) & 0xFF),
                static_cast<int>((a >> 8) & 0xFF), static_cast<int>(a & 0xFF));
}

bool wifiTextValid(const char* text, size_t min, size_t max) {
  size_t n = std::strlen(text);
  if (n < min || n > max) return false;
  for (size_t k = 0; k < n; ++k)
    if (!std::isalnum(static_cast<unsigned char>(text[k])) && !std::strchr(kAllowed, text[k])) return false;
  return true;
}

void WiFi_Reset() {
  if (wifiCntFlw.ctlSocket > 0) ::close(wifiCntFlw.ctlSocket);
  wifiConf = WifiConfig{};
  wifiCntFlw = WifiControl{};
  wifiCntFlw.ctlSocket = -1;
  wifiMenuCntInfo = WifiMenuInfo{};
  statusRegVal = 0;
  std::memset(g_raw, 0, sizeof g_raw);
  std::memset(g_applied, 0, sizeof g_applied);
  g_ioCrc = 0;
  g_changed = false;
  g_afterDownload = 0;
  g_stepTimer = g_apPoll = g_apTimeout = g_presenceTimer = g_steadyTimer = 0;
  g_failures = 0;
  g_missingPasses = 0;
  g_mirrored = WifiView{};
  WifiStatus_Reset();
}
