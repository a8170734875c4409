// JPEG decoder interface.
#pragma once

#include <cstdint>

// Decodes the compressed image in (size bytes) into out as RGB565 rows of
// *width pixels, *height rows. 0 on success, else the decoder's code.
int JpegDecompress(void* out, const uint8_t* in, uint32_t size, const int32_t* width, const int32_t* height);
