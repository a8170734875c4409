// The running controller as NMT master, its slaves played on the bus by this
// test: each slave answers the master's SDO reads and writes, NMT commands
// and guard requests as a scripted node, well or badly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "canopen_master.h"
#include "support/ladder_asm.h"
#include "support/tables.h"

namespace {

using namespace comaster;

// The identity check takes only an answer that names the object read, with
// an upload's command, and compares only the bytes the answer carries: a
// wrong sub-index or a download's answer is no answer (the read is repeated
// after the monitoring time), a one-byte answer is the value of that byte.
// A differing device type and an aborted read fail their slaves with results
// 3 and 4; optional slaves without restart are left out (status bit 19).
TEST(CanOpenMasterPeersE2E, IdentityCheckTakesOnlyTheAnswerToItsRead) {
  Master m;
  const uint32_t kType = 0x00020191, kVendor = 0x11, kProduct = 0x22, kRevision = 2;
  auto setup = [&](uint8_t node) {
    SlaveSetup s{node};
    s.deviceType = kType;
    s.vendor = kVendor;
    s.product = kProduct;
    s.revision = kRevision;
    return s;
  };
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({setup(7), setup(8), setup(9)})));
  m.add(7, [&](const std::vector<uint8_t>& q, int nth) -> std::vector<uint8_t> {
    switch (Mux(q)) {
      case MuxOf(0x1000, 0): return Expedited(0x1000, 0, kType);
      case MuxOf(0x1018, 1):  // first: the vendor ID under sub-index 2
        return Expedited(0x1018, nth == 1 ? 2 : 1, kVendor);
      case MuxOf(0x1018, 2):  // first: a download's answer
        if (nth == 1) return {0x60, 0x18, 0x10, 0x02, 0, 0, 0, 0};
        return Expedited(0x1018, 2, kProduct);
      case MuxOf(0x1018, 3): return {0x4F, 0x18, 0x10, 0x03, 0x02, 0xAA, 0xBB, 0xCC};
    }
    return Abort(static_cast<uint16_t>(Mux(q)), q[3], 0x06020000);
  });
  m.add(8, [&](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    return Mux(q) == MuxOf(0x1000, 0) ? Expedited(0x1000, 0, kType + 1) : std::vector<uint8_t>{};
  });
  m.add(9, [&](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    if (Mux(q) == MuxOf(0x1000, 0)) return Expedited(0x1000, 0, kType);
    return Abort(0x1018, q[3], 0x06090011);
  });
  Slave& s7 = m.slaves[7];
  // The wrong sub-index is answered; nothing else is asked of slave 7 until
  // the read's time-out, and then the same read again.
  ASSERT_TRUE(m.until([&] { return s7.requests.size() >= 2; })) << m.dump();
  m.advanceMs(101);
  ASSERT_TRUE(m.until([&] { return s7.requests.size() >= 3; })) << m.dump();
  EXPECT_EQ(MuxOf(0x1018, 1), s7.requests[2]) << m.dump();
  // The download's answer to the product code read: the same.
  ASSERT_TRUE(m.until([&] { return s7.requests.size() >= 4; })) << m.dump();
  ASSERT_EQ(MuxOf(0x1018, 2), s7.requests[3]);
  m.advanceMs(101);
  ASSERT_TRUE(m.until([&] { return s7.requests.size() >= 5; })) << m.dump();
  EXPECT_EQ(MuxOf(0x1018, 2), s7.requests[4]) << m.dump();
  // The one-byte revision matches: slave 7 has booted and is started.
  ASSERT_TRUE(m.until([&] { return !s7.nmt.empty() && s7.nmt.back() == 0x01; })) << m.dump();
  EXPECT_EQ(6u, s7.requests.size()) << m.dump();
  ASSERT_TRUE(m.until([&] {
    return m.reg(103) == 0x0700 && m.reg(104) == 0x0803 && m.reg(105) == 0x0904;
  })) << std::hex << m.reg(103) << " " << m.reg(104) << " " << m.reg(105) << "\n" << m.dump();
  EXPECT_EQ(0x08, m.reg(kStatusReg + 1) & 0x18) << "optional slaves failed, no mandatory one";
  for (uint8_t n : {8, 9}) EXPECT_EQ(std::vector<uint8_t>{0x82}, m.slaves[n].nmt) << "left out, never started";
}

