// A small ladder assembler for tests and the application builder (appbuild):
// readable mnemonics and operands in, the exact token stream out, plus the
// ladder table (header, body, feature tail) as a download leaves it.
//
// Source: one instruction per line (or separated by ';'), "//" comments,
// "name:" labels. Operands:
//   R<n>       register word n of the register file (as a bit: its bit 0)
//   R<n>.<b>   bit b of word n
//   Y<n>       byte n of the register file
//   SR<n>      system register n (word 127 + n); SB<n> system bit n
//   A<addr>    a raw register bit address (decimal or 0x hex)
//   #<v>       immediate: integer (decimal, -, 0x hex) or REAL "1.5f" (dword)
//   <label>    jump and call targets
// Instructions: see the mnemonic table in ladder_asm.cpp; TON, TOF and TMR
// (base timer preset, TMR base reset timer preset) and CTU, CTD (reset counter
// preset) are the readable timers and counters, base 1ms, 10ms, 100ms or 1s,
// the preset #n or a register. "LD <bit>" is the
// bit-contact token itself; "OP n" emits a bare opcode, "TOK v" one raw
// token, "DW v" two raw tokens, "REF x"/"BIT x" one register reference / bit
// operand in the program's operand mode. "CVT op x" emits a conversion with
// its register operand; "TIMER op ...", "CTR op ..." and "CTR32 sub ..." emit
// timers and counters with the operands their opcode takes.
// Data instructions: "text" is an inline text or (NUMSTR, CSNUM, CSNUMC,
// LREAL 39) a 20-byte format; STRCMPI/STRMOVI X "text" put the length first;
// "TYPED op type flags dst src #count [index...]" emits the typed header of
// 91 and 97-99; "BITSTR op flags A index length" the eight-word block of 384
// (A, index and length as addresses or #values); "LREAL sub operands" the
// LREAL group; MSHIFT/MROT (and ...P through a byte offset) take the element
// code and then references, "#n" writing a number in reference form.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One statement of the source (a line or a ';'-separated part of one): where
// its tokens lie, its instruction and the labels it jumps or calls to.
struct LadderStatement {
  int first = 0;  // token index of its first token
  int words = 0;  // 0: no instruction (blank, comment, label alone)
  int line = 0;   // line of the source, from 1
  std::string mnemonic;
  std::vector<std::string> targets;
  std::string text;  // as written, without the blanks around it
};

// How the source names registers. Unset: the raw forms above. Set: every
// register operand goes through `reg` (the word as written; kind 'b' where a
// bit is wanted, 'w' a word or byte, 'r' either; its bit address out, false
// with the reason), and the forms that only tests use (OP, TOK, DW, REF, BIT,
// CVT, TIMER, CTR, CTR32, TYPED, BITSTR, LREAL) are refused.
struct LadderSyntax {
  std::function<bool(const std::string& word, char kind, uint32_t* address, std::string* why)> reg;
};

struct LadderImage {
  std::vector<uint16_t> tokens;
  bool mode16 = true;
  // Feature word stored in the program's tail (bit 15: 16-bit register tokens).
  uint32_t features() const { return mode16 ? 0x8000u : 0u; }
  // Ladder table: NvBlockHdr {CRC-16 of the body, 0xFFFF, body length}, the
  // tokens, then the feature word and five tail bytes.
  std::vector<uint8_t> table() const;
  // Word position of a label (-1 when absent).
  int label(const std::string& name) const;
  std::vector<std::pair<std::string, int>> labels;
  std::vector<LadderStatement> statements;  // in source order
};

// Assembles source; on error returns false with "line N: what in \"statement\""
// (N the line of the source, from 1). Every number is checked against the
// width of the token it goes into.
bool LadderAssemble(const std::string& source, bool mode16, LadderImage* out, std::string* error,
                    const LadderSyntax* syntax = nullptr);
// For tests (ladder_run.cpp): assembles or records a test failure.
LadderImage Ladder(const std::string& source, bool mode16 = true);
// Installs the program as the downloaded ladder table and reads its editor
// features (which select the operand mode on the first scan) from its tail;
// the operand mode is also set at once.
void LadderInstall(const LadderImage& image);
// Runs one scan of the installed program.
int LadderScan();
