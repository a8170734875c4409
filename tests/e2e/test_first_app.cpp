// The example application as a newcomer brings it up: built by appbuild from
// examples/first, downloaded over the USB port, seen on the screen, switched
// by a tap, read and written with mbpoll, and its web page fetched with curl
// and its script's steps run by a web HMI client with the documented user
// (operator, panel). The page in a real browser is a manual check
// (docs/user/first-application.md).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/tables.h"
#include "tests/webhmi/web_fixture.h"

namespace {

constexpr uint16_t kGreen = 0x07E0, kGrey = 0x8410, kBlue = 0x001F;
constexpr int kLampX = 479, kLampY = 130;   // centre of the Running lamp
constexpr int kRunX = 80, kRunY = 130;      // the Run switch's button
constexpr int kBarX = 443, kBarY = 255;     // left end of the seconds bar

std::string Source(const std::string& path) { return std::string(PANEL_SOURCE_DIR) + "/" + path; }

std::string Exec(const std::vector<std::string>& argv, int* rc = nullptr) {
  std::string out;
  int r = RunCommand(argv, &out);
  if (rc) *rc = r;
  return out;
}

// One mbpoll request to the controller (values given: a write). The values of
// its answer ("[ref]: value" lines); empty when it failed or wrote.
std::vector<long> Mbpoll(const std::vector<std::string>& args, const std::vector<std::string>& values = {}) {
  std::vector<std::string> argv = {"mbpoll", "-m", "tcp", "-0", "-1", "-o", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("127.0.0.1");
  argv.insert(argv.end(), values.begin(), values.end());
  int rc;
  std::string out = Exec(argv, &rc);
  std::vector<long> v;
  if (rc != 0) return v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t c = line.find("]:");
    if (line.rfind("[", 0) == 0 && c != std::string::npos) v.push_back(std::stol(line.substr(c + 2)));
  }
  return v;
}

// One step of the web page's protocol by the tests' web HMI client (Debian's
// python3): its JSON answer. The client keeps the session in STATE.
std::string Page(const DevRoot& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3",
                                   Source("tests/webhmi/web_client.py"), root.host("/page.json"),
                                   "http://127.0.0.1", "operator", "panel"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Exec(argv);
}

class FirstAppE2E : public ::testing::Test {
 protected:
  // The example whose web project goes on the card.
  virtual std::string example() const { return "examples/first"; }
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    root_.insertCard();
    E2E_Calibrate(root_);
    std::filesystem::copy(Source(example() + "/web/Dravo"), root_.host("/mnt/USB0/Dravo"),
                          std::filesystem::copy_options::recursive);
    ASSERT_EQ(MakeCertificate(root_), "");
  }
  DevRoot root_;
};