// A slave left out after a failed boot keeps its failure in its status
// word when its heartbeat is lost and comes back: the loss shows in status
// bit 18 while it lasts, and the slave never reads as booted.
TEST(CanOpenMasterPeersE2E, LostHeartbeatOfAFailedSlaveKeepsItsFailure) {
  Master m;
  SlaveSetup setup{8};
  setup.deviceType = 0x191;
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({setup}, 0x81)));
  m.add(8, [](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    return Mux(q) == MuxOf(0x1000, 0) ? Expedited(0x1000, 0, 0x192) : std::vector<uint8_t>{};
  });
  ASSERT_TRUE(m.until([&] { return m.reg(103) == 0x0803; })) << std::hex << m.reg(103) << "\n" << m.dump();
  m.bus->send(0x708, {0x7F});
  ASSERT_NO_FATAL_FAILURE(m.sync());
  EXPECT_EQ(0, m.reg(kStatusReg + 1) & 0x04);
  m.advanceMs(101);
  ASSERT_TRUE(m.until([&] { return m.reg(kStatusReg + 1) & 0x04; })) << m.dump();
  EXPECT_EQ(0x0803, m.reg(103));
  m.bus->send(0x708, {0x7F});
  ASSERT_NO_FATAL_FAILURE(m.sync());
  EXPECT_EQ(0, m.reg(kStatusReg + 1) & 0x04) << "the heartbeat is back";
  EXPECT_EQ(0x0803, m.reg(103)) << "still left out after its failed boot";
}

// The tool's talk-through holds the master still while the slave goes on
// beating: its heartbeats meanwhile reach the tool, not the master. Once the
// tool has closed it, the master watches the heartbeats from then on: the
// slave stays booted and is not found lost for the time the master did not
// listen, and a heartbeat that then stays away is missed as before.
TEST(CanOpenMasterPeersE2E, TalkThroughTimeIsNotCountedAgainstTheHeartbeats) {
  Master m;
  SlaveSetup setup{7};
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({setup}, 0x81)));
  m.add(7, [](const std::vector<uint8_t>&, int) { return std::vector<uint8_t>{}; });
  Slave& s = m.slaves[7];
  ASSERT_TRUE(m.until([&] { return !s.nmt.empty() && s.nmt.back() == 0x01; })) << m.dump();
  m.bus->send(0x707, {0x05});
  ASSERT_NO_FATAL_FAILURE(m.sync());
  ASSERT_EQ(0x0700, m.reg(103));
  ASSERT_EQ(0, m.reg(kStatusReg + 1) & 0x04);

  // The tool addresses the controller by its network ID, which the table set.
  m.host->setTarget(static_cast<uint8_t>(m.panel->sysReg(29)));
  auto talk = [&](const std::vector<uint8_t>& args) { return m.host->request(37, args).byte; };
  ASSERT_EQ(pclient::ACK, talk({1, 0, 0, 0, 0, 0, 0, 0, 0}));
  for (int ms = 0; ms < 500; ms += 50) {
    m.advanceMs(50);
    m.bus->send(0x707, {0x05});
    ASSERT_FALSE(m.panel->registers().empty());  // a pass sees this step
  }
  ASSERT_EQ(pclient::ACK, talk({7}));
  ASSERT_EQ(pclient::ACK, talk({2}));
  ASSERT_NO_FATAL_FAILURE(m.sync());
  EXPECT_EQ(0, m.reg(kStatusReg + 1) & 0x04) << "no heartbeat missed";
  EXPECT_EQ(0x0700, m.reg(103));
  m.advanceMs(50);
  m.bus->send(0x707, {0x05});
  ASSERT_NO_FATAL_FAILURE(m.sync());
  EXPECT_EQ(0, m.reg(kStatusReg + 1) & 0x04);
  EXPECT_EQ(0x0700, m.reg(103));

  m.advanceMs(101);
  ASSERT_TRUE(m.until([&] { return m.reg(kStatusReg + 1) & 0x04; })) << "the heartbeat stayed away\n" << m.dump();
}

