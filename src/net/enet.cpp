// Ethernet supervisor: set-up, per-interface address and link handling, the
// protocol passes, status words, restart requests and the master script's
// commands and files.
#include "net/enet.h"

#include "comm/vcommetn.h"
#include "core/regs/plc_reg.h"
#include "core/services/rtc.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "core/tables/reg_image.h"
#include "core/tables/mac_id.h"
#include "net/asciitcp.h"
#include "net/dhcpClient.h"
#include "net/dnsClient.h"
#include "net/dorix.h"
#include "net/egd.h"
#include "net/email.h"
#include "net/eip.h"
#include "net/emodbus.h"
#include "net/etnio.h"
#include "net/ftp.h"
#include "net/http.h"
#include "net/nx_api.h"
#include "net/ping.h"
#include "net/srtp.h"
#include "platform/net_sim.h"
#include "platform/platform.h"
#include "net/port80.h"
#include "platform/plat_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

// Each call of EnetMain makes one pass: the first pass outside a time slice builds the packet
// pool, four IP instances and the wired services, and later passes walk the interfaces, settling
// link and address before the protocols are polled. Per-interface arrays share one index, 0 to 3,
// with kNames. An address change is noted in g_ipChange and later turned into stop and start lines
// for the master script. Restart requests run one at a time under g_latch and can span many
// passes. Work that writes files or waits is skipped inside a time slice.
const uint8_t* EtnConfp;
uint32_t EnetIpAddress[4], EnetNetMask[4], EnetGateway[4], EnetDns[4];
uint8_t Enet_LinkUp[4];
int EnetPortScan = 2;
int MasterFilePresent = -1;
int MasterScriptPipefd[2] = {-1, -1};

namespace {

// The position is the interface number used throughout: 0 and 1 are wired, 2 and 3 are the Wi-Fi
// interfaces. The names given to _nx_ip_create in firstCall follow the same order.
const char* const kNames[4] = {"eth0", "eth1", "mlan0", "uap0"};
// The flags stay in the high byte because the low byte of the status word carries the connection
// count.
constexpr uint16_t kStatusLink = 0x100, kStatusTx = 0x200, kStatusRx = 0x400, kStatus100 = 0x1000,
                   kStatusFull = 0x2000, kStatus1000 = 0x4000;
constexpr uint32_t kActivityMs = 20;
constexpr uint32_t kTimeZero = 0xFFFFFFFFu;  // a time noted at 0 (0 means none)
constexpr uint32_t kStatsAddress = 1552;

bool g_setUp;
bool g_initPending[2];   // Protocols_Init failed for that wired interface
uint32_t g_initFailed[4];  // the services whose set-up failed, one bit each (initServices)
uint32_t g_retryTime;
constexpr uint32_t kInitRetryMs = 10000;
// When the link was first seen up; 0 while it is down.
uint32_t g_linkTimer[4];
// Set once the fallback address is on an interface whose link is down, so it is not set again on
// every pass; cleared before a wanted address is applied.
uint8_t g_clearIpFlag[4];
// An address change the master script has not been told of yet. It stays set until masterFollowUp
// finds the script present and the link up.
uint8_t g_ipChange[4];
uint32_t g_refusedAddress[4], g_refusedMask[4];  // the last address setting the host refused
uint8_t g_masterRestartOn;
uint8_t g_firstDns = 1;
uint32_t g_ntpLastSec;
uint32_t g_lastTx[4], g_lastRx[4], g_txTime[4], g_rxTime[4];
// The restart under way: 0 none, 0x04 FTP of interface 0, 0x80 FTP of interface 1, 0x08 web HMI.
// g_step is 1 once its stop has been ordered, and g_latchIf is the interface it belongs to.
uint8_t g_latch;
uint8_t g_step;
uint8_t g_latchIf;
uint32_t g_stepTime;
constexpr uint32_t kRestartTimeoutMs = 30000;  // FTP and web HMI restarts give up the latch

// Zero means present, as in the result of access(); the initial -1 counts as absent.
bool scriptPresent() { return MasterFilePresent == 0; }

// The pipe blocks while the script lags: a time slice that comes meanwhile
// interrupts the write, which then goes on, so no line is lost or cut.
void writeMaster(const char* text, size_t n, const char* what) {
  // Without a script or an open pipe the text is dropped and the caller is not told.
  if (!scriptPresent() || MasterScriptPipefd[1] <= 0) return;
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(MasterScriptPipefd[1], text + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      PLAT_LogLimited("net", "%s: %s", what, std::strerror(errno));
      return;
    }
    done += static_cast<size_t>(w);
  }
}

// One command line to the master script; with the terminating zero or not.
void master(const char* text, bool withZero, const char* what = "write") {
  // The length counts the line end, and the zero when asked for: "start0\n" is 7 bytes, or 8 with
  // it.
  writeMaster(text, std::strlen(text) + (withZero ? 1 : 0), what);
}

// Files for the script on storage (recorded only, on a simulated root).
void syncAll() { PLAT_System("sync"); }

// Addresses below 1024 read as 0 without touching the registers, so a register setting left at 0
// means "not configured".
uint32_t regDword(uint32_t address) {
  uint32_t v = 0;
  if (address >= 1024) PlcReg_Get(&v, address, 32);
  return v;
}

void setRegDword(uint32_t address, uint32_t v) {
  if (address >= 1024) PlcReg_Set(address, &v, 32);
}

