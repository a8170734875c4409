// The one checked element count of the custom blocks that work on arrays.
#pragma once

#include <algorithm>
#include <cstdint>

namespace t5pfb {

// Elements an operation may touch: the count given, cut to the count the
// program declared and to what really exists; negative counts are none.
inline uint32_t CheckedCount(int64_t given, int64_t declared, int64_t buffer = INT64_MAX) {
  const int64_t n = std::min({given, declared, buffer});
  return n > 0 ? static_cast<uint32_t>(n) : 0u;
}

}  // namespace t5pfb
