// The IEC panel and modem blocks at their edges in the real `panel`: screens
// asked for, forced and sequenced, read back from system registers 1 and 2;
// a held key press seen in the function-key bits; the AT command and dial
// blocks against tools/modemsim playing a Hayes modem that answers ERROR,
// NO CARRIER, nothing or half a line, or whose call the far end hangs up
// (the modem's time-outs run on the manual clock).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/modem_tool.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"

namespace {

constexpr uint32_t kSr1 = 3072, kSr2 = 3072 + 16;  // screen wanted, screen forced

class IecPanelBlocksE2E : public IecPanelE2E {
 protected:
  std::optional<uint16_t> sr(uint32_t address) {
    auto got = client_->readRegister(address, 16);
    if (!got || got->size() < 2) return std::nullopt;
    return static_cast<uint16_t>((*got)[0] | (*got)[1] << 8);
  }
  bool setBool(uint32_t index, bool v) {
    return client_->writeRegister(t5img::VarLoc(0, index), 8, {static_cast<uint8_t>(v)}) == pclient::ACK;
  }
  bool setInt(uint32_t index, uint16_t v) {
    return client_->writeRegister(t5img::VarLoc(1, index), 16,
                                  {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}) == pclient::ACK;
  }
  // ALARM over INT 30..39 (declared count 10), NEXT BOOL 10, PREV 11,
  // CLOSE 12, ACK 13, BASE DINT 5, COUNT DINT 6; the given alarms' conditions set.
  void startAlarms(int32_t base, std::vector<uint16_t> conditions) {
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 48;
    for (uint16_t i : conditions) app.init16.push_back({static_cast<uint16_t>(30 + i), 0x0100});
    app.init32 = {{5, static_cast<uint32_t>(base)}, {6, 10}, {21, 1}};
    app.customFunctions = {"ALARM"};
    app.programs = {{{286, 1, 7, 30, 10, 10, 11, 12, 13, 5, 6,  // ALARM
                      8, 20, 20, 21,                            // DINT 20 := DINT 20 + 1
                      68}}};
    ASSERT_NO_FATAL_FAILURE(startWith(app));
  }
  void stepThrough(int32_t base);
  // The application's cycle counter (DINT 20).
  int64_t cycles() { return read(2, 20, 32); }
  // Waits for two whole cycles of the application after now.
  void cyclesPass() {
    const int64_t from = cycles();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() >= from + 2; }, 30));
  }
  // Presses and releases a button, each edge seen by cycles of its own.
  void press(uint32_t button) {
    for (bool v : {true, false}) {
      ASSERT_TRUE(setBool(button, v));
      ASSERT_NO_FATAL_FAILURE(cyclesPass());
    }
  }
};

// With every alarm closed the sequencer lets go of the forced screen: system
// register 2 returns to 0, so the screen runtime shows user screens again.
TEST_F(IecPanelBlocksE2E, AlarmSequencerReleasesTheForcedScreenWhenNoAlarmIsLeft) {
  ASSERT_NO_FATAL_FAILURE(startAlarms(100, {2}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(kSr2) == 102; }, 30)) << panel_->output();
  EXPECT_EQ(sr(kSr1), 102);
  // The program clears the alarm.
  ASSERT_TRUE(setInt(32, 0));
  ASSERT_NO_FATAL_FAILURE(cyclesPass());
  EXPECT_EQ(read(1, 30, 16) & 0x8000, 0) << "no alarm is active";
  EXPECT_EQ(sr(kSr2), 0) << "no alarm is left: no screen is forced";
}

