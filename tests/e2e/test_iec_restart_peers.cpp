// Restarts of the IEC application in the real `panel`, driven from outside:
// retain files that are not what the application wrote, the database saved
// for a hot start when the save fails, and on-line changes the workbench
// sends over TCP 1100 that the runtime must refuse or take twice.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
constexpr uint32_t kCrc = 0x52455354;

Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

using IecRestartE2E = IecWorkbenchE2E;

// DINT 1 and STRING 1 (maximum 4) retained; STRING 2 beside it holds "KEEP".
t5img::App RetainedStringApp() {
  t5img::App app;
  app.name = "Keep";
  app.strMax = {4, 4};
  app.initStr = {{2, "KEEP"}};
  app.init32 = {{1, 7}};
  app.hasRetain = true;
  app.retain.count[t5img::A32] = 1;
  app.retain.first[t5img::A32] = 1;
  app.retain.count[t5img::ASTRING] = 1;
  app.retain.first[t5img::ASTRING] = 1;
  app.retain.crc = kCrc;
  return app;
}

// A retain file of the right layout CRC and size is applied only when its
// STRING records are those of the running strings: a record whose maximum
// or length was damaged would let the string run over the next one.
struct RetainCase {
  const char* what;
  Bytes record;  // maximum, length, 4 characters, NUL
  bool applied;
};
class IecRetainFileE2E : public IecRestartE2E, public ::testing::WithParamInterface<RetainCase> {};

TEST_P(IecRetainFileE2E, IsAppliedOnlyWithTheRunningStringRecords) {
  const RetainCase& c = GetParam();
  root_.writeFile("/mnt/cfg/t5.ret", Cat({Le32(kCrc), Le32(1234), c.record}));
  ASSERT_NO_FATAL_FAILURE(startWith(RetainedStringApp()));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 1, 32) != INT64_MIN; })) << panel_->output();
  EXPECT_EQ(read(2, 1, 32), c.applied ? 1234 : 7);
  EXPECT_EQ(text(1), c.applied ? "ok" : "");
  // Eight characters do not fit a string of four, whatever the file said:
  // the write changes nothing, and the string after it stays.
  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(4, 1), 64, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}), ACK);
  EXPECT_EQ(text(1), c.applied ? "ok" : "");
  EXPECT_EQ(text(2), "KEEP");
  if (!c.applied) {
    EXPECT_NE(panel_->output().find("a STRING record does not match its variable"), std::string::npos)
        << panel_->output();
  }
}

INSTANTIATE_TEST_SUITE_P(Records, IecRetainFileE2E,
                         ::testing::Values(RetainCase{"whole", {4, 2, 'o', 'k', 0, 0, 0}, true},
                                           RetainCase{"maximum", {9, 2, 'o', 'k', 0, 0, 0}, false},
                                           RetainCase{"length", {4, 9, 'o', 'k', 0, 0, 0}, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// A stop whose database cannot be saved leaves no older "t5.hot": a hot
// start then refuses instead of resuming the state of an earlier stop, and
// the next stop that saves makes hot starts work again.
TEST_F(IecRestartE2E, AHotStartNeverResumesAnOlderStateThanTheLastStop) {
  t5img::App app;
  app.name = "Hot";
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return setInt(4, 111) == ACK; })) << panel_->output();

  ASSERT_EQ(stop(), 0);
  ASSERT_TRUE(root_.exists("/t5.hot"));
  ASSERT_EQ(start(7, "Hot"), 0) << panel_->output();
  EXPECT_EQ(t5link::ReadInt(wb_, 4), 111) << "a hot start resumes the last stop";

  // The next save fails: its temporary file's name is taken by a folder.
  ASSERT_EQ(setInt(4, 222), ACK);
  ASSERT_EQ(::mkdir(root_.host("/t5.hot.tmp").c_str(), 0700), 0);
  ASSERT_EQ(stop(), 0);
  EXPECT_FALSE(root_.exists("/t5.hot")) << "the state of the stop before stays no hot start";
  EXPECT_NE(start(7, "Hot"), 0);
  EXPECT_EQ(t5link::ReadInt(wb_, 4), -1) << "no application runs";
  EXPECT_NE(panel_->output().find("could not be saved to \"t5.hot\""), std::string::npos) << panel_->output();

  // Room again: a start, a stop that saves, and the hot start resumes it.
  ASSERT_EQ(::rmdir(root_.host("/t5.hot.tmp").c_str()), 0);
  ASSERT_EQ(start(6, "Hot"), 0);
  ASSERT_EQ(setInt(4, 333), ACK);
  ASSERT_EQ(stop(), 0);
  ASSERT_EQ(start(7, "Hot"), 0);
  EXPECT_EQ(t5link::ReadInt(wb_, 4), 333);
}


