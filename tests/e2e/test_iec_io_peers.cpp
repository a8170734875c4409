// The IEC runtime's I/O layer in the real `panel`: AS-i mappings at the
// limits of the bus and of the application's areas, external variables on
// AS-i, the mapping across stop, start and hot start with a saved database
// whose AS-i table was damaged, and an application naming a bus driver the
// controller does not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/t5_link.h"

namespace {

using t5link::Bytes;
using t5link::Cat;

constexpr uint8_t ACK = pclient::ACK;
// Type codes of the code image.
constexpr uint16_t kBool = 1, kDint = 2, kInt = 11, kUsint = 14, kExtern = 0x80;
// AS-i variable kinds.
constexpr uint8_t kIn = 1, kFlag = 3, kListBit = 4, kInInv = 5;

struct AsiVar {
  uint16_t master;
  uint8_t slave, kind, mask;
  uint16_t type, index;
  int64_t segOffset = -1;  // a complex-type segment offset (flag 0x80), else none
};

// AS-i configuration: options 1, the masters, then 16-byte variable records.
std::function<t5img::Body(uint32_t)> AsiConfig(uint16_t masters, const std::vector<AsiVar>& vars) {
  return [masters, vars](uint32_t) {
    t5img::Body b(8 + 192 * masters, 0);
    auto put16 = [](t5img::Body& to, size_t at, uint16_t v) {
      to[at] = static_cast<uint8_t>(v);
      to[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(b, 0, 1);
    put16(b, 2, masters);
    put16(b, 4, static_cast<uint16_t>(vars.size()));
    for (uint16_t m = 0; m < masters; ++m)  // configured profiles: the master's number
      std::fill_n(b.begin() + 8 + 192 * m, 128, static_cast<uint8_t>(m + 1));
    for (const AsiVar& v : vars) {
      t5img::Body d(16, 0);
      put16(d, 0, v.master);
      d[2] = v.slave;
      d[3] = v.kind;
      d[4] = v.mask;
      put16(d, 6, v.type);
      put16(d, 8, v.index);
      if (v.segOffset >= 0) {
        d[5] = 0x80;
        for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(v.segOffset >> (8 * i)));
      }
      b.insert(b.end(), d.begin(), d.end());
    }
    return b;
  };
}

class IecIoPeersE2E : public IecWorkbenchE2E {
 protected:
  int setBool(uint32_t index, uint8_t v) { return client_->writeRegister(t5img::VarLoc(0, index), 8, {v}); }

};

// No AS-i master answers on this unit: every input image reads 0, so an
// inverted input bit reads 1, a whole inverted nibble 15, and every status
// flag and list bit 0. A record that is linked writes its variable at the
// first exchange; one that is not leaves the variable's initial value.
TEST_F(IecIoPeersE2E, AsiRecordsAtTheLimitsOfTheBusAndTheAreas) {
  struct Case {
    const char* what;
    AsiVar var;
    uint8_t initial;
    int64_t want;
  };
  const Case cases[] = {
      {"slave 0", {1, 0, kInInv, 0x01, kBool, 1}, 0, 1},
      {"slave 31 (A)", {1, 31, kInInv, 0x08, kBool, 2}, 0, 1},
      {"slave 63 (31B)", {2, 63, kInInv, 0x02, kBool, 3}, 0, 1},
      {"a whole nibble of 31B", {2, 63, kInInv, 0xF0, kUsint, 4}, 0, 15},
      {"a plain input bit", {1, 5, kIn, 0x04, kBool, 5}, 1, 0},
      {"slave 64, past the bus", {1, 64, kInInv, 0x01, kBool, 6}, 0, 0},
      {"slave 255", {1, 255, kInInv, 0x01, kBool, 7}, 0, 0},
      {"master 0", {0, 1, kInInv, 0x01, kBool, 8}, 0, 0},
      {"master 3 of 2", {3, 1, kInInv, 0x01, kBool, 9}, 0, 0},
      {"status flag 16", {1, 0, kFlag, 16, kBool, 10}, 1, 0},
      {"status flag 17", {1, 0, kFlag, 17, kBool, 11}, 1, 1},
      {"list 16, slave 63", {2, 63, kListBit, 16, kBool, 12}, 1, 0},
      {"list 3 (no such list)", {1, 1, kListBit, 3, kBool, 13}, 1, 1},
      {"a BOOL index past its area", {1, 1, kInInv, 0x01, kBool, 300}, 0, 0},
  };
  t5img::App app;
  for (int k = 0; k < 3; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 40;
  std::vector<AsiVar> vars;
  for (const Case& c : cases) {
    vars.push_back(c.var);
    if (c.initial && c.var.index < 40) app.init8.push_back({c.var.index, c.initial});
  }
  // An inverted nibble into an INT and a DINT: the value's width, not the nibble's.
  app.init16 = {{3, 0x7700}};
  app.init32 = {{3, 0x77777700}};
  vars.push_back({1, 2, kInInv, 0x0F, kInt, 3});
  vars.push_back({1, 2, kInInv, 0x0F, kDint, 3});
  app.asi = AsiConfig(2, vars);
  ASSERT_NO_FATAL_FAILURE(startWith(app));

  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 1, 8) == 1; })) << panel_->output();
  for (const Case& c : cases) {
    if (c.var.index >= 40) continue;
    EXPECT_EQ(read(0, c.var.index, 8), c.want) << c.what;
  }
  EXPECT_EQ(read(0, 14, 8), 0) << "nothing written past the records' variables";
  EXPECT_EQ(read(1, 3, 16), 15);
  EXPECT_EQ(read(2, 3, 32), 15);
  ASSERT_TRUE(panel_->running()) << panel_->output();
}

