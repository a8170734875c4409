// The thread of a Modbus RTU slave of a test's own on the far end of a serial
// line: it reads requests of 8 bytes (station, function, address, count, CRC)
// and hands each whole one to the slave. A request is whole before the line
// goes quiet for 20 ms: bytes that do not make one by then are dropped.
//
// A slave keeps one as its last member, so that the thread ends before the
// slave's other members go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "support/proto_client.h"

class RtuRequests {
 public:
  using OnRequest = std::function<void(const std::vector<uint8_t>&)>;
  // Runs before each wait for a byte (to send what was held); false drops a
  // request begun and asks again without reading (the slave left the line).
  using BeforeByte = std::function<bool()>;

  RtuRequests(std::unique_ptr<pclient::Transport> line, OnRequest onRequest, BeforeByte beforeByte = nullptr)
      : line_(std::move(line)), onRequest_(std::move(onRequest)), beforeByte_(std::move(beforeByte)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RtuRequests() {
    stop_ = true;
    thread_.join();
  }
  RtuRequests(const RtuRequests&) = delete;
  RtuRequests& operator=(const RtuRequests&) = delete;

  pclient::Transport& line() { return *line_; }
  // Asks the thread to end (it ends once the hook it is in returns).
  void askStop() { stop_ = true; }
  bool stopping() const { return stop_; }

 private:
  void serve() {
    std::vector<uint8_t> q;
    while (!stop_) {
      if (beforeByte_ && !beforeByte_()) {
        q.clear();
        continue;
      }
      const int b = line_->receive(20);
      if (b < 0) {
        q.clear();  // a request is whole before the line goes quiet
        continue;
      }
      q.push_back(static_cast<uint8_t>(b));
      if (q.size() < 8) continue;
      onRequest_(q);
      q.clear();
    }
  }

  std::unique_ptr<pclient::Transport> line_;
  OnRequest onRequest_;
  BeforeByte beforeByte_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
