// Wi-Fi on the real `panel` process with the stand-in master script and its
// Wi-Fi model (sim/wifi_model.sh) as the far end: scan lists the script
// writes in odd shapes, the settings page driven with taps on its legend
// keys while the machine waits for the script, on the manual clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/master_script.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"

namespace {

constexpr uint32_t kR1 = 0x8000;
uint32_t R(int n) { return kR1 + 16u * static_cast<uint32_t>(n - 1); }
constexpr int kStatus = 50;
constexpr uint64_t kMs = 1000000;
constexpr uint16_t kBlue = 0x003F, kPage = 0xFFDF, kSelected = 0xFFEC;

// The settings page at 800 x 480: its legend keys (centres 64 pixels
// apart), its rows, and the scan pop-up's first line.
enum Key { UP, DOWN, ESC, ENTER };
constexpr int kKeyX = 682, kKeyY = 207;
constexpr int kRowY = 47, kRowH = 25;
constexpr int kListX = 215, kLine0Y = 174;
// Values end at x 622; the system font's characters are 13 pixels wide; the
// join row's label ends before x 245.
constexpr int kValueRight = 622, kCharW = 13, kLabelEnd = 245;

struct WifiRecord {
  uint8_t mode = 2;
  std::string apSsid, apPass, clSsid = "Plant_Net-1", clPass = "pw.Secret";
  // The I/O configuration with both module slots empty and the Wi-Fi record
  // (221 bytes, padded to 224); the status word in R50.
  std::vector<uint8_t> ioConfig() const {
    Bytes w;
    w.u16(0).u8(0).u8(0).u8(mode).u8(1).u8(0).u16(0);
    for (int k = 0; k < 8; ++k) w.u32(0);
    w.u32(R(kStatus));
    for (const std::string* s : {&apSsid, &apPass, &clSsid, &clPass}) {
      std::string t = s->substr(0, 32);
      w.str(t).fill(32 - t.size(), 0);
    }
    w.fill(32, 0).u32(0);
    Bytes io;
    io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
    io.u16(0xEF02).u16(221).raw(w.vec()).fill(3, 0);
    io.u16(0xFFFF).u16(0xFFFF);
    return io.vec();
  }
};

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class WifiPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    for (const char* d : {"/sys", "/sys/devices", "/sys/devices/platform", "/sys/devices/platform/fsl-ehci.0",
                          "/sys/devices/platform/fsl-ehci.0/usb2", "/sys/devices/platform/fsl-ehci.0/usb2/2-1",
                          "/sim", "/sim/net"})
      ::mkdir(root_.host(d).c_str(), 0755);
    root_.writeText("/sys/devices/platform/fsl-ehci.0/usb2/2-1/idVendor", "1286\n");
    root_.writeText("/sys/devices/platform/fsl-ehci.0/usb2/2-1/idProduct", "2049\n");
    root_.writeText("/sim/net/mlan0",
                    "address 10.1.2.3\nmask 255.255.255.0\nmac 00:50:43:0a:0b:0c\nquality 60\nlevel -45\n");
    InstallFakeMasterScript(root_);
    E2E_Calibrate(root_);
  }
  void TearDown() override {
    if (panel_) {
      EXPECT_EQ(panel_->output().find("ERROR: AddressSanitizer"), std::string::npos) << panel_->output();
    }
    clock_.reset();
    panel_.reset();
  }
  // Starts the controller on the manual clock, holds the clock once it is up
  // and downloads a one-page screen program and the I/O configuration.
  void start(const WifiRecord& w) {
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return ::access(peer_.c_str(), F_OK) == 0; }));
    clock_->setRate(0);
    screens::Program program;
    program.pages = {screens::Page{}};
    ASSERT_NO_FATAL_FAILURE(download(7, screens::Build(program)));
    ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(790, 470) == FB_Rgb(kPage); }));
    ASSERT_NO_FATAL_FAILURE(download(5, w.ioConfig()));
  }
  void download(int type, const std::vector<uint8_t>& body) {
    std::string file = root_.path() + "/table" + std::to_string(type) + ".bin", out;
    writeFile(file, body);
    ASSERT_EQ(E2E_Download(peer_, std::to_string(type), file, &out), 0)
        << out;
  }
  // Time goes on by ms; a few passes see it.
  // A whole pass first: what the test just saw (a script's line) may come
  // from a pass that has not yet stamped its timer.
  void advance(uint64_t ms) {
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    panel_->advanceClock(ms * kMs);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  }
  // The Wi-Fi script's lines the master script got, in order.
  std::vector<std::string> lines() {
    std::istringstream in(root_.readText("/sim/master.log"));
    std::vector<std::string> out;
    std::string line;
    const std::string script = "/opt/tarvel/wifi/wifi.sh ";
    while (std::getline(in, line)) {
      // Ethernet-side commands end in a zero byte.
      line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
      if (line.rfind(script, 0) == 0) out.push_back(line.substr(script.size()));
    }
    return out;
  }
  std::string last() {
    auto l = lines();
    return l.empty() ? "" : l.back();
  }
  // Waits until the script's last line is `line`.
  ::testing::AssertionResult lastLineBecomes(const std::string& line) {
    if (passesUntil([&] { return last() == line; })) return ::testing::AssertionSuccess();
    std::string all;
    for (const std::string& l : lines()) all += l + "\n";
    return ::testing::AssertionFailure() << "last line never became \"" << line << "\"; lines:\n" << all;
  }
  void openPage() {
    std::string out;
    ASSERT_EQ(RunCommand({E2E_Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "write",
                          std::to_string((3 + 191) * 16), "16", "1900"},
                         &out),
              0)
        << out;
    ASSERT_TRUE(passesUntil([&] { return FB_ShownAt(400, 20) == FB_Rgb(kBlue); }));
  }
  // The download's configuration is taken two passes after it ends; an off
  // step still running from the start is waited out.
  void settle() {
    ASSERT_NO_FATAL_FAILURE(advance(100));
    ASSERT_NO_FATAL_FAILURE(advance(3100));
  }
  void clientUp() {
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_TRUE(lastLineBecomes("stMode Plant_Net-1 pw.Secret"));
    ASSERT_NO_FATAL_FAILURE(advance(10100));  // the client's wait
  }
  // Passes of the loop on the held clock until pred holds (a register
  // snapshot ends each: a held clock brings no deadline that would).
  bool passesUntil(const std::function<bool()>& pred) {
    return PanelProcess::waitFor([&] { return !panel_->registers().empty() && pred(); });
  }
  // Time goes on a second at a time until pred holds (at most a minute).
  bool advanceUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 60; ++i) {
      if (pred()) return true;
      advance(1000);
    }
    return pred();
  }
  // A legend key, pressed and released.
  void key(Key k) {
    ASSERT_NO_FATAL_FAILURE(tap(kKeyX, kKeyY + 64 * static_cast<int>(k)));
    ASSERT_FALSE(panel_->registers().empty());
  }
  // No ink in the screen's rectangle (x, y, w, h): all of it the page's paper.
  static bool paperOnly(int x, int y, int w, int h) {
    std::vector<uint8_t> rgb;
    int sw = 0, sh = 0;
    if (!FB_Snapshot(&rgb, &sw, &sh)) return false;
    for (int j = y; j < y + h && j < sh; ++j)
      for (int i = x; i < x + w && i < sw; ++i) {
        const uint8_t* p = &rgb[(static_cast<size_t>(j) * sw + i) * 3];
        if ((p[0] << 16 | p[1] << 8 | p[2]) != FB_Rgb(kPage)) return false;
      }
    return true;
  }
  void tap(int x, int y) {
    std::string out;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &out)) << out;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::string peer_;
};

