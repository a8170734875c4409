// What a person meets who starts the controller and its tools from a shell:
// each tool's help, tools that refuse what they cannot do and say why, the
// controller's own messages on its standard error, the refusals that keep a
// PC and a device root safe, and the web HMI bound to the simulated
// interfaces only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/tables.h"

namespace {

std::string Tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell line; its standard output alone (errors to /dev/null).
int StdoutOf(const std::string& line, std::string* out) { return RunCommand({"sh", "-c", line + " 2>/dev/null"}, out); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- help ----

TEST(ToolHelp, EveryToolPrintsItsUsageOnStandardOutputAndSucceeds) {
  DevRoot root;
  const std::filesystem::path scratch = root.host("/help");
  std::filesystem::create_directories(scratch);
  for (const char* tool : {"pclient", "fbshot", "canframe", "tap", "modemsim"}) {
    for (const char* flag : {"-h", "--help"}) {
      std::string out;
      // Run in an empty folder, without a device root: help needs neither,
      // and no file may come of it.
      int st = StdoutOf("cd " + Quote(scratch.string()) + " && env -u PANEL_ROOT " + Tool(tool) + " " + flag, &out);
      EXPECT_EQ(st, 0) << tool << " " << flag;
      EXPECT_EQ(out.rfind(std::string("usage: ") + tool, 0), 0u) << tool << " " << flag << ": " << out;
      EXPECT_TRUE(std::filesystem::is_empty(scratch)) << tool << " " << flag << " wrote a file";
    }
  }
  // Every tool names its version on standard output.
  for (const char* tool : {"pclient", "fbshot", "canframe", "tap", "modemsim", "appbuild", "webuser"}) {
    std::string out;
    int st = StdoutOf("cd " + Quote(scratch.string()) + " && env -u PANEL_ROOT " + Tool(tool) + " --version", &out);
    EXPECT_EQ(st, 0) << tool;
    EXPECT_TRUE(std::regex_match(out, std::regex(std::string(tool) + R"( \(panel\) \d+\.\d+\.\d+\n)"))) << out;
  }
  for (const char* script : {"fontgen/fontgen.py", "fpga_algo/fpga_algo.py", "tctables/tctables.py"}) {
    std::string out;
    int st = StdoutOf("python3 " + std::string(PANEL_SOURCE_DIR) + "/tools/" + script + " --version", &out);
    EXPECT_EQ(st, 0) << script;
    EXPECT_TRUE(std::regex_match(out, std::regex(R"([a-z_]+\.py \(panel\) \d+\.\d+\.\d+\n)"))) << script << ": " << out;
  }
  for (const char* script : {"fontgen/fontgen.py", "fpga_algo/fpga_algo.py", "tctables/tctables.py"}) {
    std::string out;
    int st = StdoutOf("cd " + Quote(scratch.string()) + " && python3 " + std::string(PANEL_SOURCE_DIR) + "/tools/" +
                          script + " --help",
                      &out);
    EXPECT_EQ(st, 0) << script;
    EXPECT_NE(out.find("sage:"), std::string::npos) << script << ": " << out;
    EXPECT_TRUE(std::filesystem::is_empty(scratch)) << script << " wrote a file";
  }
}

// ---- canframe ----

TEST(CanFrameTool, RefusesWhatIsNotAFrameAndSendsNothing) {
  DevRoot root;
  // A member of the bus of our own: every frame a tool sends reaches it.
  std::filesystem::create_directories(root.host("/sim/can0"));
  std::string self = root.host("/sim/can0/test");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un me{};
  me.sun_family = AF_UNIX;
  ASSERT_LT(self.size(), sizeof me.sun_path);
  std::memcpy(me.sun_path, self.c_str(), self.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  const std::vector<std::vector<std::string>> bad = {
      {"send", "XYZ"},           {"send", "0x123"},   {"send", "-1"},        {"send", "20000000"},
      {"send", "123", "GG"},     {"send", "123", "100"}, {"send", "123", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
      {"send"},                  {"sned", "123"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> argv = {Tool("canframe"), "-r", root.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunCommand(argv, &out), 2) << args.back();
    EXPECT_NE(out.find("usage: canframe"), std::string::npos) << out;
  }
  std::string out;
  ASSERT_EQ(RunCommand({Tool("canframe"), "-r", root.path(), "send", "1ABCDEF", "01", "ff"}, &out), 0) << out;
  // The first frame on the bus is the good one: none of the refused ones went.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kHungMs), 1);
  uint8_t w[16];
  ASSERT_EQ(::recv(fd, w, sizeof w, 0), 16);
  uint32_t word = static_cast<uint32_t>(w[0] | w[1] << 8 | w[2] << 16) | static_cast<uint32_t>(w[3]) << 24;
  EXPECT_EQ(word, 0x80000000u | 0x1ABCDEFu);
  EXPECT_EQ(w[4], 2);
  EXPECT_EQ(w[8], 0x01);
  EXPECT_EQ(w[9], 0xFF);
  ::close(fd);
}

// ---- pclient against a far end of the test's own ----

TEST(PclientTool, AnAnswerOfAnotherSizeIsNotTakenForTheAnswer) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string name = ::ttyname(slave);
  struct termios t;
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  ::cfmakeraw(&t);  // no echo of the stale bytes back to the far end
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  // Bytes left from an earlier caller: dropped when the tool opens the line.
  const uint8_t stale[] = {0xFF, 0x01, 0x7F, 0x81};
  ASSERT_EQ(::write(master, stale, sizeof stale), 4);
  std::thread far([&] {
    // The far end answers the network-ID request, then answers the register
    // read with a one-byte packet where two bytes were asked for.
    auto packet = [](std::vector<uint8_t> data) {
      std::vector<uint8_t> f{0xFF, static_cast<uint8_t>(data.size())};
      Append(f, data);
      f.push_back(pclient::CheckByte(f, 0));
      return f;
    };
    uint8_t buf[64];
    for (int k = 0; k < 2; ++k) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, kHungMs) != 1 || ::read(master, buf, sizeof buf) <= 0) return;
      std::vector<uint8_t> a = buf[0] == 9 ? packet({1}) : packet({0x7F});
      if (::write(master, a.data(), a.size()) < 0) return;
    }
  });
  std::string out;
  int st = RunCommand({Tool("pclient"), "--timeout", std::to_string(kHungMs), name, "read", "32768", "16"}, &out);
  far.join();
  EXPECT_EQ(st, 1) << out;
  EXPECT_EQ(out.find("7f\n"), std::string::npos) << out;
  EXPECT_NE(out.find("carries 1 bytes where 2 were asked for"), std::string::npos) << out;
  ::close(slave);
  ::close(master);
}

// ---- against the running controller ----

class UserPathE2E : public ::testing::Test {
 protected:
  void start(PanelProcess::Options options = {}) {
    panel_ = std::make_unique<PanelProcess>(root_, options);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return ::access(peer_.c_str(), F_OK) == 0; }));
  }
  // The pclient tool on the programming port; what it printed (both streams).
  int pclient(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_};
    argv.insert(argv.end(), args.begin(), args.end());
    out->clear();
    return RunCommand(argv, out);
  }
  bool saysOnStderr(const std::string& what) {
    return PanelProcess::waitFor([&] { return panel_->output().find(what) != std::string::npos; });
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

TEST_F(UserPathE2E, StartUpLineNamesTheRootTheAddressesThePortsAndTheMode) {
  PanelProcess::Options o;
  o.env = {"PANEL_PORT_BASE=41000"};
  ASSERT_NO_FATAL_FAILURE(start(o));
  EXPECT_TRUE(saysOnStderr("] device root " + root_.path() + " (simulated); interfaces eth0 127.0.0.1, eth1 127.0.0.2"))
      << panel_->output();
  EXPECT_TRUE(saysOnStderr("ports below 1024 moved to 41000 + port; starting normal operation;")) << panel_->output();
  // The programming link's port is not moved: a controller of another test may
  // hold it, and then the line says why it could not be opened.
  std::regex link(R"(\[net\] TCP port 18501 (open on 127\.0\.0\.1|cannot be opened on 127\.0\.0\.1: Address already in use))");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return std::regex_search(panel_->output(), link); })) << panel_->output();
  // A fresh device has no screen program (which is no fault): the web HMI takes port 80.
  EXPECT_TRUE(saysOnStderr("[net] port 80 (host port 41080) goes to the web HMI: no screen program yet"))
      << panel_->output();
  // Every message line carries a time stamp and its subsystem.
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[a-z]+\] )");
  EXPECT_TRUE(std::regex_search(panel_->output(), line)) << panel_->output();
}

