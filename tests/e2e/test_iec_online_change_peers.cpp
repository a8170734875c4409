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

}  // namespace