// The workbench reads a master's two profile tables (the configured one,
// then the one read back, which no master fills here); a master that is not
// configured reads all 0xFF.
TEST_F(IecIoPeersE2E, TheWorkbenchReadsEachMastersProfiles) {
  t5img::App app;
  app.asi = AsiConfig(2, {{1, 1, kInInv, 0x01, kBool, 1}});
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  auto profiles = [&](uint16_t master) -> Bytes {
    if (!wb_.send(t5link::VmRequest(3, 2, Cat({{1, 30}, t5link::Be16(master)})))) return {};
    auto got = wb_.readFrame();
    if (!got || got->size() < 256) return {};
    return Bytes(got->end() - 256, got->end());
  };
  for (uint16_t m : {1, 2}) {
    Bytes want(256, 0);
    std::fill_n(want.begin(), 128, static_cast<uint8_t>(m));
    EXPECT_EQ(profiles(m), want) << "master " << m;
  }
  for (uint16_t m : {0, 3, 0xFFFF}) EXPECT_EQ(profiles(m), Bytes(256, 0xFF)) << "master " << m;
}

// Records in the complex-type segment link when the value's bytes fit it,
// up to its last byte.
TEST_F(IecIoPeersE2E, AsiRecordsInTheComplexSegmentFitTheirValuesWidth) {
  t5img::App app;
  app.ctSegSize = 16;
  app.asi = AsiConfig(1, {{1, 1, kInInv, 0x01, kBool, 0, 15},     // the last byte
                          {1, 2, kInInv, 0x0F, kInt, 0, 12},      // the last two
                          {1, 3, kInInv, 0x0F, kDint, 0, 4},
                          {1, 4, kInInv, 0x0F, kDint, 0, 13},     // one byte past the end
                          {1, 5, kInInv, 0x01, kBool, 0, 16}});   // past the end
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  auto seg = [&](uint32_t off) -> int {
    auto got = client_->readRegister(t5img::VarLoc(0, off, true), 8);
    return got && !got->empty() ? (*got)[0] : -1;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return seg(4) == 15; })) << panel_->output();
  EXPECT_EQ(seg(15), 1);
  EXPECT_EQ(seg(12), 15);
  EXPECT_EQ(seg(13), 0);
  EXPECT_EQ(seg(14), 0) << "nothing of the record that passes the end";
  ASSERT_TRUE(panel_->running()) << panel_->output();
}

// Eight masters of 62 slaves carry thousands of bits: every record of a
// large configuration is linked, the last as well as the first.
TEST_F(IecIoPeersE2E, AsiConfigurationsOfThousandsOfRecordsAreLinked) {
  t5img::App app;
  app.alloc[0] = app.init[0] = app.decl[0] = 2100;
  std::vector<AsiVar> vars;
  for (uint16_t i = 1; i <= 2000; ++i)
    vars.push_back({static_cast<uint16_t>(1 + i % 8), static_cast<uint8_t>(i % 64), kInInv,
                    static_cast<uint8_t>(1u << (i % 4)), kBool, i});
  app.asi = AsiConfig(8, vars);
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 2000, 8) == 1; })) << panel_->output();
  for (uint32_t i : {1u, 1024u, 1025u, 1999u}) EXPECT_EQ(read(0, i, 8), 1) << i;
  EXPECT_EQ(read(0, 2001, 8), 0);
}