// A slave that resets by itself while the master writes its configuration
// (its boot-up comes though no reset was sent to it) has lost what was
// written so far: the master boots it again from its first check and writes
// the whole configuration, instead of carrying on where it was and reporting
// a slave booted that holds half of it.
TEST(CanOpenMasterPeersE2E, BootUpDuringConfigurationStartsTheSlavesBootAgain) {
  Master m;
  SlaveSetup setup{7};
  setup.cfgFlags = 0x04;  // SYNC objects
  for (const auto& o : {Object(0x1005, 0, 4, 0x80), Object(0x1006, 0, 4, 10000), Object(0x1007, 0, 4, 5000)})
    setup.config.insert(setup.config.end(), o.begin(), o.end());
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({setup})));
  bool resetOnce = false, holding = false;
  m.add(7, [&](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    if (q[0] & 0x20 && Mux(q) == MuxOf(0x1006, 0) && !resetOnce) {
      resetOnce = holding = true;  // resets instead of answering
      m.slaves[7].state = 127;
      m.bus->send(0x707, {0x00});
    }
    if (holding) return {};
    return {0x60, q[1], q[2], q[3], 0, 0, 0, 0};
  });
  Slave& s = m.slaves[7];
  ASSERT_TRUE(m.until([&] { return resetOnce; })) << m.dump();
  const size_t before = s.requests.size();
  // The boot-up is taken in the pass it arrives; what the master asks then
  // waits for its time-out, comes again and is answered. The clock moves
  // once only, so the slave answers every guard request within its time.
  ASSERT_TRUE(m.until([&] { return s.requests.size() > before; })) << m.dump();
  holding = false;
  ASSERT_NO_FATAL_FAILURE(m.sync());
  m.advanceMs(101);
  ASSERT_TRUE(m.until([&] { return !s.nmt.empty() && s.nmt.back() == 0x01; })) << m.dump();
  std::vector<uint32_t> after;
  for (size_t i = before; i < s.requests.size(); ++i)
    if (after.empty() || after.back() != s.requests[i]) after.push_back(s.requests[i]);
  EXPECT_EQ((std::vector<uint32_t>{MuxOf(0x1005, 0), MuxOf(0x1006, 0), MuxOf(0x1007, 0)}), after) << m.dump();
  ASSERT_NO_FATAL_FAILURE(m.sync());
  EXPECT_EQ(0x0700, m.reg(103));
}

// Node guarding of a started slave goes on every guard time, answered or
// not: while it answers it stays booted; once it stops answering, the
// master retries as often as the retry factor allows and then reports it
// lost (result 6), and an optional slave without restart is left out.
TEST(CanOpenMasterPeersE2E, GuardingPollsEveryGuardTimeAndFindsASlaveLost) {
  Master m;
  SlaveSetup setup{7};
  setup.retryFactor = 1;
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({setup})));
  m.add(7, [](const std::vector<uint8_t>&, int) { return std::vector<uint8_t>{}; });
  Slave& s = m.slaves[7];
  ASSERT_TRUE(m.until([&] { return !s.nmt.empty() && s.nmt.back() == 0x01; })) << m.dump();
  ASSERT_NO_FATAL_FAILURE(m.sync());
  for (int i = 0; i < 3; ++i) {
    const int had = s.guards;
    m.advanceMs(101);
    ASSERT_TRUE(m.until([&] { return s.guards > had; })) << "a guard request every guard time\n" << m.dump();
    ASSERT_NO_FATAL_FAILURE(m.sync());  // its answer has been taken
    EXPECT_EQ(0x0700, m.reg(103));
  }
  s.mute = true;
  for (int i = 0; i < 2; ++i) {  // the request and its one retry go unanswered
    const int had = s.guards;
    m.advanceMs(101);
    ASSERT_TRUE(m.until([&] { return s.guards > had; })) << m.dump();
    ASSERT_NO_FATAL_FAILURE(m.sync());
    EXPECT_EQ(0x0700, m.reg(103)) << "within the retry factor";
  }
  m.advanceMs(101);
  ASSERT_TRUE(m.until([&] { return m.reg(103) == 0x0706; })) << std::hex << m.reg(103) << "\n" << m.dump();
  ASSERT_TRUE(m.until([&] { return m.reg(kStatusReg + 1) & 0x08; }));
}

