// Touch-screen calibration on internal flash (cal.dta): six 32-bit fields.
#pragma once

struct TouchCalib;

// Stores the calibration whole; 1 or 0.
int StrTchClb(const TouchCalib* table);
// Reads it back; 0 when the file is missing or short.
int ReadTchClb(TouchCalib* table);
