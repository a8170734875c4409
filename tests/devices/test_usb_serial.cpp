// The USB device serial port and its suspend monitor.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <unistd.h>

#include "comm/ocb.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "devices/char_timer.h"
#include "devices/usb_serial.h"
#include "platform/platform.h"
#include "platform/serial_sim.h"
#include "serial_peer.h"
#include "support/devroot.h"

namespace {

const char* const kFlag = "/sys/devices/platform/fsl-usb2-udc/gadget/suspended";

class UsbSerialTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    RCT_Init();
    peer_ = std::make_unique<PeerPty>(root_, "/dev/ttyGS0");
    PLAT_Mkdir("/sys/devices", 0755);
    PLAT_Mkdir("/sys/devices/platform", 0755);
    PLAT_Mkdir("/sys/devices/platform/fsl-usb2-udc", 0755);
    PLAT_Mkdir("/sys/devices/platform/fsl-usb2-udc/gadget", 0755);
    ASSERT_EQ(SCI4_Init(3), 1);
  }
  void flag(const char* c) { root_.writeText(kFlag, c); }
  bool waitRx(int n) {
    for (int i = 0; i < 400 && SCI4_CountRx(0) < n; ++i) usleep(5000);
    return SCI4_CountRx(0) >= n;
  }
  std::unique_ptr<PeerPty> peer_;
};

TEST_F(UsbSerialTest, OpensWithTheProgrammingSettings) {
  ASSERT_NE(FileDesForUSB, nullptr);
  EXPECT_GE(*FileDesForUSB, 0);
  SerialSimState s = {};
  ASSERT_TRUE(SerialSim_State("/dev/ttyGS0", &s));
  EXPECT_EQ(cfgetospeed(&s.line), B9600);
  EXPECT_EQ(SysReg(34), 1);  // ProgrammingPort 0: the protocol is published
  SCI4_PutTx(0, 'U');
  EXPECT_EQ(peer_->receive(1), std::vector<uint8_t>{'U'});
  peer_->send({0x33});
  ASSERT_TRUE(waitRx(1));
  ASSERT_EQ(SCI4_CheckRx(0), 1);
  EXPECT_EQ(SCI4_GetRx(0), 0x33);
}

TEST_F(UsbSerialTest, ClosesWhileSuspendedAndReopensAt9600Protocol1) {
  const uint8_t rtu[6] = {7, 0, 3, 0, 0, 0x03};
  ASSERT_EQ(SCI4_Open(0, rtu), 1);  // somebody moved it to 38,400 and protocol 3
  SysReg(34) = 0;

  flag("0");
  USBPortMon();
  EXPECT_GE(*FileDesForUSB, 0);
  flag("1");
  USBPortMon();
  EXPECT_EQ(*FileDesForUSB, -1);
  // Suspended: nothing is received or sent, and nothing waits.
  peer_->send({1, 2});
  EXPECT_EQ(SCI4_CheckRx(0), 0);
  EXPECT_EQ(SCI4_GetRx(0), 0);
  SCI4_PutTx(0, 9);
  USBPortMon();  // still "1": no change
  EXPECT_EQ(*FileDesForUSB, -1);

  flag("0");
  USBPortMon();
  ASSERT_GE(*FileDesForUSB, 0);
  SerialSimState s = {};
  ASSERT_TRUE(SerialSim_State("/dev/ttyGS0", &s));
  EXPECT_EQ(cfgetospeed(&s.line), B9600);
  EXPECT_EQ(SysReg(34), 1);
  SCI4_PutsTx(0, "ok");
  std::vector<uint8_t> got = peer_->receive(2);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(std::string(got.end() - 2, got.end()), "ok");
}

TEST_F(UsbSerialTest, SuspendedFromTheStartOrNoFlagDoesNothing) {
  ::unlink(root_.host(kFlag).c_str());
  USBPortMon();  // no flag file
  EXPECT_GE(*FileDesForUSB, 0);
  flag("1");
  USBPortMon();
  USBPortMon();
  EXPECT_GE(*FileDesForUSB, 0);

  // A new start forgets the link state the monitor saw before it.
  flag("0");
  USBPortMon();
  ASSERT_EQ(SCI4_Init(3), 1);
  flag("1");
  USBPortMon();
  EXPECT_GE(*FileDesForUSB, 0);
}

TEST_F(UsbSerialTest, TransmitDifferences) {
  EXPECT_EQ(SCI4_PutsTx(0, ""), 0);
  EXPECT_TRUE(peer_->quiet());

  // Protocol 3: every byte leaves at once; there is no frame buffer.
  const uint8_t rtu[6] = {5, 0, 3, 0, 0, 0x03};
  ASSERT_EQ(SCI4_Open(0, rtu), 1);
  SCI4_PutTx(0, 0x01);
  EXPECT_EQ(peer_->receive(1), std::vector<uint8_t>{0x01});
  EXPECT_EQ(SCI4_RtuTx(0), 0);
  EXPECT_TRUE(peer_->quiet());

  // A packet is one write followed by the gadget pause.
  const uint8_t packet[5] = {10, 20, 30, 40, 50};
  uint32_t before = FPGA_GetFrt();
  EXPECT_EQ(SCI4_PutnTx(0, packet, 5), 5);
  EXPECT_GE(FPGA_GetFrt() - before, 2u);
  EXPECT_EQ(peer_->receive(5), std::vector<uint8_t>(packet, packet + 5));

  // Intercept mode keeps the whole packet in the ring.
  SCI4_SetIntrcpt(1);
  std::vector<uint8_t> answer(300, 0x5C);
  EXPECT_EQ(SCI4_PutnTx(0, answer.data(), 300), 300);
  EXPECT_EQ(SCI4_CountTx(0), 300);
  SCI4_SetIntrcpt(0);
}

TEST_F(UsbSerialTest, WaitEndsWithoutTheAbortMark) {
  uint8_t b = 0xAA;
  SysReg(5) = 0;
  EXPECT_EQ(SCI4_WaitRx(0, &b), 0);
  SysReg(5) = 2;
  // The port's user here is not the programming protocol: the command server,
  // which runs in the waiting passes, leaves the port alone.
  is_t5protocol = 1;
  // 0xAA at p does not end the wait: it runs main-loop passes until the byte
  // that the peer sends a little later arrives.
  std::thread late([this] {
    usleep(30000);
    peer_->send({0x77});
  });
  EXPECT_EQ(SCI4_WaitRx(0, &b), 1);
  late.join();
  EXPECT_EQ(b, 0x77);
}

}  // namespace