// Changes the workbench sends while "Count" runs: a damaged one and one of
// another application are refused and the cycle goes on untouched; a good
// one sent twice keeps every value (the second time nothing is new); a
// stop at once after it saves the
// changed code, which the next START runs.
TEST_F(IecRestartE2E, RefusedChangesLeaveTheCycleAndAChangeTwiceKeepsItsValues) {
  t5img::App app;
  app.name = "Count";
  app.init16 = {{3, 1}};
  app.decl[t5img::A16] = 5;
  app.programs = {{{355, 2, 2, 3, 68}}};  // INT 2 += INT 3
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  auto value = [&](uint16_t i) { return t5link::ReadInt(wb_, i); };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return value(2) > 5; })) << panel_->output();

  t5img::App next = app;
  next.decl[t5img::A16] = 8;
  next.init16 = {{3, 1}, {5, 50}};                        // INT 5 is new
  next.programs = {{{355, 2, 2, 3, 355, 4, 4, 3, 355, 5, 5, 3, 68}}};  // INT 4, INT 5 too
  const Bytes good = t5img::Image(next);
  t5img::App other = next;
  other.name = "Other";
  const struct {
    const char* what;
    Bytes code;
    int rc;
  } refused[] = {
      {"cut off", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), 43},
      {"another application", t5img::Image(other), 44},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(loadChange("Count", r.code));
    const int before = value(2);
    EXPECT_EQ(start(8, "Count"), r.rc);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return value(2) > before; })) << "the cycle goes on";
    EXPECT_EQ(value(4), 0);
    EXPECT_NE(value(5), 50) << "no variable of the refused change";
  }

  ASSERT_NO_FATAL_FAILURE(loadChange("Count", good));
  ASSERT_EQ(start(8, "Count"), 0) << panel_->output();
  // INT 4 (kept, 0) and INT 5 (new, 50) count from the change on.
  int v5 = value(5), v4 = value(4);
  EXPECT_GE(v5, 50) << "a new variable starts with its initial value";
  EXPECT_LE(v5 - 50, v4);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return value(4) > 5; }));
  v5 = value(5);
  v4 = value(4);
  const int total = value(2);
  ASSERT_EQ(start(8, "Count"), 0) << "the same change again";
  EXPECT_GE(value(4), v4);
  EXPECT_GE(value(2), total);
  EXPECT_GE(value(5), v5) << "no variable is new the second time";

  ASSERT_EQ(stop(), 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), good);
  ASSERT_EQ(start(6, "Count"), 0);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value(4) > 0; })) << "START runs the changed code";
  EXPECT_GE(value(5), 50);
}


