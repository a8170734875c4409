// The Wi-Fi state machine through the supervisor: the command lines it
// writes to the master script's pipe (read back byte for byte and acted on
// by the Wi-Fi model of sim/), the module's presence files, the client's
// statistics from the simulated interface table, on the manual clock.
#include "net_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <vector>

#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/wifi.h"
#include "net_install.h"
#include "support/netconfig.h"
#include "support/run_cmd.h"

namespace {

using namespace std::string_literals;

// Registers count from 1 and are addressed in bits, 16 to a register: R(1) is 0x8000 and R(52) is
// 0x8000 + 16 * 51 = 0x8330. An n of 0 would give 0x7FF0, below the first register.
uint32_t R(int n) { return 0x8000 + 16u * static_cast<uint32_t>(n - 1); }
uint16_t Word(int r) {
  // The length passed to PlcReg_Get is in bits. v starts at 0, so a read that stores nothing gives
  // 0.
  uint16_t v = 0;
  PlcReg_Get(&v, R(r), 16);
  return v;
}
void SetWord(int r, uint16_t v) { PlcReg_Set(R(r), &v, 16); }
// Writes the whole field, zero-padded, so no rest of a longer earlier text stays behind. A text of
// `bytes` characters or more fills the field and leaves no terminator in the registers.
void SetText(int r, const std::string& s, size_t bytes) {
  std::vector<uint8_t> b(bytes, 0);
  std::memcpy(b.data(), s.data(), std::min(s.size(), bytes));
  PlcReg_Set(R(r), b.data(), static_cast<uint32_t>(8 * bytes));
}
std::string Text(int r, size_t bytes) {
  // One byte more than is read, so a field without a terminator still ends as a C string.
  std::vector<char> b(bytes + 1, 0);
  PlcReg_Get(b.data(), R(r), static_cast<uint32_t>(8 * bytes));
  return std::string(b.data());
}

// First registers of each field, spaced so that the texts do not overlap: 16 bytes take 8
// registers (52 to 59, then 60), 32 bytes take 16 (80 to 95, then 100).
constexpr int kStatus = 50, kMode = 51, kApSsid = 52, kApPass = 60, kApply = 70, kClSsid = 80, kClPass = 100;

// The settings of one test, turned into the record the controller reads. A value comes from the
// record itself unless its WIFI_F_ bit in flags points to a register; the status and apply
// registers are set by default because the tests read and write them.
struct WifiRecord {
  uint16_t flags = 0;
  uint8_t useAp = 0, apOption = 0, mode = 0, apSecurity = 0, clientOption = 0;
  uint16_t apChannel = 0;
  uint32_t modeReg = 0, apSsidReg = 0, apPassReg = 0, apSecurityReg = 0, apChannelReg = 0, clSsidReg = 0,
           clPassReg = 0, clOptionReg = 0, statusReg = R(kStatus), applyReg = R(kApply);
  std::string apSsid, apPass, clSsid, clPass, country;
  // The I/O configuration record 0xEF02 (221 bytes, padded to 224).
  std::vector<uint8_t> record() const {
    // The order and widths are the record's layout, so a new field must go in its exact place.
    // After the four header bytes come 9 bytes of settings, nine addresses (36), five texts (160),
    // the apply address (4) and 12 zeros: 221, then 3 of padding.
    Bytes b;
    b.u16(WIFI_CONFIG_ID).u16(WIFI_CONFIG_SIZE);
    b.u16(flags).u8(useAp).u8(apOption).u8(mode).u8(apSecurity).u8(clientOption).u16(apChannel);
    for (uint32_t r : {modeReg, apSsidReg, apPassReg, apSecurityReg, apChannelReg, clSsidReg, clPassReg, clOptionReg,
                       statusReg})
      b.u32(r);
    for (const std::string* s : {&apSsid, &apPass, &clSsid, &clPass, &country}) {
      // Cutting to 32 first keeps 32 - t.size() from wrapping. A text of 32 characters fills its
      // field with no zero after it.
      std::string t = s->substr(0, 32);
      b.str(t).fill(32 - t.size(), 0);
    }
    b.u32(applyReg).fill(12, 0).fill(3, 0);
    return b.vec();
  }
};

class WifiTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // A skip in the base SetUp does not end this function, so it is checked here before the pipe
    // is made.
    if (IsSkipped()) return;
    pipe_ = std::make_unique<MasterPipe>();
    // mkdir makes one level at a time, so parents stand before their children.
    for (const char* d : {"/opt", "/opt/tarvel", "/opt/tarvel/ftp", "/sys/devices", "/sys/devices/platform",
                          "/sys/devices/platform/fsl-ehci.0", "/sys/devices/platform/fsl-ehci.0/usb2",
                          "/sys/devices/platform/fsl-ehci.0/usb2/2-1", "/sim/net", "/sim/wifi"})
      ::mkdir(root_.host(d).c_str(), 0755);
  }
  void TearDown() override {
    pipe_.reset();
    NetTest::TearDown();
  }
  // The module is told by its USB vendor number: pulling it out is played by another vendor's
  // number in the same files, not by removing them.
  void module(bool in, const char* product = "2049") {
    root_.writeText("/sys/devices/platform/fsl-ehci.0/usb2/2-1/idVendor", in ? "1286\n" : "0bda\n");
    root_.writeText("/sys/devices/platform/fsl-ehci.0/usb2/2-1/idProduct", std::string(product) + "\n");
  }
  // `extra` holds the radio statistics lines; an empty one leaves the interface with an address
  // but no association. The refresh makes the new text count at once.
  void mlan0(const std::string& extra) {
    root_.writeText("/sim/net/mlan0", "address 10.1.2.3\nmask 255.255.255.0\nmac 00:50:43:0a:0b:0c\n" + extra);
    PLAT_NetRefresh(true);
  }
  void install(const WifiRecord& w) {
    netconfig::Records r;
    netconfig::Options(r, 0x100);
    InstallNetBlocks(r, 0xC0A8010Au, nullptr, 0, w.record());
  }
  // The Wi-Fi lines (and every other byte) the script got since the last
  // call; each Wi-Fi line is handed to the model, as the master script does.
  std::string script() {
    // take() empties the pipe, so bytes fetched here are gone for a later call. Callers that need
    // them must keep the result.
    std::string s = pipe_->take();
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) {
      // Some lines are sent with a zero after their newline, which getline leaves at the start of
      // the next line. It must go before the prefix is compared, or that line would not be
      // recognised.
      line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
      if (line.rfind("/opt/tarvel/wifi/wifi.sh ", 0) == 0) {
        std::string out;
        RunCommand({"sh", std::string(PANEL_SOURCE_DIR) + "/sim/wifi_model.sh", root_.path(), line}, &out);
      }
    }
    return s;
  }
  // Only the Wi-Fi script's lines of what the script got.
  std::string wifiLines() {
    // Goes through script(), so asking for the lines also runs the model on them.
    std::string all = script(), out;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
      line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
      if (line.rfind("/opt/tarvel/wifi/wifi.sh ", 0) == 0 || line.rfind("/root/bin/", 0) == 0) out += line + "\n";
    }
    return out;
  }
  // Time goes on in steps of 100 ms with a pass each; what the script got.
  std::string runFor(uint32_t ms) {
    std::string out;
    // advanceCounts(1000) is 100 ms, so a count is 0.1 ms. The time is rounded up to whole steps:
    // 5100 gives 51 passes. Fetching the lines after each pass lets the model answer before the
    // next one.
    for (uint32_t t = 0; t < ms; t += 100) {
      advanceCounts(1000);
      pass();
      out += wifiLines();
    }
    return out;
  }
  uint16_t status() { return Word(kStatus); }
  std::unique_ptr<MasterPipe> pipe_;
};

