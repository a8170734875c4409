// The IEC recipe blocks and the recipe, variable-map, status-information and
// device functions in a downloaded application of the real `panel`, at their
// edges: requests that outlive the application that made them, names and
// references that name nothing, arguments out of range, calls every cycle.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "iec/t5_code.h"
#include "iec_download.h"
#include "support/can_bus_member.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/recipes.h"
#include "support/t5_image.h"
#include "support/t5_mbconfig.h"
#include "support/tool_host.h"

namespace {

constexpr uint16_t kProd = 3000, kFlour = 3010;

class IecRecipePeersE2E : public IecPanelE2E {
 protected:
  // LOADRCPBYINDEX: EN BOOL 1, RECIPE DINT 1, INDEX DINT 2, STATUS DINT 4,
  // DONE BOOL 3, called once per opening of a gate. Recipe 0 is "MIX.CSV"
  // on the USB stick, one ingredient.
  void start(bool card) {
    if (card) root_.insertCard();
    t5img::App app;
    app.name = "Rcp";
    app.classes = {{1, "LOADRCPBYINDEX"}};
    app.instances = {{1}};
    // The block is called once each time the test opens the gate (BOOL 5).
    app.programs = {{{66, 5, 22,                    // gate closed: skip the call and the closing
                      287, 1, 5, 1, 1, 2, 4, 3,     // LOADRCPBYINDEX
                      44, 5, 6,                     // gate := FALSE (BOOL 6)
                      68}}};
    using namespace recipes;
    const Body table = Table({Recipe{"Mix", "A:\\MIX.CSV", Addr(kProd), false,
                                     {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(kFlour), ""}}}});
    ASSERT_NO_FATAL_FAILURE(startWith(app, kNoIo, {}, {{25, table}}));
  }
  bool put(uint32_t area, uint32_t index, int32_t v) {
    const uint8_t bits = area == 0 ? 8 : 32;
    std::vector<uint8_t> b;
    for (int i = 0; i < bits / 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    return client_->writeRegister(t5img::VarLoc(area, index), bits, b) == pclient::ACK;
  }
  void set(uint32_t area, uint32_t index, int32_t v) { ASSERT_TRUE(put(area, index, v)); }
  // One call of the block: the gate opened, then closed by the program.
  bool called() { return put(0, 5, 1) && PanelProcess::waitFor([&] { return read(0, 5, 8) == 0; }, 30); }
  void pulse() { ASSERT_TRUE(called()) << "the program stopped"; }
  int16_t status() { return static_cast<int16_t>(read(2, 4, 32)); }
  int16_t sr(int n) {
    auto v = client_->readRegister(3072 + 16 * static_cast<uint32_t>(n - 1), 16);
    return v && v->size() == 2 ? static_cast<int16_t>((*v)[0] | (*v)[1] << 8) : -9999;
  }
  // Calls with EN as given until the status leaves -2; the status then.
  int16_t runToEnd() {
    int16_t s = -2;
    PanelProcess::waitFor([&] { return called() && (s = status()) != -2; }, 30);
    return s;
  }
  uint16_t reg(uint32_t word) {
    auto v = client_->readRegister(recipes::Addr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
};

// A load made by a block that is then no longer called (its gate) is still
// in the recipe area's capture when the controller goes idle and runs the
// application anew: the new application's block starts its own load, and
// the result it reports is that load's.
TEST_F(IecRecipePeersE2E, ANewApplicationsBlockStartsAfterTheOldOnesRequest) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  root_.writeText("/mnt/USB0/MIX.CSV", "Name,Flour\r\nP1,100\r\nP2,200\r\nP3,300\r\n");
  ASSERT_NO_FATAL_FAILURE(pulse());
  ASSERT_EQ(status(), -4);
  set(2, 2, 2);
  set(0, 1, 1);
  ASSERT_NO_FATAL_FAILURE(pulse());
  EXPECT_EQ(status(), -2);
  // The media side carries it out; no call of the block takes the result.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(kFlour) == 200; }, 30)) << reg(kFlour);
  EXPECT_EQ(status(), -2);

  ASSERT_EQ(client_->setMode(0), pclient::ACK);
  ASSERT_EQ(client_->setMode(2), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return client_->getMode() == 2 && read(2, 4, 32) == 0; }, 30));
  set(2, 2, 3);
  ASSERT_NO_FATAL_FAILURE(pulse());
  ASSERT_EQ(status(), -4);
  set(0, 1, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return called() && status() != -2 && status() != -4;
  }, 30)) << status();
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(read(0, 3, 8), 1);
  EXPECT_EQ(reg(kFlour), 300);
}