// A PDO is re-mapped disabled: COB-ID not valid, mapping count 0, the
// entries, then the count and the COB-ID written back. When the write-back
// of the count goes unanswered it is repeated after its time-out, so the
// slave never ends booted with that PDO mapping nothing.
TEST(CanOpenMasterPeersE2E, UnansweredMappingWriteBackIsRepeated) {
  Master m;
  SlaveSetup setup{7};
  setup.cfgFlags = 0x20;  // PDO objects
  for (const auto& o : {Object(0x1800, 1, 4, 0x187), Object(0x1A00, 0, 1, 1), Object(0x1A00, 1, 4, 0x60000108),
                        Object(0x1801, 1, 4, 0x80000288)})
    setup.config.insert(setup.config.end(), o.begin(), o.end());
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({setup})));
  std::vector<std::vector<uint8_t>> writes;
  bool dropped = false;
  m.add(7, [&](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    writes.push_back(q);
    if (Mux(q) == MuxOf(0x1A00, 0) && q[4] == 1 && !dropped) {
      dropped = true;  // the write-back's answer is lost
      return {};
    }
    return {0x60, q[1], q[2], q[3], 0, 0, 0, 0};
  });
  Slave& s = m.slaves[7];
  ASSERT_TRUE(m.until([&] { return dropped; })) << m.dump();
  ASSERT_NO_FATAL_FAILURE(m.sync());
  m.advanceMs(101);
  ASSERT_TRUE(m.until([&] { return !s.nmt.empty() && s.nmt.back() == 0x01; })) << m.dump();
  auto value = [](const std::vector<uint8_t>& q) {
    return q[4] | q[5] << 8 | q[6] << 16 | static_cast<uint32_t>(q[7]) << 24;
  };
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const auto& q : writes) got.emplace_back(Mux(q), value(q));
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {MuxOf(0x1800, 1), 0x80000187}, {MuxOf(0x1A00, 0), 0}, {MuxOf(0x1A00, 1), 0x60000108},
      {MuxOf(0x1A00, 0), 1},          {MuxOf(0x1A00, 0), 1}, {MuxOf(0x1800, 1), 0x187},
      {MuxOf(0x1801, 1), 0x80000288}};
  EXPECT_EQ(want, got) << m.dump();
}

// A refused write-back of a mapping count fails the slave (when refusals
// count) with the result of the mapping group (251), not that of the list
// object the download had reached (the next PDO's COB-ID, 250).
TEST(CanOpenMasterPeersE2E, RefusedWriteBackFailsWithItsOwnGroup) {
  Master m;
  SlaveSetup setup{7};
  setup.cfgFlags = 0x20;
  setup.cfgByte5 = 0x01;
  for (const auto& o : {Object(0x1800, 1, 4, 0x187), Object(0x1A00, 0, 1, 1), Object(0x1A00, 1, 4, 0x60000108),
                        Object(0x1801, 1, 4, 0x80000288)})
    setup.config.insert(setup.config.end(), o.begin(), o.end());
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({setup})));
  m.add(7, [&](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    if (Mux(q) == MuxOf(0x1A00, 0) && q[4] == 1) return Abort(0x1A00, 0, 0x06040041);
    return {0x60, q[1], q[2], q[3], 0, 0, 0, 0};
  });
  // The failure as the wait saw it: the error policy may boot the slave
  // again right after, which clears the result.
  uint16_t failed = 0;
  std::vector<uint8_t> nmt;
  ASSERT_TRUE(m.until([&] {
    failed = m.reg(103);
    nmt = m.slaves[7].nmt;
    return !nmt.empty() && (failed & 0xFF) != 0 && (failed & 0xFF) != 0xFF;
  })) << std::hex << m.reg(103) << "\n" << m.dump();
  EXPECT_EQ(0x07FB, failed) << std::hex << failed;
  EXPECT_EQ(std::vector<uint8_t>{0x82}, nmt) << "failed, never started";
}

