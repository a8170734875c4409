// The IEC CANopen blocks in the real `panel` on a simulated CAN bus, the
// other nodes played by the test: SDO reads of a slave and emergency
// captures, each shared by two blocks of one program, the first of which
// is skipped in some cycles (a conditional call). The block that holds the
// SDO client or the capture keeps it until it has taken its answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "canopen_master.h"
#include "iec_download.h"
#include "support/t5_image.h"

namespace {

using namespace comaster;

struct IecMaster : Master {
  // The application downloaded and run, then the CANopen table; from then on
  // the controller answers as the table's node.
  void startWith(const t5img::App& app, const std::vector<uint8_t>& table) {
    OwnNetworkNamespace();  // the runtime opens its discovery socket
    const std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
    ASSERT_NO_FATAL_FAILURE(start(table, [&] { ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*host, ladder)); }));
    host->setTarget(kMaster);
  }
  int64_t var(uint32_t area, uint32_t index, uint8_t bits) { return ReadIecVar(*host, area, index, bits); }
  void setBool(uint32_t index, bool v) {
    ASSERT_EQ(pclient::ACK, host->writeRegister(t5img::VarLoc(0, index), 8, {static_cast<uint8_t>(v)}))
        << host->lastError();
  }
  // Two more cycles of the application (DINT 20 counts them).
  void cyclesPass() {
    const int64_t from = var(2, 20, 32);
    ASSERT_TRUE(until([&] { return var(2, 20, 32) >= from + 2; }));
  }
};

// The application's areas: 8 BOOL, 80 INT, 24 DINT; DINT 20 counts cycles.
t5img::App Areas() {
  t5img::App app;
  const uint32_t counts[5] = {8, 80, 24, 8, 8};
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = counts[k];
  app.init32 = {{21, 1}};
  app.init8 = {{5, 1}};
  return app;
}

// Block A, enabled by BOOL 6, reads object 0x2000 of slave 7 into RESP INT
// 40..45 and runs only while BOOL 5 is TRUE; block B, enabled by BOOL 7
// and called before it, reads 0x2001 into INT 60..65.
t5img::App SdoApp() {
  t5img::App app = Areas();
  app.init16 = {{30, 7}, {31, 0x2000}, {32, 0}, {50, 7}, {51, 0x2001}, {52, 0}};
  app.customFunctions = {"CANOPENSDOREAD"};
  app.programs = {{{44, 4, 7,                       // B's EN := BOOL 7 (the block writes its result into EN)
                    286, 1, 4, 4, 50, 3, 60, 6,     // B: CANOPENSDOREAD(EN BOOL 4, REQ INT 50 (3), RESP INT 60 (6))
                    66, 5, 22,                      // A only while BOOL 5
                    44, 3, 6,                       // A's EN := BOOL 6
                    286, 1, 4, 3, 30, 3, 40, 6,     // A: CANOPENSDOREAD(EN BOOL 3, REQ INT 30 (3), RESP INT 40 (6))
                    8, 20, 20, 21,                  // DINT 20 := DINT 20 + 1
                    68}}};
  return app;
}

// The slave booted, then A's read answered while A is skipped: the answer
// waits for A. Slave 7 answers 0x2001 at once, 0x2000 never by itself.
void AnswerWaitingForA(IecMaster& m) {
  ASSERT_NO_FATAL_FAILURE(m.startWith(SdoApp(), MasterTable({SlaveSetup{7}}, 0x81)));
  m.add(7, [](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    if (Mux(q) == MuxOf(0x2001, 0)) return Expedited(0x2001, 0, 0x0BBBB);
    return {};
  });
  Slave& s = m.slaves[7];
  ASSERT_TRUE(m.until([&] { return !s.nmt.empty() && s.nmt.back() == 0x01; })) << "slave booted\n" << m.dump();
  ASSERT_NO_FATAL_FAILURE(m.setBool(6, true));
  ASSERT_TRUE(m.until([&] { return m.var(1, 40, 16) == 254; })) << m.var(1, 40, 16) << "\n" << m.dump();
  ASSERT_NO_FATAL_FAILURE(m.setBool(5, false));
  ASSERT_NO_FATAL_FAILURE(m.cyclesPass());
  m.bus->send(0x587, Expedited(0x2000, 0, 0x12345678));
  ASSERT_NO_FATAL_FAILURE(m.cyclesPass());
}

