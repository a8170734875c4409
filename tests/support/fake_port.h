// In-process links for the programming protocol: a serial port made of two
// byte queues in the port-operations table, and a client transport that runs
// command-server passes (on the manual clock) while it waits for answers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "support/proto_client.h"

class FakePort {
 public:
  // Fills Vcomm_Drv[port]; settings start as the programming settings.
  explicit FakePort(int port = 0);
  ~FakePort();
  FakePort(const FakePort&) = delete;
  FakePort& operator=(const FakePort&) = delete;

  // Flushes drop bytes as a port does: FlushRx what was received, FlushTx what
  // the transmitter still holds (tx while txEmpty is false), Open both.
  std::deque<uint8_t> rx;  // host -> controller
  std::deque<uint8_t> tx;  // controller -> host
  uint8_t settings[6];
  int opens = 0;           // Open calls accepted
  int flushes = 0;
  bool txEmpty = true;     // what EmptyTx reports: false, tx still waits to be sent
  int drainPolls = 0;      // EmptyTx calls after which a waiting transmitter has sent tx

 private:
  int port_;
};

// Transport over a FakePort: every wait runs `pass` (one controller pass) and
// moves the manual clock by `msPerPass`.
class LoopTransport : public pclient::Transport {
 public:
  LoopTransport(FakePort& port, std::function<void()> pass, int msPerPass = 1);
  using pclient::Transport::send;
  bool send(const uint8_t* data, size_t n) override;
  int receive(int timeoutMs) override;
  // Runs passes for the given time without reading.
  void run(int ms);

 private:
  FakePort& port_;
  std::function<void()> pass_;
  int msPerPass_;
};

// A pseudo-terminal whose slave a device path under the root links to (the
// driver opens the slave); the test holds the master. -1 on failure.
int OpenPtyAt(const std::string& hostLinkPath);

// Transport over a descriptor (a pseudo-terminal master) that runs `pass`
// and moves the manual clock 1 ms while it waits.
class PumpTransport : public pclient::Transport {
 public:
  PumpTransport(int fd, std::function<void()> pass);
  ~PumpTransport() override;
  using pclient::Transport::send;
  bool send(const uint8_t* data, size_t n) override;
  int receive(int timeoutMs) override;
  void run(int ms);

 private:
  int fd_;
  std::function<void()> pass_;
};