// One argument starts the boot installer, two or more normal operation
// without the watchdog: the start-up line says which.
TEST(StartUp, TheStartUpLineNamesTheModeTheArgumentsChoose) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"boot"}, "; starting the boot installer (one argument given);"},
      {{"a", "b"}, "; starting normal operation without the hardware watchdog (two or more arguments given);"},
  };
  for (const auto& [args, says] : cases) {
    DevRoot root;
    PanelProcess::Options o;
    o.args = args;
    PanelProcess panel(root, o);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return panel.output().find(says) != std::string::npos; }))
        << panel.output();
  }
}

// tap reaches the screen's edges through the one-to-one calibration, and
// refuses what lies off the screen or is not a number, saying which.
TEST_F(UserPathE2E, TapReachesTheEdgesAndRefusesPositionsOffTheScreen) {
  E2E_Calibrate(root_);
  ASSERT_NO_FATAL_FAILURE(start());
  auto tap = [&](const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {Tool("tap"), "-r", root_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    out->clear();
    return RunCommand(argv, out);
  };
  std::string out;
  // The press position is in system registers 171 and 172 while the finger is down.
  for (auto [x, y] : {std::pair{0, 240}, std::pair{799, 0}, std::pair{5, 479}}) {
    ASSERT_EQ(tap({"press", std::to_string(x), std::to_string(y)}, &out), 0) << out;
    EXPECT_TRUE(PanelProcess::waitFor([&, x = x, y = y] { return panel_->sysReg(171) == x && panel_->sysReg(172) == y; }))
        << x << " " << y << ": " << panel_->sysReg(171) << " " << panel_->sysReg(172);
    ASSERT_EQ(tap({"release"}, &out), 0) << out;
    EXPECT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(172) == 0 && panel_->sysReg(171) == 0; }));
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> refused = {
      {{"tap", "800", "10"}, 1, "tap: (800, 10) lies off the screen (0 to 799, 0 to 479)"},
      {{"tap", "-1", "10"}, 1, "tap: (-1, 10) lies off the screen"},
      {{"drag", "10", "10", "10", "480"}, 1, "tap: (10, 480) lies off the screen"},
      {{"tap", "0", "0"}, 1, "tap: (0, 0) reads as a lifted finger on this panel"},
      {{"tap", "1O", "20"}, 2, "tap: tap: \"1O\" is not a number"},
      {{"hold", "10", "10", "0x10"}, 2, "tap: hold: \"0x10\" is not a number"},
      {{"--build", "new", "tap", "10", "10"}, 2, "tap: --build new: not a build number"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(tap(c.args, &out), c.status) << c.args[0] << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

TEST_F(UserPathE2E, ToolDropsAStaleAnswerAndNamesEveryRefusal) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string out;
  ASSERT_EQ(pclient({"write", "32768", "16", "6400"}, &out), 0) << out;  // R1 = 100
  {
    // An earlier caller asked for the network ID and did not read the answer.
    std::string error;
    auto link = pclient::Open(peer_, &error);
    ASSERT_TRUE(link) << error;
    pclient::Client early(*link, 0, 1);
    ASSERT_TRUE(early.sendCommand(9, {}, true));
    int fd = ::open(peer_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kHungMs), 1) << "the answer never came";
    ::close(fd);
    // The answer waits on the line while the tool opens it (this link stays open).
    EXPECT_EQ(pclient({"read", "32768", "16"}, &out), 0) << out;
    EXPECT_EQ(out, "6400\n") << "an earlier answer was taken for this one";
  }
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  root_.writeFile("/sim/t.bin", {0x09, 0x00, 0xFF, 0xFF});
  const std::vector<Case> refused = {
      {{"download", "3", root_.host("/sim/t.bin")}, "download refused: answer 9 (refused or not supported)"},
      {{"fxp", "cwd"}, "611 failed"},
      {{"fxp", "rmd Z:\\NO\\SUCH"}, "fxp rmd Z:\\NO\\SUCH refused: "},
      {{"fxp", "cdup"}, "618 already at the root"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(pclient(c.args, &out), 1) << c.args[0] << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

// A tool held up between two packets of a download while the controller's
// clock moves on: outside the comm lock the controller drops the download
// after its half-second packet time-out and the tool's next packet goes
// unanswered; under the lock taken with --packet-timeout the download goes
// through. (A loaded machine holds a test's tool up just so.)
TEST_F(UserPathE2E, APacketTimeoutTakenWithTheLockHoldsADownloadAcrossAStalledTool) {
  PanelProcess::Options options;
  options.manualClock = true;
  panel_ = std::make_unique<PanelProcess>(root_, options);
  // The clock keeps about real time throughout: the controller's own waits
  // pass, and the lock's packet time-out is the tool's bound of a hung link.
  PanelClockDriver clock(*panel_, 1000000);
  ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  peer_ = root_.host("/sim/ttySP0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ::access(peer_.c_str(), F_OK) == 0; }));
  const std::string table = root_.host("/sim/big.bin");
  root_.writeFile("/sim/big.bin", std::vector<uint8_t>(64 * 1000, 0x5A));
  struct Case {
    const char* name;
    std::vector<std::string> options, commands;
    int status;
    const char* says;
  };
  const std::string bound = std::to_string(kHungMs);
  const std::vector<Case> cases = {
      {"outside the lock", {"--timeout", "5000"}, {"download", "7", table}, 1, "download failed (no answer)"},
      {"under the lock",
       {"--timeout", bound, "--packet-timeout", bound},
       {"lock", "1", "download", "7", table, "lock", "0"},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {Tool("pclient")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(peer_);
    argv.insert(argv.end(), c.commands.begin(), c.commands.end());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = root_.host("/sim/pclient.out");
    const pid_t tool = ::fork();
    if (tool == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ASSERT_GT(tool, 0);
    // The tool never outlives a failed step, stopped or not.
    struct Reap {
      pid_t pid;
      ~Reap() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{tool};
    // Held up once a few dozen packets have gone.
    const auto written = [&] {
      std::ifstream f("/proc/" + std::to_string(tool) + "/io");
      std::stringstream io;
      io << f.rdbuf();
      const std::string text = io.str();
      const size_t at = text.find("wchar: ");
      return at == std::string::npos ? 0ul : std::stoul(text.substr(at + 7));
    };
    ASSERT_TRUE(PanelProcess::waitFor([&] { return written() > 64 * 40; }));
    ASSERT_EQ(::kill(tool, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, WUNTRACED), tool);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the download ended before the tool stopped";
    // Twice, since a packet the controller had not read yet when the tool
    // stopped restarts its time-out: 3 s of the clock, then passes.
    for (int round = 0; round < 2; ++round) {
      panel_->advanceClock(3000000000ull);
      for (int pass = 0; pass < 3; ++pass) ASSERT_FALSE(panel_->registers().empty());
    }
    ASSERT_EQ(::kill(tool, SIGCONT), 0);
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    reap.pid = -1;
    const std::string said = root_.readText("/sim/pclient.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
  EXPECT_TRUE(panel_->running());
}

TEST_F(UserPathE2E, ABadProgramRefusesRunModeAndSaysWhereAndWhy) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Token 600 at position 3 is not a ladder instruction.
  tables::Body ladder = tables::LadderBody({1024, 1025, 600, tables::END}, 0);
  root_.writeFile("/sim/bad.bin", ladder);
  std::string out;
  ASSERT_EQ(pclient({"download", "0", root_.host("/sim/bad.bin")}, &out), 0) << out;
  EXPECT_EQ(pclient({"setmode", "2"}, &out), 1) << out;
  EXPECT_NE(out.find("setmode 2 refused: acknowledged, but the controller is in mode 0"), std::string::npos) << out;
  EXPECT_TRUE(saysOnStderr("[ladder] ladder error at program position 3")) << panel_->output();
  // Asked again, the mode is refused at once, and the controller says why.
  EXPECT_EQ(pclient({"setmode", "2"}, &out), 1) << out;
  EXPECT_TRUE(saysOnStderr("[ladder] mode 2 refused, the mode stays 0: status")) << panel_->output();
  EXPECT_TRUE(saysOnStderr("ladder error at program position 3 (a new download")) << panel_->output();
  EXPECT_EQ(pclient({"mode"}, &out), 0);
  EXPECT_EQ(out, "0\n");
}

TEST_F(UserPathE2E, FbshotWritesTheFormatItsNameAsksForCompressed) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string dir = root_.host("/sim");
  std::string out;
  ASSERT_EQ(RunCommand({Tool("fbshot"), "-r", root_.path(), dir + "/s.png"}, &out), 0) << out;
  ASSERT_EQ(RunCommand({Tool("fbshot"), "-r", root_.path(), dir + "/s.JPEG"}, &out), 0) << out;
  out.clear();
  ASSERT_EQ(RunCommand({"identify", "-format", "%m %w %h\n", dir + "/s.png", dir + "/s.JPEG"}, &out), 0) << out;
  EXPECT_EQ(out, "PNG 800 480\nJPEG 800 480\n");
  // The start-up screen is a few flat colours and some text.
  EXPECT_LT(std::filesystem::file_size(dir + "/s.png"), 32u * 1024) << "not compressed";
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {dir + "/s.bmp"}, {"--hlep"}, {"-x", dir + "/t.png"}, {dir + "/a.png", dir + "/b.png"}, {}}) {
    std::vector<std::string> argv = {Tool("fbshot"), "-r", root_.path()};
    argv.insert(argv.end(), bad.begin(), bad.end());
    out.clear();
    EXPECT_EQ(RunCommand(argv, &out), 2) << out;
    EXPECT_NE(out.find("usage: fbshot"), std::string::npos) << out;
  }
  for (const char* never : {"/s.bmp", "/t.png", "/a.png", "/b.png"})
    EXPECT_FALSE(std::filesystem::exists(dir + never)) << never;
}

TEST_F(UserPathE2E, WithTheCardOutTheUnmountFailureIsSaidOnceNamingTheMountPoint) {
  root_.insertCard();
  ASSERT_NO_FATAL_FAILURE(start());
  auto attempts = [&] {
    size_t n = 0;
    for (const std::string& l : root_.hostLog()) n += l.find("umount2 /mnt/USB0") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return attempts() >= 1; })) << attempts();
  // Pulled, the card's drive is unmounted again, and that fails again.
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return attempts() >= 2; })) << attempts();
  const std::string out = panel_->output();
  EXPECT_EQ(Count(out, "[media] umount2 /mnt/USB0: "), 1u) << out;
  EXPECT_EQ(out.find("umount2: Invalid argument"), std::string::npos) << out;
}

TEST_F(UserPathE2E, AScreenProgramWhosePagesCannotBeReadIsRefusedAndSaidSoAtStartUp) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A screen program whose header points past its end.
  std::vector<uint8_t> program(32, 0);
  program[8] = 0xFF;
  program[9] = 0x7F;
  root_.writeFile("/sim/screens.bin", program);
  std::string out;
  ASSERT_EQ(E2E_Download(peer_, "7", root_.host("/sim/screens.bin"), &out), 0) << out;
  const std::string says = "[screens] screen program refused: its pages cannot be read";
  EXPECT_TRUE(saysOnStderr(says)) << panel_->output();
  panel_->stop();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(saysOnStderr(says)) << "at start-up: " << panel_->output();
}