WifiRecord AccessPoint() {
  WifiRecord w;
  w.mode = 1;
  w.apSsid = "PanelAP01";
  w.apPass = "secret123";
  w.apSecurity = 1;
  // The channel is a code, not the channel number: 2 comes out as channel 6 in the command line,
  // and 3 stands for 11.
  w.apChannel = 2;
  w.useAp = 1;
  w.apOption = 1;
  w.country = "DE";
  return w;
}

WifiRecord Client(const std::string& ssid = "Plant_Net-1", const std::string& pass = "pw.Secret") {
  WifiRecord w;
  w.mode = 2;
  w.clSsid = ssid;
  w.clPass = pass;
  return w;
}

TEST_F(WifiTest, CommandLinesByteForByte) {
  module(true);
  install(AccessPoint());
  std::string lines = runFor(500);
  EXPECT_EQ(lines, "/opt/tarvel/wifi/wifi.sh apMode PanelAP01 secret123 192.168.1.10 2 6 1 DE\n");
  // The model answers 0: running once the 2 s poll reads it.
  lines = runFor(2500);
  EXPECT_EQ(lines, "");
  EXPECT_EQ(status() & (WIFI_ST_PRESENT | WIFI_ST_AP), WIFI_ST_PRESENT | WIFI_ST_AP);
  // The answer file is removed once read, so an old answer cannot count for a later start.
  EXPECT_FALSE(root_.exists("/opt/tarvel/wifi/wifi_ap.sts"));
  EXPECT_EQ(EnetPortScan, 4);
  EXPECT_EQ(WiFi_Mode(), 1);

  // The page asks for client mode, then for the driver to go and come back.
  WifiView& page = wifiMenuCntInfo.v;
  std::strcpy(page.clientSsid, "Plant_Net-1");
  std::strcpy(page.clientPass, "pw.Secret");
  // The fields are filled before the request bits are set, as the bits tell which fields to take
  // over. Leaving a running access point takes a disable first, then the client start.
  page.requestedMode = WIFI_CLIENT;
  wifiMenuCntInfo.request = WIFI_RQ_MODE | WIFI_RQ_CL_SSID | WIFI_RQ_CL_PASS;
  lines = runFor(4000);
  EXPECT_EQ(lines, "/opt/tarvel/wifi/wifi.sh disable\n/opt/tarvel/wifi/wifi.sh stMode Plant_Net-1 pw.Secret\n");
  EXPECT_EQ(root_.readText("/sim/wifi/state"), "stMode\n");
  EXPECT_EQ(wifiMenuCntInfo.request, 0u);
  runFor(10000);
  page.requestedMode = WIFI_UNLOAD;
  wifiMenuCntInfo.request = WIFI_RQ_MODE;
  EXPECT_EQ(runFor(3000), "/opt/tarvel/wifi/wifi.sh unLoad\n");
  page.requestedMode = WIFI_LOAD;
  wifiMenuCntInfo.request = WIFI_RQ_MODE;
  // No new client request is made: after the load the client settings still held are started
  // again.
  lines = runFor(21000);
  EXPECT_EQ(lines, "/opt/tarvel/wifi/wifi.sh load\n/opt/tarvel/wifi/wifi.sh stMode Plant_Net-1 pw.Secret\n");
  EXPECT_EQ(root_.readText("/sim/wifi/state"), "stMode\n");
  // Scanning while the page asks for it.
  root_.writeText("/sim/wifi/networks", "Hall:-40\nYard:-70\n");
  runFor(11000);
  wifiMenuCntInfo.request = WIFI_RQ_SCAN;
  lines = runFor(6000);
  // The path and its space are 25 characters and "scan\n" is 5, so this compares the first line
  // alone; further scans may follow within the 6 s.
  EXPECT_EQ(lines.substr(0, 30), "/opt/tarvel/wifi/wifi.sh scan\n");
  EXPECT_EQ(status() & WIFI_ST_SCANNING, WIFI_ST_SCANNING);
  runFor(6000);
  EXPECT_STREQ(wifiMenuCntInfo.v.scanList[1].ssid, "Yard");
  EXPECT_EQ(wifiMenuCntInfo.v.scanList[1].signal, -70);
  // Unlike the mode request, the scan request is withdrawn by the page itself, and scanning stops
  // with it.
  wifiMenuCntInfo.request = 0;
  runFor(300);
  EXPECT_EQ(status() & WIFI_ST_SCANNING, 0);
  EXPECT_EQ(WiFi_Mode(), 2);
}

