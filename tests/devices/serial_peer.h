// The far end of a serial line for tests: a pseudo-terminal whose slave the
// device path under the test's root links to, so that the driver opens the
// slave and the test talks through the master.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/devroot.h"

class PeerPty {
 public:
  PeerPty(const DevRoot& root, const std::string& devicePath);
  ~PeerPty();
  PeerPty(const PeerPty&) = delete;
  PeerPty& operator=(const PeerPty&) = delete;

  void send(const std::vector<uint8_t>& bytes) const;
  // Reads until n bytes came or timeoutMs passed without any.
  std::vector<uint8_t> receive(size_t n, int timeoutMs = 2000) const;
  // Bytes that one read() returns once something is readable (empty when
  // nothing came within timeoutMs).
  std::vector<uint8_t> readOnce(int timeoutMs = 2000) const;
  // True when nothing arrives within ms.
  bool quiet(int ms = 50) const;
  int master() const { return master_; }

 private:
  int master_ = -1;
};

// Waits until a descriptor of the controller has at least n input bytes.
bool WaitInput(int fd, int n, int timeoutMs = 2000);
// Writes the kernel revision text so that its build number is `build`.
void SetKernelBuild(int build);