TEST_F(UserPathE2E, ASecondControllerOnTheSameRootIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  PanelProcess second(root_);  // its output replaces the first one's file
  EXPECT_EQ(second.waitExit(kHungSeconds), 1);
  const std::string out = second.output();
  EXPECT_NE(out.find("another panel (process " + std::to_string(panel_->pid()) + ") runs on the device root " +
                     root_.path()),
            std::string::npos)
      << out;
  EXPECT_TRUE(panel_->running());
  // Once the first has ended, the root is free again.
  panel_->stop();
  PanelProcess third(root_);
  EXPECT_FALSE(third.registers().empty()) << third.output();
}

// `make run` as a person types it in a terminal: a second one on the same
// root refuses before it builds anything or prints its banner, and Ctrl-C
// ends the controller and `make run` with status 0, without a make error.
TEST(MakeRun, CtrlCEndsItWithStatusZeroAndASecondOneOnTheSameRootIsRefused) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  DevRoot root;
  const std::string src = PANEL_SOURCE_DIR;
  const std::vector<std::string> make = {"make", "--no-print-directory", "-C", src, "run", "ROOT=" + root.path(),
                                         "BIN=" + std::string(PANEL_BINARY_DIR), "EXAMPLE=", "PORT_BASE=41000"};
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The terminal make runs in: its controlling terminal, as a shell's.
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    ::close(master);
    DefaultEndingSignals();
    std::vector<std::string> args = make;
    args.push_back("RUN_BUILD=");  // the programs of this build, as they are
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("make", argv.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string screen;
  auto readUntil = [&](const std::string& what, double seconds) {
    return PanelProcess::waitFor(
        [&] {
          char buf[4096];
          pollfd p{master, POLLIN, 0};
          while (::poll(&p, 1, 0) == 1) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) return !what.empty() && screen.find(what) != std::string::npos;
            screen.append(buf, static_cast<size_t>(n));
          }
          return !what.empty() && screen.find(what) != std::string::npos;
        },
        seconds);
  };
  // The controller we started through make, should the test end early.
  auto panelPid = [&] { return std::atoi(root.readText("/sim/panel.lock").c_str()); };
  ASSERT_TRUE(readUntil("goes to the web HMI: no screen program yet", 60)) << screen;
  std::string out;
  EXPECT_EQ(RunCommand(make, &out), 2) << out;
  EXPECT_NE(out.find("make run: a controller (process " + std::to_string(panelPid()) + ") runs on " + root.path() +
                     ": stop it first"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("web HMI http"), std::string::npos) << out;
  EXPECT_EQ(out.find("cmake"), std::string::npos) << "it went on to build: " << out;
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  int status = -1;
  bool ended = PanelProcess::waitFor([&] {
    readUntil("", 0);
    return ::waitpid(pid, &status, WNOHANG) == pid;
  });
  if (!ended) {
    ::kill(panelPid(), SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << screen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << screen;
  EXPECT_EQ(screen.find("make: ***"), std::string::npos) << screen;
  ::close(master);
}

// Every line the controller prints in a user's session (a fresh start, an
// IEC application brought in and stopped, a ladder error, a refused mode) is
// one that the user's page of messages lists.
TEST(Messages, EveryLineTheControllerPrintsIsListedInTheUsersPage) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  // The page's texts, `in code`, as patterns: N a number, TEXT, ROOT ... and
  // "..." any text.
  std::string page;
  ASSERT_EQ(RunCommand({"cat", std::string(PANEL_SOURCE_DIR) + "/docs/user/messages.md"}, &page), 0);
  std::vector<std::regex> listed;
  static const std::regex kSpan("`([^`]+)`"), kSpecial(R"([.^$|()\[\]{}*+?\\])");
  static const std::regex kNumber(R"(\bN\b)"), kAny(R"(\b(M|TEXT|ROOT|PATH|ID|NAME|MODE|DATE|FUNCTION|XXXX)\b|\\\.\\\.\\\.)");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kSpan); it != std::sregex_iterator(); ++it) {
    std::string p = std::regex_replace((*it)[1].str(), kSpecial, "\\$&");
    p = std::regex_replace(p, kNumber, "-?[0-9]+");
    p = std::regex_replace(p, kAny, ".*");
    if (p != ".*" && p != "-?[0-9]+") listed.emplace_back(p);  // not the legend's `N`, `TEXT`
  }
  ASSERT_GT(listed.size(), 50u);

  DevRoot root;
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  const std::string usb = root.host("/sim/ttyGS0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ::access(usb.c_str(), F_OK) == 0; }));
  auto appbuild = [&](const std::string& app) {
    std::string out;
    RunCommand({Tool("appbuild"), "download", "--timeout", std::to_string(kHungMs), app, usb}, &out);
    return out;
  };
  std::string out = appbuild(std::string(PANEL_SOURCE_DIR) + "/examples/iec-first/app.txt");
  ASSERT_NE(out.find("running"), std::string::npos) << out << "\ncontroller:\n" << panel.output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel.output().find("_VMThread") != std::string::npos; }));
  root.writeText("/bad.txt", "[ladder]\nLD %S1\nRET\nEND\n");
  appbuild(root.host("/bad.txt"));
  RunCommand({Tool("pclient"), usb, "setmode", "2"}, &out);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel.output().find("mode 2 refused") != std::string::npos; }))
      << panel.output();

  static const std::regex kStamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )"),
      kRepeats(R"( \(\d+ more since [0-9:]+\)$)");
  std::istringstream lines(panel.output());
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    line = std::regex_replace(std::regex_replace(line, kStamp, ""), kRepeats, "");
    if (line.find_first_not_of(" ") == std::string::npos) continue;
    bool found = false;
    for (const std::regex& r : listed) found = found || std::regex_match(line, r);
    EXPECT_TRUE(found) << "not in docs/user/messages.md: " << line;
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