// NEXT moves from alarm 2's screen to alarm 5's and a second NEXT stays
// there; ACK then CLOSE on alarm 5 (its condition gone) returns to alarm 2.
void IecPanelBlocksE2E::stepThrough(int32_t base) {
  ASSERT_NO_FATAL_FAILURE(startAlarms(base, {2, 5}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(kSr2) == base + 2; }, 30)) << panel_->output();
  ASSERT_NO_FATAL_FAILURE(press(10));
  EXPECT_EQ(sr(kSr2), base + 5);
  EXPECT_EQ(sr(kSr1), base + 5);
  ASSERT_NO_FATAL_FAILURE(press(10));
  EXPECT_EQ(sr(kSr2), base + 5);
  ASSERT_TRUE(setInt(35, static_cast<uint16_t>(read(1, 35, 16) & ~0x0100)));
  ASSERT_NO_FATAL_FAILURE(press(13));
  EXPECT_TRUE(read(1, 35, 16) & 0x0400) << "acknowledged";
  ASSERT_NO_FATAL_FAILURE(press(12));
  EXPECT_EQ(sr(kSr2), base + 2);
  EXPECT_EQ(read(1, 35, 16) & 0x0600, 0) << "closed";
}

TEST_F(IecPanelBlocksE2E, AlarmSequencerStepsThroughItsScreens) { stepThrough(100); }

// Screens go up to 1023: the sequencer steps through those above 511 alike.
TEST_F(IecPanelBlocksE2E, AlarmSequencerStepsThroughScreensAbove511) { stepThrough(600); }

// A screen number that system register 1 refuses (past 1023, or negative)
// changes nothing: CUR keeps naming the screen really asked for, and the
// next good number is taken as usual.
TEST_F(IecPanelBlocksE2E, ChangeScreenReportsOnlyTheScreensTaken) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 24;
  app.init32 = {{1, 5}, {21, 1}};
  app.customFunctions = {"CHANGESCREEN"};
  app.programs = {{{286, 1, 1, 1, 2,  // CHANGESCREEN(SCREEN DINT 1, CUR DINT 2)
                    8, 20, 20, 21,    // DINT 20 := DINT 20 + 1
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(kSr1) == 5 && read(2, 2, 32) == 5; }, 30)) << panel_->output();
  for (int32_t screen : {1024, 2000, -1}) {
    SCOPED_TRACE(screen);
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(2, 1), 32,
                                     {static_cast<uint8_t>(screen), static_cast<uint8_t>(screen >> 8),
                                      static_cast<uint8_t>(screen >> 16), static_cast<uint8_t>(screen >> 24)}),
              pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(cyclesPass());
    EXPECT_EQ(sr(kSr1), 5);
    EXPECT_EQ(read(2, 2, 32), 5) << "CUR: the screen on request";
  }
  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(2, 1), 32, {7, 0, 0, 0}), pclient::ACK);
  ASSERT_NO_FATAL_FAILURE(cyclesPass());
  EXPECT_EQ(sr(kSr1), 7);
  EXPECT_EQ(read(2, 2, 32), 7);
}

// FORCESCREEN's CUR names a screen only when register 2 took it: a number
// past 1023 forces nothing and CUR says so; a good one forces, and dropping
// EN lets go and brings the wanted screen back.
TEST_F(IecPanelBlocksE2E, ForceScreenReportsOnlyAScreenForced) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 24;
  app.init32 = {{1, 2000}, {21, 1}};
  app.classes = {{1, "FORCESCREEN"}};
  app.instances = {{1}};
  app.programs = {{{287, 1, 3, 1, 1, 2,  // FORCESCREEN(EN BOOL 1, SCREEN DINT 1, CUR DINT 2)
                    8, 20, 20, 21,       // DINT 20 := DINT 20 + 1
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_EQ(client_->writeRegister(kSr1, 16, {4, 0}), pclient::ACK);
  ASSERT_TRUE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(cyclesPass());
  EXPECT_EQ(sr(kSr2), 0);
  EXPECT_EQ(read(2, 2, 32), 0) << "CUR: nothing forced";
  EXPECT_EQ(sr(kSr1), 4);
  ASSERT_TRUE(setBool(1, false));
  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(2, 1), 32, {30, 0, 0, 0}), pclient::ACK);
  ASSERT_NO_FATAL_FAILURE(cyclesPass());
  ASSERT_TRUE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(cyclesPass());
  EXPECT_EQ(sr(kSr2), 30);
  EXPECT_EQ(read(2, 2, 32), 30);
  ASSERT_TRUE(setBool(1, false));
  ASSERT_NO_FATAL_FAILURE(cyclesPass());
  EXPECT_EQ(sr(kSr2), 0);
  EXPECT_EQ(sr(kSr1), 4) << "the screen wanted before the force";
}