// main_conf numbers the interfaces from 0 but the FTP files number them from 1: interface 0 has
// "ftp0" in main_conf and its users in newpwdfile1.
void writeFtpFiles() {
  FILE* mc = PLAT_Fopen("/opt/tarvel/main_conf", "w");
  for (int i = 0; i < 4; ++i) {
    if (mc) {
      std::fprintf(mc, "ftp%d\n", i);
      if (Dpr_NtpConfigured()) std::fprintf(mc, "ntp%d\n", i);
    }
    char pwd[64], chroot[64];
    std::snprintf(pwd, sizeof pwd, "/opt/tarvel/ftp/newpwdfile%d", i + 1);
    std::snprintf(chroot, sizeof chroot, "/opt/tarvel/ftp/newvsftpd.chroot_list%d", i + 1);
    const DprConfiguration& c = Dpr_Configuration[i];
    if (!(c.protocolEnables & PE_FTP)) {
      // With FTP off the old files must go, or the users of an earlier configuration would stay on
      // storage.
      PLAT_Unlink(pwd);
      PLAT_Unlink(chroot);
      continue;
    }
    PLAT_Mkdir("/opt/tarvel/ftp", 0755);
    FILE* fp = PLAT_Fopen(pwd, "w");
    FILE* fc = PLAT_Fopen(chroot, "w");
    for (const DprUser& u : c.ftpUsers) {
      if (!u.userName[0] || !u.password[0]) continue;
      // A separator or line end inside a name or password would forge lines.
      if (std::strpbrk(u.userName, ":\r\n") || std::strpbrk(u.password, ":\r\n")) continue;
      // Either file may have failed to open, so each is tested separately and the other is still
      // written.
      if (fp) std::fprintf(fp, "%s:%s\n", u.userName, u.password);
      // The number is inverted from a plain reading of the level: access level 0 writes 1, any
      // other level writes 0.
      if (fc) std::fprintf(fc, "%s:%d\n", u.userName, u.accessLevel == 0 ? 1 : 0);
    }
    if (fp) std::fclose(fp);
    if (fc) std::fclose(fc);
  }
  if (mc) std::fclose(mc);
}

// Waits, bounded, for the web HMI server thread to end (port 80 hand-over).
void waitWebServerStop() {
  // Sleeps 1 ms a turn, and tickles the watchdog at 0, 100, 200 ms and so on because the whole
  // loop runs within one pass. It may end by timeout with the thread still there.
  for (uint32_t ms = 0; ms < ENET_PORT80_WAIT_MS && !DravoFtping && DravoThreadCreated; ++ms) {
    PLAT_SleepNs(1000000);
    if (ms % 100 == 0) TickleWatchdogReal();
  }
}

// Only scanned interfaces count, so the Wi-Fi ones matter only while EnetPortScan is 4.
bool anyHttp() {
  for (int i = 0; i < EnetPortScan && i < 4; ++i)
    if (Dpr_Configuration[i].protocolEnables & PE_HTTP) return true;
  return false;
}

// The order matters: the script stops its services first, the new configuration is read, and the
// files built from it are written and synced before the script starts again.
void configurationChange() {
  master("stopall\n", true);
  // Keeps masterFollowUp from sending its own stop and start lines right behind the ones sent
  // here. The g_ipChange flags stay set, so an address change is still handled on a later pass.
  g_masterRestartOn = 1;
  Dpr_NtpClear();
  Dpr_Config();
  if (scriptPresent()) {
    writeFtpFiles();
    syncAll();
    master("startall\n", true);
  }
  for (int i = 0; i < EnetPortScan; ++i) {
    Egd_Config(i);
    // Clears the server's open flag, so the next Modbus_Scan opens it again with the port and
    // transport of the new configuration.
    Modbus_Stop(i);
  }
  Enet_Port80ToPages();
}

// The wired interfaces are always walked. Of the Wi-Fi pair, mode 0 leaves out both, mode 1 walks
// only 3 and mode 2 only 2.
bool walked(int i) {
  int mode = WiFi_Mode();
  if (i >= 2) {
    if (mode == 0) return false;
    if (mode == 2 && i == 3) return false;
    if (mode == 1 && i == 2) return false;
  }
  return true;
}

// The interface gives its address up while DHCP asks: up on the fallback
// address, then cleared.
void clearForDhcp(NxIpInstance& ip) {
  _nx_ip_address_set(&ip, ENET_FALLBACK_ADDRESS, 0xFFFFFF00u);
  ip.clearAddressPending = 1;
  ip.staticAddress = 0;
  _nx_ip_address_set(&ip, 0, 0);
}

