// Runs the screen loop over an untrusted screen program: the bytes become the
// screen table's data, the loader and the page opens run, every page the
// chain names is visited and touched. Under AddressSanitizer the table's bytes
// past the data length are poisoned meanwhile, so a read beyond the data is
// reported even though the table's storage continues there.
#pragma once

#include <cstddef>
#include <cstdint>

// Needs a display (GDI_Init) and pDC set.
void ScreenProgramExercise(const uint8_t* data, size_t size);