// A load held enabled keeps its result and loads nothing again; one whose
// status was not -4 when EN rose starts nothing; without the card the load
// ends with the card's status (2) and changes nothing, and with the card
// back the next load runs.
TEST_F(IecRecipePeersE2E, BlockStartsOnlyFromReadyAndEndsWithTheMediaStatus) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  root_.writeText("/mnt/USB0/MIX.CSV", "Name,Flour\r\nP1,100\r\nP2,200\r\nP3,300\r\n");
  ASSERT_NO_FATAL_FAILURE(pulse());
  set(2, 2, 3);
  set(0, 1, 1);
  ASSERT_EQ(runToEnd(), 1);
  EXPECT_EQ(reg(kFlour), 300);
  ASSERT_TRUE(client_->writeRegister(recipes::Addr(kFlour), 16, {7, 0}) == pclient::ACK);
  for (int k = 0; k < 3; ++k) ASSERT_NO_FATAL_FAILURE(pulse());
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(read(0, 3, 8), 1);
  EXPECT_EQ(reg(kFlour), 7) << "loaded again while EN stayed TRUE";

  set(0, 1, 0);
  ASSERT_NO_FATAL_FAILURE(pulse());
  EXPECT_EQ(status(), -4);
  EXPECT_EQ(read(0, 3, 8), 0);
  set(2, 4, 0);
  set(0, 1, 1);
  for (int k = 0; k < 3; ++k) ASSERT_NO_FATAL_FAILURE(pulse());
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(reg(kFlour), 7);

  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(175) == 2; }, 30)) << sr(175);
  set(0, 1, 0);
  ASSERT_NO_FATAL_FAILURE(pulse());
  set(0, 1, 1);
  EXPECT_EQ(runToEnd(), 2);
  EXPECT_EQ(read(0, 3, 8), 0);
  EXPECT_EQ(reg(kFlour), 7);

  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(175) == 0; }, 30)) << sr(175);
  set(0, 1, 0);
  ASSERT_NO_FATAL_FAILURE(pulse());
  set(0, 1, 1);
  EXPECT_EQ(runToEnd(), 1);
  EXPECT_EQ(reg(kFlour), 300);
}