TEST_F(FirstAppE2E, BuiltDownloadedAndUsedOnScreenOverModbusAndThroughItsWebPage) {
  // A second web user made with the helper.
  int rc;
  std::string out = Exec({E2E_Tool("webuser"), "--level", "0", "-f", root_.host("/mnt/USB0/Dravo/config/security.cfg"),
                         "guest", "look only"},
                        &rc);
  ASSERT_EQ(rc, 0) << out;

  // Built into table files whose headers hold each body's CRC and length.
  std::string tables = root_.host("/tables");
  out = Exec({E2E_Tool("appbuild"), "build", Source("examples/first/app.txt"), tables}, &rc);
  ASSERT_EQ(rc, 0) << out;
  for (const char* name : {"00-ladder", "05-io", "06-network", "07-screens", "08-strings", "10-texts"}) {
    std::vector<uint8_t> file = root_.readFile(std::string("/tables/") + name + ".tbl");
    ASSERT_GT(file.size(), 8u) << name;
    std::vector<uint8_t> block = tables::Block(std::vector<uint8_t>(file.begin() + 8, file.end()));
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 8, block.begin())) << name;
  }

  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string usb = root_.host("/sim/ttyGS0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ::access(usb.c_str(), F_OK) == 0; }));
  out = Exec({E2E_Tool("appbuild"), "download", "--timeout", std::to_string(kHungMs), tables, usb}, &rc);
  ASSERT_EQ(rc, 0) << out << panel.output();
  EXPECT_NE(out.find("every table stored as built\nrunning\n"), std::string::npos) << out;
  // The configured address, once taken, restarts the web server; it is
  // asked for only after that.
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return root_.readText("/sim/net/eth0").find("address 192.168.1.10\n") != std::string::npos; }))
      << root_.readText("/sim/net/eth0");

  // The first screen: its title, the lamp off.
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(kLampX, kLampY) == FB_Rgb(kGrey); }))
      << std::hex << FB_ShownAt(kLampX, kLampY);
  EXPECT_TRUE(E2E_Holds(E2E_Read(root_, 200, 5, 400, 50, true), "First application"));

  // A tap on Run: the program lights the lamp and counts the seconds.
  ASSERT_TRUE(E2E_Tap(root_, kRunX, kRunY, &out)) << out;
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(kLampX, kLampY) == FB_Rgb(kGreen); }))
      << std::hex << FB_ShownAt(kLampX, kLampY);
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(kBarX, kBarY) == FB_Rgb(kBlue); })) << "bar";

  // Modbus TCP: the switch and the lamp are coils 3000 and 3001, the seconds
  // holding register 512; a coil write stops the count, a register write
  // sets the minutes (holding register 514).
  EXPECT_EQ(Mbpoll({"-t", "0", "-r", "3000", "-c", "2"}), (std::vector<long>{1, 1}));
  std::vector<long> seconds = Mbpoll({"-t", "4", "-r", "512"});
  ASSERT_EQ(seconds.size(), 1u);
  EXPECT_LE(seconds[0], 60);  // the count itself is compared with the page's once stopped
  Mbpoll({"-t", "0", "-r", "3000"}, {"0"});
  ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(kLampX, kLampY) == FB_Rgb(kGrey); })) << "lamp off";
  EXPECT_EQ(Mbpoll({"-t", "0", "-r", "3000", "-c", "2"}), (std::vector<long>{0, 0}));
  Mbpoll({"-t", "4", "-r", "514"}, {"42"});
  EXPECT_EQ(Mbpoll({"-t", "4", "-r", "514"}), (std::vector<long>{42}));

  // The web project: its users only, over HTTP and HTTPS.
  auto curl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "-k", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(argv);
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return curl({"--digest", "-u", "operator:panel", "http://127.0.0.1/index.htm"}) == "200";
  })) << panel.output();
  EXPECT_EQ(curl({"--digest", "-u", "operator:wrong", "http://127.0.0.1/index.htm"}), "401");
  EXPECT_EQ(curl({"--digest", "-u", "guest:look only", "https://127.0.0.1/webhmi.js"}), "200");

  // The page itself, and what its script does: a session, a subscription of
  // the page's addresses (a read comes only after it), the form's write of
  // the minutes, then the values the page shows, as the controller holds them.
  std::string html = Exec({"curl", "-s", "--max-time", "30", "--digest", "-u", "operator:panel", "http://127.0.0.1/"});
  EXPECT_NE(html.find("<script src=\"webhmi.js\"></script>"), std::string::npos) << html;
  ASSERT_NE(Page(root_, {"create", "page"}).find("\"sessionid\""), std::string::npos);
  const std::string running = "M_2_0_BOOL", secs = "R_1_0_UINT16", mins = "R_3_0_UINT16";
  std::string unheld = Page(root_, {"read", "page", mins});
  EXPECT_NE(unheld.find("\"error\":301"), std::string::npos) << unheld;
  EXPECT_EQ(Page(root_, {"subscribe", "page", running, secs, mins}),
            "{\"result\":[{\"error\":0},{\"error\":0},{\"error\":0}]}\n");
  EXPECT_EQ(Page(root_, {"write", "page", mins, "7"}), "{\"result\":[{\"error\":0}]}\n");
  std::string values = Page(root_, {"read", "page", running, secs, mins});
  std::vector<long> shown;
  static const std::regex kValue("\"value\":(false|true|-?[0-9]+)");
  for (auto it = std::sregex_iterator(values.begin(), values.end(), kValue); it != std::sregex_iterator(); ++it) {
    const std::string v = (*it)[1];
    shown.push_back(v == "false" ? 0 : v == "true" ? 1 : std::stol(v));
  }
  std::vector<long> held = Mbpoll({"-t", "4", "-r", "512", "-c", "3"});
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(shown, (std::vector<long>{0, held[0], 7})) << values;
  std::string gone = Page(root_, {"delete", "page"});
  EXPECT_EQ(gone.find("\"error\""), std::string::npos) << gone;
}