// KEYPRESS holding function key 1 with the function keys in toggle mode
// (system register 33 = 1): the key's bit in register word 48 flips once per
// press, not once per cycle while it is held, and flips back at the next press.
TEST_F(IecPanelBlocksE2E, HeldKeyPressTogglesAFunctionKeyOnce) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 24;
  app.init32 = {{1, 1}, {21, 1}};
  app.customFunctions = {"KEYPRESS"};
  app.programs = {{{286, 1, 2, 1, 1, 2,  // BOOL 2 := KEYPRESS(KEY DINT 1, EN BOOL 1)
                    8, 20, 20, 21,       // DINT 20 := DINT 20 + 1
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_EQ(client_->writeRegister(3072 + 16 * 32, 16, {1, 0}), pclient::ACK);
  auto f1 = [&]() -> int {
    auto got = client_->readRegister(1024 + 16 * 48, 16);
    return got && !got->empty() ? (*got)[0] & 1 : -1;
  };
  ASSERT_EQ(f1(), 0);
  for (int expected : {1, 0}) {
    SCOPED_TRACE(expected);
    ASSERT_TRUE(setBool(1, true));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 2, 8) == 1; }, 30)) << "Q follows EN";
    // Held through cycles: every look finds the one toggle.
    for (int k = 0; k < 6; ++k) {
      ASSERT_NO_FATAL_FAILURE(cyclesPass());
      EXPECT_EQ(f1(), expected) << "look " << k;
    }
    ASSERT_TRUE(setBool(1, false));
    ASSERT_NO_FATAL_FAILURE(cyclesPass());
    EXPECT_EQ(f1(), expected) << "the release leaves a toggled key as it is";
  }
}

// The AT command block on the Hayes modem board's port, the modem played by
// tools/modemsim; the manual clock carries the modem's time-outs.
class IecModemBlocksE2E : public IecPanelBlocksE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    ::mkdir(root_.host("/sim").c_str(), 0755);
    ::mkdir(root_.host("/sim/io").c_str(), 0755);
    ::mkdir(root_.host("/sim/modem").c_str(), 0755);
    root_.writeText("/sim/io/slot1", "id = 0x700F\n");  // the Hayes modem board
  }
  void TearDown() override { modem_.reset(); }
  // OPENCOMM port 2 for a modem, then MODEMSENDINIT(BOOL 3, port 2, STRING 1,
  // INT 1) and the cycle counter.
  void startSendInit(const std::string& text) { start(text, {286, 2, 3, 3, 1, 1, 1}, "MODEMSENDINIT"); }
  // The same with MODEMAUTODIAL(BOOL 3, port 2, OPTION INT 2, STRING 1, INT 1).
  void startAutoDial(const std::string& number) { start(number, {286, 2, 4, 3, 1, 2, 1, 1}, "MODEMAUTODIAL"); }
  void start(const std::string& text, std::vector<uint16_t> call, const std::string& block) {
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 24;
    app.strMax = {80};
    app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 2;
    app.initStr = {{1, text}};
    app.init8 = {{1, 1}};
    app.init32 = {{1, 2}, {2, 9600}, {3, 0}, {4, 8}, {5, 1}, {6, 0}, {7, 2}, {8, 2}, {21, 1}};
    app.customFunctions = {"OPENCOMM", block};
    std::vector<uint16_t> code = {286, 1, 9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 2};  // BOOL 2 := OPENCOMM(BOOL 1, DINT 1..8)
    code.insert(code.end(), call.begin(), call.end());
    code.insert(code.end(), {8, 20, 20, 21,  // DINT 20 := DINT 20 + 1
                             68});
    app.programs = {{code}};
    PanelProcess::Options o;
    o.manualClock = true;
    ASSERT_NO_FATAL_FAILURE(startWith(app, kNoIo, o));
    modem_ = std::make_unique<ModemTool>(root_, "hayes");
    ASSERT_TRUE(modem_->started());
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 2, 8) == 1; }, 30)) << "port opened";
    clock_->setRate(10);  // the modem's pauses of a second or two pass quickly
  }
  int64_t status() { return read(1, 1, 16); }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream f(root_.host("/sim/modem/log"));
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
  }
  size_t logged(const std::string& line) const {
    auto l = log();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }
  std::unique_ptr<ModemTool> modem_;
};

