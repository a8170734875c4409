// JPEG decoder interface. No decoder library is linked yet: every image is
// refused with a non-zero code and the output area is left as it is.
#include "graphics/jpeg_dec.h"

namespace {
constexpr int kNoDecoder = -1;
}

int JpegDecompress(void*, const uint8_t*, uint32_t, const int32_t*, const int32_t*) { return kNoDecoder; }