// An AS-i record may name an external variable (its type with 0x80): the
// index is the external variable's number, and the input reaches the
// variable that external variable stands for, not the plain variable that
// shares its index.
TEST_F(IecIoPeersE2E, AnExternalVariableOnAsiIsTheVariableItStandsFor) {
  t5img::App app;
  for (int k = 0; k < 3; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 40;
  app.xv = {{kBool, 9}, {kBool, 5}, {kDint, 6}};  // externals 0, 1, 2
  app.init32 = {{2, 0x5555}, {6, 0x6666}};
  app.asi = AsiConfig(1, {{1, 3, kInInv, 0x01, static_cast<uint16_t>(kBool | kExtern), 1},
                          {1, 4, kInInv, 0x0F, static_cast<uint16_t>(kDint | kExtern), 2},
                          {1, 6, kInInv, 0x01, static_cast<uint16_t>(kBool | kExtern), 7}});
  ASSERT_NO_FATAL_FAILURE(startWith(app));

  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 5, 8) == 1; })) << panel_->output();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(2, 6, 32) == 15; })) << read(2, 6, 32);
  EXPECT_EQ(read(0, 1, 8), 0) << "BOOL 1 is no AS-i input";
  EXPECT_EQ(read(2, 2, 32), 0x5555) << "DINT 2 is no AS-i input";
  EXPECT_EQ(read(0, 9, 8), 0);
  EXPECT_EQ(read(0, 7, 8), 0) << "external 7 does not exist: nothing is written";
}