// For a wired interface this works out the wanted address, runs DHCP and touches the host only
// where it differs from what is wanted, then sees to gateway and DNS. For a Wi-Fi interface it
// keeps just the link timer and the address values.
void linkAndAddress(int i) {
  NxIpInstance& ip = Enet_IpInstance[i];
  DprConfiguration& c = Dpr_Configuration[i];
  uint32_t link = 0;
  _nx_ip_driver_direct_command(&ip, NX_LINK_GET_STATUS, &link);
  bool up = ip.linkUp != 0;
  uint32_t now = _tx_time_get();
  if (up) {
    // Enet_LinkUp follows the link with a delay: the timer starts on the first pass that sees the
    // link, and the flag is set once ENET_LINK_DELAY_MS has gone by. A drop clears both at once,
    // so a flapping link starts over.
    if (g_linkTimer[i] == 0) g_linkTimer[i] = now ? now : kTimeZero;
    else if (now - g_linkTimer[i] > ENET_LINK_DELAY_MS - 1) Enet_LinkUp[i] = 1;
  } else {
    Enet_LinkUp[i] = 0;
    g_linkTimer[i] = 0;
  }
  if (i < 2) {
    // Must come before the DHCP test below, since a setting taken from a register clears
    // c.dhcpEnabled in here.
    EnetGetIpAddress(i);
    if (up && c.dhcpEnabled) {
      // Only the first pass of a DHCP run clears the address; without this test it would be
      // cleared on every pass.
      if (!ip.dhcpStarted) {
        ip.dhcpStarted = 1;
        clearForDhcp(ip);
        // A zero address also keeps protocolPasses from polling the services that need one.
        EnetIpAddress[i] = EnetNetMask[i] = 0;
      }
      ip.dhcpRunning = 1;
    } else if (up) {
      ip.staticAddress = 1;
      ip.clearAddressPending = ip.dhcpStarted = ip.dhcpRunning = 0;
    } else {
      // Forgetting the start makes DHCP begin anew when the link returns.
      ip.dhcpStarted = 0;
      if (!g_clearIpFlag[i]) {
        // Until the fallback is set: an interface that is gone now is
        // brought up on it when it comes back (a new interface is down, and
        // only an address set raises it).
        uint8_t keep = ip.staticAddress;
        ip.staticAddress = 0;
        // A refused set leaves the flag at 0, so the fallback is tried again on the next pass.
        g_clearIpFlag[i] = _nx_ip_address_set(&ip, ENET_FALLBACK_ADDRESS, ip.subnetMask) == NX_SUCCESS;
        ip.staticAddress = keep;
      }
      ip.dhcpRunning = 0;
    }
    dhcpScan(ip.dhcpRunning, i);
    // A lease refused at renewal or run out: the address is given up
    // while the client asks again.
    if (dhcpLeaseLost(i) && up && c.dhcpEnabled) clearForDhcp(ip);
    // The wanted address is still 0 while the client is asking, and must not be applied. Leaving
    // here also puts off the gateway and DNS steps.
    if (c.dhcpEnabled && dhcpBusy(i)) return;
    if (up && (ip.ipAddress != EnetIpAddress[i] || ip.subnetMask != EnetNetMask[i])) {
      // A real address is about to replace the fallback, so the next loss of link has to set the
      // fallback again.
      g_clearIpFlag[i] = 0;
      if (_nx_ip_address_set(&ip, EnetIpAddress[i], EnetNetMask[i]) == NX_SUCCESS) {
        g_ipChange[i] = 1;
        if (i == 0) DravoUpdateNewIp = 1;
        // Forgetting the refused pair lets the same setting be logged again if it is refused
        // later.
        g_refusedAddress[i] = g_refusedMask[i] = 0;
      } else if (g_refusedAddress[i] != EnetIpAddress[i] || g_refusedMask[i] != EnetNetMask[i]) {
        // The interface keeps its address; the services on it are not
        // restarted for an address that did not change.
        g_refusedAddress[i] = EnetIpAddress[i];
        // Remembering the pair limits the log to one line for a refused setting, although the set
        // itself is tried again on each pass.
        g_refusedMask[i] = EnetNetMask[i];
        uint32_t a = EnetIpAddress[i], m = EnetNetMask[i];
        PLAT_LogLimited("net", "%s: address %u.%u.%u.%u mask %u.%u.%u.%u refused", kNames[i], a >> 24,
                        (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, m >> 24, (m >> 16) & 0xFF, (m >> 8) & 0xFF,
                        m & 0xFF);
      }
    }
  } else {
    EnetGetIpAddress(i);
  }
  if (i < 2) {
    // The gateway must lie in the interface's own subnet. With a 24-bit mask, host 10 and gateway
    // 1 of one network XOR to 11 in the last octet, which the mask turns to 0. A difference in a
    // higher octet survives the mask and the gateway is not set.
    if (EnetGateway[i] != ip.gateway && Enet_LinkUp[i] && !wifiCntFlw.modeSwitching &&
        ((EnetGateway[i] ^ ip.ipAddress) & ip.subnetMask) == 0)
      _nx_ip_gateway_address_set(&ip, EnetGateway[i]);
    // g_firstDns forces one line per interface at the start, even when the wanted server equals
    // the initial dnsSent.
    if (EnetDns[i] != ip.dnsSent || g_firstDns) {
      char text[64];
      uint32_t d = EnetDns[i];
      std::snprintf(text, sizeof text, "dnsSet_%d_%ld_%d.%d.%d.%d\n", 4, static_cast<long>(i),
                    static_cast<int>(d >> 24), static_cast<int>((d >> 16) & 0xFF), static_cast<int>((d >> 8) & 0xFF),
                    static_cast<int>(d & 0xFF));
      master(text, true);
      ip.dnsSent = d;
    }
    // Cleared only after interface 1, so that interface 0, walked before it, has had its first
    // line too.
    if (i == 1) g_firstDns = 0;
  }
}

// Dorix_Scan runs even without an address. The rest wait until the interface is configured and has
// one.
void protocolPasses(int i, int inSlice) {
  Dorix_Scan(i);
  const DprConfiguration& c = Dpr_Configuration[i];
  if ((c.addressOptions & AO_NO_CONFIG) || EnetIpAddress[i] == 0) return;
  int32_t result;
  // Ping_Scan is called either way, with target 0 when ping is off, and its result still goes to
  // the result register if one is set.
  if ((c.protocolEnables & PE_PING) && c.pingTargetReg)
    result = Ping_Scan(regDword(c.pingTargetReg), c.pingTimeout, i);
  else
    result = Ping_Scan(0, 0, i);
  if (c.pingResultReg) setRegDword(c.pingResultReg, static_cast<uint32_t>(result));
  Egd_Scan(i);
  Modbus_Scan(i);
  Srtp_Scan(i);
  Http_Scan(i);
  Eip_Scan(i);
  EtnVComm_Scan(i);
  // The same interfaces as in the e-mail step of initServices; the two conditions have to change
  // together.
  if (!inSlice && (i == 0 || (i == 2 && WiFi_Mode() == 2))) EtnEmailScan(1);
  Ascii_Scan(i);
  EtnIo_Scan(i);
}

// Turns noted address changes into stop and start lines, syncing storage in between. Nothing is
// cleared while the script is absent, so the changes wait for it.
void masterFollowUp() {
  if (!scriptPresent()) return;
  if (g_masterRestartOn) {
    g_masterRestartOn = 0;
  } else {
    NxIpInstance* ip = Enet_IpInstance;
    // When both wired addresses changed, one stopall and startall covers them, and it waits until
    // both links are up. The two branches below handle a change on one interface alone.
    if (g_ipChange[0] && g_ipChange[1] && ip[0].linkUp && ip[1].linkUp) {
      master("stopall\n", true);
      syncAll();
      g_ipChange[0] = g_ipChange[1] = 0;
      master("startall\n", true);
    } else if (g_ipChange[1] && !g_ipChange[0] && ip[1].linkUp) {
      master("stop1\n", true);
      syncAll();
      g_ipChange[1] = 0;
      master("start1\n", true);
    } else if (g_ipChange[0] && !g_ipChange[1] && ip[0].linkUp) {
      master("stop0\n", true);
      syncAll();
      g_ipChange[0] = 0;
      master("start0\n", true);
    }
    // Both Wi-Fi interfaces are stopped but only one is started, with 2 going before 3.
    if ((g_ipChange[2] && ip[2].linkUp) || (g_ipChange[3] && ip[3].linkUp)) {
      master("stop2\n", true);
      master("stop3\n", true);
      syncAll();
      if (g_ipChange[2] && ip[2].linkUp) {
        master("start2\n", true);
        g_ipChange[2] = 0;
      } else {
        master("start3\n", true);
        g_ipChange[3] = 0;
      }
    }
  }
  if (Dpr_NtpConfigured() && (Dpr_Configuration[0].serviceOptions & SO_NTP)) {
    struct timeval tv;
    PLAT_GetTimeOfDay(&tv);
    // Passes come far more often than the second changes, so the time is handed on once per new
    // second, as seconds and milliseconds (250000 microseconds become 250).
    if (static_cast<uint32_t>(tv.tv_sec) != g_ntpLastSec) {
      g_ntpLastSec = static_cast<uint32_t>(tv.tv_sec);
      uint32_t t[2] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec / 1000)};
      UtcSet(t, Rtc_UtcWords());
    }
  }
}

