// Fixtures of the workbench-link tests: a communication server of the
// test's own on TCP 1100 of a network namespace of the test process.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "iec/comm/t5_cs.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/t5_link.h"


class CommServerTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    T5CS_Open(&cs, T5CsSettings{T5CS_WORKBENCH_PORT, 0, nullptr});
    opened = true;
  }
  void TearDown() override {
    if (opened) T5CS_Close(&cs);
    PanelTest::TearDown();
  }
  // One pass as the owner makes it: the server's pass, then a look at the
  // questions (file transfers and checks are served there; a question for
  // the owner stays held until the test takes it).
  void pass() {
    T5CS_Activate(&cs);
    uint16_t slot = 0;
    T5CS_GetQuestion(&cs, &slot);
  }
  std::function<void()> pump() {
    return [this] { pass(); };
  }
  // Passes until a question is held: its kind (0 when none came).
  uint16_t waitQuestion(uint16_t* slot, int passes = 2000) {
    for (int i = 0; i < passes; ++i) {
      pass();
      uint16_t k = T5CS_GetQuestion(&cs, slot);
      if (k) return k;
      ::usleep(200);
    }
    return 0;
  }

  static inline T5CommServer cs;
  bool opened = false;
};