TEST_F(WifiTest, AccessPointResultTimeoutAndFiveStarts) {
  module(true);
  install(AccessPoint());
  // The model now answers 3 instead of 0, which counts as a failed start.
  root_.writeText("/sim/wifi/ap_result", "3");
  std::string lines = runFor(500);
  // 25 is the length of the script's path and space, so the very first line must be the start.
  ASSERT_EQ(lines.find("apMode"), 25u);
  // Each failed start counts in bits 12 to 15 and is retried, five in all.
  lines += runFor(60000);
  size_t starts = 0;
  for (size_t p = lines.find(" apMode "); p != std::string::npos; p = lines.find(" apMode ", p + 1)) ++starts;
  EXPECT_EQ(starts, 5u);
  EXPECT_EQ(status() >> 12, 5);
  EXPECT_EQ(status() & WIFI_ST_AP, 0);
  EXPECT_EQ(runFor(30000).find("apMode"), std::string::npos);
  EXPECT_EQ(WiFi_Mode(), 0);

  // No answer at all: the start fails after 20 s.
  Enet_Reset();
  EtnConfp = nullptr;
  ::unlink(root_.host("/sim/wifi/ap_result").c_str());
  install(AccessPoint());
  runFor(500);
  // 190 steps are 19 s; with the 500 ms before them the start has waited 19.5 s, just short of its
  // limit. The answer file from the first 500 ms is deleted after the first of these passes,
  // before the 2 s poll reads it.
  for (int k = 0; k < 190; ++k) {
    advanceCounts(1000);
    pass();
    script();  // the lines go nowhere: no model answers
    ::unlink(root_.host("/opt/tarvel/wifi/wifi_ap.sts").c_str());
  }
  EXPECT_EQ(status() >> 12, 0);
  runFor(1500);
  EXPECT_EQ(status() >> 12, 1);
}