// Little-endian bytes of 32-bit values, counted texts of a STRING column.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Recipe 0 of two columns compiled into the application: DINT 3 takes 11 or
// 22, STRING 1 (4 characters) "ab" or "abcdefgh".
std::vector<uint8_t> TwoColumns(uint32_t at) {
  std::vector<uint8_t> b = {0, 0, 1, 0};
  Put32(b, at + 8);
  b.insert(b.end(), {2, 0, 2, 0});  // two variables, two columns
  const size_t offs = b.size();
  b.resize(b.size() + 8);
  Set32(b, offs, at + static_cast<uint32_t>(b.size()));
  b.insert(b.end(), {T5C_DINT, 0, 3, 0});
  Put32(b, 0);
  Put32(b, 11);
  Put32(b, 22);
  Set32(b, offs + 4, at + static_cast<uint32_t>(b.size()));
  b.insert(b.end(), {T5C_STRING, 0, 1, 0});
  Put32(b, 0);
  b.insert(b.end(), {2, 'a', 'b', 8, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  return b;
}

// The recipe, variable-map and status-information functions, called every
// cycle by the application in the running controller; the test moves their
// arguments over the programming port and reads what they did.
class IecRecipeFunctionsE2E : public IecPanelE2E {};

TEST_F(IecRecipeFunctionsE2E, RecipeMapAndStatusFunctionsRunEveryCycle) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 8;
  app.strMax = {4, 20, 20, 20, 20, 20, 20};
  app.initStr = {{2, "count"}, {5, "nothing"}};
  app.init32 = {{8, 3}};
  app.init8 = {{2, 1}};
  app.recipes = TwoColumns;
  app.mapVsi = true;
  app.map = {{"Count", T5C_DINT, 5, 1, 0, 0, 0x200}, {"Label", T5C_STRING, 1, 1, 4}};  // Count has status information
  app.programs = {{{285, 158, 3, 1, 1, 2,             // BOOL 1 := RCPAPPLY(DINT 1, DINT 2)
                    285, 143, 2, 6, 2,                // DINT 6 := GETVARBYNAME(STRING 2)
                    285, 145, 2, 3, 6,                // STRING 3 := GETVARSYMBOL(DINT 6)
                    285, 147, 2, 4, 6,                // STRING 4 := GETVARTYPENAME(DINT 6)
                    285, 143, 2, 7, 5,                // DINT 7 := GETVARBYNAME(STRING 5)
                    285, 145, 2, 6, 7,                // STRING 6 := GETVARSYMBOL(DINT 7)
                    285, 144, 3, 10, T5C_DINT, 5,     // DINT 10 := GETVARBYADDR(DINT 5)
                    285, 188, 5, 3, T5C_DINT, 5, 8, 2,  // BOOL 3 := VSISETBIT(DINT 5, DINT 8, BOOL 2)
                    285, 187, 4, 4, T5C_DINT, 5, 8,   // BOOL 4 := VSIGETBIT(DINT 5, DINT 8)
                    285, 13, 3, 5, T5C_DINT, 5,       // BOOL 5 := VSISTAMPGMT(DINT 5)
                    285, 189, 3, 9, T5C_DINT, 5,      // DINT 9 := VSIGETDATE(DINT 5)
                    8, 11, 11, 12,                    // DINT 11 counts the cycles (DINT 12 is 1)
                    68}}};
  app.init32.push_back({12, 1});
  auto utcDate = [] {
    time_t now = time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    return (t.tm_year + 1900) << 16 | (t.tm_mon + 1) << 8 | t.tm_mday;
  };
  const int64_t before = utcDate();
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  auto cycles = [&](int n) {
    const int64_t from = read(2, 11, 32);
    return PanelProcess::waitFor([&] { return read(2, 11, 32) >= from + n; }, 30);
  };
  ASSERT_TRUE(cycles(2)) << panel_->output();

  // Column 0, then 1: the STRING value is cut at its variable's 4 characters.
  EXPECT_EQ(read(0, 1, 8), 1);
  EXPECT_EQ(read(2, 3, 32), 11);
  EXPECT_EQ(text(1), "ab");
  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(2, 2), 32, {1, 0, 0, 0}), pclient::ACK);
  ASSERT_TRUE(cycles(2));
  EXPECT_EQ(read(2, 3, 32), 22);
  EXPECT_EQ(text(1), "abcd");
  // Column 2 of two, recipe 1 of one, a negative column: FALSE, and
  // nothing is written.
  struct Call {
    int32_t recipe, column;
  };
  for (const Call& c : {Call{0, 2}, Call{1, 0}, Call{0, -1}}) {
    auto le = [](int32_t v) {
      return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    };
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(2, 1), 32, le(c.recipe)), pclient::ACK);
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(2, 2), 32, le(c.column)), pclient::ACK);
    ASSERT_TRUE(cycles(2));
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(2, 3), 32, le(5)), pclient::ACK);
    ASSERT_TRUE(cycles(2));
    EXPECT_EQ(read(0, 1, 8), 0) << c.recipe << " " << c.column;
    EXPECT_EQ(read(2, 3, 32), 5) << c.recipe << " " << c.column;
  }

  // "count" finds "Count", by name as by reference; "nothing" finds nothing.
  EXPECT_NE(read(2, 6, 32), 0);
  EXPECT_EQ(read(2, 6, 32), read(2, 10, 32));
  EXPECT_EQ(text(3), "Count");
  EXPECT_EQ(text(4), "DINT");
  EXPECT_EQ(read(2, 7, 32), 0);
  EXPECT_EQ(text(6), "");

  // Status bit 3 set, then bit 64: FALSE, read back as 0.
  EXPECT_EQ(read(0, 3, 8), 1);
  EXPECT_EQ(read(0, 4, 8), 1);
  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(2, 8), 32, {64, 0, 0, 0}), pclient::ACK);
  ASSERT_TRUE(cycles(2));
  EXPECT_EQ(read(0, 3, 8), 0);
  EXPECT_EQ(read(0, 4, 8), 0);
  // The stamp is the controller's UTC date.
  EXPECT_EQ(read(0, 5, 8), 1);
  const int64_t stamped = read(2, 9, 32), after = utcDate();
  EXPECT_TRUE(stamped == before || stamped == after) << std::hex << stamped << " " << before;
}

