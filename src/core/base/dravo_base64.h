// Base64 with "=" padding.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 and the text length in size; -2 (needed room in size) when out is short.
int dravo_base64_encode(const uint8_t* bytes, size_t length, char* text, size_t* size);
// 0 and the byte count in size; -1 bad padding or an incomplete group; -2 short output.
int dravo_base64_decode(const char* text, size_t length, uint8_t* out, size_t* size);
