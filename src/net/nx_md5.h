// MD5 with the NetX-style names used by the HTTP server's Digest check. The
// digest itself is the project's one MD5 (webhmi/server/dravo_md5).
#pragma once

#include <cstdint>

#include "core/base/dravo_md5.h"

struct NxMd5Context {
  DravoMd5State state;
};

unsigned _nx_md5_initialize(NxMd5Context* context);
unsigned _nx_md5_update(NxMd5Context* context, const uint8_t* data, uint32_t length);
unsigned _nx_md5_digest_calculate(NxMd5Context* context, uint8_t digest[16]);
