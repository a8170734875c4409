// Downloads an IEC application's ladder block into a real `panel` with the
// I/O and network tables it needs, then puts the controller in run mode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/proto_client.h"

inline void DownloadAndRun(pclient::Client& host, const std::vector<uint8_t>& ladder) {
  const std::vector<uint8_t> io = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
  std::vector<uint8_t> net(34, 0);
  net[6] = 0x40;
  ASSERT_EQ(host.commLock(1), pclient::ACK);
  ASSERT_EQ(host.download(0, ladder), pclient::ACK) << host.lastError();
  ASSERT_EQ(host.download(5, io), pclient::ACK);
  ASSERT_EQ(host.download(6, net), pclient::ACK);
  ASSERT_EQ(host.commLock(0), pclient::ACK);
  ASSERT_EQ(host.setMode(2), pclient::ACK);
}
