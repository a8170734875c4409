// On-line changes of an IEC application in the real `panel`, driven from
// outside: the workbench sends the change over TCP 1100 while the
// programming tool reads and writes variables by IEC address over the
// serial programming link.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/t5_link.h"

namespace {

using t5link::Bytes;
using t5link::Cat;
using t5link::Text;

constexpr uint8_t ACK = pclient::ACK;
constexpr uint16_t kAddInt = 355, kReturn = 68;
constexpr uint16_t kOne = 4, kCount = 5, kFree = 3;

using IecOnlineChangeE2E = IecWorkbenchE2E;

// An application built with the builder's default program runs, so a change
// to a program that counts counts from the next cycles on.
TEST_F(IecOnlineChangeE2E, AChangeOfTheDefaultApplicationToACounterCounts) {
  t5img::App app;
  app.name = "Count";
  app.init16 = {{kOne, 1}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  t5img::App next = app;
  next.programs = {{{kAddInt, kCount, kCount, kOne, kReturn}}};
  ASSERT_EQ(change("Count", t5img::Image(next)), 0) << panel_->output();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(1, kCount, 16) > 1; })) << panel_->output();
}

// While on-line programming is active after a change, writes by IEC address
// are refused (the programming tool is still answered 160, as for every
// write) and mode 3 is reported; the mode command that ends on-line
// programming lets them through again.
TEST_F(IecOnlineChangeE2E, WritesByIecAddressWaitForTheEndOfOnlineProgramming) {
  t5img::App app;
  app.name = "Count";
  app.init16 = {{kOne, 1}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_EQ(setInt(kFree, 11), ACK);
  ASSERT_EQ(read(1, kFree, 16), 11) << "a write before the change";
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  t5img::App next = app;
  next.programs = {{{kAddInt, kCount, kCount, kOne, kReturn}}};
  ASSERT_EQ(change("Count", t5img::Image(next)), 0) << panel_->output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(1, kCount, 16) > 0; })) << panel_->output();

  EXPECT_EQ(setInt(kFree, 22), ACK);
  EXPECT_EQ(read(1, kFree, 16), 11) << "refused while on-line programming is active";
  auto mode = client_->readRegister(3136, 16);
  ASSERT_TRUE(mode && mode->size() == 2);
  EXPECT_EQ((*mode)[0], 3) << "system register 5 reads 3 during on-line programming";

  ASSERT_EQ(client_->setMode(2), ACK);
  ASSERT_EQ(setInt(kFree, 33), ACK);
  EXPECT_EQ(read(1, kFree, 16), 33) << "accepted once the mode command ended on-line programming";
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(1, kCount, 16) > 2; })) << "the changed program still runs";
}

// The whole on-line change as the tools make it: the programming tool enters
// on-line programming (mode 3) and downloads the on-line table (the binding
// table and its flag word), the workbench loads the changed code and changes
// it. The controller stores the changed code with the on-line table and ends
// on-line programming by itself, so the application that a later start runs
// (leaving mode 0 starts it again) is the changed one, which counts.
class IecToolsChangeE2E : public IecWorkbenchE2E {
 protected:
  void changeIn(uint8_t mode) {
    t5img::App app;
    app.name = "Count";
    app.init16 = {{kOne, 1}};
    ASSERT_NO_FATAL_FAILURE(startWith(app));
    ASSERT_NO_FATAL_FAILURE(openWorkbench());
    ASSERT_EQ(client_->setMode(mode), ACK);
    ASSERT_EQ(client_->setMode(3), ACK);
    std::vector<uint8_t> online = t5img::Bindings({});
    online.insert(online.end(), 4, 0);
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*client_, {{26, online}}));
    t5img::App next = app;
    next.programs = {{{kAddInt, kCount, kCount, kOne, kReturn}}};
    const Bytes code = t5img::Image(next);
    ASSERT_EQ(change("Count", code), 0) << panel_->output();
    auto modeRead = [&] {
      auto v = client_->readRegister(3136, 16);
      return v && v->size() == 2 ? (*v)[0] | (*v)[1] << 8 : -1;
    };
    EXPECT_TRUE(PanelProcess::waitFor([&] { return modeRead() == mode; }))
        << "on-line programming ends by itself: mode " << modeRead();
    EXPECT_EQ(root_.readText("/mnt/cfg/t5.cod"), std::string(code.begin(), code.end())) << "the changed code stored";
    ASSERT_EQ(client_->setMode(0), ACK);
    ASSERT_EQ(client_->setMode(2), ACK);
    const int64_t counted = read(1, kCount, 16);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return read(1, kCount, 16) > counted; }))
        << "the changed program runs after the start";
    EXPECT_TRUE(panel_->running()) << panel_->output();
  }
};

TEST_F(IecToolsChangeE2E, AChangeInRunModeIsStored) { changeIn(2); }

// Made while the controller was idle, the change was never stored: the start
// that leaving mode 0 made ran the code from before it.
TEST_F(IecToolsChangeE2E, AChangeWhileIdleIsStored) { changeIn(0); }

}  // namespace
