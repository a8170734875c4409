// Restarts of the controller network asked for over the network itself: the
// PC tool on the first controller's programming port reaches a second
// controller through the first one's CAN relay and changes that one's bit
// rate (system register 30, answered before the restart, its block still
// on its way) and node number (29, answered after it, to the peer the
// request came from). Each write is answered.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "can_relay_pair.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

TEST(NetRestartRelayE2E, RateAndNodeOfAnotherControllerWrittenThroughTheRelayAreAnswered) {
  CanRelayPair p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  const uint8_t other = p.other;
  pclient::Client* toolA = p.toolA.get();
  PanelProcess& b = *p.b;
  toolA->setTimeout(kHungMs);
  auto v = toolA->readRegister(1024 + 16 * 3000, 16);
  ASSERT_TRUE(v) << toolA->lastError();
  // The bit rate: both ends of this simulated bus go on hearing each other.
  EXPECT_EQ(pclient::ACK, toolA->writeRegister(3536, 16, {1, 0})) << toolA->lastError();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return b.sysReg(30) == 1; }));
  v = toolA->readRegister(1024 + 16 * 3000, 16);
  ASSERT_TRUE(v) << toolA->lastError();
  EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12}), *v);
  // The node number: answered after the restart, which the node made on
  // its new number.
  const uint8_t next = static_cast<uint8_t>(other + 2);
  EXPECT_EQ(pclient::ACK, toolA->writeRegister(3520, 16, {next, 0})) << toolA->lastError();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return b.sysReg(29) == next; }));
  toolA->setTarget(next);
  v = toolA->readRegister(1024 + 16 * 3000, 16);
  ASSERT_TRUE(v) << toolA->lastError();
  EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12}), *v);
}

}  // namespace
