// Trend CSV files for tests, made by python3 from a description: the header
// for the pen count, then rows at a fixed step from a start time. Pen p of
// row i holds base + i x (p + 1).
#pragma once

#include <string>

namespace trends {

struct Series {
  int pens = 1;
  std::string start = "2024-03-15 10:00:00";
  int step = 1;    // seconds between rows
  int count = 1;
  int base = 0;
  bool header = true;
};

// Writes the file at a host path (its folders made); false when python3 failed.
bool Write(const std::string& hostPath, const Series& s);
// Appends rows to an existing file.
bool Append(const std::string& hostPath, const Series& s);

}  // namespace trends
