// The MD5 of a text in lower-case hex, as the web HMI's pages and the remote
// server's digests compute it, for the tests, benchmarks and fuzz targets
// that play a client.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/dravo_md5.h"
#include "webhmi/server/dravo_sys.h"

inline std::string md5Hex(const std::string& text) {
  DravoMd5State s;
  uint8_t d[16];
  char hex[33];
  dravo_md5_init(&s);
  dravo_md5_process(&s, reinterpret_cast<const uint8_t*>(text.data()), static_cast<long>(text.size()));
  dravo_md5_done(&s, d);
  dravo_util_hex_encode(d, 16, hex);
  return hex;
}