TEST_F(WifiTest, InvalidSsidOrPassPhraseGivesTheDefaults) {
  module(true);
  // `bits` names the texts that must be refused; 0 means both are accepted and sent unchanged.
  struct Case {
    std::string ssid, pass;
    uint16_t bits;
  } cases[] = {
      {"abc", "secret123", WIFI_ST_AP_SSID_BAD},
      {"PanelAP01", std::string(17, 'p'), WIFI_ST_AP_PASS_BAD},
      {"Pan el", "secret12", WIFI_ST_AP_SSID_BAD},
      {"PanelAP01", "short", WIFI_ST_AP_PASS_BAD},
      {"x;reboot", "a`b`cdefg", WIFI_ST_AP_SSID_BAD | WIFI_ST_AP_PASS_BAD},
      {"Ok~!@#$%^*_+-=.", "8chars..", 0},
  };
  for (const Case& c : cases) {
    Enet_Reset();
    EtnConfp = nullptr;
    WifiRecord w = AccessPoint();
    w.flags = WIFI_F_AP_SSID;  // the SSID from registers
    w.apSsidReg = R(kApSsid);
    SetText(kApSsid, c.ssid, 16);
    w.apPass = c.pass;
    install(w);
    std::string lines = runFor(500);
    // One bad text replaces both: "abc" with the valid "secret123" still starts with the default
    // SSID and the default pass phrase, and sets the defaults bit besides its own.
    uint16_t wanted = c.bits ? static_cast<uint16_t>(c.bits | WIFI_ST_DEFAULTS) : 0;
    EXPECT_EQ(status() & (WIFI_ST_AP_SSID_BAD | WIFI_ST_AP_PASS_BAD | WIFI_ST_DEFAULTS), wanted) << c.ssid;
    if (c.bits) {
      EXPECT_EQ(lines, "/opt/tarvel/wifi/wifi.sh apMode StjpnuTIY WobselQJK 192.168.1.10 2 6 1 DE\n") << c.ssid;
      // The default SSID is also written back to the registers it came from; the pass phrase came
      // from the record, so it is looked up in wifiConf.
      EXPECT_EQ(Text(kApSsid, 16), "StjpnuTIY");
      EXPECT_STREQ(wifiConf.apPass, "WobselQJK");
    } else {
      EXPECT_EQ(lines, "/opt/tarvel/wifi/wifi.sh apMode " + c.ssid + " " + c.pass + " 192.168.1.10 2 6 1 DE\n");
    }
  }
}