// The settings page's join row asks for a scan; the script's list, read by
// the machine 5 s after the scan and shown by the page 3 s later, is what
// the pop-up offers. An empty list is nothing to pick: the page goes on
// showing the scanning animation and Enter keeps the network in use, where
// the list's index ran below 0 and the pop-up offered 16 blank networks,
// one of which Enter took for the client's network. A picked network is
// joined (off first, then the client with its name), not the one before it;
// lines too long for an entry, empty names and names past 32 bytes are no
// entries, a name of 32 bytes is taken whole, and a name the script's
// command line cannot carry is never sent. A scan the script does not
// answer shows the animation, not the list of the scan before it, and a
// single network found is offered (the animation stayed).
TEST_F(WifiPeersE2E, TheScanListOffersWhatTheScriptFoundAndEnterJoinsIt) {
  const std::string name32 = "Warehouse_North_Floor2_AP-000032";
  ASSERT_EQ(name32.size(), 32u);
  struct Case {
    const char* what;
    std::string networks;
    int downs;              // the entry picked
    bool listShown;         // the pop-up shows a list (else the animation)
    std::string joined;     // the network of the client's last line ("" none)
    bool mute = false;      // the script does not answer the scan
  } cases[] = {
      {"an empty list", "", 0, false, "Plant_Net-1"},
      {"another network", "Other_Net:-50\nPlant_Net-1:-40\n", 0, true, "Other_Net"},
      {"odd lines before a name of 32 bytes", std::string(300, 'A') + ":-40\n:-45\n" + name32 + "X:-60\n" + name32 +
                                                   ":-61\r\nShort:-70",
       0, true, name32},
      {"the 16th of hundreds", [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "Net_" + std::to_string(i) + ":-" + std::to_string(30 + i % 60) + "\n";
         return s;
       }(), 15, true, "Net_15"},
      // Not the last scan's list as the current one.
      {"a scan the script does not answer", "", 0, false, "Net_15", true},
      // The last entry's index is 0 for one network as for none.
      {"a single network", "Solo_Net:-40\n", 0, true, "Solo_Net"},
      // Refused: the client goes off and no line carries the name.
      {"a name the script's line cannot carry", "Guest Net;reboot:-40\nOther_Net:-50\n", 0, true, ""},
  };
  ASSERT_NO_FATAL_FAILURE(start(WifiRecord{}));
  ASSERT_NO_FATAL_FAILURE(clientUp());
  ASSERT_NO_FATAL_FAILURE(openPage());
  for (int k = 0; k < 6; ++k) ASSERT_NO_FATAL_FAILURE(key(DOWN));  // to "Join Network"
  std::string joined = "Plant_Net-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_.writeText("/sim/wifi/networks", c.networks);
    root_.writeText("/sim/wifi/mute", c.mute ? "scan\n" : "");
    const size_t before = lines().size();
    ASSERT_NO_FATAL_FAILURE(key(ENTER));
    ASSERT_TRUE(lastLineBecomes("scan"));
    // The script logs its command before it writes the list: the clock moves
    // to the scan's end only once the list is there to read.
    if (!c.mute) {
      ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.exists("/tmp/wifilist.txt"); }));
    }
    // The scan's time, then the list is read and asked for again.
    ASSERT_NO_FATAL_FAILURE(advance(5100));
    ASSERT_TRUE(passesUntil([&] { return lines().size() >= before + 2; })) << last();
    // The page shows the list it holds at its next refresh.
    ASSERT_NO_FATAL_FAILURE(advance(3100));
    ASSERT_NO_FATAL_FAILURE(advance(100));
    EXPECT_TRUE(passesUntil([&] { return FB_ShownAt(kListX, kLine0Y) == FB_Rgb(c.listShown ? kSelected : kPage); }))
        << "the first line: " << std::hex << FB_ShownAt(kListX, kLine0Y);
    for (int d = 0; d < c.downs; ++d) ASSERT_NO_FATAL_FAILURE(key(DOWN));
    ASSERT_NO_FATAL_FAILURE(key(ENTER));
    const std::string joinLine = c.joined.empty() ? "disable" : "stMode " + c.joined + " pw.Secret";
    if (c.joined != joined) {
      ASSERT_TRUE(lastLineBecomes("disable"));
      ASSERT_NO_FATAL_FAILURE(advance(3100));
      ASSERT_NO_FATAL_FAILURE(advance(100));
    }
    ASSERT_TRUE(lastLineBecomes(joinLine));
    // No other network was asked for, and nothing of a name the line cannot carry.
    auto all = lines();
    for (size_t i = before; i < all.size(); ++i) {
      EXPECT_TRUE(all[i] == "scan" || all[i] == "disable" || all[i] == joinLine) << all[i];
    }
    // The row shows the name alone: nothing of a longer one before it is
    // left between the label and the name.
    if (!c.joined.empty() && c.joined.size() < 16) {
      const int nameLeft = kValueRight - static_cast<int>(c.joined.size()) * kCharW;
      EXPECT_TRUE(passesUntil([&] { return paperOnly(kLabelEnd, kRowY + 12 * kRowH, nameLeft - 2 - kLabelEnd, kRowH); }))
          << "before \"" << c.joined << "\" in the join row";
    }
    joined = c.joined;
    ASSERT_NO_FATAL_FAILURE(advance(10100));  // the client's wait
  }
}

