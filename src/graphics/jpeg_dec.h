// JPEG decoder interface: baseline and progressive JPEG images as RGB565.
#pragma once

#include <cstdint>

// Result codes besides 0 (success).
constexpr int JPEGD_ERR_ARGS = 1;     // null pointer, empty input, area of no pixels
constexpr int JPEGD_ERR_DATA = 2;     // not a JPEG image, or damaged data
constexpr int JPEGD_ERR_SIZE = 3;     // the image is larger than the caller's area
constexpr int JPEGD_ERR_MEMORY = 4;   // the decoder's working memory cannot be had
constexpr int JPEGD_ERR_KIND = 5;     // a JPEG of a kind the decoder does not take (CMYK, 12-bit,
                                      // arithmetic coding, sides above 65500,
                                      // more than 1,000 scans)

// Decodes the compressed image in (exactly size bytes) into out as RGB565
// rows of *width pixels, top row first; *width x *height is the room at out.
// A decoded pixel of value 1 (the gradient layer's key) becomes 2. An image
// larger than the area is refused before anything is written. The decoder's
// working memory lives for the call only and is freed on every path.
int JpegDecompress(void* out, const uint8_t* in, uint32_t size, const int32_t* width, const int32_t* height);
