/*
 * Drives the master side of a pseudo-terminal with poll-guarded reads and writes, all on the one
 * descriptor the constructor opens and the destructor closes. The two free functions work on the
 * controller's side instead: one watches a descriptor's input queue, the other sets the revision
 * registers.
 */
#include "serial_peer.h"

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/regs/plc_reg.h"
#include "support/fake_port.h"

PeerPty::PeerPty(const DevRoot& root, const std::string& devicePath)
    : master_(OpenPtyAt(root.host(devicePath))) {
  if (master_ < 0) ADD_FAILURE() << "no pseudo-terminal at " << root.host(devicePath);
}

PeerPty::~PeerPty() {
  if (master_ >= 0) close(master_);
}

void PeerPty::send(const std::vector<uint8_t>& bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
    if (w <= 0) {
      struct pollfd p = {master_, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    // A short write resumes at the first unsent byte.
    done += static_cast<size_t>(w);
  }
}

std::vector<uint8_t> PeerPty::receive(size_t n, int timeoutMs) const {
  std::vector<uint8_t> out;
  while (out.size() < n) {
    struct pollfd p = {master_, POLLIN, 0};
    // The timeout restarts for each chunk, so the whole wait can exceed timeoutMs.
    if (poll(&p, 1, timeoutMs) <= 0) break;
    uint8_t buf[4096];
    ssize_t r = read(master_, buf, sizeof buf);
    if (r <= 0) break;
    // A chunk is kept whole, so the result can hold more than n bytes.
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

std::vector<uint8_t> PeerPty::readOnce(int timeoutMs) const {
  struct pollfd p = {master_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return {};
  uint8_t buf[8192];
  ssize_t r = read(master_, buf, sizeof buf);
  if (r <= 0) return {};
  return std::vector<uint8_t>(buf, buf + r);
}

bool PeerPty::quiet(int ms) const {
  struct pollfd p = {master_, POLLIN, 0};
  // Only a timeout returns 0; pending bytes stay unread.
  return poll(&p, 1, ms) == 0;
}

bool WaitInput(int fd, int n, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    int have = 0;
    // FIONREAD counts queued bytes without consuming them, leaving them for the driver.
    if (ioctl(fd, FIONREAD, &have) == 0 && have >= n) return true;
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 5);
  }
  return false;
}

void SetKernelBuild(int build) {
  char text[11] = "2.6.00.00";
  text[4] = static_cast<char>('0' + build / 1000 % 10);
  text[5] = static_cast<char>('0' + build / 100 % 10);
  text[7] = static_cast<char>('0' + build / 10 % 10);
  text[8] = static_cast<char>('0' + build % 10);
  std::memcpy(PlcRegBytes() + 2u * REGW_KERNEL_REV, text, 10);
}