// The page's mode request made while the machine waits for an access point
// to start is the one served when the start fails: the machine's view, sent
// to the page as the start failed, took the page's new mode back before the
// request was served, and Wi-Fi went off instead of to the client.
TEST_F(WifiPeersE2E, AModeChosenWhileTheAccessPointFailsToStartIsTaken) {
  root_.writeText("/sim/wifi/ap_result", "1");  // the script reports a failed start
  WifiRecord w;
  w.mode = 1;
  w.apSsid = "PanelAP01";
  w.apPass = "secret123";
  ASSERT_NO_FATAL_FAILURE(start(w));
  // Wi-Fi was off: the new configuration is applied at once (two passes
  // after the download), with no time passing.
  ASSERT_NO_FATAL_FAILURE(advance(0));
  ASSERT_TRUE(lastLineBecomes("apMode PanelAP01 secret123 192.168.254.128 2 0 1 US"));
  ASSERT_NO_FATAL_FAILURE(openPage());
  // Enter on "Wi-Fi Mode", one step up to "Client", Enter.
  ASSERT_NO_FATAL_FAILURE(key(ENTER));
  ASSERT_NO_FATAL_FAILURE(key(UP));
  ASSERT_NO_FATAL_FAILURE(key(ENTER));
  ASSERT_TRUE(passesUntil([&] { return E2E_Read(root_, 420, kRowY + kRowH, 210, kRowH).find("Client") != std::string::npos; }))
      << E2E_Read(root_, 420, kRowY + kRowH, 210, kRowH);
  // The script's answer is read 2 s after the start: failed.
  ASSERT_NO_FATAL_FAILURE(advance(2100));
  ASSERT_TRUE(lastLineBecomes("disable"));
  ASSERT_NO_FATAL_FAILURE(advance(3100));
  EXPECT_TRUE(lastLineBecomes("stMode Plant_Net-1 pw.Secret"));
  EXPECT_TRUE(passesUntil([&] { return E2E_Read(root_, 420, kRowY + kRowH, 210, kRowH).find("Client") != std::string::npos; }))
      << E2E_Read(root_, 420, kRowY + kRowH, 210, kRowH);
}