TEST_F(WifiTest, ClientTextsMustPassTheRuleAndLongOnesKeepATerminator) {
  module(true);
  std::string longSsid(32, 'S');
  WifiRecord w = Client();
  w.flags = WIFI_F_CL_SSID | WIFI_F_CL_PASS;
  w.clSsidReg = R(kClSsid);
  w.clPassReg = R(kClPass);
  SetText(kClSsid, longSsid, 32);
  SetText(kClPass, "p;rm -rf /", 32);
  install(w);
  // The pass phrase holds ';' and spaces, so no stMode line may reach the shell script; Wi-Fi is
  // only switched off.
  EXPECT_EQ(runFor(12000), "/opt/tarvel/wifi/wifi.sh disable\n");
  EXPECT_EQ(WiFi_Mode(), 0);
  EXPECT_NE(root_.readText("/sim/wifi/state"), "stMode\n");

  SetText(kClPass, std::string(32, 'p'), 32);
  SetWord(kApply, 1);  // (bit 0 of the apply register's word)
  // Wi-Fi is already off, so no disable comes before the start this time.
  std::string lines = runFor(5000);
  EXPECT_EQ(lines, "/opt/tarvel/wifi/wifi.sh stMode " + longSsid + " " + std::string(32, 'p') + "\n");
  EXPECT_EQ(Word(kApply), 0);
  // All 32 characters are kept although the registers held no terminator, so the copy needs room
  // for a 33rd byte.
  EXPECT_EQ(std::strlen(wifiCntFlw.v.clientSsid), 32u);
}

TEST_F(WifiTest, ScanFileOfTwentyLinesFillsSixteen) {
  std::string text;
  for (int k = 0; k < 20; ++k) text += "net:" + std::to_string(k) + "-with-a-long-name:" + std::to_string(-30 - k) + "\n";
  root_.writeText("/tmp/wifilist.txt", text);
  pass();
  updateScanResult();
  const WifiView& v = wifiCntFlw.v;
  // scanCount is the index of the last entry, not the number of entries: 16 are filled, 0 to 15,
  // the last with -30 - 15 = -45.
  EXPECT_EQ(v.scanCount, 15u);
  EXPECT_STREQ(v.scanList[0].ssid, "net:0-with-a-long-name");  // before the last ':', whole
  EXPECT_EQ(v.scanList[0].signal, -30);
  EXPECT_EQ(v.scanList[15].signal, -45);
  EXPECT_FALSE(root_.exists("/tmp/wifilist.txt"));
}

TEST_F(WifiTest, PresenceWithinASecondAndTheInterfacesFollowIt) {
  // A second product number that must be recognised like the default one.
  module(true, "204A");
  mlan0("");
  install(Client());
  runFor(11000);
  EXPECT_EQ(status() & WIFI_ST_PRESENT, WIFI_ST_PRESENT);
  EXPECT_EQ(EnetPortScan, 4);
  EXPECT_TRUE(wifiCntFlw.reinitDone);
  EXPECT_STREQ(wifiMenuCntInfo.v.macText, "00:50:43:0A:0B:0C");

  module(false);
  // Just over one second at 0.1 ms a count.
  advanceCounts(10001);
  pass(2);
  EXPECT_EQ(status() & WIFI_ST_PRESENT, 0);
  pass(2);
  EXPECT_FALSE(wifiCntFlw.reinitDone);
  // Without the module the port scan goes back from 4 to 2, leaving out the Wi-Fi interfaces.
  EXPECT_EQ(EnetPortScan, 2);
  EXPECT_EQ(WiFi_Mode(), 0);
  EXPECT_NE(runFor(4000).find("wifi.sh disable\n"), std::string::npos);

  // Back again: the interfaces are set up anew for the configured mode.
  module(true);
  std::string lines = runFor(3000);
  EXPECT_EQ(status() & WIFI_ST_PRESENT, WIFI_ST_PRESENT);
  EXPECT_NE(lines.find("stMode Plant_Net-1 pw.Secret\n"), std::string::npos) << lines;
  EXPECT_TRUE(wifiCntFlw.reinitDone);
  EXPECT_EQ(EnetPortScan, 4);
}