// Flags in the high byte, open connections in the low one. For example, link up, speed code 1,
// full duplex, no recent traffic and 3 connections give 0x100 + 0x1000 + 0x2000 + 3 = 0x3103.
uint16_t statusWord(int i) {
  NxIpInstance& ip = Enet_IpInstance[i];
  uint32_t tx = 0, rx = 0, speed = 0, duplex = 0;
  _nx_ip_driver_direct_command(&ip, NX_LINK_GET_TX_COUNT, &tx);
  _nx_ip_driver_direct_command(&ip, NX_LINK_GET_RX_COUNT, &rx);
  _nx_ip_driver_direct_command(&ip, NX_LINK_GET_SPEED, &speed);
  _nx_ip_driver_direct_command(&ip, NX_LINK_GET_DUPLEX_TYPE, &duplex);
  uint32_t now = _tx_time_get();
  uint16_t w = 0;
  // Traffic is seen as a counter that moved since the last pass; only the time of the move is
  // kept.
  if (tx != g_lastTx[i]) {
    g_lastTx[i] = tx;
    g_txTime[i] = now ? now : kTimeZero;
  }
  if (rx != g_lastRx[i]) {
    g_lastRx[i] = rx;
    g_rxTime[i] = now ? now : kTimeZero;
  }
  // The unsigned difference survives the clock's wrap. A move noted at 0 is stored as 0xFFFFFFFF,
  // and at time 5 the difference is 6, just 1 too many.
  if (g_txTime[i] && now - g_txTime[i] < kActivityMs) w |= kStatusTx;
  if (g_rxTime[i] && now - g_rxTime[i] < kActivityMs) w |= kStatusRx;
  if (ip.linkUp) w |= kStatusLink;
  if (speed == 1) w |= kStatus100;
  if (speed == 2) w |= kStatus1000;
  if (duplex) w |= kStatusFull;
  // Modbus over UDP has no connections to count; Modbus_Conn_Cnt reports it as a constant 1.
  uint32_t n = static_cast<uint32_t>(Egd_ConnCnt(i) + Dorix_ConnCnt(i) + Modbus_Conn_Cnt(i) + Srtp_Conn_Cnt(i) +
                                     Ftp_ConnCnt(i) + Http_ConnCnt(i) + Eip_Conn_Cnt(i) + EtnVComm_Conn_Cnt(i) +
                                     Ascii_cnn_cnt(i) + EtnIo_Conn_Cnt(i));
  if (i == 0 || (i == 2 && WiFi_Mode() == 2)) n += static_cast<uint32_t>(EtnEmailConnCnt(i));
  // Capped so the count cannot spill into the flags: 256 would read as kStatusLink.
  w |= static_cast<uint16_t>(n > 0xFF ? 0xFF : n);
  return w;
}