// A ladder SDO read of a slave is still unanswered when the program stops;
// the master meanwhile reaches that slave's configuration check (0x1020),
// which waits for the client, and then the slave answers the program's read.
// That answer is the program's: the master asks the slave for its own
// objects at once (the stopped program never takes the answer, and the
// master does not wait for it to), boots the slave on their values, and the
// program, run again, gets the value it asked for.
TEST(CanOpenMasterPeersE2E, ProgramsAnswerIsNotTakenByTheMastersBoot) {
  Master m;
  const uint32_t kDate = 0x00004E20, kTime = 0x00A4CB80, kValue = 0x12345678;
  SlaveSetup setup{7};
  setup.assign = 0x11;  // slave, keep-alive: guarded before its configuration check
  setup.cfgDate = kDate;
  setup.cfgTime = kTime;
  // R0.0 powers the SDO read (block form): node, index, sub-index in R10-R12;
  // status R20, abort code R21-R22, size R23, data from R24.
  const uint32_t a = 1024 + 16 * 10, b = 1024 + 16 * 20;
  LadderImage img = Ladder("LD R0.0; OP 367; TOK 1; DW " + std::to_string(a) + "; DW " + std::to_string(b) +
                           "; OUT R1.0; END");
  auto write = [&](int word, uint16_t v) {
    ASSERT_EQ(pclient::ACK, m.host->writeRegister(1024 + 16 * word, 16,
                                                  {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}))
        << m.host->lastError();
  };
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({setup}), [&] {
    ASSERT_EQ(pclient::ACK, m.host->setMode(0)) << m.host->lastError();
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*m.host, {{0, tables::LadderBody(img.tokens, img.features())}}));
    for (auto [w, v] : {std::pair{0, 0}, {10, 7}, {11, 0x2000}, {12, 0}}) ASSERT_NO_FATAL_FAILURE(write(w, v));
    ASSERT_EQ(pclient::ACK, m.host->setMode(2));
  }));
  bool asked = false;
  m.add(7, [&](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    switch (Mux(q)) {
      case MuxOf(0x1020, 1): return Expedited(0x1020, 1, kDate);
      case MuxOf(0x1020, 2): return Expedited(0x1020, 2, kTime);
      case MuxOf(0x2000, 0): asked = true; return {};  // answered later by hand
    }
    return Abort(static_cast<uint16_t>(Mux(q)), q[3], 0x06020000);
  });
  m.host->setTarget(kMaster);  // the controller's node ID from the table on
  Slave& s = m.slaves[7];
  s.mute = true;
  // Once the reset wait has begun, it ends; the keep-alive slave is guarded
  // (no answer yet).
  ASSERT_TRUE(m.until([&] { return m.reg(103) == 0x07FF; })) << std::hex << m.reg(103);
  m.advanceMs(81);
  ASSERT_TRUE(m.until([&] { return s.guards >= 1; })) << m.dump();
  ASSERT_NO_FATAL_FAILURE(write(0, 1));
  ASSERT_TRUE(m.until([&] { return asked && m.reg(20) == 254; })) << m.reg(20) << "\n" << m.dump();
  ASSERT_EQ(pclient::ACK, m.host->setMode(0));
  // Pre-operational guard answer: the slave is reset and its configuration
  // check comes next, behind the program's read.
  m.bus->send(0x707, {0x7F});
  ASSERT_TRUE(m.until([&] { return !s.nmt.empty(); })) << m.dump();
  ASSERT_NO_FATAL_FAILURE(m.sync());
  ASSERT_EQ(std::vector<uint32_t>{MuxOf(0x2000, 0)}, s.requests) << "the client is still the program's";
  m.bus->send(0x587, Expedited(0x2000, 0, kValue));
  ASSERT_TRUE(m.until([&] { return s.nmt.back() == 0x01; })) << m.dump();
  EXPECT_EQ((std::vector<uint32_t>{MuxOf(0x2000, 0), MuxOf(0x1020, 1), MuxOf(0x1020, 2)}), s.requests)
      << m.dump();
  EXPECT_EQ((std::vector<uint8_t>{0x82, 0x01}), s.nmt) << "configuration current: started, no download";
  ASSERT_TRUE(m.until([&] { return m.reg(103) == 0x0700; })) << std::hex << m.reg(103);
  ASSERT_EQ(pclient::ACK, m.host->setMode(2));
  ASSERT_TRUE(m.until([&] { return m.reg(20) != 254; })) << m.dump();
  EXPECT_EQ(0, m.reg(20)) << "the program's read completes with the slave's answer";
  EXPECT_EQ(4, m.reg(23));
  EXPECT_EQ(0x5678, m.reg(24));
  EXPECT_EQ(0x1234, m.reg(25));
}