// "t5.hot" is a file like any other on the medium (and the workbench's file
// transfer writes the runtime's folder): a damaged one is refused by
// HOTSTART and the controller runs on; the whole one still resumes.
TEST_F(IecRestartE2E, ADamagedSavedDatabaseIsRefusedAndTheControllerRunsOn) {
  t5img::App app;
  app.name = "Hot";
  app.strMax = {8};
  app.initStr = {{1, "first"}};
  app.init16 = {{3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};  // INT 2 += INT 3: cycles run
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return setInt(4, 444) == ACK; })) << panel_->output();
  ASSERT_EQ(stop(), 0);
  const Bytes good = root_.readFile("/t5.hot");
  ASSERT_GT(good.size(), 640u);
  // Descriptor t (16 bytes each): address, raw size, element size, count, used, allocated.
  auto desc = [&](int t, int field) { return static_cast<size_t>(16 * t + field); };
  auto dword = [&](const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
  };
  auto put = [](Bytes& b, size_t at, const Bytes& v) { std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at)); };
  constexpr int kString = 17, kAsi = 31, kEaxCnx = 33, kCanPorts = 36;
  ASSERT_EQ(dword(good, desc(kEaxCnx, 4)), 0u) << "no exchange connections";
  const size_t strings = dword(good, desc(kString, 0)), asi = dword(good, desc(kAsi, 0));
  const struct {
    const char* what;
    size_t at;
    Bytes bytes;
    bool refused;  // else laid out again from the code
  } damages[] = {
      {"a table size that wraps when rounded", desc(kEaxCnx, 4), {0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"a string offset near 2^32", strings + 4, {0xFE, 0xFF, 0xFF, 0xFF}, true},
      {"a CAN port count past its table", desc(kCanPorts, 10), {0xFF, 0xFF}, true},
      {"an AS-i variable count without AS-i", asi + 2, {0xFF, 0xFF}, false},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    Bytes bad = good;
    put(bad, d.at, d.bytes);
    root_.writeFile("/t5.hot", bad);
    if (d.refused) {
      EXPECT_NE(start(7, "Hot"), 0);
      EXPECT_EQ(t5link::ReadInt(wb_, 4), -1) << "no application runs";
    } else {
      ASSERT_EQ(start(7, "Hot"), 0);
      const int counted = t5link::ReadInt(wb_, 2);
      EXPECT_TRUE(PanelProcess::waitFor([&] { return t5link::ReadInt(wb_, 2) > counted + 3; }))
          << "cycles run on the table laid out again";
      ASSERT_EQ(stop(), 0);
    }
    ASSERT_TRUE(panel_->running()) << panel_->output();
  }
  root_.writeFile("/t5.hot", good);
  ASSERT_EQ(start(7, "Hot"), 0) << panel_->output();
  EXPECT_EQ(t5link::ReadInt(wb_, 4), 444);
  EXPECT_EQ(text(1), "first");
}


// A stop whose retain file cannot be written keeps the file of the last
// save whole and says so; the next warm start takes that one.
TEST_F(IecRestartE2E, ARetainFileThatCannotBeSavedKeepsTheLastWholeOne) {
  t5img::App app;
  app.name = "Keep";
  app.hasRetain = true;
  app.retain.count[t5img::A16] = 1;
  app.retain.first[t5img::A16] = 4;
  app.retain.crc = kCrc;
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return setInt(4, 111) == ACK; })) << panel_->output();
  ASSERT_EQ(stop(), 0);
  const Bytes saved = Cat({Le32(kCrc), {111, 0}});
  ASSERT_EQ(root_.readFile("/mnt/cfg/t5.ret"), saved);

  ASSERT_EQ(start(6, "Keep"), 0);
  ASSERT_EQ(t5link::ReadInt(wb_, 4), 111);
  ASSERT_EQ(setInt(4, 222), ACK);
  ASSERT_EQ(::mkdir(root_.host("/mnt/cfg/t5.ret.tmp").c_str(), 0700), 0);
  ASSERT_EQ(stop(), 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.ret"), saved);
  EXPECT_NE(panel_->output().find("retained values could not be saved to \"/mnt/cfg/t5.ret\""), std::string::npos)
      << panel_->output();
  ASSERT_EQ(::rmdir(root_.host("/mnt/cfg/t5.ret.tmp").c_str()), 0);
  ASSERT_EQ(start(6, "Keep"), 0);
  EXPECT_EQ(t5link::ReadInt(wb_, 4), 111);
}

}  // namespace