// The client's link as the status word and the page show it: associated
// with a good signal, then lost (not associated, weak, no address, no bars,
// "Not Connected"), then back (the host's DHCP client asked again, then the
// address read). Down past the last selectable row scrolls the page to the
// client's status rows, which could never be brought into view, and the
// signal row showed the last good bars after the link had gone.
TEST_F(WifiPeersE2E, ALostLinkAndItsReturnShowInTheStatusWordAndOnThePage) {
  const std::string link = "address 10.1.2.3\nmask 255.255.255.0\nmac 00:50:43:0a:0b:0c\n";
  ASSERT_NO_FATAL_FAILURE(start(WifiRecord{}));
  ASSERT_NO_FATAL_FAILURE(clientUp());
  // (The snapshot starts at bit address 1024.)
  auto status = [&] { return panel_->registers()[R(kStatus) / 16 - 64]; };
  ASSERT_TRUE(advanceUntil([&] { return (status() & 0x0704) == 0x0304; })) << std::hex << status();
  ASSERT_NO_FATAL_FAILURE(openPage());
  for (int k = 0; k < 8 + 3; ++k) ASSERT_NO_FATAL_FAILURE(key(DOWN));  // to "Connect Auto", then three rows on
  const int statusY = kRowY + 12 * kRowH, addressY = statusY + kRowH, signalY = addressY + kRowH;
  auto value = [&](int y) { return E2E_Read(root_, 420, y, 205, kRowH); };
  auto bars = [&] { return !paperOnly(kValueRight - 36, signalY, 20, kRowH); };
  auto connected = [&] {
    const std::string v = value(statusY);
    return E2E_Holds(v, "Connected", 1) && !E2E_Holds(v, "Not", 0);
  };
  EXPECT_TRUE(passesUntil(connected)) << value(statusY);
  EXPECT_TRUE(passesUntil([&] { return E2E_Holds(value(addressY), "10.1.2.3", 1); })) << value(addressY);
  EXPECT_TRUE(bars());

  // The link goes: the statistics are gone.
  root_.writeText("/sim/net/mlan0", link);
  ASSERT_TRUE(advanceUntil([&] { return (status() & 0x0004) == 0; }));
  EXPECT_EQ(status() & 0x0700, 0x0100);
  EXPECT_TRUE(passesUntil([&] { return E2E_Holds(value(statusY), "Not Connected", 1); })) << value(statusY);
  EXPECT_TRUE(passesUntil([&] { return E2E_Holds(value(addressY), "0.0.0.0", 1); })) << value(addressY);
  EXPECT_TRUE(passesUntil([&] { return !bars(); })) << "signal bars of a lost link";
  EXPECT_EQ(root_.readText("/sim/master.log").find("/root/bin/renew_udhcpc.sh\n"), std::string::npos);

  // It comes back: the DHCP client is asked again, then the address is read.
  root_.writeText("/sim/net/mlan0", link + "quality 40\nlevel -70\n");
  ASSERT_TRUE(advanceUntil([&] { return (status() & 0x0704) == 0x0204; })) << std::hex << status();
  EXPECT_NE(root_.readText("/sim/master.log").find("/root/bin/renew_udhcpc.sh\n"), std::string::npos);
  EXPECT_TRUE(passesUntil(connected)) << value(statusY);
  EXPECT_TRUE(passesUntil([&] { return bars(); }));
  ASSERT_TRUE(advanceUntil([&] { return E2E_Holds(value(addressY), "10.1.2.3", 1); })) << value(addressY);
}

}  // namespace