// CANSND in the running controller against a member of its bus: each call
// queues one frame of the given length and data, sent once; a length past
// 8 (with a 16-element array) or an unknown port is refused and sends
// nothing.
TEST_F(IecRecipeFunctionsE2E, CanSendQueuesOneFramePerCallOnTheNamedPort) {
  root_.mkdirs("/sim");
  canbus::Member bus(root_.host("/sim/can0"));
  t5img::CanDef def;
  def.appSlots = 2;
  t5img::App app;
  app.alloc[t5img::A8] = app.init[t5img::A8] = app.decl[t5img::A8] = 40;
  app.strMax = {8, 8};
  app.initStr = {{1, "can0"}, {2, "can7"}};
  app.init32 = {{1, 0x123}, {2, 3}};
  for (uint16_t k = 0; k < 16; ++k) app.init8.push_back({static_cast<uint16_t>(20 + k), static_cast<uint8_t>(0xA1 + k)});
  app.canDef = t5img::CanDefinition(def);
  // Each opening of the gate (BOOL 5) calls both once.
  app.programs = {{{66, 5, 46,
                    285, 199, 7, 1, 1, 1, 2, 20, 16, 2,  // BOOL 1 := CANSND("can0", DINT 1, DINT 2, USINT 20.., 16, BOOL 2)
                    285, 199, 7, 3, 2, 1, 2, 20, 16, 2,  // BOOL 3 := CANSND("can7", ...)
                    44, 5, 6,                            // gate := FALSE
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  auto setDint = [&](uint32_t i, uint8_t v) {
    return client_->writeRegister(t5img::VarLoc(2, i), 32, {v, 0, 0, 0}) == pclient::ACK;
  };
  auto pulse = [&] {
    return client_->writeRegister(t5img::VarLoc(0, 5), 8, {1}) == pclient::ACK &&
           PanelProcess::waitFor([&] { return read(0, 5, 8) == 0; }, 30);
  };
  // The frames of 0x123 (the controller's own heartbeat shares the bus).
  std::vector<canbus::Frame> seen;
  auto frames = [&](size_t n) {
    PanelProcess::waitFor([&] { return bus.count(0x123) >= static_cast<int>(n); }, 30);
    seen.clear();
    for (const canbus::Frame& f : bus.seen)
      if (f.word == 0x123) seen.push_back(f);
    return seen;
  };
  ASSERT_TRUE(pulse()) << panel_->output();
  EXPECT_EQ(read(0, 1, 8), 1);
  EXPECT_EQ(read(0, 3, 8), 0) << "no port can7";
  ASSERT_EQ(frames(1).size(), 1u);
  EXPECT_EQ(seen[0].len, 3);
  EXPECT_EQ(seen[0].data, (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));

  ASSERT_TRUE(setDint(2, 9));
  ASSERT_TRUE(pulse());
  EXPECT_EQ(read(0, 1, 8), 0);
  // Three calls of 8 bytes: three frames, each sent once, after nothing
  // from the refused call.
  ASSERT_TRUE(setDint(2, 8));
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(pulse());
  EXPECT_EQ(read(0, 1, 8), 1);
  ASSERT_EQ(frames(4).size(), 4u);
  for (size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(seen[k].len, 8) << k;
    EXPECT_EQ(seen[k].data[7], 0xA8) << k;
  }
  // Nothing more comes: a frame already on the bus would be there by the
  // time one more call's frame is.
  ASSERT_TRUE(setDint(2, 1));
  ASSERT_TRUE(pulse());
  ASSERT_EQ(frames(5).size(), 5u);
  EXPECT_EQ(seen[4].len, 1);
}

// One Modbus TCP request to unit 7 on loopback; the answer's PDU (after the
// unit), empty when none came.
std::vector<uint8_t> AskModbus(uint16_t port, const std::vector<uint8_t>& pdu) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7F000001u);
  std::vector<uint8_t> got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::vector<uint8_t> q = {0x12, 0x34, 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), 7};
    q.insert(q.end(), pdu.begin(), pdu.end());
    if (::send(fd, q.data(), q.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(q.size())) {
      uint8_t b[300];
      size_t have = 0, want = 6;
      while (have < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kHungMs) != 1) break;
        ssize_t n = ::recv(fd, b + have, sizeof b - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (have >= 6) want = 6 + (b[4] << 8 | b[5]);
      }
      if (have >= 7 && have == want) got.assign(b + 7, b + have);
    }
  }
  ::close(fd);
  return got;
}