// The IEC example as its user brings it up: built and downloaded by appbuild,
// its counter switched and read with mbpoll, its variables read and written
// by name through its web page's protocol, its output bound to %Q1 on the
// screen's lamp, its retained minutes kept from one start to the next, and a
// new version of its code loaded over the workbench link.
class IecFirstE2E : public FirstAppE2E {
 protected:
  std::string example() const override { return "examples/iec-first"; }
};

TEST_F(IecFirstE2E, CountsOverModbusShowsOnItsPageKeepsItsMinutesAndTakesNewCodeOverTheWorkbenchLink) {
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string usb = root_.host("/sim/ttyGS0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ::access(usb.c_str(), F_OK) == 0; }));
  int rc;
  std::string out = Exec({E2E_Tool("appbuild"), "download", "--timeout", std::to_string(kHungMs),
                          Source("examples/iec-first/app.txt"), usb},
                         &rc);
  ASSERT_EQ(rc, 0) << out << panel.output();
  EXPECT_NE(out.find("every table stored as built\nrunning\n"), std::string::npos) << out;

  // Modbus TCP: coil 0 is Run, holding registers 0 and 1 Minutes and Seconds.
  // The one-second timer (TON) counts the seconds while Run is on.
  ASSERT_TRUE(PanelProcess::waitFor([] { return Mbpoll({"-t", "0", "-r", "0"}) == std::vector<long>{0}; }))
      << panel.output();
  Mbpoll({"-t", "0", "-r", "0"}, {"1"});
  ASSERT_TRUE(PanelProcess::waitFor([] {
    std::vector<long> v = Mbpoll({"-t", "4", "-r", "0", "-c", "2"});
    return v.size() == 2 && v[1] >= 2;
  })) << panel.output();
  // Running, bound to the output %Q1, lights the screen's lamp.
  constexpr int kIecLampX = 79, kIecLampY = 130;
  EXPECT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(kIecLampX, kIecLampY) == FB_Rgb(kGreen); }))
      << std::hex << FB_ShownAt(kIecLampX, kIecLampY);

  // The web page names the variables: Minutes written there is holding register 0.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return Page(root_, {"create", "page"}).find("\"sessionid\"") != std::string::npos; }))
      << panel.output();
  EXPECT_EQ(Page(root_, {"subscribe", "page", "Run", "Seconds", "Minutes"}),
            "{\"result\":[{\"error\":0},{\"error\":0},{\"error\":0}]}\n");
  EXPECT_EQ(Page(root_, {"write", "page", "Minutes", "7"}), "{\"result\":[{\"error\":0}]}\n");
  EXPECT_EQ(Mbpoll({"-t", "4", "-r", "0"}), (std::vector<long>{7}));
  std::string values = Page(root_, {"read", "page", "Run", "Minutes"});
  EXPECT_NE(values.find("\"value\":true"), std::string::npos) << values;
  EXPECT_NE(values.find("\"value\":7,"), std::string::npos) << values;

  // Idle, then run: the application starts again with its retained minutes;
  // Seconds and Run start from their initial values.
  ASSERT_EQ(Exec({E2E_Tool("pclient"), usb, "setmode", "0", "setmode", "2"}, &rc), "");
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(PanelProcess::waitFor([] { return Mbpoll({"-t", "0", "-r", "0"}) == std::vector<long>{0}; }));
  EXPECT_EQ(Mbpoll({"-t", "4", "-r", "0", "-c", "2"}), (std::vector<long>{7, 0}));

  // New code over the workbench link: the counter now steps by 10, the
  // retained minutes stay.
  std::string text = Exec({"cat", Source("examples/iec-first/app.txt")});
  size_t at = text.find("ADD     Seconds Seconds 1");
  ASSERT_NE(at, std::string::npos);
  root_.writeText("/tens.txt", text.substr(0, at) + "ADD     Seconds Seconds 10" + text.substr(at + 25));
  out = Exec({E2E_Tool("appbuild"), "workbench", "--timeout", std::to_string(kHungMs), root_.host("/tens.txt"),
              "127.0.0.1"},
             &rc);
  ASSERT_EQ(rc, 0) << out << panel.output();
  EXPECT_NE(out.find("loaded\n"), std::string::npos) << out;
  Mbpoll({"-t", "0", "-r", "0"}, {"1"});
  ASSERT_TRUE(PanelProcess::waitFor([] {
    std::vector<long> v = Mbpoll({"-t", "4", "-r", "0", "-c", "2"});
    return v.size() == 2 && v[1] >= 20;
  })) << panel.output();
  std::vector<long> v = Mbpoll({"-t", "4", "-r", "0", "-c", "2"});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], 7);
  EXPECT_EQ(v[1] % 10, 0) << v[1];

  // Code whose variables bind other registers is refused: the controller's
  // binding table comes only with a whole download.
  size_t binding = text.find("FALSE    %Q1");
  ASSERT_NE(binding, std::string::npos);
  root_.writeText("/other.txt", text.substr(0, binding) + "FALSE    %Q2" + text.substr(binding + 12));
  out = Exec({E2E_Tool("appbuild"), "workbench", root_.host("/other.txt"), "127.0.0.1"}, &rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("binds other registers: bring the whole application in"), std::string::npos) << out;
}

