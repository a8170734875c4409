// Fixture of the IEC runtime tests: a device root and an application stopped
// through the runtime's own exit after each test.
#pragma once

#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/t5_image.h"

class IecTest : public PanelTest {
 protected:
  // The runtime's start-up opens its discovery socket: in a network
  // namespace of the test process's own when one can be made.
  void SetUp() override {
    OwnNetworkNamespace();
    PanelTest::SetUp();
  }
  void TearDown() override {
    t5img::StopApp();
    Corvane_SetRuntime(0);
    PanelTest::TearDown();
  }
  // Starts the image; the test fails when the start answers non-zero.
  void start(const t5img::App& app) { ASSERT_EQ(t5img::StartApp(t5img::Image(app)), 0); }
  static T5CodeImage view(const t5img::Body& b) { return {b.data(), static_cast<uint32_t>(b.size())}; }
};