// A slave that never answers its device type read holds up nobody: the
// master boots and starts the slave after it meanwhile, watches that one
// (and finds it lost when its guard answers stop), and comes back to ask
// the silent one again.
TEST(CanOpenMasterPeersE2E, SilentSlaveDoesNotHoldUpTheOthers) {
  Master m;
  SlaveSetup first{7}, second{8};
  first.deviceType = second.deviceType = 0x191;
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({first, second})));
  m.add(7, [](const std::vector<uint8_t>&, int) { return std::vector<uint8_t>{}; });
  m.add(8, [](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    return Mux(q) == MuxOf(0x1000, 0) ? Expedited(0x1000, 0, 0x191) : std::vector<uint8_t>{};
  });
  Slave& s7 = m.slaves[7];
  Slave& s8 = m.slaves[8];
  ASSERT_TRUE(m.until([&] { return !s7.requests.empty(); })) << m.dump();
  // Each time-out of the silent slave's read lets the master go round once.
  m.advanceMs(101);
  ASSERT_TRUE(m.until([&] { return s7.requests.size() >= 2; })) << m.dump();
  EXPECT_EQ(std::vector<uint32_t>{MuxOf(0x1000, 0)}, s8.requests) << "the second slave was booted meanwhile";
  m.advanceMs(101);
  ASSERT_TRUE(m.until([&] { return !s8.nmt.empty() && s8.nmt.back() == 0x01; }))
      << "the second slave is started\n" << m.dump();
  ASSERT_TRUE(m.until([&] { return s7.requests.size() >= 3; })) << m.dump();
  EXPECT_EQ(std::vector<uint32_t>(3, MuxOf(0x1000, 0)), s7.requests);
  EXPECT_TRUE(s7.nmt.size() == 1 && s7.nmt[0] == 0x82) << "never started";

  s8.mute = true;
  for (int i = 0; i < 3 && m.reg(104) != 0x0806; ++i) {
    m.advanceMs(101);
    ASSERT_NO_FATAL_FAILURE(m.sync());
  }
  ASSERT_TRUE(m.until([&] { return m.reg(104) == 0x0806; })) << std::hex << m.reg(104) << "\n" << m.dump();
  ASSERT_TRUE(m.until([&] { return m.reg(kStatusReg + 1) & 0x08; })) << "optional slave failed";
}