void publishStatus() {
  for (int i = 0; i < EnetPortScan; ++i) {
    if (!walked(i)) continue;
    const DprConfiguration& c = Dpr_Configuration[i];
    uint16_t w = statusWord(i);
    if (c.statusReg >= 1024) PlcReg_Set(c.statusReg, &w, 16);
    uint16_t v = DPR_MODULE_VERSION;
    if (c.versionReg >= 1024) PlcReg_Set(c.versionReg, &v, 16);
  }
  uint8_t* m = DprMap + DPR_STATS;
  // Four packet pool figures, then two error counts filled in below from interface 0 only.
  uint32_t values[6] = {EnetPacketPoolCtrl.freeCount, EnetPacketPoolCtrl.emptyRequests,
                        EnetPacketPoolCtrl.suspensions, EnetPacketPoolCtrl.invalidReleases, 0, 0};
  _nx_ip_driver_direct_command(&Enet_IpInstance[0], NX_LINK_GET_ERROR_COUNT, &values[4]);
  _nx_ip_driver_direct_command(&Enet_IpInstance[0], NX_LINK_GET_ALLOC_ERRORS, &values[5]);
  // Written low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
  for (int v = 0; v < 6; ++v)
    for (int k = 0; k < 4; ++k) m[4 * v + k] = static_cast<uint8_t>(values[v] >> (8 * k));
  // The length is in bits. Without a pointer to the whole range the copy to the registers is
  // skipped.
  if (uint8_t* r = PlcReg_Ptr(kStatsAddress, 24 * 8)) std::memcpy(r, m, 24);
}

// Serves at most one request a pass, interface 0 before 1. A request bit stays set until its work
// is finished, so longer restarts are taken up again here on the next pass.
void serveRequests() {
  for (int n = 0; n < 2; ++n) {
    int i = n;
    uint16_t& rq = SysReg(i == 0 ? 156 : 153);
    // While a restart runs, the other interface is passed over so the loop reaches the one that
    // holds the latch.
    if (g_latch && g_latchIf != i) continue;
    if (rq & ENET_RQ_FTP && (!g_latch || g_latch == (i == 0 ? 0x04 : 0x80))) {
      const char* started = i == 0 ? "/opt/tarvel/ftp/started1.txt" : "/opt/tarvel/ftp/started2.txt";
      if (!g_step) {
        g_latch = i == 0 ? 0x04 : 0x80;
        g_latchIf = static_cast<uint8_t>(i);
        // The marker of an earlier start has to go before the commands are sent, or it would be
        // taken for the end of this restart.
        PLAT_Unlink(started);
        master(i == 0 ? "stop0\n" : "stop1\n", false, "master write errno");
        master(i == 0 ? "start0\n" : "start1\n", false, "master write errno");
        g_step = 1;
        g_stepTime = _tx_time_get();
      } else if (PLAT_Access(started, F_OK) == 0 || _tx_time_get() - g_stepTime > kRestartTimeoutMs) {
        // Reached when the marker file has appeared or after 30 s; the request ends in both cases,
        // so a silent script cannot hold the latch for good.
        rq &= static_cast<uint16_t>(~ENET_RQ_FTP);
        g_latch = g_step = 0;
      }
      return;
    }
    // A web restart holding the latch blocks the requests below until followWebRestart releases
    // it.
    if (g_latch) return;
    if (rq & ENET_RQ_MODBUS) {
      // Stop must come before Init: Init zeroes the server record, including the open flag and
      // port that Stop needs to give up the listening port.
      Modbus_Stop(i);
      Modbus_Init(&Enet_IpInstance[i], &EnetPacketPoolCtrl);
      rq &= static_cast<uint16_t>(~ENET_RQ_MODBUS);
      return;
    }
    if (rq & ENET_RQ_EGD) {
      Egd_DeInit(&Enet_IpInstance[i]);
      Egd_Init(&Enet_IpInstance[i], &EnetPacketPoolCtrl);
      rq &= static_cast<uint16_t>(~ENET_RQ_EGD);
      return;
    }
    if (i == 0 && (rq & ENET_RQ_WEB)) {
      // The stop is ordered once. Later passes only return here, while followWebRestart watches
      // for the end.
      if (!g_step) {
        g_latch = 0x08;
        g_latchIf = 0;
        if (DravoServerState == 1 && !DravoFtping) {
          DravoServerState = 2;
        } else if (!DravoFtping) {
          dravo_request_stop();
          waitWebServerStop();
        }
        g_step = 1;
        g_stepTime = _tx_time_get();
      }
      return;
    }
    if (i == 0 && (rq & ENET_RQ_EMAIL)) {
      // Asked again on each pass until the disconnect reports 1; only then is the request cleared.
      if (EtnEmailDiscnt() == 1) rq &= static_cast<uint16_t>(~ENET_RQ_EMAIL);
      return;
    }
  }
}

