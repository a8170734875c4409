// A libmodbus Modbus TCP server in a thread of the test, the independent far
// end of the controller's Modbus clients: coils and holding registers from
// address 0 (and, when asked for, discrete inputs and input registers), one
// client connection at a time (a new one once it hangs up).
// The test reads and changes the tables between requests.
#pragma once

#include <modbus/modbus.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class LibModbusServer {
 public:
  // inputs, inputRegisters: discrete inputs and input registers, none by
  // default; backlog: connections waiting to be accepted.
  LibModbusServer(uint16_t port, int coils, int registers, int inputs = 0, int inputRegisters = 0,
                  int backlog = 1) {
    ctx_ = modbus_new_tcp("127.0.0.1", port);
    map_ = modbus_mapping_new(coils, inputs, registers, inputRegisters);
    lfd_ = modbus_tcp_listen(ctx_, backlog);
    t_ = std::thread([this] { serve(); });
  }
  ~LibModbusServer() {
    stop_ = true;
    t_.join();
    if (lfd_ >= 0) ::close(lfd_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }
  LibModbusServer(const LibModbusServer&) = delete;
  LibModbusServer& operator=(const LibModbusServer&) = delete;

  bool ok() const { return ctx_ && map_ && lfd_ >= 0; }
  uint16_t reg(int i) {
    std::lock_guard<std::mutex> l(m_);
    return map_->tab_registers[i];
  }
  void setReg(int i, uint16_t v) {
    std::lock_guard<std::mutex> l(m_);
    map_->tab_registers[i] = v;
  }
  uint8_t coil(int i) {
    std::lock_guard<std::mutex> l(m_);
    return map_->tab_bits[i];
  }
  void setCoil(int i, uint8_t v) {
    std::lock_guard<std::mutex> l(m_);
    map_->tab_bits[i] = v;
  }
  // Requests answered so far.
  int answered() const { return answered_; }

 private:
  void serve() {
    int fd = -1;
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      int watch = fd >= 0 ? fd : lfd_;
      fd_set set;
      FD_ZERO(&set);
      FD_SET(watch, &set);
      timeval tv{0, 20000};
      if (::select(watch + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
      if (fd < 0) {
        fd = ::accept(lfd_, nullptr, nullptr);
        modbus_set_socket(ctx_, fd);
        continue;
      }
      int n = modbus_receive(ctx_, q);
      if (n > 0) {
        std::lock_guard<std::mutex> l(m_);
        modbus_reply(ctx_, q, n, map_);
        ++answered_;
      } else if (n < 0) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int lfd_ = -1;
  std::mutex m_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread t_;
};
