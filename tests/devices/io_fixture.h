// Fixture for the local I/O: a device root with slot files, the module bus
// model, the simulated FPGA opened as at start-up and a fresh driver.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "devices/fpga.h"
#include "core/services/timer.h"
#include "devices/i2c_access.h"
#include "devices/io_api.h"
#include "devices/io_driver.h"
#include "sim/fpga_sim.h"
#include "sim/io_sim.h"
#include "support/devroot.h"

class IoTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    Fpga_Close();
    SimFpga_Reset();
    SimIo_Reset();
    ASSERT_EQ(Fpga_Init(), 1);
    plc_reg[167] = FPGA_GetVer();  // version recorded at start-up
  }
  void TearDown() override {
    Fpga_Close();
    SimIo_Reset();
    PanelTest::TearDown();
  }
  // Writes a slot file and loads it into the model.
  void plug(int slot, const std::string& text) {
    ::mkdir(root_.host("/sim/io").c_str(), 0755);
    root_.writeText(slot ? "/sim/io/slot1" : "/sim/io/slot0", text);
    SimIo_Load();
  }
  // Probes and identifies both slots as start-up does.
  void identify() {
    get_io_info(ids_);
    IoInit(ids_, 3);
  }
  // Sends one message; its status.
  uint8_t send(uint8_t type, int slot, uint8_t* data = nullptr, uint16_t count = 0, uint16_t first = 0) {
    msg_ = IoMessage{};
    msg_.type = type;
    msg_.slot = static_cast<uint8_t>(slot);
    msg_.data = data;
    msg_.count = count;
    msg_.first = first;
    io_driver(&msg_);
    return msg_.status;
  }
  // Configures a slot with a record.
  uint8_t configure(int slot, std::vector<uint8_t> record) {
    record_ = std::move(record);
    return send(IO_MSG_CONFIGURE, slot, record_.data(), static_cast<uint16_t>(record_.size()));
  }
  std::vector<SimI2cRecord> log() {
    std::vector<SimI2cRecord> r(256);
    r.resize(static_cast<size_t>(SimI2c_Log(r.data(), 256)));
    return r;
  }
  // Kernel build number of the simulated kernel release text.
  void setBuild(int build) {
    plc_reg[REGW_KERNEL_REV + 3] = static_cast<uint16_t>(('0' + build / 10) << 8);
    plc_reg[REGW_KERNEL_REV + 4] = static_cast<uint16_t>('0' + build % 10);
  }

  uint16_t ids_[3] = {};
  IoMessage msg_ = {};
  std::vector<uint8_t> record_;
};
