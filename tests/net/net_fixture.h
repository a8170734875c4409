// Fixture of the Ethernet tests: a network namespace of the test process's
// own (loopback only), the Ethernet side reset, the command server ready.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "../core/cmd_fixture.h"
#include "net/dorix.h"
#include "net/dpr.h"
#include "net/emodbus.h"
#include "net/enet.h"
#include "net/nx_api.h"
#include "platform/net_sim.h"

// Moves the process into a network namespace of its own once, with its
// loopback up, so that fixed ports never meet another test's.
inline bool OwnNetworkNamespace() {
  static int state = -1;
  if (state >= 0) return state == 1;
  state = 0;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0) {
    r.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &r) == 0) state = 1;
  }
  if (fd >= 0) ::close(fd);
  return state == 1;
}

class NetTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ResetProtocolState();
    Enet_Reset();
    EtnConfp = nullptr;
    Cmd_Init();
  }
  void TearDown() override {
    Enet_Reset();
    EtnConfp = nullptr;
    PanelTest::TearDown();
  }
  // One main-loop share of the Ethernet side and the command server.
  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      EnetMain(0);
      Cmd_Check();
    }
  }
};