// A web HMI restart under way: done when the server runs, or timed out.
void followWebRestart() {
  if (g_latch != 0x08 || !g_step) return;
  uint16_t& rq = SysReg(SR_ENET0_RESTART);
  if (DravoServerState == 4 || _tx_time_get() - g_stepTime > kRestartTimeoutMs) {
    rq &= static_cast<uint16_t>(~ENET_RQ_WEB);
    g_latch = g_step = 0;
  }
}

// The Wi-Fi interfaces are set up once after the module appeared, for the
// mode the Wi-Fi machine asks for.
void wifiInterfaces() {
  WifiControl& w = wifiCntFlw;
  if (!w.v.hwPresent) {
    EnetPortScan = 2;
    return;
  }
  // Without this test every pass would tear down and rebuild the Wi-Fi services and drop their
  // connections.
  if (w.reinitDone) return;
  if (w.v.requestedMode == WIFI_AP || w.v.requestedMode == WIFI_CLIENT) {
    // Both Wi-Fi interfaces are rebuilt whichever mode is asked for; walked then picks the one
    // that is polled.
    Protocols_DeInit(2);
    Protocols_DeInit(3);
    Protocols_Init(2);
    Protocols_Init(3);
    EnetPortScan = 4;
    w.reinitDone = 1;
  } else {
    EnetPortScan = 2;
  }
}

// Each step feeds the next: the configuration is read before the addresses are worked out, and the
// addresses and packet pool must exist before the IP instances are created with them.
void firstCall() {
  Dpr_Init();
  Dpr_SetWord(DPR_VERSION, DPR_MODULE_VERSION);
  Dpr_Config();
  for (int i = 0; i < 4; ++i) EnetGetIpAddress(i);
  _nx_system_initialize();
  _nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", NX_PAYLOAD, EnetPacketPool, NX_POOL_AREA);
  _nx_ip_create(&Enet_IpInstance[0], "eth0", EnetIpAddress[0], EnetNetMask[0], &EnetPacketPoolCtrl);
  _nx_ip_create(&Enet_IpInstance[1], "eth1", EnetIpAddress[1], EnetNetMask[1], &EnetPacketPoolCtrl);
  WiFi_Init();
  _nx_ip_create(&Enet_IpInstance[2], "mlan0", EnetIpAddress[2], EnetNetMask[2], &EnetPacketPoolCtrl);
  _nx_ip_create(&Enet_IpInstance[3], "uap0", EnetIpAddress[3], EnetNetMask[3], &EnetPacketPoolCtrl);
  for (int i = 0; i < 4; ++i) {
    Enet_LinkUp[i] = 0;
    g_linkTimer[i] = 0;
  }
}

}  // namespace

// Settles address, mask, gateway and DNS server, in that order. Each comes from the first source
// that applies: its register, the net ID byte (address only), DHCP, then the configuration.
void EnetGetIpAddress(int i) {
  DprConfiguration& c = Dpr_Configuration[i];
  NxIpInstance& ip = Enet_IpInstance[i];
  // Index s means the same setting in fromReg, regs, configured and out, so their order must stay
  // alike.
  const bool fromReg[4] = {(c.addressOptions & AO_ADDR_REG) != 0, (c.addressOptions & AO_MASK_REG) != 0,
                           (c.addressOptions & AO_GW_REG) != 0, (c.serviceOptions & SO_DNS_REG) != 0};
  const uint32_t regs[4] = {c.ipAddressReg, c.subnetMaskReg, c.gatewayReg, c.dnsServerReg};
  const uint32_t configured[4] = {c.ipAddress, c.subnetMask, c.gateway, c.dnsServer};
  uint32_t out[4];
  for (int s = 0; s < 4; ++s) {
    if (fromReg[s]) {
      out[s] = regs[s] >= 1024 ? regDword(regs[s]) : 0;
      // One setting taken from a register turns DHCP off for the whole interface.
      c.dhcpEnabled = 0;
      continue;
    }
    if (s == 0 && (c.addressOptions & AO_NETID_BYTE)) {
      // The configured network part is kept and the last octet replaced: a configured ending of 10
      // with net ID 0x25 becomes 37.
      out[s] = (configured[0] & 0xFFFFFF00u) | (Dpr_Word(DPR_NET_ID) & 0xFF);
    } else if (c.dhcpEnabled) {
      int busy = 0;
      uint32_t v = getFromDhcp(i, s, &busy);
      if (busy) {
        // No values while the client is asking. For address and mask the instance is also marked,
        // so that its present address is given up.
        out[s] = 0;
        if (s < 2) {
          ip.clearAddressPending = 1;
          ip.staticAddress = 0;
        }
      } else {
        // A DHCP run that ended without an address falls back to the fixed one; a missing mask,
        // gateway or DNS server stays 0.
        out[s] = v ? v : (s == 0 ? ENET_FALLBACK_ADDRESS : 0);
      }
    } else {
      out[s] = configured[s];
    }
    // Shows the value in use in the setting's register, if one is configured. A setting read from
    // its register never gets here, so the user's value is not overwritten.
    setRegDword(regs[s], out[s]);
  }
  // The results also replace the configuration's values, which the next call reads as
  // configured[]. With a net ID that changes nothing further, as only the low byte is replaced
  // again.
  EnetIpAddress[i] = c.ipAddress = out[0];
  EnetNetMask[i] = c.subnetMask = out[1];
  EnetGateway[i] = c.gateway = out[2];
  EnetDns[i] = c.dnsServer = out[3];
}