TEST(StartUp, WithoutADeviceRootThisMachineIsNotTakenForTheDevice) {
  DevRoot root;
  PanelProcess::Options o;
  o.env = {"PANEL_ROOT"};
  PanelProcess panel(root, o);
  EXPECT_EQ(panel.waitExit(kHungSeconds), 1);
  const std::string out = panel.output();
  EXPECT_NE(out.find("[start] PANEL_ROOT is not set and this machine is not the device"), std::string::npos) << out;
  EXPECT_NE(out.find("PANEL_ROOT=<folder>"), std::string::npos) << out;
  EXPECT_NE(out.find("PANEL_ROOT=/"), std::string::npos) << out;
  // Nothing of the device was carried out here: no shell command ran.
  EXPECT_FALSE(root.exists("/sim/shell.log"));
}

TEST(StartUp, APrivilegedPortThatCannotBeOpenedSaysHowToMoveIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop the capability to bind low ports";
  DevRoot root;
  // The controller runs without the right to bind ports below 1024, as a
  // user's process would, and without a port base.
  PanelProcess::Options o;
  o.env = {"PANEL_PORT_BASE"};
  o.noLowPorts = true;
  PanelProcess panel(root, o);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    return panel.output().find("[net] TCP port 80 cannot be opened on 127.0.0.1: Permission denied; ports below 1024 "
                               "need root: set PANEL_PORT_BASE") != std::string::npos;
  })) << panel.output();
}

}  // namespace