// The mapping stops with the application and comes back with every start:
// cold, and hot from "t5.hot". A saved database whose AS-i table claims more
// records than its bytes hold is refused by HOTSTART with the AS-i code,
// and the controller runs on.
TEST_F(IecIoPeersE2E, AsiAcrossStopStartAndADamagedSavedTable) {
  t5img::App app;
  app.name = "Asi";
  for (int k = 0; k < 3; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 40;
  app.init16 = {{3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};  // INT 2 += INT 3: cycles run
  app.asi = AsiConfig(1, {{1, 7, kInInv, 0x01, kBool, 4}});
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 4, 8) == 1; })) << panel_->output();

  // Each start brings the exchange back: a value written from outside is
  // overwritten again by the input.
  auto exchanging = [&] {
    return PanelProcess::waitFor([&] { return setBool(4, 0) == ACK; }) &&
           PanelProcess::waitFor([&] { return read(0, 4, 8) == 1; });
  };
  ASSERT_EQ(stop(), 0);
  ASSERT_EQ(start(6, "Asi"), 0);
  EXPECT_TRUE(exchanging()) << "after a cold start";
  ASSERT_EQ(stop(), 0);
  const Bytes good = root_.readFile("/t5.hot");
  ASSERT_GT(good.size(), 640u);
  ASSERT_EQ(start(7, "Asi"), 0) << panel_->output();
  EXPECT_TRUE(exchanging()) << "after a hot start";
  ASSERT_EQ(stop(), 0);

  auto dword = [&](const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
  };
  constexpr int kAsi = 31;
  const size_t asi = dword(good, 16 * kAsi);  // descriptor: address first
  ASSERT_EQ(dword(good, 16 * kAsi + 4), 20u + 412u + 20u) << "one master, one variable";
  const struct {
    const char* what;
    size_t at;  // in the AS-i table's header
    Bytes bytes;
    int rc;  // 0: laid out again from the code
  } damages[] = {
      {"allocated variables past the table", 6, {0xFF, 0xFF}, 39},
      {"allocated masters and variables past the table", 4, {0x02, 0x00, 0x40, 0x00}, 39},
      {"master and variable counts past the table", 0, {0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"record offsets elsewhere", 8, {0xF0, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, 0},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    Bytes bad = good;
    std::copy(d.bytes.begin(), d.bytes.end(), bad.begin() + static_cast<long>(asi + d.at));
    root_.writeFile("/t5.hot", bad);
    EXPECT_EQ(start(7, "Asi"), d.rc);
    if (d.rc) {
      EXPECT_EQ(t5link::ReadInt(wb_, 3), -1) << "no application runs";
    } else {
      EXPECT_TRUE(exchanging());
      ASSERT_EQ(stop(), 0);
    }
    ASSERT_TRUE(panel_->running()) << panel_->output();
  }
  root_.writeFile("/t5.hot", good);
  ASSERT_EQ(start(7, "Asi"), 0) << panel_->output();
  EXPECT_EQ(t5link::ReadInt(wb_, 3), 1);
  EXPECT_TRUE(exchanging()) << "the whole file still resumes";
}

// An on-line change is refused by the layer that cannot take it (an added
// bus driver: the driver kit, 47; another AS-i master count or more AS-i
// records than the table holds: 39) and the cycle goes on with the old
// mapping; a change that keeps the AS-i layout relinks its records.
TEST_F(IecIoPeersE2E, OnlineChangesTheIoLayersCannotTakeAreRefused) {
  t5img::App app;
  app.name = "Io";
  for (int k = 0; k < 3; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 40;
  app.init16 = {{3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};  // INT 2 += INT 3
  app.asi = AsiConfig(1, {{1, 7, kInInv, 0x01, kBool, 4}, {1, 8, kIn, 0x01, kBool, 5}});
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  auto value = [&](uint16_t i) { return t5link::ReadInt(wb_, i); };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return value(2) > 3 && read(0, 4, 8) == 1; })) << panel_->output();

  t5img::App driver = app;
  driver.busDrivers = t5img::BusDriverList({t5img::BusDriver{"T5BUSSHM2", {t5img::DrvRecord{1, 1}}}});
  t5img::App masters = app;
  masters.asi = AsiConfig(2, {{1, 7, kInInv, 0x01, kBool, 4}, {1, 8, kIn, 0x01, kBool, 5}});
  t5img::App records = app;
  records.asi = AsiConfig(1, {{1, 7, kInInv, 0x01, kBool, 4}, {1, 8, kIn, 0x01, kBool, 5},
                              {1, 9, kInInv, 0x01, kBool, 6}});
  const struct {
    const char* what;
    Bytes code;
    int rc;
  } refused[] = {
      {"a bus driver added", t5img::Image(driver), 47},
      {"an AS-i master added", t5img::Image(masters), 39},
      {"an AS-i record added", t5img::Image(records), 39},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(loadChange("Io", r.code));
    const int before = value(2);
    EXPECT_EQ(start(8, "Io"), r.rc);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return value(2) > before; })) << "the cycle goes on";
    EXPECT_EQ(read(0, 6, 8), 0);
  }

  // The same layout, the records swapped over: BOOL 5 is now the inverted input.
  t5img::App swapped = app;
  swapped.asi = AsiConfig(1, {{1, 7, kIn, 0x01, kBool, 4}, {1, 8, kInInv, 0x01, kBool, 5}});
  ASSERT_NO_FATAL_FAILURE(loadChange("Io", t5img::Image(swapped)));
  ASSERT_EQ(start(8, "Io"), 0) << panel_->output();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(0, 4, 8) == 0 && read(0, 5, 8) == 1; }))
      << read(0, 4, 8) << " " << read(0, 5, 8);
  ASSERT_TRUE(panel_->running()) << panel_->output();
}

