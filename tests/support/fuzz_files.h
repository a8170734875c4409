// Shared set-up of the fuzz targets that feed arbitrary files to a loader.
#pragma once

#include <cstddef>
#include <cstdint>

// A device root (kept until the process ends), the manual clock and the
// timers, made on the first call only.
void FuzzDeviceOnce();

// Splits a fuzz input into device files: each piece is led by a 24-bit
// little-endian length (cut at the input's end); a file whose piece is
// missing is removed.
void FuzzWritePieces(const uint8_t* data, size_t size, const char* const* files, size_t count);