TEST_F(WifiTest, SignalClassesAddressAndRenewal) {
  module(true);
  mlan0("quality 60\nlevel -29\n");
  install(Client());
  runFor(11000);
  ASSERT_EQ(WiFi_Mode(), 2);
  // The cases build on each other, so their order matters. Above -30 is strong, -30 to -66 good,
  // -68 to -79 fair, below -80 weak. At exactly -67 and -80 the previous class stays: -67 is good
  // after -66 but weak after -81, and -80 is strong after -28.
  struct Case {
    int level;
    uint16_t cls;
  } cases[] = {{-29, WIFI_SIGNAL_STRONG}, {-30, WIFI_SIGNAL_GOOD}, {-66, WIFI_SIGNAL_GOOD},
               {-67, WIFI_SIGNAL_GOOD},   {-68, WIFI_SIGNAL_FAIR}, {-79, WIFI_SIGNAL_FAIR},
               {-80, WIFI_SIGNAL_FAIR},   {-81, WIFI_SIGNAL_WEAK}, {-67, WIFI_SIGNAL_WEAK},
               {-28, WIFI_SIGNAL_STRONG}, {-80, WIFI_SIGNAL_STRONG}};
  for (const Case& c : cases) {
    mlan0("quality 60\nlevel " + std::to_string(c.level) + "\n");
    ASSERT_EQ(watchdogStModeStatus(), 1);  // the watchdog thread's sample
    // The sample alone does not change the status word; the passes carry it there, and 5.1 s
    // covers the client's 5 s period.
    runFor(5100);
    EXPECT_EQ(status() & (WIFI_ST_ASSOCIATED | WIFI_ST_SIGNAL), WIFI_ST_ASSOCIATED | c.cls) << c.level;
    EXPECT_EQ(wifiCntFlw.v.clientLink, 1);
  }
  // The address the host's DHCP client gave mlan0 is the interface's.
  EXPECT_EQ(Dpr_Configuration[2].ipAddress, 0x0A010203u);
  EXPECT_EQ(wifiCntFlw.v.clientAddress, 0x0A010203u);

  // Lost: no statistics at all.
  mlan0("");
  EXPECT_EQ(watchdogStModeStatus(), 0);
  runFor(5100);
  // Losing the association also resets the signal to the weak class, whatever it was before.
  EXPECT_EQ(status() & (WIFI_ST_ASSOCIATED | WIFI_ST_SIGNAL), WIFI_SIGNAL_WEAK);
  EXPECT_EQ(wifiCntFlw.v.clientLink, 3);
  EXPECT_EQ(wifiCntFlw.v.clientAddress, 0u);
  // Back: the host's DHCP client is asked to renew instead of a read.
  mlan0("quality 50\nlevel -50\n");
  watchdogStModeStatus();
  EXPECT_EQ(runFor(5100), "/root/bin/renew_udhcpc.sh\n");
  // The renewal took the place of one address read, so the address is back only after the next
  // period.
  runFor(5100);
  EXPECT_EQ(wifiCntFlw.v.clientAddress, 0x0A010203u);
}

