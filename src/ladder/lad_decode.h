// Decoded form of the ladder program: built once when a program is installed,
// never during a scan. Each instruction becomes a record holding what runs it
// and its operands already resolved (escapes, windows and operand modes
// turned into register words, bits and pointers); frequent sequences (contact
// series, load-load-operate-store) become one record. The scan runs straight
// through the records; whatever a record cannot do itself (a stack at its
// limit, an instruction served by a routine, a jump into the middle of an
// instruction) goes through the interpreter of ladder.cpp from the record's
// position in the stored program, so both paths give the same result.
//
// The stored program is never changed: uploads, CRCs and error positions
// (words from the start of the stored program) are those of the tokens.
#pragma once

#include <cstdint>

// Builds the decoded form of the installed ladder program (the ladder table
// body, in the operand mode its feature word selects). Called where a program
// is installed: start-up, download, on-line change and its restore.
void LadDecode_Install();

// Builds the decoded form of any token program of `words` words in the given
// operand mode (tests and benchmarks run raw token streams). Returns false
// when it was not built (no program, or larger than the arena holds).
bool LadDecode_Build(const uint8_t* program, uint32_t words, bool mode16);

// Runs the scan (stacks and statics prepared by LogicUpdate) on the decoded
// form when one was built for this program, this length and the current
// operand mode and, for the ladder table, its header still names the same
// body. Sets lad_result and returns true; false when there is no such form.
bool LadDecode_Run(const uint8_t* program, uint32_t words);

// Switches the decoded form on or off (the tests run every case both ways).
void LadDecode_Enable(bool on);

struct LadDecodeInfo {
  bool built;          // a form exists
  uint32_t words;      // program words it covers
  uint32_t records;
  uint32_t bytes;      // arena bytes in use (records), the map excluded
  uint32_t slow;       // records that run their instruction through the interpreter
  uint32_t pairs;      // records that run the next one's rung with their own
  uint32_t quiet;      // records that leave out the stack words the rungs after them write again
  uint32_t inRun;      // of those, records that run on the room the rung before them checked
  uint32_t runs;       // scans run on a decoded form
  uint32_t lost;       // times a scan continued at a word no record starts at
  bool retired;        // a replaced form still held by the scan in progress
};
LadDecodeInfo LadDecode_Info();

// Called at the start of every decoded scan, once the scan holds its form
// (null by default). Tests install programs from it, as a main-loop pass
// run by a waiting instruction would under a running scan.
extern void (*LadDecode_ScanHook)();

// Drops the form, switches decoding on and clears the counters.
void LadDecode_ResetState();
