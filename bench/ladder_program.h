// The 10,000-token ladder program the benchmarks share: four rung kinds
// repeated (contacts and a coil, a 16-bit add, a compare into a coil, an
// on-delay timer), in the ladder assembler's source form.
#pragma once

#include <cstdio>
#include <string>

constexpr int kRungGroups = 357;  // 28 tokens each

inline std::string program10k() {
  std::string src;
  char line[160];
  for (int k = 0; k < kRungGroups; ++k) {
    int in = 100 + k, out = 2000 + k;
    std::snprintf(line, sizeof line, "LD R%d.0; LD R%d.1; AND; LD R%d.2; OR; OUT R%d.0\n", in, in, in, out);
    src += line;
    std::snprintf(line, sizeof line, "LDW R%d; LDW R%d; ADD; STW R%d\n", 300 + k, 600 + k, 900 + k);
    src += line;
    std::snprintf(line, sizeof line, "LD R%d.3; LDW R%d; LDI #100; GT; OUT R%d.1\n", in, 300 + k, out);
    src += line;
    std::snprintf(line, sizeof line, "LD R%d.4; TIMER 205 R%d #50; OUT R%d.2\n", in, 1300 + 2 * k, out);
    src += line;
  }
  return src + "END";
}
