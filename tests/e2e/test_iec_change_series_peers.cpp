// Series of on-line changes and restarts of the IEC application in the real
// `panel`, driven by the workbench over TCP 1100: changes one after the
// other that each add variables and strings, then a stop, a hot start and a
// warm start of what they left.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/t5_link.h"

namespace {

using t5link::Bytes;
using t5link::Cat;
using t5link::Text;

constexpr uint8_t ACK = pclient::ACK;

class IecChangeSeriesE2E : public IecWorkbenchE2E {
 protected:
  int setText(uint32_t index, const std::string& s) {
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return client_->writeRegister(t5img::VarLoc(4, index), static_cast<uint8_t>(8 * b.size()), b);
  }
};

// INT 2 counts by INT 3 every cycle; DINT 1 retained; string 1 of 8.
t5img::App Growing(int added) {
  t5img::App app;
  app.name = "Grow";
  app.alloc[t5img::A16] = app.init[t5img::A16] = 48;
  app.decl[t5img::A16] = 5 + added;
  app.init16 = {{3, 1}};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = 32;
  app.decl[t5img::ASTRING] = 2 + added;
  app.stringData = 32 * 12;
  app.strMax = {8};
  for (int k = 1; k <= added; ++k) {
    app.init16.push_back({static_cast<uint16_t>(4 + k), static_cast<uint16_t>(100 + k)});
    app.strMax.push_back(8);
    app.initStr.push_back({static_cast<uint16_t>(1 + k), "n" + std::to_string(k)});
  }
  app.init32 = {{1, 7}};
  app.hasRetain = true;
  app.retain.count[t5img::A32] = 1;
  app.retain.first[t5img::A32] = 1;
  app.retain.crc = 0x47524F57;
  app.programs = {{{355, 2, 2, 3, 68}}};
  return app;
}

// Twenty changes in a row, each adding an INT and a STRING: every change
// keeps what the ones before left (values written between them included),
// the new variables start from their initial values, and a stop, a hot
// start and a warm start after them keep it all.
TEST_F(IecChangeSeriesE2E, ChangesInARowKeepEveryValueThroughHotAndWarmStarts) {
  ASSERT_NO_FATAL_FAILURE(startWith(Growing(0)));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return setText(1, "first") == ACK && text(1) == "first"; }))
      << panel_->output();
  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(2, 1), 32, {0x39, 0x30, 0, 0}), ACK);  // 12345
  constexpr int kChanges = 20;
  for (int k = 1; k <= kChanges; ++k) {
    SCOPED_TRACE(k);
    const int before = t5link::ReadInt(wb_, 2);
    ASSERT_EQ(change("Grow", t5img::Image(Growing(k))), 0) << panel_->output();
    EXPECT_EQ(read(1, 4 + k, 16), 100 + k) << "the new INT starts from its initial value";
    EXPECT_EQ(text(1 + k), "n" + std::to_string(k)) << "the new string starts from its initial value";
    ASSERT_TRUE(PanelProcess::waitFor([&] { return t5link::ReadInt(wb_, 2) > before; })) << "the cycle goes on";
    // The mode command ends on-line programming: the tool writes again.
    ASSERT_EQ(client_->setMode(2), ACK);
    ASSERT_EQ(setInt(4 + k, static_cast<uint16_t>(200 + k)), ACK);
    ASSERT_EQ(setText(1 + k, "w" + std::to_string(k)), ACK);
  }
  auto expectAll = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(text(1), "first");
    EXPECT_EQ(read(2, 1, 32), 12345);
    for (int k = 1; k <= kChanges; ++k) {
      EXPECT_EQ(read(1, 4 + k, 16), 200 + k) << k;
      EXPECT_EQ(text(1 + k), "w" + std::to_string(k)) << k;
    }
  };
  expectAll("after the changes");

  ASSERT_EQ(stop(), 0);
  ASSERT_EQ(start(7, "Grow"), 0) << panel_->output();
  expectAll("after a hot start");
  const int counted = t5link::ReadInt(wb_, 2);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return t5link::ReadInt(wb_, 2) > counted; })) << "the cycle runs";

  ASSERT_EQ(stop(), 0);
  ASSERT_EQ(start(6, "Grow"), 0) << panel_->output();
  SCOPED_TRACE("after a warm start of the changed code");
  EXPECT_EQ(read(2, 1, 32), 12345) << "the retained DINT";
  for (int k = 1; k <= kChanges; ++k) {
    EXPECT_EQ(read(1, 4 + k, 16), 100 + k) << k;
    EXPECT_EQ(text(1 + k), "n" + std::to_string(k)) << k;
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The heap lives in the database with the form and size it was built
// with: a change that asks for another heap is refused (71) and the
// application runs on untouched; one that keeps it is taken, and the stop
// and hot start after it resume the application.
TEST_F(IecChangeSeriesE2E, AChangeAskingForAnotherHeapIsRefused) {
  t5img::App app = Growing(0);
  app.heap = 256;
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  for (int32_t heap : {1024, 252, -64, 0}) {
    SCOPED_TRACE(heap);
    t5img::App next = Growing(1);
    next.heap = heap;
    const int before = t5link::ReadInt(wb_, 2);
    EXPECT_EQ(change("Grow", t5img::Image(next)), 71);
    EXPECT_EQ(read(1, 5, 16), 0) << "no variable of the refused change";
    ASSERT_TRUE(PanelProcess::waitFor([&] { return t5link::ReadInt(wb_, 2) > before; })) << "the cycle goes on";
  }
  t5img::App next = Growing(1);
  next.heap = 256;
  ASSERT_EQ(change("Grow", t5img::Image(next)), 0) << panel_->output();
  ASSERT_EQ(client_->setMode(2), ACK);
  ASSERT_EQ(setInt(5, 555), ACK);
  ASSERT_EQ(stop(), 0);
  ASSERT_EQ(start(7, "Grow"), 0) << panel_->output();
  EXPECT_EQ(read(1, 5, 16), 555) << "the hot start resumed the changed application";

  // An application without a heap takes no change that brings one.
  ASSERT_EQ(stop(), 0);
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(Growing(0)), t5img::Bindings({}))));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  EXPECT_EQ(change("Grow", t5img::Image(next)), 71);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A stop that cannot store the code an on-line change made says so; the
// next start runs the code stored before the change, as the message says.
TEST_F(IecChangeSeriesE2E, AStopThatCannotStoreTheChangedCodeSaysSo) {
  ASSERT_NO_FATAL_FAILURE(startWith(Growing(0)));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  const Bytes before = root_.readFile("/mnt/cfg/t5.cod");
  ASSERT_EQ(change("Grow", t5img::Image(Growing(1))), 0) << panel_->output();
  ASSERT_EQ(read(1, 5, 16), 101);
  // The code file's replacement cannot be created: its name is a folder.
  root_.mkdirs("/mnt/cfg/t5.cod.tmp");
  ASSERT_EQ(stop(), 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), before);
  EXPECT_EQ(Count(panel_->output(), "the changed code could not be saved to \"/mnt/cfg/t5.cod\""), 1u)
      << panel_->output();
  ASSERT_EQ(start(6, "Grow"), 0);
  EXPECT_EQ(read(1, 5, 16), 0) << "the code from before the change runs";

  // Room again: a change and a stop that store it.
  ASSERT_TRUE(std::filesystem::remove(root_.host("/mnt/cfg/t5.cod.tmp")));
  ASSERT_EQ(change("Grow", t5img::Image(Growing(1))), 0);
  ASSERT_EQ(stop(), 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), t5img::Image(Growing(1)));
  EXPECT_EQ(Count(panel_->output(), "the changed code could not be saved"), 1u);
}