// A download into a running controller stops the program first; a program
// that stops at its first scan is reported with the description's line, not
// taken for a running one. The compare rung as the user's guide writes it runs.
TEST(AppBuildE2E, ADownloadStopsTheRunningProgramAndReportsOneThatDoesNotRun) {
  DevRoot root;
  root.writeText("/good.txt",
                 "[ladder]\nLD %M1\nOUT %M2\n"
                 "// %M5 while %R1 >= 30: the contact opens the rung, the compare replaces its value\n"
                 "LD %M5\nLDW %R1\nLDI #30\nGE\nOUT %M5\nEND\n");
  // RET with a true rung (%S1, the first scan) outside a subroutine ends the
  // scan with a ladder error: nothing in the description itself is wrong.
  root.writeText("/bad.txt", "[ladder]\nLD %M1; OUT %M2\n\nLD %S1\nRET\nEND\n");
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string usb = root.host("/sim/ttyGS0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ::access(usb.c_str(), F_OK) == 0; }));
  auto download = [&](const std::string& app, int* rc) {
    return Exec({E2E_Tool("appbuild"), "download", "--timeout", std::to_string(kHungMs), root.host(app), usb}, rc);
  };
  int rc;
  std::string out = download("/good.txt", &rc);
  ASSERT_EQ(rc, 0) << out << panel.output();
  EXPECT_EQ(panel.sysReg(5), 2);
  auto m5 = [&] {
    std::string v = Exec({E2E_Tool("pclient"), "--timeout", std::to_string(kHungMs), usb, "read", "14340", "1"});
    return v == "01\n" ? 1 : v == "00\n" ? 0 : -1;
  };
  for (const char* r1 : {"1e00", "1d00", "1e00"}) {  // 30, 29, 30
    ASSERT_EQ(Exec({E2E_Tool("pclient"), usb, "write", "32768", "16", r1}, &rc), "");
    int want = std::string(r1) == "1e00";
    EXPECT_TRUE(PanelProcess::waitFor([&] { return m5() == want; })) << r1;
  }

  out = download("/bad.txt", &rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_EQ(out.rfind("mode 2: stopping the program for the download\n", 0), 0u) << out;
  EXPECT_NE(out.find("did not stay in run mode (mode 0): ladder error"), std::string::npos) << out;
  // Tokens: %M1 OUT %M2 %S1 RET END; the error is the word after RET's opcode.
  EXPECT_NE(out.find("appbuild: " + root.host("/bad.txt") + ":5: the ladder program stopped at \"RET\" (word 5 of "
                     "the program)"),
            std::string::npos)
      << out;
  EXPECT_EQ(panel.sysReg(5), 0);
}

// A tool that ended before its answer came (stopped, or its wait ran out)
// leaves that answer on the line: the next download does not take it for the
// answer to its own first request, and goes through.
TEST(AppBuildE2E, ADownloadPassesOverAnAnswerAnEarlierToolLeftOnTheLine) {
  DevRoot root;
  root.writeText("/app.txt", "[ladder]\nLD %M1\nOUT %M2\nEND\n");
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  const std::string usb = root.host("/sim/ttyGS0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ::access(usb.c_str(), F_OK) == 0; }));
  const int fd = ::open(usb.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> ask = pclient::Frame(9, {}, 0);  // the node ID
  ASSERT_EQ(::write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  // The whole answer (255, length 1, the ID, check) waits on the line.
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= 4;
  })) << panel.output();
  ::close(fd);  // and stays there, unread

  int rc;
  std::string out =
      Exec({E2E_Tool("appbuild"), "download", "--timeout", std::to_string(kHungMs), root.host("/app.txt"), usb}, &rc);
  EXPECT_EQ(rc, 0) << out << panel.output();
  EXPECT_NE(out.find("running"), std::string::npos) << out;
}

// A panel without calibration takes no touch: tap says so instead of
// writing touches that do nothing.
TEST(AppBuildE2E, TapRefusesAPanelWithoutCalibration) {
  DevRoot root;
  int rc;
  std::string out = Exec({E2E_Tool("tap"), "-r", root.path(), "tap", "10", "10"}, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("tap: no touch calibration in " + root.path() + "/mnt/cfg/cal.dta"), std::string::npos) << out;
  E2E_Calibrate(root);
  out = Exec({E2E_Tool("tap"), "-r", root.path(), "tap", "10", "10"}, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("is the controller running?"), std::string::npos) << out;
}

// Descriptions with a fault: nothing is built, and the message names the
// line and what is wrong.
TEST(AppBuildE2E, BadDescriptionsAreRefusedWithTheirLine) {
  DevRoot root;
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[ladder]\nLD %M1\nOUT %Z2\nEND\n", "app.txt:3: \"%Z2\": unknown register type %Z"},
      {"[ladder]\nLD R5\nEND\n", "app.txt:2: \"R5\": registers are written with % (%R5)"},
      {"[ladder]\nLD %M1\nOUT %M2\n", "app.txt:1: the [ladder] program has no END"},
      {"[ladder]\nLD %M1; FROB %M2\nEND\n", "app.txt:2: unknown instruction FROB in \"FROB %M2\""},
      // The description's own words, not the assembler's raw forms.
      {"[ladder]\nLD %M1\nCTU %M3 %R1 60\nPOP\nEND\n", "app.txt:3: \"60\" is not a register (write %R1, %M1 ...); "
                                                       "a number is written #60 in \"CTU %M3 %R1 60\""},
      {"[ladder]\nLD %M1\nOUT %R5\nEND\n", "app.txt:3: %R5 is a word register; a bit of it is written %R5.1"},
      // Numbers are checked against the width of their token.
      {"[ladder]\nLDI #70000; STW %R1\nEND\n", "app.txt:2: #70000 does not fit in 16 bits (-32768 to 65535)"},
      {"[ladder]\nLDI #-40000; STW %R1\nEND\n", "app.txt:2: #-40000 does not fit in 16 bits"},
      {"[ladder]\nMOVID %R1 #4294967296\nEND\n", "app.txt:2: #4294967296 does not fit in 32 bits"},
      {"[ladder]\nLDI #1.5f; STW %R1\nEND\n", "app.txt:2: #1.5f is a REAL: LDI takes a 16-bit whole number"},
      {"[ladder]\nLDID #1e39f; STD %R1\nEND\n", "app.txt:2: #1e39f is not a REAL such as #1.5f"},
      {"[ladder]\nLD %M1\nTON 10ms %R10 #99999\nPOP\nEND\n", "app.txt:3: #99999 does not fit in 16 bits"},
      {"[ladder]\nLD %M1\nback: SCRCHG #1\nLD %M1\nSKIPF back\nPOP\nEND\n", "app.txt:5: SKIPF skips forward only"},
      // The logic stack: a compare or TRUE replaces the rung value, a coil
      // takes one; a second contact is needed to combine.
      {"[ladder]\nLDW %R1; LDI #30; GE; OUT %M5\nEND\n", "app.txt:2: GE writes its result in place of the rung value, "
                                                          "and the logic stack is empty here"},
      {"[ladder]\nLD %M1\nOUT %M2\nTRUE\nOUT %M3\nEND\n", "app.txt:4: TRUE writes its result in place"},
      {"[ladder]\nLD %M1; AND; OUT %M2\nEND\n", "app.txt:2: AND combines the two top rung values, and the logic "
                                                 "stack holds 1 value here"},
      {"[ladder]\nLD %M1\nJMP on\nLD %M2\non: OUT %M3\nEND\n",
       "app.txt:5: OUT takes the rung value off the logic stack, and the stack is empty here"},
      {"[ladder]\nLD %M1\nCALL sub\nEND\nsub: LD %S1\nRET\n", "app.txt:6: the program runs on past this, its last "
                                                               "instruction"},
      {"[ladder]\nLD %M1\nTRUE\nRET\nEND\n", "app.txt:4: RET with a true rung outside a subroutine"},
      {"[ladder]\nEND\n[screen 1]\nbackground lightgreen\n", "app.txt:4: background: \"lightgreen\" is not a colour "
                                                            "(black, white, red"},
      // IEC applications.
      {"[variables]\nN INT 70000\n[program Main]\nRET\n", "app.txt:2: N: 70000 does not fit an INT (-32768 to 32767)"},
      {"[variables]\nN WORD\n[program Main]\nRET\n", "app.txt:2: unknown type WORD (BOOL, SINT"},
      {"[variables]\nN INT 0 %R1\n[program Main]\nRET\n", "app.txt:2: %R1 cannot be bound to a variable"},
      {"[variables]\nN DINT 0 %AQ1\n[program Main]\nRET\n", "app.txt:2: %AQ1 is a 16-bit register: bind it to an INT"},
      {"[variables]\nS STRING(3) \"long\"\n[program Main]\nRET\n", "app.txt:2: S: the text is longer than its STRING(3)"},
      {"[variables]\nN INT\nD DINT\n[program Main]\nADD N N D\n", "app.txt:5: ADD: D is a DINT, an INT is wanted here"},
      {"[variables]\nN INT\n[program Main]\nADD N N 40000\n", "app.txt:4: ADD: 40000 does not fit an INT"},
      {"[variables]\nT TON\nB BOOL\n[program Main]\nCAL T B\n", "app.txt:5: CAL T: a TON takes 4 operands: IN BOOL"},
      {"[variables]\nN INT\n[program Main]\nJMP nowhere\n", "app.txt:4: unknown label nowhere"},
      {"[ladder]\nEND\n[variables]\nN INT\n[program Main]\nRET\n", "app.txt:1: a description holds a [ladder] program"},
      {"[variables]\nA INT 0 retain\nB INT\n[program Main]\nRET\n[ethernet]\naddress 10.0.0.1\nservices modbus\n"
       "modbus holding B A\n",
       "app.txt:9: modbus holding: the retained variables of a window come first in it (A)"},
      {"[ladder]\nEND\n[ethernet]\naddress 10.0.0.1\nservices modbus\nmodbus coils R\n",
       "app.txt:6: Modbus windows belong to an IEC application"},
      {"[ladder]\nEND\n[screen 1]\nlamp 0 0 800 50 bit %M1\n", "app.txt:4: the rectangle must lie within"},
      {"[ladder]\nEND\n[screen 1]\nentry 0 0 99 49 register %M1\n", "app.txt:4: register takes a word register"},
      {"[ladder]\nEND\n[screen 1]\nbutton 0 0 99 49 screen 3\n", "app.txt:4: screen 3 is not described"},
      {"[ladder]\nEND\n[screen 1]\nswitch 0 0 99 49 bit %M1 colr red\n", "app.txt:4: unknown setting \"colr\""},
      {"[ladder]\nEND\n[ethernet]\nservices modbus\n", "app.txt:3: [ethernet] needs an address"},
      {"[ladder]\nEND\n[ethernet]\naddress 10.0.0.256\n", "app.txt:4: address takes a dotted address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove_all(root.host("/out"));
    root.writeText("/app.txt", c.text);
    int rc;
    std::string out = Exec({E2E_Tool("appbuild"), "build", root.host("/app.txt"), root.host("/out")}, &rc);
    EXPECT_EQ(rc, 3) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(root.host("/out/00-ladder.tbl")));
  }
  // A line that cannot be opened is said once, a line of a device whose
  // controller is not running is not opened; the controller's own TCP link
  // is written dorix:HOST, and HOST:18501 says so at once.
  root.writeText("/app.txt", "[ladder]\nEND\n");
  int rc;
  std::string out = Exec({E2E_Tool("appbuild"), "download", root.host("/app.txt"), root.host("/ttyGS9")}, &rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_EQ(out, "appbuild: cannot open " + root.host("/ttyGS9") + ": No such file or directory\n");
  out = Exec({E2E_Tool("appbuild"), "download", root.host("/app.txt"), root.host("/sim/ttyGS0")}, &rc);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_EQ(out, "appbuild: no controller runs on " + root.path() + "\n");
  out = Exec({E2E_Tool("appbuild"), "download", root.host("/app.txt"), "127.0.0.1:18501"}, &rc);
  EXPECT_EQ(rc, 2) << out;
  EXPECT_NE(out.find("127.0.0.1:18501 is the controller-network link's port: write dorix:127.0.0.1"),
            std::string::npos)
      << out;
  std::string help = Exec({E2E_Tool("appbuild"), "--help"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(help.rfind("usage: appbuild build APP.txt DIR\n", 0), 0u) << help;
  Exec({E2E_Tool("appbuild"), "build", root.host("/app.txt")}, &rc);
  EXPECT_EQ(rc, 2);
}

// A folder that held a bigger application keeps only the new one's tables,
// so that a download of the folder sends no stale screens.
TEST(AppBuildE2E, ABuildLeavesOnlyItsOwnTables) {
  DevRoot root;
  int rc;
  std::string out = Exec({E2E_Tool("appbuild"), "build", Source("examples/first/app.txt"), root.host("/out")}, &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(root.exists("/out/07-screens.tbl"));
  root.writeText("/app.txt", "[ladder]\nEND\n");
  out = Exec({E2E_Tool("appbuild"), "build", root.host("/app.txt"), root.host("/out")}, &rc);
  ASSERT_EQ(rc, 0) << out;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root.host("/out"))) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"00-ladder.tbl", "05-io.tbl", "06-network.tbl"}));
}

}  // namespace
