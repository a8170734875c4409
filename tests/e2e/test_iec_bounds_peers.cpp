// IEC blocks at their limits in the real `panel` (Debug + sanitizers: a
// write outside a variable or a buffer ends the process): the program
// latches what it saw in its own variables, read back by IEC address.
#include <gtest/gtest.h>

#include <cstdint>

#include "iec_download.h"
#include "support/panel_process.h"
#include "support/t5_image.h"

namespace {

class IecBoundsE2E : public IecPanelE2E {};

// A LIFO of three DINTs pushed on every other cycle: once full it holds its
// three values and every later push overflows. The program latches "full"
// (COUNT = 3), "emptied after full" and "overflowed" so no cycle between two
// reads goes unseen.
TEST_F(IecBoundsE2E, FullLifoKeepsItsValuesAndOverflows) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.init32 = {{2, 1}, {9, 3}};
  app.classes = {{1, "LIFO"}};
  app.instances = {{1}};
  app.lastInstance = 1;
  // BOOL 1 PUSH, 2 POP, 3 RST, 4 EMPTY, 5 OFLO; 6 emptied after full, 7 scratch,
  // 8 full seen, 9 overflow seen. DINT 1 cycle, 3 NEXTIN, 4 NEXTOUT, 5 COUNT,
  // 6 READ, 7 WRITE, 10..12 the array.
  app.programs = {{{3, 1, 1,                                         // PUSH := NOT PUSH
                    8, 1, 1, 2,                                      // DINT 1 := DINT 1 + 1
                    45, 3, 1,                                        // NEXTIN := DINT 1
                    287, 1, 13, 2, 1, 2, 3, 3, 4, 10, 3, 4, 5, 5, 6, 7,  // LIFO of DINT, n 3
                    31, 7, 5, 9,                                     // BOOL 7 := COUNT = 3
                    41, 8, 8, 7,                                     // full seen
                    42, 7, 4, 8,                                     // EMPTY once full was seen
                    41, 6, 6, 7,                                     // emptied after full
                    41, 9, 9, 5,                                     // overflow seen
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  // Pushes at cycles 1, 3, 5 fill it; a dozen more pushes follow.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 1, 32) > 30; }, 30)) << read(2, 1, 32);
  EXPECT_EQ(read(0, 8, 8), 1);
  EXPECT_EQ(read(0, 9, 8), 1);
  EXPECT_EQ(read(0, 6, 8), 0) << "the full LIFO emptied itself";
  EXPECT_EQ(read(2, 5, 32), 3);
  EXPECT_EQ(read(2, 4, 32), 5);  // the top: the third value pushed
  EXPECT_EQ(read(2, 6, 32), 2);
  EXPECT_EQ(read(2, 7, 32), 3);
  EXPECT_EQ(read(2, 10, 32), 1);
  EXPECT_EQ(read(2, 11, 32), 3);
  EXPECT_EQ(read(2, 12, 32), 5);
}

// A text-buffer handle used after TXBFREE, in a heap of separate blocks
// (every block its own allocation, so a write past one ends the process).
// The freed descriptor's entry is taken again by the other buffer's grown
// text, whose bytes look like a descriptor: the magic, a capacity of 65,535
// and the other buffer's 16-byte descriptor as its text. The stale handle is
// an invalid handle (error 4, ok FALSE), and the other buffer keeps its text.
TEST_F(IecBoundsE2E, FreedTextBufferHandleIsRefusedWhateverItsBlockHolds) {
  t5img::App app;
  app.alloc[0] = app.init[0] = app.decl[0] = 64;
  for (int k = 1; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.heap = -1;
  // The descriptor look-alike: "TXB\0", capacity 0xFFFF, position 0, text 3.
  app.init8 = {{2, 1}, {16, 'T'}, {17, 'X'}, {18, 'B'}, {20, 0xFF}, {21, 0xFF}, {28, 3}};
  app.init32 = {{3, 40}, {8, 1}};
  app.customFunctions = {"TXBNEW", "TXBFREE", "TXBSETDATA", "TXBLASTERROR", "TXBGETLENGTH"};
  // BOOL 1 done, 2 TRUE, 3..5 ok outputs; USINT 16..55 the data. DINT 1 and
  // 2 handles, 3 the count 40, 4 length, 5 error, 7 cycles.
  app.programs = {{{65, 1, 78,                // done: jump over the first cycle's calls
                    286, 1, 0, 1,             // DINT 1 := TXBNEW
                    286, 1, 0, 2,             // DINT 2 := TXBNEW
                    286, 2, 1, 1, 3,          // BOOL 3 := TXBFREE(DINT 1)
                    286, 3, 3, 2, 16, 3, 4,   // BOOL 4 := TXBSETDATA(DINT 2, USINT 16.., 40)
                    286, 3, 3, 1, 16, 3, 5,   // BOOL 5 := TXBSETDATA(freed DINT 1, USINT 16.., 40)
                    286, 4, 0, 5,             // DINT 5 := TXBLASTERROR
                    286, 5, 1, 2, 4,          // DINT 4 := TXBGETLENGTH(DINT 2)
                    44, 1, 2,                 // done
                    8, 7, 7, 8,               // DINT 7 := DINT 7 + 1
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 7, 32) > 5; }, 30)) << panel_->output();
  // The heap hands out entries in order: the case the test is built for.
  ASSERT_EQ(read(2, 1, 32), 1);
  ASSERT_EQ(read(2, 2, 32), 3);
  EXPECT_EQ(read(0, 3, 8), 1);
  EXPECT_EQ(read(0, 4, 8), 1);
  EXPECT_EQ(read(0, 5, 8), 0) << "the freed handle was taken for a buffer";
  EXPECT_EQ(read(2, 5, 32), 4);
  EXPECT_EQ(read(2, 4, 32), 3);  // "TXB", up to the NUL of the data
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// An XML node handle used after XMLFREEDOC: its entry is taken again by a
// text buffer's grown text, whose bytes look like a node (the magic, then a
// contents handle naming the buffer's 16-byte descriptor, whose first word
// is a capacity of millions). Setting the stale node's contents writes
// inside blocks only: the controller runs on.
TEST_F(IecBoundsE2E, FreedXmlNodeHandleWritesInsideItsBlocks) {
  t5img::App app;
  app.alloc[0] = app.init[0] = app.decl[0] = 64;
  for (int k = 1; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.strMax = {30, 40};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 3;
  app.initStr = {{1, "r"}, {2, "a contents text of thirty chars"}};
  app.heap = -1;
  // The node look-alike: "XML\0", name 0, contents 1 (the buffer's descriptor).
  app.init8 = {{2, 1}, {16, 'X'}, {17, 'M'}, {18, 'L'}, {24, 1}};
  app.init32 = {{4, 40}, {8, 1}};
  app.customFunctions = {"TXBNEW", "XMLNEWDOC", "XMLFREEDOC", "TXBSETDATA", "XMLSETTAGCONT"};
  // BOOL 1 done, 2 TRUE, 3..5 ok outputs; USINT 16..55 the data. DINT 2 the
  // buffer, 3 the document, 4 the count 40, 7 cycles.
  app.programs = {{{65, 1, 62,                // done: jump over the first cycle's calls
                    286, 1, 0, 2,             // DINT 2 := TXBNEW
                    286, 2, 1, 1, 3,          // DINT 3 := XMLNEWDOC(STRING 1)
                    286, 3, 1, 3, 3,          // BOOL 3 := XMLFREEDOC(DINT 3)
                    286, 4, 3, 2, 16, 4, 4,   // BOOL 4 := TXBSETDATA(DINT 2, USINT 16.., 40)
                    286, 5, 3, 5, 3, 2, 5,    // BOOL 5 := XMLSETTAGCONT(freed DINT 3, STRING 2)
                    44, 1, 2,                 // done
                    8, 7, 7, 8,               // DINT 7 := DINT 7 + 1
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 7, 32) > 5; }, 30)) << panel_->output();
  // The heap hands out entries in order: the case the test is built for.
  ASSERT_EQ(read(2, 2, 32), 1);
  ASSERT_EQ(read(2, 3, 32), 3);
  EXPECT_EQ(read(0, 3, 8), 1);
  EXPECT_EQ(read(0, 4, 8), 1);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