// A slave that stops answering in the middle of its configuration download
// holds up no one: the master boots and starts the others, and the slave's
// download starts over when it answers again, ending with the whole list.
TEST(CanOpenMasterPeersE2E, ASlaveSilentInItsConfigurationDoesNotHoldUpTheOthers) {
  Master m;
  SlaveSetup first{7}, second{8};
  first.cfgFlags = second.cfgFlags = 0x04;  // SYNC objects
  // Each step of the clock passes the guard time: guard answers taken late
  // must not fail a slave here.
  first.retryFactor = second.retryFactor = 20;
  for (SlaveSetup* s : {&first, &second})
    for (const auto& o : {Object(0x1005, 0, 4, 0x80), Object(0x1006, 0, 4, 10000), Object(0x1007, 0, 4, 5000)})
      s->config.insert(s->config.end(), o.begin(), o.end());
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({first, second})));
  bool live = false;
  auto answer = [](const std::vector<uint8_t>& q) { return std::vector<uint8_t>{0x60, q[1], q[2], q[3], 0, 0, 0, 0}; };
  m.add(7, [&](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    // Answers the first write, then falls silent until `live`.
    if (!live && Mux(q) != MuxOf(0x1005, 0)) return {};
    return answer(q);
  });
  m.add(8, [&](const std::vector<uint8_t>& q, int) { return answer(q); });
  Slave& s7 = m.slaves[7];
  Slave& s8 = m.slaves[8];
  ASSERT_TRUE(m.until([&] { return s7.requests.size() >= 2; })) << m.dump();
  m.advanceMs(101);
  ASSERT_TRUE(m.until([&] { return s8.requests.size() >= 3; })) << "the second slave is configured meanwhile\n"
                                                                   << m.dump();
  EXPECT_EQ((std::vector<uint32_t>{MuxOf(0x1005, 0), MuxOf(0x1006, 0), MuxOf(0x1007, 0)}), s8.requests);
  // Every answer sent has been taken before the clock moves on.
  auto s8Started = [&] { return !s8.nmt.empty() && s8.nmt.back() == 0x01; };
  for (int i = 0; i < 8 && !s8Started(); ++i) {
    ASSERT_NO_FATAL_FAILURE(m.sync());
    if (!s8Started()) m.advanceMs(101);
  }
  ASSERT_TRUE(m.until(s8Started)) << "the second slave is started\n" << m.dump();
  EXPECT_TRUE(s7.nmt.size() == 1 && s7.nmt[0] == 0x82) << "the silent slave is not started";

  live = true;
  auto s7Started = [&] { return s7.nmt.size() > 1 && s7.nmt.back() == 0x01; };
  for (int i = 0; i < 8 && !s7Started(); ++i) {
    ASSERT_NO_FATAL_FAILURE(m.sync());
    if (!s7Started()) m.advanceMs(101);
  }
  ASSERT_TRUE(m.until(s7Started)) << std::hex << m.reg(103) << " " << m.reg(104) << "\n" << m.dump();
  // The download that ended it: from the last write of the first object
  // (always answered; a download that starts over starts there), repeats of
  // an unanswered write aside.
  std::vector<uint32_t> last;
  for (uint32_t q : s7.requests) {
    if (q == MuxOf(0x1005, 0)) last.clear();
    if (last.empty() || last.back() != q) last.push_back(q);
  }
  EXPECT_EQ((std::vector<uint32_t>{MuxOf(0x1005, 0), MuxOf(0x1006, 0), MuxOf(0x1007, 0)}), last)
      << "the download ends with the whole list\n" << m.dump();
}

// With the network started at once for all slaves, a slave still silent in
// its boot when the others start is not taken as booted: once it answers it
// is checked like any other, and a wrong device fails it.
TEST(CanOpenMasterPeersE2E, ASlaveSilentWhenAllAreStartedIsCheckedWhenItAnswers) {
  Master m;
  SlaveSetup first{7}, second{8};
  first.deviceType = second.deviceType = 0x191;
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({first, second}, 0x03)));
  bool live = false;
  m.add(7, [&](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    if (!live) return {};
    return Mux(q) == MuxOf(0x1000, 0) ? Expedited(0x1000, 0, 0x192) : std::vector<uint8_t>{};
  });
  m.add(8, [](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    return Mux(q) == MuxOf(0x1000, 0) ? Expedited(0x1000, 0, 0x191) : std::vector<uint8_t>{};
  });
  Slave& s7 = m.slaves[7];
  Slave& s8 = m.slaves[8];
  ASSERT_TRUE(m.until([&] { return !s7.requests.empty(); })) << m.dump();
  for (int i = 0; i < 4 && !(!s8.nmt.empty() && s8.nmt.back() == 0x01); ++i) {
    m.advanceMs(101);
    ASSERT_NO_FATAL_FAILURE(m.sync());
  }
  ASSERT_TRUE(m.until([&] { return !s8.nmt.empty() && s8.nmt.back() == 0x01; })) << m.dump();
  live = true;
  for (int i = 0; i < 4 && m.reg(103) != 0x0703; ++i) {
    m.advanceMs(101);
    ASSERT_NO_FATAL_FAILURE(m.sync());
  }
  EXPECT_EQ(0x0703, m.reg(103)) << "the late slave's device type is checked\n" << m.dump();
  EXPECT_GE(s7.requests.size(), 2u);
}

