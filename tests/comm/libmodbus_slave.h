// A libmodbus RTU slave on the far end of a simulated serial line, serving
// 100 holding registers (0x1000 + k) from a thread of its own.
#pragma once

#include <atomic>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <string>
#include <thread>

class LibmodbusSlave {
 public:
  LibmodbusSlave(const std::string& path, int station) {
    ctx_ = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    map_ = modbus_mapping_new(0, 0, 100, 0);
    for (int k = 0; k < 100; ++k) map_->tab_registers[k] = static_cast<uint16_t>(0x1000 + k);
    if (!ctx_ || !map_ || modbus_set_slave(ctx_, station) != 0 || modbus_connect(ctx_) != 0) {
      ADD_FAILURE() << "libmodbus slave on " << path;
      return;
    }
    modbus_set_indication_timeout(ctx_, 0, 50000);
    thread_ = std::thread([this] {
      uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
      while (!stop_) {
        int n = modbus_receive(ctx_, q);
        if (n > 0) {
          ++requests;  // before the reply, which the test may see at once
          modbus_reply(ctx_, q, n, map_);
        }
      }
    });
  }
  ~LibmodbusSlave() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (ctx_) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
    if (map_) modbus_mapping_free(map_);
  }
  uint16_t reg(int k) const { return map_->tab_registers[k]; }
  std::atomic<int> requests{0};

 private:
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

