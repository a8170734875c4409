// The option communication board of the real `panel` process against modules
// on its port (/dev/ttySP2) that do not behave as the board's set-up expects.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/regs/plc_reg.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/modem_tool.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sim_line.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

// The far end of a port of the device: writes `chatter` every 20 ms (real
// time) and counts the carriage returns the controller sends.
class ChattyModule {
 public:
  ChattyModule(const std::string& line, std::string chatter) : chatter_(std::move(chatter)) {
    thread_ = std::thread([this, line] {
      // The line is there once the controller has made its pseudo-terminals.
      int fd = -1;
      PanelProcess::waitFor([&] {
        if (SimLineWithoutController(line).empty()) fd = ::open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return stop_ || fd >= 0;
      });
      if (fd < 0) return;
      struct termios t;
      if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
      }
      while (!stop_) {
        pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, 20);
        char buf[256];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
          for (ssize_t k = 0; k < n; ++k)
            if (buf[k] == '\r') ++returns_;
        (void)::write(fd, chatter_.data(), chatter_.size());
      }
      ::close(fd);
    });
  }
  ~ChattyModule() {
    stop_ = true;
    thread_.join();
  }
  int returns() const { return returns_; }

 private:
  std::string chatter_;
  std::atomic<bool> stop_{false};
  std::atomic<int> returns_{0};
  std::thread thread_;
};

bool SysBitOf(const std::vector<uint16_t>& regs, int n) {
  const uint32_t b = SB_ADDR(n) - 1024u;
  return regs.size() > (b >> 4) && ((regs[b >> 4] >> (b & 15)) & 1u);
}

// An Ethernet board whose module talks on and on but never shows its set-up
// menu (a module of another kind, or one caught in its own output): each
// prompt it is asked to draw again counts against the wait, the start-up
// gives up on the module after its two attempts, and the controller comes up
// without the board configured.
TEST(OptionBoardE2E, ChattyEthernetModuleDoesNotHoldUpTheStartUp) {
  DevRoot root;
  root.mkdirs("/sim/io");
  root.writeText("/sim/io/slot1", "id = 0x720F\n");
  ChattyModule module(root.host("/sim/ttySP2"), "*** boot loader v1.2 ***\r\n");
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root, o);
  // 20 ms of the clock per real millisecond: each attempt of the set-up
  // takes under a minute of the clock.
  PanelClockDriver clock(panel, 20000000);
  std::vector<uint16_t> regs = panel.registers(120);
  ASSERT_FALSE(regs.empty()) << "the start-up still waits for the module\n" << panel.output();
  EXPECT_FALSE(SysBitOf(regs, SB_ENET_BOARD_READY));
  EXPECT_GE(module.returns(), 2) << "the module was asked to draw its prompt again";
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> tool;
  ASSERT_EQ("", ConnectPort(root.host("/sim/ttySP0"), &link, &tool));
  EXPECT_GE(tool->getMode(), 0);
}

// A PLC program opens Modbus/TCP on the Ethernet board, so the module's
// local port is to become 502; the module loses that save (it answers nothing
// after the save command). The reconfiguration starts again from the module's
// reset, and the port it then types and stores is still 502, not the default
// 10001 that would let the open report success on a port nobody asked for.
TEST(OptionBoardE2E, APortChangeTriedAgainAfterALostSaveStoresTheSamePort) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  DevRoot root;
  root.mkdirs("/sim/io");
  root.mkdirs("/sim/modem");
  root.writeText("/sim/io/slot1", "id = 0x720F\n");
  ModemTool module(root, "menu");
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root, o);
  PanelClockDriver clock(panel);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root.host("/sim/ttySP0"), &link, &host), "");
  LadderImage ladder = Ladder("LD R3100.0; OP 132; TOK 0x8000 5 3 0x3300; OUT R3101.0; END");
  ASSERT_EQ(host->commLock(1), pclient::ACK);
  clock.setRate(0);  // no packet time-out however slow the tool is
  ASSERT_EQ(host->download(0, tables::LadderBody(ladder.tokens, ladder.features())), pclient::ACK);
  // The clock at the real pace: the module's answers come in time however
  // busy the machine is, and only the lost save runs out its 5 s wait.
  clock.setRate(1);
  ASSERT_EQ(host->commLock(0), pclient::ACK);
  ASSERT_EQ(host->setMode(2), pclient::ACK);
  root.writeText("/sim/modem/menu_nostore", "");  // after the start-up's own save
  ASSERT_EQ(host->writeRegister(1024 + 16 * 3100, 16, {0x01, 0}), pclient::ACK);
  auto log = [&] {
    std::vector<std::string> out;
    std::ifstream f(root.host("/sim/modem/log"));
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> r = panel.registers();
    return r.size() > 3101 && (r[3101] & 1);
  }, 60)) << panel.output();
  const std::vector<std::string> lines = log();
  ASSERT_NE(std::find(lines.begin(), lines.end(), "save lost"), lines.end()) << "the first save was lost";
  std::string lastPort;
  for (const std::string& l : lines)
    if (l.rfind("Port No=", 0) == 0) lastPort = l;
  EXPECT_EQ(lastPort, "Port No=502");
}

}  // namespace