// The device identification objects 0..2 of a read-device-ID answer.
std::vector<std::string> IdentTexts(const std::vector<uint8_t>& a) {
  std::vector<std::string> t;
  if (a.size() < 7 || a[0] != 43) return t;
  for (size_t at = 7, k = 0; k < a[6] && at + 2 <= a.size(); ++k) {
    t.emplace_back(a.begin() + static_cast<long>(at) + 2,
                   a.begin() + static_cast<long>(std::min(a.size(), at + 2 + a[at + 1])));
    at += 2 + a[at + 1];
  }
  return t;
}

// MBSLAVEIDENT, called every cycle while BOOL 5 is set, gives the texts and
// private objects the application's Modbus server answers (a 60-character
// vendor cut at 51); the next application start answers the defaults again.
TEST_F(IecRecipeFunctionsE2E, SlaveIdentityReachesTheServersAnswerUntilTheNextStart) {
  constexpr uint16_t kPort = 15541;
  t5mbcfg::Config cfg;
  cfg.minSize = 4096;
  cfg.cnx = {{.id = 2, .port = 7, .flags = 0x0100, .text = "map"}};
  cfg.reqs = {{.id = 1, .cnx = 2, .fc = 3, .addr = 0, .count = 2, .dataLen = 4}};
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.strMax = {80, 20, 20};
  const std::string vendor(60, 'V');
  app.initStr = {{1, vendor}, {2, "Panel"}, {3, "2.1"}};
  app.init8 = {{1, 1}};
  app.init32 = {{2, kPort}};
  for (uint16_t k = 0; k < 10; ++k) app.init16.push_back({static_cast<uint16_t>(1 + k), static_cast<uint16_t>(0x100 + k)});
  app.classes = {{1, "MBSLAVETCP"}};
  app.instances = {{1}};
  app.programs = {{{287, 1, 3, 1, 2, 2,                 // MBSLAVETCP(BOOL 1, port DINT 2) -> BOOL 2
                    66, 5, 18,                          // BOOL 5 off: no identity call
                    285, 218, 6, 3, 1, 2, 3, 1, 10,     // BOOL 3 := MBSLAVEIDENT(STRING 1..3, INT 1.., 10)
                    68}}};
  app.mbConfig = t5mbcfg::Entry(cfg);
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  const std::vector<std::string> defaults = {"Corvane Controls", "T5", "9.1.161102"};
  std::vector<std::string> texts;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (texts = IdentTexts(AskModbus(kPort, {43, 14, 1, 0}))).size() == 3; }, 30))
      << panel_->output();
  EXPECT_EQ(texts, defaults);

  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(0, 5), 8, {1}), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 3, 8) == 1; }, 30));
  EXPECT_EQ(IdentTexts(AskModbus(kPort, {43, 14, 1, 0})),
            (std::vector<std::string>{vendor.substr(0, 51), "Panel", "2.1"}));
  EXPECT_EQ(AskModbus(kPort, {43, 14, 4, 0x87}), (std::vector<uint8_t>{43, 14, 4, 0x83, 0, 0, 1, 0x87, 2, 1, 7}));

  ASSERT_EQ(client_->setMode(0), pclient::ACK);
  ASSERT_EQ(client_->setMode(2), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (texts = IdentTexts(AskModbus(kPort, {43, 14, 1, 0}))).size() == 3; }, 30));
  EXPECT_EQ(texts, defaults);
  EXPECT_EQ(read(0, 5, 8), 0);
}

}  // namespace
