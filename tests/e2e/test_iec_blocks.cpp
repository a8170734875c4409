// A downloaded IEC application calling the controller's custom blocks in the
// real `panel`: their results are read by IEC address, and the XML file it
// writes every cycle is read by python3's xml.etree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/t5_image.h"

namespace {

// Runs one ladder-carried application whose single program calls eighteen custom blocks in a row,
// then checks what they left in the variables. The image supplies inputs through initial values,
// the blocks write results to variables of their own, and the test reads those back by area, index
// and width. The program repeats each scan, so its steps must give the same answer every time. The
// XML document also leaves the process as a file, which an independent parser checks.
class BlocksE2E : public IecPanelE2E {};

// REAL variables share the 32-bit area with DINTs and are initialised as raw words, so a float
// goes in as its bit pattern: 10.0 becomes 0x41200000.
uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }

TEST_F(BlocksE2E, BlocksComputeEveryCycleAndWriteXml) {
  t5img::App app;
  app.alloc[0] = app.init[0] = app.decl[0] = 24;
  app.alloc[1] = app.init[1] = app.decl[1] = 40;
  app.alloc[2] = app.init[2] = app.decl[2] = 16;
  app.strMax = {30, 30, 30, 30, 30, 30, 30, 30};
  // Index 0 takes a slot too, so strings 1 to 8 need nine.
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 9;
  app.heap = 65536;
  app.init8 = {{2, 1}, {4, 1}};
  app.init16 = {{1, 1}, {2, 1}, {4, 50}, {5, 0}, {6, 100}, {7, 0}, {8, 1000}, {12, 4}, {13, 17}, {14, 1},
                {20, 1}, {21, 2}, {22, 3}, {23, 4}, {28, 9}, {30, 4}, {31, 1234}, {32, 2}, {33, 6}, {34, 1},
                {35, 2}};
  app.init32 = {{1, F(10)}, {2, F(9.5f)}, {3, F(20)}, {6, 4}, {7, F(180)}, {14, 1}, {15, 0}};
  app.initStr = {{1, "HELLO"}, {2, "J"}, {4, "cfg"}, {5, "/mnt/USB0/app.xml"}, {6, "item"}, {7, "some text"},
                 {8, "a<b & \"c\""}};
  // The word after each 286 is a 1-based position in this list, so reordering the names redirects
  // the calls.
  app.customFunctions = {"ROR",        "LIM",           "SCALEINT",  "BITSET",     "MVB",       "MULTISHIFT",
                         "FILL",       "INTTOASCII",    "STRINGREPLACE", "DEGTORAD", "XMLNEWDOC", "XMLADDCHILD",
                         "XMLSETTAGCONT", "XMLWRITEDOCFILE", "XMLFREEDOC", "TXBNEWSTRING", "TXBGETLENGTH", "TXBFREE"};
  // Order matters: MVB restores 1, 2, 3, 4 before MULTISHIFT moves them, otherwise the nines would
  // spread scan by scan. The document and the text buffer are freed in the scan that creates them,
  // so repeated scans do not use up the heap.
  app.programs = {{{286, 1, 3, 11, 1, 2, 3,                // INT 3 := ROR(INT 1, 1)
                    286, 2, 4, 3, 1, 2, 3, 1,              // BOOL 1 := LIM(REAL 10.0, 9.5, 20.0)
                    286, 3, 5, 4, 5, 6, 7, 8, 9,           // INT 9 := SCALEINT(50, 0..100, 0..1000)
                    286, 4, 4, 10, 2, 12, 13, 3,           // BITSET(INT 10.. [2], SIZE 4, BITNO 17)
                    286, 5, 5, 11, 20, 4, 24, 4, 30,       // MVB INT 20..23 to 24..27
                    286, 6, 7, 11, 14, 24, 4, 6, 2, 28, 29,  // MULTISHIFT by 1 up, FILLIN 9, OUTV INT 29
                    286, 7, 4, 2, 34, 4, 2, 35,            // FILL DINT 4, 5 with 1
                    286, 8, 6, 31, 10, 10, 32, 33, 4, 5,   // INTTOASCII 1234 into USINT 10..
                    286, 9, 4, 1, 2, 14, 15, 3,            // STRING 3 := STRINGREPLACE
                    286, 10, 1, 7, 8,                      // REAL 8 := DEGTORAD(180)
                    286, 11, 1, 4, 9,                      // DINT 9 := XMLNEWDOC("cfg")
                    286, 12, 2, 9, 6, 10,                  // DINT 10 := XMLADDCHILD
                    286, 13, 3, 5, 10, 8, 6,               // XMLSETTAGCONT(STRING 8)
                    286, 14, 2, 9, 5, 6,                   // BOOL 6 := XMLWRITEDOCFILE
                    286, 15, 1, 9, 7,                      // XMLFREEDOC
                    286, 16, 1, 7, 11,                     // DINT 11 := TXBNEWSTRING
                    286, 17, 1, 11, 12,                    // DINT 12 := TXBGETLENGTH
                    286, 18, 1, 11, 7,                     // TXBFREE
                    68}}};
  root_.insertCard();  // the XML file goes to A:
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  // INT 9 has no initial value, so 500 shows that the program has run: 50 on 0..100 scales to 500
  // on 0..1000.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(1, 9, 16) == 500; }, 30)) << read(1, 9, 16);
  // Rotating 1 right by one moves the bit to the top, 0x8000, which reads as -32768 in a signed
  // INT.
  EXPECT_EQ(read(1, 3, 16), -32768);
  EXPECT_EQ(read(0, 1, 8), 1);
  EXPECT_EQ(read(1, 10, 16), 0);
  // Bits count from 1 across the array: bit 17 is the lowest bit of the second word.
  EXPECT_EQ(read(1, 11, 16), 1);
  EXPECT_EQ(read(0, 3, 8), 1);
  const std::vector<int64_t> shifted = {read(1, 24, 16), read(1, 25, 16), read(1, 26, 16), read(1, 27, 16)};
  EXPECT_EQ(shifted, (std::vector<int64_t>{9, 1, 2, 3}));
  EXPECT_EQ(read(1, 29, 16), 4);
  // The 16-bit value 1 fills both halves of each DINT: 0x00010001 is 65537.
  EXPECT_EQ(read(2, 4, 32), 65537);
  EXPECT_EQ(read(2, 5, 32), 65537);
  std::string ascii;
  for (uint32_t k = 10; k < 16; ++k) ascii += static_cast<char>(read(0, k, 8));
  EXPECT_EQ(ascii, "012.34");
  EXPECT_EQ(read(0, 16, 8), 0);
  EXPECT_EQ(read(0, 5, 8), 1);
  EXPECT_EQ(text(3), "JELLO");
  EXPECT_EQ(read(2, 8, 32), F(3.1415927f));
  EXPECT_EQ(read(2, 12, 32), 9);
  // XMLFREEDOC writes BOOL 7 earlier in the scan, so the value read here is the one from TXBFREE.
  EXPECT_EQ(read(0, 7, 8), 1) << "the text buffer was freed";
  EXPECT_EQ(read(0, 6, 8), 1) << "the XML file was written";
  // The file is rewritten every cycle: a whole copy is taken, then read.
  const std::string host = root_.host("/mnt/USB0/app.xml"), copy = root_.host("/app_copy.xml");
  std::string body;
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] {
        std::ifstream f(host, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        body = ss.str();
        // The closing tag rules out a half-written file, and the size test comes first so that
        // size() - 6 cannot wrap around.
        return body.size() > 20 && body.substr(body.size() - 6) == "</cfg>";
      },
      30))
      << body;
  // The temporary stream closes at the end of this statement, so the copy is complete before
  // python3 opens it.
  std::ofstream(copy, std::ios::binary) << body;
  std::string out;
  ASSERT_EQ(RunCommand({"python3", "-c",
                        "import sys, xml.etree.ElementTree as E\n"
                        "r = E.parse(sys.argv[1]).getroot()\n"
                        "print(r.tag, r.find('item').text)",
                        copy},
                       &out),
            0)
      << out << body;
  // The parser undoes the escaping, so the text matches STRING 8 only if its < and & were escaped
  // in the file.
  EXPECT_EQ(out, "cfg a<b & \"c\"\n");
}

}  // namespace
