// The IEC application's life cycle in the real `panel`: an on-line change
// loaded over TCP 1100 takes over in the running cycle; retained values
// survive idle -> run and a killed process, from the last saved file, which
// is only ever replaced whole (strace as the witness).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/tool_host.h"

extern "C" char** environ;

namespace {

using t5link::Be16;
using t5link::Be32;
using t5link::Bytes;
using t5link::Cat;
using t5link::Frame;
using t5link::Rc;
using t5link::Text;
using t5link::VmRequest;

constexpr uint8_t ACK = pclient::ACK;

// strace attached to a running process, writing the file calls it sees.
class Tracer {
 public:
  Tracer(pid_t target, const std::string& out) {
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-p", std::to_string(target), "-o", out,
                                     "-e", "trace=open,openat,creat,rename,renameat,renameat2,unlink,unlinkat,truncate"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "strace", nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    // Attached once the target names its tracer.
    attached_ = pid_ > 0 && PanelProcess::waitFor([&] { return tracerOf(target) != 0; });
  }
  ~Tracer() { stop(); }
  bool attached() const { return attached_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static int tracerOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10));
    return 0;
  }
  pid_t pid_ = -1;
  bool attached_ = false;
};

class IecLifecycleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  }
  // Programming-protocol host over the controller-network link.
  bool connect() { return ConnectTool(&link_, &client_).empty(); }
  pclient::Client& host() { return *client_; }
  int32_t dint(uint32_t index) {
    auto v = host().readRegister(t5img::VarLoc(2, index), 32);
    if (!v || v->size() < 4) return -1;
    return static_cast<int32_t>((*v)[0] | (*v)[1] << 8 | (*v)[2] << 16 | uint32_t((*v)[3]) << 24);
  }
  int setDint(uint32_t index, uint32_t value) {
    return host().writeRegister(t5img::VarLoc(2, index), 32,
                                {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
  }
  DevRoot root_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

int Int(t5link::Client& c, uint16_t i) { return t5link::ReadInt(c, i); }

TEST_F(IecLifecycleE2E, AChangeSentOverTcpRunsInTheNextCycleAndCountersKeepCounting) {
  t5img::App app;
  app.name = "Count";
  app.init16 = {{3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};  // INT 2 += INT 3
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  ASSERT_TRUE(connect());
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(host(), t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
  EXPECT_TRUE(host().request(38, {}).is(ACK)) << host().lastError();
  t5link::Client wb;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return wb.connect(1100); })) << panel.output();
  // Counting: the program runs every scan.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return Int(wb, 2) > 20; })) << panel.output();

  t5img::App next = app;
  next.programs = {{{355, 2, 2, 3, 355, 4, 4, 3, 68}}};  // and INT 4 += INT 3
  Bytes code = t5img::Image(next);
  auto load = [&](uint8_t kind, const Bytes& data) {
    return Frame(kind, Cat({{3}, Be32(static_cast<uint32_t>(data.size())), Text("Count"), data}));
  };
  ASSERT_TRUE(wb.send(load(2, {})));
  EXPECT_EQ(wb.readFrame(), Rc(2, 0));
  ASSERT_TRUE(wb.send(load(3, code)));
  EXPECT_EQ(wb.readFrame(), Rc(3, 0));
  ASSERT_TRUE(wb.send(load(4, {})));
  EXPECT_EQ(wb.readFrame(), Rc(4, 0));
  int before = Int(wb, 2);
  ASSERT_TRUE(wb.send(Frame(8, Cat({{1, 0}, Text("Count")}))));
  EXPECT_EQ(wb.readFrame(), Rc(8, 0)) << panel.output();
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.upd"), code);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return Int(wb, 4) > 0; })) << panel.output();
  int after = Int(wb, 2);
  EXPECT_GT(after, before) << "the counter went on from its value";
  // INT 4 started with the change: it lags INT 2 by the count before it.
  const int started = Int(wb, 4);
  EXPECT_LE(started, Int(wb, 2) - before);
  EXPECT_TRUE(panel.running());
}

// DINT 1 += DINT 2, both retained: writing DINT 2 freezes or frees the
// counter, so the values at every step are exact.
TEST_F(IecLifecycleE2E, RetainedCounterSurvivesIdleRunAndAKilledProcess) {
  t5img::App app;
  app.name = "Keep";
  app.init32 = {{2, 1}};
  app.programs = {{{8, 1, 1, 2, 68}}};
  app.hasRetain = true;
  app.retain.count[t5img::A32] = 2;
  app.retain.first[t5img::A32] = 1;
  app.retain.crc = 0x4B454550;
  std::string trace = root_.host("/strace.txt");
  auto panel = std::make_unique<PanelProcess>(root_);
  ASSERT_FALSE(panel->registers().empty()) << panel->output();
  Tracer tracer(panel->pid(), trace);
  ASSERT_TRUE(tracer.attached());
  ASSERT_TRUE(connect());
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(host(), t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return dint(1) > 10; })) << panel->output();
  ASSERT_EQ(setDint(2, 0), ACK);
  int32_t frozen = dint(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return dint(1) == frozen; }));
  frozen = dint(1);

  // Idle, then run: the stop writes the file and the start reads it back.
  ASSERT_EQ(host().setMode(0), ACK);
  ASSERT_EQ(host().setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return host().getMode() == 2 && dint(1) >= 0; }));
  EXPECT_EQ(dint(1), frozen);
  EXPECT_EQ(dint(2), 0);
  std::vector<uint8_t> saved = root_.readFile("/mnt/cfg/t5.ret");
  ASSERT_EQ(saved.size(), 12u);
  EXPECT_EQ(static_cast<int32_t>(saved[4] | saved[5] << 8 | saved[6] << 16 | uint32_t(saved[7]) << 24), frozen);

  // Counting on, then a kill: the next start continues from the saved file.
  ASSERT_EQ(setDint(2, 1), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return dint(1) > frozen + 10; }));
  ASSERT_EQ(setDint(2, 0), ACK);
  tracer.stop();
  client_.reset();
  link_.reset();
  panel->stop();
  panel = std::make_unique<PanelProcess>(root_);
  ASSERT_FALSE(panel->registers().empty()) << panel->output();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return host().getMode() == 2 && dint(1) >= 0; })) << panel->output();
  EXPECT_EQ(dint(1), frozen);
  ASSERT_EQ(setDint(2, 1), ACK);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return dint(1) > frozen; }));

  // The witness: t5.ret was never opened to be written, only renamed over.
  std::ifstream in(trace);
  std::string line;
  int renames = 0;
  std::regex rename(R"(rename.*t5\.ret\.tmp".*t5\.ret")");
  while (std::getline(in, line)) {
    if (line.find("t5.ret\"") != std::string::npos && line.find("open") != std::string::npos) {
      EXPECT_EQ(line.find("O_WRONLY"), std::string::npos) << line;
    }
    if (line.find("t5.ret\"") != std::string::npos && line.find("O_RDWR") != std::string::npos) ADD_FAILURE() << line;
    if (line.find("truncate") != std::string::npos && line.find("t5.ret\"") != std::string::npos) ADD_FAILURE() << line;
    if (std::regex_search(line, rename)) ++renames;
  }
  EXPECT_GE(renames, 1) << "every stop replaced the file whole";
}

}  // namespace