namespace {

// A web project on the card of a root.
void WebProject(const DevRoot& root, const std::string& page) {
  for (const char* d : {"/sys/block/mmcblk0", "/dev", "/mnt/USB0/Dravo/wwwroot"})
    std::filesystem::create_directories(root.host(d));
  root.writeText("/dev/mmcblk0p1", "");
  root.writeText("/mnt/USB0/Dravo/wwwroot/index.htm", page);
}

// The HTTP status of a request ("000" when nothing answers); the web HMI asks
// for its log-in first.
std::string Fetch(const std::string& url) {
  std::string out;
  RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", url}, &out);
  return out;
}

TEST(WebHmiBind, TwoSimulatedControllersServeTheirOwnPagesOnTheirInterfacesOnly) {
  // Another server of this machine holds the first controller's web port on
  // an address of its own: a controller bound to every address could not open it.
  const int base1 = 42000, base2 = 43000;
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(base1 + 80);
  a.sin_addr.s_addr = htonl(0x7F000003);  // 127.0.0.3
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(other, 4), 0);
  DevRoot r1, r2;
  WebProject(r1, "first");
  WebProject(r2, "second");
  PanelProcess::Options o1, o2;
  o1.env = {"PANEL_PORT_BASE=" + std::to_string(base1)};
  o2.env = {"PANEL_PORT_BASE=" + std::to_string(base2)};
  PanelProcess p1(r1, o1), p2(r2, o2);
  const std::string u1 = "http://127.0.0.1:" + std::to_string(base1 + 80) + "/index.htm";
  const std::string u2 = "http://127.0.0.2:" + std::to_string(base2 + 80) + "/index.htm";
  EXPECT_TRUE(PanelProcess::waitFor([&] { return Fetch(u1) == "401"; }, 90)) << p1.output();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return Fetch(u2) == "401"; }, 90)) << p2.output();
  // Not on an address the simulated device does not have.
  EXPECT_EQ(Fetch("http://127.0.0.4:" + std::to_string(base2 + 80) + "/index.htm"), "000");
  EXPECT_NE(p1.output().find("TCP port 80 (host port 42080) open on 127.0.0.1"), std::string::npos) << p1.output();
  ::close(other);
}

}  // namespace