// A saved database may carry an AS-i table of no bytes at all (its size
// and its bytes removed together, so the file is whole otherwise): every
// build leaves at least the table's header, so HOTSTART refuses it with the
// AS-i code, with or without AS-i in the code, rather than lay a header
// over the table that follows.
class IecAsiNoTableE2E : public IecIoPeersE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(IecAsiNoTableE2E, IsRefusedByHotStart) {
  const bool withAsi = GetParam();
  t5img::App app;
  app.name = "Bare";
  app.init16 = {{3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};
  if (withAsi) app.asi = AsiConfig(1, {{1, 7, kInInv, 0x01, kBool, 4}});
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t5link::ReadInt(wb_, 2) > 2; })) << panel_->output();
  ASSERT_EQ(stop(), 0);
  Bytes hot = root_.readFile("/t5.hot");
  auto dword = [&](size_t at) { return hot[at] | hot[at + 1] << 8 | hot[at + 2] << 16 | uint32_t(hot[at + 3]) << 24; };
  constexpr int kAsi = 31;
  const size_t at = dword(16 * kAsi), size = (dword(16 * kAsi + 4) + 7) & ~7u;
  ASSERT_GT(size, 0u);
  hot.erase(hot.begin() + static_cast<long>(at), hot.begin() + static_cast<long>(at + size));
  for (int i = 4; i < 8; ++i) hot[16 * kAsi + i] = 0;
  root_.writeFile("/t5.hot", hot);
  EXPECT_EQ(start(7, "Bare"), 39);
  EXPECT_EQ(t5link::ReadInt(wb_, 2), -1) << "no application runs";
  ASSERT_TRUE(panel_->running()) << panel_->output();
}

INSTANTIATE_TEST_SUITE_P(Code, IecAsiNoTableE2E, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithAsi" : "WithoutAsi"); });

// An AS-i configuration whose counts reach past the records it carries is
// no application the controller can run: refused at its start with the
// AS-i code; the controller reports the user-program fault, stays in
// mode 0 and serves on.
struct AsiCut {
  const char* what;
  uint16_t masters, vars;  // counts written over those of the one record
};
class IecAsiCutE2E : public IecIoPeersE2E, public ::testing::WithParamInterface<AsiCut> {};

TEST_P(IecAsiCutE2E, IsRefusedAtStart) {
  const AsiCut cut = GetParam();
  t5img::App app;
  app.asi = [cut](uint32_t at) {
    t5img::Body b = AsiConfig(1, {{1, 1, kInInv, 0x01, kBool, 1}})(at);
    b[2] = static_cast<uint8_t>(cut.masters);
    b[3] = static_cast<uint8_t>(cut.masters >> 8);
    b[4] = static_cast<uint8_t>(cut.vars);
    b[5] = static_cast<uint8_t>(cut.vars >> 8);
    return b;
  };
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  EXPECT_EQ(client_->getMode(), 0);
  EXPECT_EQ(panel_->sysReg(4) & 0x0004, 0x0004) << "user-program fault";
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    return panel_->output().find("the IEC application was not started (code 39)") != std::string::npos;
  })) << panel_->output();
  ASSERT_TRUE(panel_->running()) << panel_->output();
}

INSTANTIATE_TEST_SUITE_P(Counts, IecAsiCutE2E,
                         ::testing::Values(AsiCut{"VariablesPastTheRecords", 1, 200},
                                           AsiCut{"MastersPastTheImage", 300, 1}),
                         [](const auto& info) { return std::string(info.param.what); });

// This controller has no bus driver: an application that lists one is
// stopped before its first cycle, whatever its definition holds.
TEST_F(IecIoPeersE2E, AnApplicationNamingABusDriverStopsBeforeItsFirstCycle) {
  using t5img::DrvRecord;
  t5img::App app;
  app.init16 = {{3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};
  std::vector<uint8_t> slave = {0, 1, 0, 0, 64, 0, 0, 0};
  for (char ch : std::string("iecio_test_bus")) slave.push_back(static_cast<uint8_t>(ch));
  slave.push_back(0);
  app.busDrivers = t5img::BusDriverList({t5img::BusDriver{
      "T5BUSSHM2",
      {DrvRecord{1, 1}, DrvRecord{2, 0, 0, 0, 0, slave},
       DrvRecord{4, 0, kInt, 2, 0, {0, 0, 0, 0, 0, 0, 2, 0}}}}});
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(1, 3, 16) == 1; })) << panel_->output();
  // Cycles of the loop pass; the program never runs.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(read(1, 2, 16), 0);
  // The workbench reads why: the driver among the unresolved names.
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(wb_.send(t5link::VmRequest(3, 2, Cat({{1, 17}, t5link::Be16(0)}))));
  auto answer = wb_.readFrame();
  ASSERT_TRUE(answer.has_value());
  const std::string text(answer->begin(), answer->end());
  EXPECT_NE(text.find(" T5BUSSHM2"), std::string::npos) << ::testing::PrintToString(*answer);
  EXPECT_FALSE(root_.exists("/dev/shm/iecio_test_bus")) << "no area is made for a driver that is not there";
  ASSERT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