namespace {

// The services' set-ups of interface i, in order, each only when its bit is
// in `steps`; the bits of those that failed go to *failed.
unsigned initServices(int i, uint32_t steps, uint32_t* failed) {
  NxIpInstance* ip = &Enet_IpInstance[i];
  NxPacketPool* pool = &EnetPacketPoolCtrl;
  unsigned r = 0;
  *failed = 0;
  int bit = 0;
  // Bits go by call order, and a step that does not apply still uses its bit, so a service has the
  // same bit on each call: Modbus, third, has 4 and DHCP, eleventh, has 0x400. New steps belong at
  // the end or the count shifts.
  auto step = [&](bool applies, auto init) {
    const uint32_t b = 1u << bit++;
    if (!applies || !(steps & b)) return;
    const unsigned x = init();
    if (x != 0) *failed |= b;
    // The codes are merged by OR, so the result tells only whether something failed; *failed tells
    // which.
    r |= x;
  };
  const bool wired = i < 2;
  step(true, [&] { return Egd_Init(ip, pool); });
  step(true, [&] { return Dorix_Init(ip, pool); });
  step(true, [&] { return Modbus_Init(ip, pool); });
  step(true, [&] { return Srtp_Init(ip, pool); });
  step(true, [&] { return Http_Init(ip, pool); });
  step(wired, [&] { return Eip_Init(ip, pool); });
  step(true, [&] { return EtnVComm_Init(ip, pool); });
  step(i == 0 || (i == 2 && WiFi_Mode() == 2), [&] { return EtnEmailInit(ip, pool); });
  step(true, [&] { return Ascii_Init(ip, pool); });
  step(true, [&] { return EtnIo_Init(ip, pool); });
  step(wired, [&] { return dhcpInit(ip, Dpr_Configuration[i].dhcpEnabled); });
  return r;
}

}  // namespace

// The stack's protocols are enabled before the services, whose set-ups open sockets on them.
// Returns 0 when all set-ups succeeded, and leaves the failed ones in g_initFailed for the retry.
unsigned Protocols_Init(int i) {
  NxIpInstance* ip = &Enet_IpInstance[i];
  uint32_t link = 0;
  _nx_ip_driver_direct_command(ip, NX_LINK_GET_STATUS, &link);
  _nx_arp_enable(ip);
  _nx_icmp_enable(ip);
  _nx_igmp_enable(ip);
  _nx_udp_enable(ip);
  _nx_tcp_enable(ip);
  Ping_Init(ip);
  return initServices(i, ~0u, &g_initFailed[i]);
}

void Protocols_DeInit(int i) {
  NxIpInstance* ip = &Enet_IpInstance[i];
  Egd_DeInit(ip);
  Dorix_DeInit(ip);
  Modbus_DeInit(ip);
  EtnVComm_DeInit(ip);
  Srtp_DeInit(ip);
  Http_DeInit(ip);
  Eip_DeInit(ip);
  EtnIo_DeInit(ip);
  Ascii_DeInit(ip);
}

void EnetMain(int inSlice) {
  // Set-up, configuration changes, restart requests and the script's files
  // write files and wait: they are left to the next pass outside a time slice.
  if (inSlice && !g_setUp) return;
  PLAT_NetRefresh(false);
  if (!g_setUp) {
    firstCall();
    g_setUp = true;
    g_retryTime = _tx_time_get();
    // Only the wired interfaces are set up here; wifiInterfaces does 2 and 3 once the module is
    // present.
    for (int i = 0; i < 2; ++i) g_initPending[i] = Protocols_Init(i) != 0;
    if (g_initPending[0] || g_initPending[1])
      PLAT_LogLimited("net", "Ethernet: services of %s%s%s not set up; tried again every 10 s",
                   g_initPending[0] ? "eth0" : "", g_initPending[0] && g_initPending[1] ? " and " : "",
                   g_initPending[1] ? "eth1" : "");
  } else if (!inSlice && (g_initPending[0] || g_initPending[1]) && _tx_time_get() - g_retryTime >= kInitRetryMs) {
    // An interface whose services could not open their sockets (no such
    // device yet, a port held by another program) has those services set up
    // again later; the others run on meanwhile untouched (setting them up
    // again closed their connections and dropped the DHCP lease).
    g_retryTime = _tx_time_get();
    for (int i = 0; i < 2; ++i) {
      if (!g_initPending[i]) continue;
      NxIpInstance& ip = Enet_IpInstance[i];
      // Opened again only if the earlier attempt left no descriptor.
      if (ip.icmpDescriptor < 0) _nx_icmp_enable(&ip);
      // The mask goes in by value before initServices clears it through the pointer, so passing
      // the same element twice works.
      g_initPending[i] = initServices(i, g_initFailed[i], &g_initFailed[i]) != 0;
    }
  }
  // The Wi-Fi machine reads and writes files: not inside a time slice.
  if (!inSlice) {
    WiFi_Scan();
    wifiInterfaces();
  }
  // Handled before the interface walk, so that new addresses and ports take effect in this same
  // pass.
  if (!inSlice && Dpr_Word(DPR_CONFIG_TOKEN_ACK) != Dpr_Word(DPR_CONFIG_TOKEN)) configurationChange();
  for (int i = 0; i < EnetPortScan && i < 4; ++i) {
    if (!walked(i)) continue;
    linkAndAddress(i);
    protocolPasses(i, inSlice);
  }
  if (!inSlice) masterFollowUp();
  if (!anyHttp()) DravoHttp = 1;
  // After the walk, so the words show the links and connections as this pass left them.
  publishStatus();
  if (!inSlice) {
    serveRequests();
    followWebRestart();
  }
  Dpr_Io_Service();
  EnetThread();
}

