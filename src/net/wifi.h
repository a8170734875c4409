// Wi-Fi: the USB module's client ("mlan0") and access point ("uap0"). A state
// machine stepped once per supervisor pass drives the maker's Wi-Fi script
// through the master script's pipe, reads its answers back from files,
// mirrors what the Wi-Fi settings page shows into wifiMenuCntInfo, and keeps
// a status word in the configured status register.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/wifiStatus.h"

// The downloaded Wi-Fi settings (I/O configuration record 0xEF02, 221 bytes).
constexpr uint16_t WIFI_CONFIG_ID = 0xEF02;
constexpr uint32_t WIFI_CONFIG_SIZE = 221;
// Flags: which settings come from registers.
constexpr uint16_t WIFI_F_MODE = 0x01, WIFI_F_AP_SSID = 0x02, WIFI_F_AP_PASS = 0x04, WIFI_F_AP_SECURITY = 0x08,
                   WIFI_F_AP_CHANNEL = 0x10, WIFI_F_CL_SSID = 0x20, WIFI_F_CL_PASS = 0x40, WIFI_F_CL_OPTION = 0x80,
                   WIFI_F_PAGE = 0x100;

struct WifiConfig {
  uint16_t flags;
  uint8_t useApOptions;  // 1: the AP option and country below
  uint8_t apOption;
  uint8_t mode;          // 0 off, 1 access point, 2 client
  uint8_t apSecurity;    // 1 secured
  uint8_t clientOption;
  uint16_t apChannel;    // 1, 2, 3: channels 1, 6, 11; else automatic
  uint32_t modeReg, apSsidReg, apPassReg, apSecurityReg, apChannelReg, clientSsidReg, clientPassReg,
      clientOptionReg, statusReg;
  char apSsid[32], apPass[32], clientSsid[32], clientPass[32], country[32];
  uint32_t applyReg;
};
extern WifiConfig wifiConf;

// Status word bits.
constexpr uint16_t WIFI_ST_PRESENT = 0x0001, WIFI_ST_AP = 0x0002, WIFI_ST_ASSOCIATED = 0x0004,
                   WIFI_ST_SCANNING = 0x0008, WIFI_ST_AP_SSID_BAD = 0x0010, WIFI_ST_AP_PASS_BAD = 0x0020,
                   WIFI_ST_DEFAULTS = 0x0040, WIFI_ST_SIGNAL = 0x0700, WIFI_ST_FAILURES = 0xF000;
constexpr uint16_t WIFI_SIGNAL_STRONG = 0x400, WIFI_SIGNAL_GOOD = 0x300, WIFI_SIGNAL_FAIR = 0x200,
                   WIFI_SIGNAL_WEAK = 0x100;
extern uint16_t statusRegVal;

// Requested modes.
enum : uint32_t {
  WIFI_OFF = 0, WIFI_AP = 1, WIFI_CLIENT = 2, WIFI_APPLY = 3, WIFI_LOAD = 5, WIFI_UNLOAD = 6, WIFI_SCANNING = 7
};
// Steps of the machine.
enum : uint32_t {
  WIFI_STEP_APPLY = 0, WIFI_STEP_AP = 1, WIFI_STEP_SCAN = 2, WIFI_STEP_CLIENT = 3, WIFI_STEP_DISABLE = 4,
  WIFI_STEP_LOAD = 5, WIFI_STEP_UNLOAD = 6, WIFI_STEP_MONITOR = 7
};
// Security codes shown on the page.
constexpr uint32_t WIFI_SECURED = 2, WIFI_OPEN = 32;
constexpr int WIFI_SCAN_ENTRIES = 16;

struct WifiScanEntry {
  char ssid[36];
  int8_t signal;
};

// What the Wi-Fi settings page shows and edits.
struct WifiView {
  uint32_t requestedMode;
  uint8_t hwPresent, macValid;
  char macText[18];
  WifiScanEntry scanList[WIFI_SCAN_ENTRIES];
  uint32_t scanCount;  // entries read minus one
  char apSsid[17], apPass[17];
  uint32_t apSecurity;  // WIFI_SECURED or WIFI_OPEN
  uint32_t apChannel;   // 1, 6, 11, 0 automatic
  char country[3];
  uint8_t apOption;
  uint32_t apAddress;
  char clientSsid[33], clientPass[33];
  uint8_t clientOption, pageFlag;
  uint8_t clientLink;  // 0 none, 1 associated, 2 connecting, 3 lost
  int32_t clientSignal;
  uint32_t clientAddress;
  uint8_t renewPending;
};

struct WifiControl {
  uint32_t step;
  uint32_t savedMode;
  uint8_t lastPresent;
  uint8_t reload;
  uint32_t currentMode;  // the mode last commanded (4 at start)
  uint8_t reinitDone;    // the supervisor set the Wi-Fi interfaces up for this presence
  uint8_t reloadAfter;
  uint8_t retry;
  uint8_t apRunning;
  uint8_t clientConnected;
  uint8_t modeSwitching;  // an access point start is under way
  uint8_t macKnown;
  char ifName[16];
  int ctlSocket;
  WifiView v;
};
extern WifiControl wifiCntFlw;

// Requests of the settings page (bits of request; the values are taken from
// the page's copy v).
constexpr uint32_t WIFI_RQ_MODE = 0x01, WIFI_RQ_AP_SSID = 0x02, WIFI_RQ_AP_PASS = 0x04, WIFI_RQ_AP_SECURITY = 0x08,
                   WIFI_RQ_AP_ADDRESS = 0x10, WIFI_RQ_AP_CHANNEL = 0x20, WIFI_RQ_CL_SSID = 0x40,
                   WIFI_RQ_CL_PASS = 0x80, WIFI_RQ_PAGE_FLAG = 0x100, WIFI_RQ_SCAN = 0x200;
struct WifiMenuInfo {
  WifiView v;
  uint32_t request;
};
extern WifiMenuInfo wifiMenuCntInfo;

constexpr char WIFI_SCRIPT[] = "/opt/tarvel/wifi/wifi.sh";
constexpr char WIFI_AP_STATUS_FILE[] = "/opt/tarvel/wifi/wifi_ap.sts";
constexpr char WIFI_SCAN_FILE[] = "/tmp/wifilist.txt";
constexpr uint32_t WIFI_AP_DEFAULT_ADDRESS = 0xC0A8FE80u;  // 192.168.254.128

void WiFi_Init();
int WiFi_Scan();
// The mode the Ethernet side sees: 0 off (or no hardware), 1 access point,
// 2 client.
int WiFi_Mode();
int wifiConfigDownload();
void wifiApplyConfig();
void sendCmdToMscript(const char* command);
void wifiHwStatus();
void getMacAddress();
void updateScanResult();
void setWifiStatusReg(uint32_t offset, uint32_t value, int bits);
int nonBlkDelay(uint32_t* timer, uint32_t ticks, int wait);
void getIpString(uint32_t address, char* text);
// True for a text the Wi-Fi script may take: letters, digits and
// "~!@#$%^*_+-=.", at most max characters.
bool wifiTextValid(const char* text, size_t min, size_t max);

// Back to the state before WiFi_Init (tests).
void WiFi_Reset();