// A keep-alive slave found operational at boot (result 12) that later boots
// up by itself, no reset asked: it has lost its state and sits
// pre-operational, so it has failed (253) and the error policy applies,
// instead of reading as fine for as long as it beats.
TEST(CanOpenMasterPeersE2E, UnaskedBootUpOfASupervisedSlaveIsAFailure) {
  Master m;
  SlaveSetup setup{7};
  setup.assign = 0x11;  // slave, keep-alive
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({setup}, 0x81)));
  m.add(7, [](const std::vector<uint8_t>&, int) { return std::vector<uint8_t>{}; });
  ASSERT_TRUE(m.until([&] { return m.reg(103) == 0x07FF; })) << std::hex << m.reg(103);
  m.bus->send(0x707, {0x05});
  ASSERT_TRUE(m.until([&] { return m.reg(103) == 0x070C; })) << std::hex << m.reg(103) << "\n" << m.dump();
  ASSERT_NO_FATAL_FAILURE(m.sync());
  EXPECT_TRUE(m.slaves[7].nmt.empty()) << "neither reset nor started";
  m.bus->send(0x707, {0x00});
  m.bus->send(0x707, {0x7F});
  ASSERT_TRUE(m.until([&] { return m.reg(103) == 0x07FD; })) << std::hex << m.reg(103) << "\n" << m.dump();
  ASSERT_TRUE(m.until([&] { return m.reg(kStatusReg + 1) & 0x08; })) << "optional slave failed";
}

// A mandatory slave that fails its boot under the policy "reset all"
// (start-up bit 4): the master sends reset communication to every node
// (NMT 0x82 to node 0) and starts its network again. The command queued
// before that restart reaches the bus ahead of the master's boot-up, not
// only the one its next boot sends after it.
TEST(CanOpenMasterPeersE2E, ResetAllOfAFailedMandatorySlaveReachesTheBus) {
  Master m;
  SlaveSetup setup{8};
  setup.assign = 0x09;  // mandatory slave
  setup.deviceType = 0x191;
  ASSERT_NO_FATAL_FAILURE(m.start(MasterTable({setup}, 0x11)));
  m.add(8, [](const std::vector<uint8_t>& q, int) -> std::vector<uint8_t> {
    return Mux(q) == MuxOf(0x1000, 0) ? Expedited(0x1000, 0, 0x192) : std::vector<uint8_t>{};
  });
  // From the first read of the slave's device type to the boot-up after it.
  size_t read = 0, booted = 0;
  ASSERT_TRUE(m.until([&] {
    for (read = 0; read < m.bus->seen.size() && m.bus->seen[read].id() != 0x608; ++read) {
    }
    for (booted = read; booted < m.bus->seen.size() && m.bus->seen[booted].id() != 0x700u + kMaster; ++booted) {
    }
    return booted < m.bus->seen.size();
  })) << m.dump();
  int resets = 0;
  for (size_t i = read; i < booted; ++i)
    resets += m.bus->seen[i].id() == 0 && m.bus->seen[i].data == std::vector<uint8_t>{0x82, 0x00};
  EXPECT_EQ(1, resets) << m.dump();
}

}  // namespace
