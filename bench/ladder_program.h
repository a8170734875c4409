// The ladder programs the benchmarks share: groups of four rungs (contacts
// and a coil, a 16-bit add, a compare into a coil, an on-delay timer), 28
// tokens a group, in the ladder assembler's source form. Each role has a
// block of registers of its own, so that no rung writes what another group
// reads, and the same layout serves from 1,000 to 50,000 tokens.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int kRungGroups = 357;  // the 10,000-token program

// Register words of group k in a program of `groups` groups. Contacts and
// coils lie below word 4032, the end of what a bit token reaches: the
// inputs from the discrete inputs on, the coils after them. The words
// follow them while they too stay below 4032 (one token a reference);
// larger programs keep them from word 4100 on, each reference then an
// escape and a word (33 tokens a group).
struct RungLayout {
  int groups;
  static constexpr int kBits = 448, kOneToken = 4032;
  constexpr int words() const { return kBits + 7 * groups <= kOneToken ? kBits + 2 * groups : 4100; }
  constexpr int in(int k) const { return kBits + k; }            // contacts .0 to .4
  constexpr int out(int k) const { return kBits + groups + k; }  // coils .0 to .2
  constexpr int a(int k) const { return words() + k; }           // first addend, compared
  constexpr int b(int k) const { return words() + groups + k; }  // second addend
  constexpr int sum(int k) const { return words() + 2 * groups + k; }
  constexpr int timer(int k) const { return words() + 3 * groups + 2 * k; }  // accumulator, status
};

inline std::string ladderProgram(int groups) {
  const RungLayout l{groups};
  std::string src;
  char line[160];
  for (int k = 0; k < groups; ++k) {
    const int in = l.in(k), out = l.out(k);
    std::snprintf(line, sizeof line, "LD R%d.0; LD R%d.1; AND; LD R%d.2; OR; OUT R%d.0\n", in, in, in, out);
    src += line;
    std::snprintf(line, sizeof line, "LDW R%d; LDW R%d; ADD; STW R%d\n", l.a(k), l.b(k), l.sum(k));
    src += line;
    std::snprintf(line, sizeof line, "LD R%d.3; LDW R%d; LDI #100; GT; OUT R%d.1\n", in, l.a(k), out);
    src += line;
    std::snprintf(line, sizeof line, "LD R%d.4; TIMER 205 R%d #50; OUT R%d.2\n", in, l.timer(k), out);
    src += line;
  }
  return src + "END";
}

inline std::string program10k() { return ladderProgram(kRungGroups); }

// The inputs and addends of a program of `groups` groups, spread values.
inline void fillLadderInputs(uint16_t* regs, int groups) {
  const RungLayout l{groups};
  auto spread = [](int w) { return static_cast<uint16_t>(static_cast<uint32_t>(w) * 2654435761u >> 7); };
  for (int k = 0; k < groups; ++k) {
    regs[l.in(k)] = spread(l.in(k));
    regs[l.a(k)] = spread(l.a(k));
    regs[l.b(k)] = spread(l.b(k));
  }
}