TEST_F(WifiTest, ApplyRegisterAndPageRequests) {
  module(true);
  WifiRecord w = AccessPoint();
  w.flags = WIFI_F_MODE | WIFI_F_AP_SSID;
  w.modeReg = R(kMode);
  w.apSsidReg = R(kApSsid);
  SetWord(kMode, 1);
  SetText(kApSsid, "FirstAP1", 16);
  install(w);
  EXPECT_NE(runFor(3000).find("apMode FirstAP1 "), std::string::npos);
  // The apply register alone, with nothing changed: only cleared.
  SetWord(kApply, 1);
  EXPECT_EQ(runFor(5000), "");
  EXPECT_EQ(Word(kApply), 0);
  // A changed SSID register: off, then the new settings.
  SetText(kApSsid, "SecondAP", 16);
  SetWord(kApply, 1);
  EXPECT_EQ(runFor(5000),
            "/opt/tarvel/wifi/wifi.sh disable\n/opt/tarvel/wifi/wifi.sh apMode SecondAP secret123 192.168.1.10 2 6 1 DE\n");
  // Lets the 2 s poll read the answer, so the access point is running when the page asks for
  // changes.
  runFor(3000);
  // The page: pass phrase, channel, an AP address of 0 (the default).
  WifiView& page = wifiMenuCntInfo.v;
  std::strcpy(page.apPass, "newpass99");
  page.apChannel = 11;
  page.apAddress = 0;
  wifiMenuCntInfo.request = WIFI_RQ_AP_PASS | WIFI_RQ_AP_CHANNEL | WIFI_RQ_AP_ADDRESS;
  EXPECT_EQ(runFor(5000),
            "/opt/tarvel/wifi/wifi.sh disable\n"
            "/opt/tarvel/wifi/wifi.sh apMode SecondAP newpass99 192.168.254.128 2 11 1 DE\n");
  EXPECT_EQ(Dpr_Configuration[3].ipAddress, WIFI_AP_DEFAULT_ADDRESS);
  EXPECT_STREQ(wifiConf.apPass, "newpass99");
  // The page gives the real channel, 11, and the configuration keeps its code, 3.
  EXPECT_EQ(wifiConf.apChannel, 3);
  // Mode 0 through the page: written to the mode register, Wi-Fi off.
  page.requestedMode = WIFI_OFF;
  wifiMenuCntInfo.request = WIFI_RQ_MODE;
  EXPECT_EQ(runFor(5000), "/opt/tarvel/wifi/wifi.sh disable\n");
  // The mode is taken from a register here, so the page's choice must be written there too, or the
  // register would still say 1.
  EXPECT_EQ(Word(kMode), 0);
  EXPECT_EQ(WiFi_Mode(), 0);
}

TEST_F(WifiTest, ADownloadIsFollowedTwoPassesAfterItEnds) {
  module(true);
  install(AccessPoint());
  runFor(3000);
  ASSERT_EQ(WiFi_Mode(), 1);
  // The table is written while a download runs: nothing until it ends.
  Cmd_Downloading = 1;
  install(Client());
  std::string lines;
  for (int k = 0; k < 5; ++k) {
    pass();
    lines += wifiLines();
  }
  EXPECT_EQ(lines, "");
  Cmd_Downloading = 0;
  pass();
  EXPECT_EQ(wifiLines(), "");
  pass();
  EXPECT_EQ(wifiLines(), "");
  // By the second pass the old access point is already asked to go off, but the disable line is
  // sent only in the passes after it.
  EXPECT_EQ(wifiCntFlw.v.requestedMode, WIFI_OFF);
  pass(2);
  EXPECT_EQ(wifiLines(), "/opt/tarvel/wifi/wifi.sh disable\n");
  EXPECT_EQ(runFor(4000), "/opt/tarvel/wifi/wifi.sh stMode Plant_Net-1 pw.Secret\n");
  // The same configuration written again changes nothing.
  install(Client());
  EXPECT_EQ(runFor(3000), "");
  char text[16];
  // The highest byte comes first: 0xC0, 0xA8, 0xFE, 0x80 are 192, 168, 254, 128. The longest
  // address has 15 characters, so 16 bytes hold it with its zero.
  getIpString(0xC0A8FE80u, text);
  EXPECT_STREQ(text, "192.168.254.128");
}

}  // namespace