// True when the built-in pages may have port 80, or when no interface serves them. False while
// DravoFtping is set, in which case nothing is changed and the caller may ask again. The wait is
// bounded, so true does not prove that the web server thread has ended.
bool Enet_Port80ToPages() {
  if (!anyHttp()) return true;
  if (DravoFtping) return false;
  // Also from a web server that has stopped already (else the pages would
  // wait for it for good).
  if (DravoServerState != 1) {
    dravo_request_stop();
    waitWebServerStop();
  }
  DravoHttp = 0;
  return true;
}

// Only the two wired ports are accepted. The text is made from the bytes already in tinyImage, not
// from `address`, so the caller has to store them there first; it is written even if the interface
// refused the address.
void Etn_SetMacId(const uint8_t* address, int port) {
  if (!address || port < 0 || port > 1) return;
  if (PLAT_NetIfSetMac(kNames[port], address) != 0) PLAT_LogLimited("net", "ioctl(SIOCSIFHWADDR): %s", std::strerror(errno));
  const uint8_t* m = tinyImage + TINY_MAC + 6 * port;
  char text[TINY_MAC_TEXT_LEN + 1];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  // Copies the characters without the terminating zero, for which `text` has one byte more.
  std::memcpy(tinyImage + TINY_MAC_TEXT + TINY_MAC_TEXT_STRIDE * port, text, TINY_MAC_TEXT_LEN);
}

void EnetAddressChanged(int interface) {
  if (interface >= 0 && interface < 4) g_ipChange[interface] = 1;
}

void Enet_MasterWrite(const char* text, size_t length) { writeMaster(text, length, "write"); }

void Etn_GetMacId() {
  for (int port = 0; port < 2; ++port) {
    uint8_t* m = tinyImage + TINY_MAC + 6 * port;
    // A port that cannot be read keeps the text it had, and the other port is still tried.
    if (PLAT_NetIfGetMac(kNames[port], m) != 0) continue;
    char text[TINY_MAC_TEXT_LEN + 1];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    std::memcpy(tinyImage + TINY_MAC_TEXT + TINY_MAC_TEXT_STRIDE * port, text, TINY_MAC_TEXT_LEN);
  }
}

// Puts the module back to its state before the first call. The services go before NX_Reset because
// they still delete sockets of that layer, as Modbus_Reset does.
void Enet_Reset() {
  EtnEmail_Reset();
  dnsReset();
  dhcpReset();
  Dorix_Reset();
  Modbus_Reset();
  Srtp_Reset();
  Eip_Reset();
  Egd_Reset();
  EtnIo_Reset();
  Http_Reset();
  Ascii_Reset();
  Ftp_Reset();
  WiFi_Reset();
  EtnVComm_Reset();
  NX_Reset();
  Dpr_Reset();
  // Makes the next EnetMain outside a time slice run the whole set-up again.
  g_setUp = false;
  EtnConfp = nullptr;
  g_initPending[0] = g_initPending[1] = false;
  std::memset(g_initFailed, 0, sizeof g_initFailed);
  g_retryTime = 0;
  EnetPortScan = 2;
  std::memset(EnetIpAddress, 0, sizeof EnetIpAddress);
  std::memset(EnetNetMask, 0, sizeof EnetNetMask);
  std::memset(EnetGateway, 0, sizeof EnetGateway);
  std::memset(EnetDns, 0, sizeof EnetDns);
  std::memset(Enet_LinkUp, 0, sizeof Enet_LinkUp);
  std::memset(g_linkTimer, 0, sizeof g_linkTimer);
  std::memset(g_clearIpFlag, 0, sizeof g_clearIpFlag);
  std::memset(g_ipChange, 0, sizeof g_ipChange);
  std::memset(g_refusedAddress, 0, sizeof g_refusedAddress);
  std::memset(g_refusedMask, 0, sizeof g_refusedMask);
  std::memset(g_lastTx, 0, sizeof g_lastTx);
  std::memset(g_lastRx, 0, sizeof g_lastRx);
  std::memset(g_txTime, 0, sizeof g_txTime);
  std::memset(g_rxTime, 0, sizeof g_rxTime);
  g_masterRestartOn = 0;
  // Starts at 1, not 0, so that the DNS lines are sent again after the reset.
  g_firstDns = 1;
  g_ntpLastSec = 0;
  g_latch = g_step = g_latchIf = 0;
  g_stepTime = 0;
  PLAT_NetInit();
}