// STATUS tells what the modem really answered the command: OK, ERROR, NO
// CARRIER, and, for silence or a line that never ends, the time-out once the
// 120 s of the command's wait have passed on the clock (not before).
TEST_F(IecModemBlocksE2E, SendInitStatusFollowsTheModemsAnswer) {
  struct Case {
    const char* what;
    const char* rule;  // the modem's answer to ATI4 ("" its own: OK)
    int16_t status;
    bool waits;  // the answer never completes: the time-out decides
  } cases[] = {
      {"ok", "", 0, false},
      {"error", "ATI4\t4\n", 4, false},
      {"no carrier", "ATI4\t3\n", 3, false},
      {"silence", "ATI4\t-\n", -3, true},
      {"half a line", "ATI4\t~0\n", -3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_.writeText("/sim/modem/answers", c.rule);
    ASSERT_NO_FATAL_FAILURE(startSendInit("I4"));
    EXPECT_EQ(status(), -1) << "idle before EN";
    ASSERT_TRUE(setBool(3, true));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return logged("ATI4") == 1; }, 60)) << panel_->output();
    if (c.waits) {
      ASSERT_NO_FATAL_FAILURE(cyclesPass());
      EXPECT_EQ(status(), -2) << "still waiting for the answer";
      clock_->setRate(100);  // the two minutes pass in about a second
    }
    ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == c.status; }, 30)) << status();
    // EN held: the command went out once; EN dropped: the function ends.
    ASSERT_NO_FATAL_FAILURE(cyclesPass());
    EXPECT_EQ(logged("ATI4"), 1u);
    ASSERT_TRUE(setBool(3, false));
    EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == -1; }, 30)) << status();
    modem_.reset();
    clock_.reset();
    panel_.reset();
    ::unlink(root_.host("/sim/modem/log").c_str());
  }
}

// A dialled data call to a loopback listener: STATUS 1 while it stands. The
// far end hanging up makes the modem drop its carrier and answer NO CARRIER,
// and STATUS says 3, not ERROR; EN dropped and raised again dials anew.
TEST_F(IecModemBlocksE2E, AutoDialReportsALostCallAsNoCarrierAndDialsAgain) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeListener{listener};
  root_.writeText("/sim/modem/numbers", "5551234 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n");
  ASSERT_NO_FATAL_FAILURE(startAutoDial("5551234"));
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(setBool(3, true));
    int peer = -1;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }, 60))
        << panel_->output();
    EXPECT_EQ(logged("ATDT5551234"), static_cast<size_t>(call));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == 1; }, 30)) << status();
    ::close(peer);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return status() != 1; }, 30));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return status() != -2; }, 30));
    EXPECT_EQ(status(), 3) << "the modem answered NO CARRIER";
    ASSERT_TRUE(setBool(3, false));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return status() == -1; }, 30)) << status();
  }
}

}  // namespace