// A retain file of the application's layout that is not whole (cut, one
// byte over, empty, shorter than its CRC word) is not applied: the retained
// DINT starts from its initial value and the start says why; the next stop
// writes a whole file, which the warm start after it takes.
TEST_F(IecChangeSeriesE2E, ARetainFileNotWholeIsNotAppliedAndTheStartSaysSo) {
  ASSERT_NO_FATAL_FAILURE(startWith(Growing(0)));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 1, 32) == 7; })) << panel_->output();
  const Bytes whole = {0x57, 0x4F, 0x52, 0x47, 0x39, 0x30, 0, 0};  // layout CRC, DINT 1 = 12345
  const struct {
    const char* what;
    Bytes file;
  } cases[] = {
      {"cut by a byte", Bytes(whole.begin(), whole.end() - 1)},
      {"a byte over", t5link::Cat({whole, {0}})},
      {"empty", {}},
      {"shorter than its CRC", {0x57, 0x4F}},
  };
  const std::string said = "retained values of \"/mnt/cfg/t5.ret\" not applied";
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(stop(), 0);
    root_.writeFile("/mnt/cfg/t5.ret", c.file);
    ASSERT_EQ(start(6, "Grow"), 0) << panel_->output();
    EXPECT_EQ(read(2, 1, 32), 7) << "the initial value";
    EXPECT_EQ(Count(panel_->output(), said), ++n) << panel_->output();
  }
  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(2, 1), 32, {0x39, 0x30, 0, 0}), ACK);
  ASSERT_EQ(stop(), 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.ret"), whole);
  ASSERT_EQ(start(6, "Grow"), 0);
  EXPECT_EQ(read(2, 1, 32), 12345);
  EXPECT_EQ(Count(panel_->output(), said), n);
}

// Breakpoints set when the application is stopped come back with the
// saved database, where no workbench can clear them: the hot start forgets
// them and resumes the stopped state (they used to refuse it for good, 72).
TEST_F(IecChangeSeriesE2E, AStopWithBreakpointsSetStillHotStarts) {
  constexpr uint16_t kSetBreakpoint = 527, kTracePoint = 3;
  ASSERT_NO_FATAL_FAILURE(startWith(Growing(0)));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  auto flags = [&]() -> int {
    if (!wb_.send(t5link::VmRequest(7, 2, {1, 2, 0, 0}))) return -1;
    auto a = wb_.readFrame();
    if (!a || a->size() < 15 || (*a)[6] != 0) return -1;
    return (*a)[13] << 8 | (*a)[14];
  };
  ASSERT_EQ(setInt(4, 444), ACK);
  ASSERT_TRUE(t5link::Execute(wb_, {kSetBreakpoint, 1, 0, kTracePoint}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return flags() >= 0 && (flags() & 0x2000); })) << "breakpoints set";
  ASSERT_EQ(stop(), 0);
  ASSERT_EQ(start(7, "Grow"), 0) << panel_->output();
  EXPECT_EQ(read(1, 4, 16), 444) << "the stopped state resumed";
  EXPECT_EQ(flags() & 0x2000, 0) << "without the breakpoints";
  const int counted = t5link::ReadInt(wb_, 2);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return t5link::ReadInt(wb_, 2) > counted; })) << "the cycle runs";

  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