// B enabled while A's answer waits finds the client still A's (34) and
// leaves it alone; A, called again, takes its value.
TEST(IecCanOpenPeersE2E, SdoAnswerWaitingForItsBlockIsNotTakenByAnother) {
  IecMaster m;
  ASSERT_NO_FATAL_FAILURE(AnswerWaitingForA(m));
  Slave& s = m.slaves[7];
  ASSERT_NO_FATAL_FAILURE(m.setBool(7, true));
  ASSERT_NO_FATAL_FAILURE(m.cyclesPass());
  EXPECT_EQ(34, m.var(1, 60, 16)) << "the client still holds A's answer";
  ASSERT_NO_FATAL_FAILURE(m.setBool(5, true));
  ASSERT_TRUE(m.until([&] { return m.var(1, 40, 16) != 254; })) << m.dump();
  EXPECT_EQ(0, m.var(1, 40, 16));
  EXPECT_EQ(0x5678, m.var(1, 44, 16) & 0xFFFF);
  EXPECT_EQ(0x1234, m.var(1, 45, 16) & 0xFFFF);
  EXPECT_EQ(std::vector<uint32_t>{MuxOf(0x2000, 0)}, s.requests) << "B sent nothing\n" << m.dump();

  // B, enabled again, now reads its own object.
  ASSERT_NO_FATAL_FAILURE(m.setBool(7, false));
  ASSERT_NO_FATAL_FAILURE(m.cyclesPass());
  ASSERT_NO_FATAL_FAILURE(m.setBool(7, true));
  ASSERT_TRUE(m.until([&] { return m.var(1, 60, 16) == 0; })) << m.var(1, 60, 16) << "\n" << m.dump();
  EXPECT_EQ(0x0BBBB, m.var(1, 64, 16) & 0xFFFF);
}

// Block A (any node, enabled by BOOL 6) captures into EMCY INT 10..15 and
// runs only while BOOL 5 is TRUE; block B (enabled by BOOL 7), called before
// it, waits for node 8 with EMCY INT 20..24. An emergency of node 7 captured
// while A is skipped stays A's: B enabled then finds the capture taken (37),
// and A, called again, gets the message. Node 8's later emergency is B's
// once it arms afresh.
TEST(IecCanOpenPeersE2E, CapturedEmergencyWaitingForItsBlockIsNotTakenByAnother) {
  IecMaster m;
  t5img::App app = Areas();
  app.init16 = {{9, 8}};
  app.customFunctions = {"CANOPENRCEMC", "CANOPENRCEMCDEV"};
  app.programs = {{{44, 4, 7,                // B's EN := BOOL 7 (the block writes its result into EN)
                    286, 2, 3, 4, 9, 20, 5,  // B: CANOPENRCEMCDEV(EN BOOL 4, NODE INT 9, EMCY INT 20 (5))
                    66, 5, 18,               // A only while BOOL 5
                    44, 3, 6,                // A's EN := BOOL 6
                    286, 1, 2, 3, 10, 6,     // A: CANOPENRCEMC(EN BOOL 3, EMCY INT 10 (6))
                    8, 20, 20, 21,           // DINT 20 := DINT 20 + 1
                    68}}};
  ASSERT_NO_FATAL_FAILURE(m.startWith(app, MasterTable({}, 0x00)));
  ASSERT_NO_FATAL_FAILURE(m.setBool(6, true));
  ASSERT_TRUE(m.until([&] { return m.var(1, 10, 16) == 254; })) << m.var(1, 10, 16);
  ASSERT_NO_FATAL_FAILURE(m.setBool(5, false));
  ASSERT_NO_FATAL_FAILURE(m.cyclesPass());
  m.bus->send(0x87, {0x10, 0x81, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  ASSERT_NO_FATAL_FAILURE(m.cyclesPass());

  ASSERT_NO_FATAL_FAILURE(m.setBool(7, true));
  ASSERT_NO_FATAL_FAILURE(m.cyclesPass());
  EXPECT_EQ(37, m.var(1, 20, 16)) << "the capture is still A's";
  ASSERT_NO_FATAL_FAILURE(m.setBool(5, true));
  ASSERT_TRUE(m.until([&] { return m.var(1, 10, 16) != 254; }));
  EXPECT_EQ(0, m.var(1, 10, 16));
  const std::vector<int64_t> want = {0x8110, 0x2211, 0x4433, 0x6655};
  std::vector<int64_t> got;
  for (uint32_t k = 11; k <= 14; ++k) got.push_back(m.var(1, k, 16) & 0xFFFF);
  EXPECT_EQ(want, got);

  ASSERT_NO_FATAL_FAILURE(m.setBool(7, false));
  ASSERT_NO_FATAL_FAILURE(m.cyclesPass());
  ASSERT_NO_FATAL_FAILURE(m.setBool(7, true));
  ASSERT_TRUE(m.until([&] { return m.var(1, 20, 16) == 254; })) << m.var(1, 20, 16);
  m.bus->send(0x87, {0x00, 0x50, 0x01, 0, 0, 0, 0, 0});  // node 7: not B's
  m.bus->send(0x88, {0x00, 0x30, 0x02, 0, 0, 0, 0, 0});
  ASSERT_TRUE(m.until([&] { return m.var(1, 20, 16) != 254; }));
  EXPECT_EQ(0, m.var(1, 20, 16));
  EXPECT_EQ(0x3000, m.var(1, 21, 16) & 0xFFFF);
}

}  // namespace
