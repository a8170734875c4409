// XML files on the card that a program parses, writes back and frees in the
// real `panel` (Debug + sanitizers): documents too large for the heap,
// deeper than the parser goes, unclosed, with attributes without values,
// entities, comments and CDATA, a NUL inside, CR-only line ends and a UTF-8
// byte-order mark. python3 reads what the controller wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/t5_image.h"

namespace {

enum : uint16_t { PFB = 286, ADD_DINT = 8, AND_BOOL = 42, MOVE_BOOL = 44, JUMP_IF = 65, RET = 68 };
// Custom functions by their number in the application.
enum : uint16_t { PARSE = 1, LASTERROR, WRITE, FREE, MANAGER };

constexpr const char* kHeader = "<?xml version=\"1.0\" standalone=\"yes\"?>";

struct Doc {
  const char* name;
  std::string text;
  uint32_t error;         // last XML error after the parse
  std::string written;    // the document written back ("" when none)
};

// A configuration of `n` entries.
std::string Config(int n) {
  std::string s = "<cfg>";
  for (int k = 0; k < n; ++k) s += "<item id=\"" + std::to_string(k) + "\">v</item>";
  return s + "</cfg>";
}

std::string Nested(int levels) {
  std::string s;
  for (int k = 0; k < levels; ++k) s += "<e>";
  for (int k = 0; k < levels; ++k) s += "</e>";
  return s;
}

class IecXmlFileE2E : public IecPanelE2E {};

// One after the other in one cycle: a failed parse leaves its freed blocks
// behind (the deep one some 500), and they are returned when the next
// document needs the room. (Compaction returned a few blocks an operation
// and a cycle: the configuration after the deep document failed with error
// 7, and a program doing this every cycle kept the heap full for good.)
TEST_F(IecXmlFileE2E, HostileFilesParseWriteAndFree) {
  const std::vector<Doc> docs = {
      {"huge", "<r>" + std::string(1 << 20, 'x') + "</r>", 5, ""},
      {"deep", Nested(300), 7, ""},
      {"config", Config(300), 0, kHeader + Config(300)},
      {"unclosed", "<a><b>text</b>", 7, ""},
      {"novalue", "<a b/>", 7, ""},
      {"entities", "<a x=\"&lt;&amp;\">&gt;&quot;&apos;<!-- c --><![CDATA[ z ]]></a>", 0,
       std::string(kHeader) + "<a x=\"&lt;&amp;\">&gt;&quot;&apos;</a>"},
      {"nul", std::string("<a>x\0y</a>", 10), 7, ""},
      {"cr", "<?xml version=\"1.0\"?>\r<a\rk=\"1\"\r><b>t\r</b>\r</a>\r", 0,
       std::string(kHeader) + "<a k=\"1\"><b>t\r</b></a>"},
      {"bom", "\xEF\xBB\xBF<?xml version=\"1.0\"?><a>\xC3\xA9</a>", 0,
       std::string(kHeader) + "<a>\xC3\xA9</a>"},
  };
  root_.insertCard();
  t5img::App app;
  app.cycleTime = 10000;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 32;
  app.heap = 54 << 10;  // the configuration takes about 47 KB
  const uint16_t n = static_cast<uint16_t>(docs.size());
  // STRING k the path of document k, n + k the path written; DINT k root,
  // 10 + k error; BOOL k written, 10 + k freed, 20 done, 21 TRUE; DINT 30
  // nodes, 31 cycles.
  for (uint16_t k = 1; k <= n; ++k) {
    const std::string name = docs[k - 1].name;
    root_.put("/mnt/USB0/" + name + ".xml", docs[k - 1].text);
    app.initStr.push_back({k, "/mnt/USB0/" + name + ".xml"});
    app.initStr.push_back({static_cast<uint16_t>(n + k), "/mnt/USB0/" + name + ".out"});
  }
  app.strMax.assign(2 * n, 40);
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 2u * n + 1;
  app.init32 = {{29, 1}};
  app.init8 = {{21, 1}};
  app.customFunctions = {"XMLPARSEDOCFILE", "XMLLASTERROR", "XMLWRITEDOCFILE", "XMLFREEDOC", "XMLMANAGER"};
  std::vector<uint16_t> calls;
  for (uint16_t k = 1; k <= n; ++k) {
    const uint16_t out = static_cast<uint16_t>(n + k), err = static_cast<uint16_t>(10 + k);
    calls.insert(calls.end(), {PFB, PARSE, 1, k, k,          // DINT k := XMLPARSEDOCFILE(STRING k)
                             PFB, LASTERROR, 0, err,       // DINT 10 + k := XMLLASTERROR
                             PFB, WRITE, 2, k, out, k,     // BOOL k := XMLWRITEDOCFILE(DINT k, STRING n + k)
                             PFB, FREE, 1, k, err});       // BOOL 10 + k := XMLFREEDOC(DINT k)
  }
  calls.insert(calls.end(), {MOVE_BOOL, 20, 21});             // once
  std::vector<uint16_t> code = {JUMP_IF, 20, static_cast<uint16_t>(2 * calls.size())};
  code.insert(code.end(), calls.begin(), calls.end());
  code.insert(code.end(), {PFB, MANAGER, 2, 30, 30, 30,    // ready BOOL 30, nodes DINT 30
                           ADD_DINT, 31, 31, 29, RET});
  app.programs = {{code}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A32, 31, 32) > 2; }, 60)) << panel_->output();

  for (uint16_t k = 1; k <= n; ++k) {
    const Doc& d = docs[k - 1];
    SCOPED_TRACE(d.name);
    EXPECT_EQ(read(t5img::A32, static_cast<uint16_t>(10 + k), 32), d.error);
    EXPECT_EQ(read(t5img::A32, k, 32) != 0, d.error == 0);
    EXPECT_EQ(read(t5img::A8, k, 8), d.error == 0 ? 1 : 0);
    EXPECT_EQ(read(t5img::A8, static_cast<uint16_t>(10 + k), 8), d.error == 0 ? 1 : 0);
    const std::string out = "/mnt/USB0/" + std::string(d.name) + ".out";
    if (d.error == 0) {
      EXPECT_EQ(root_.readText(out), d.written);
      std::string parsed;
      EXPECT_EQ(RunCommand({"python3", "-c", "import sys,xml.etree.ElementTree as E;E.parse(sys.argv[1])",
                        root_.host(out)},
                       &parsed),
                0)
          << parsed;
    } else {
      EXPECT_EQ(access(root_.host(out).c_str(), F_OK), -1) << "nothing written for a failed parse";
    }
  }
  EXPECT_EQ(read(t5img::A8, 30, 8), 1);
  EXPECT_EQ(read(t5img::A32, 30, 32), 0) << "every document freed";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A configuration of 300 entries parsed from the card every cycle in a
// 64 KB heap: read, freed, and parsed again from the room the last one
// freed, cycle after cycle.
TEST_F(IecXmlFileE2E, AConfigurationParsedEveryCycleIsReadAndFreedEachTime) {
  enum : uint16_t { CPARSE = 1, CLASTERROR, CFIRST, CNEXT, CATTRIB, CFREE, CMANAGER };
  constexpr uint16_t kDint = 2;
  root_.insertCard();
  root_.put("/mnt/USB0/config.xml", kHeader + Config(300));
  t5img::App app;
  app.cycleTime = 20000;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 40;
  app.heap = 64 << 10;
  app.strMax = {40, 10, 10};
  app.initStr = {{1, "/mnt/USB0/config.xml"}, {2, "item"}, {3, "id"}};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 4;
  app.customFunctions = {"XMLPARSEDOCFILE", "XMLLASTERROR", "XMLFIRSTCHILD", "XMLNEXTCHILD",
                         "XMLGETTAGATTRIB", "XMLFREEDOC", "XMLMANAGER"};
  // DINT 1 root, 2 error, 3 first entry, 4 second, 5 its id, 30 nodes after
  // the free, 33 cycles; BOOL 2 every read and free succeeded.
  app.init32 = {{29, 1}};
  app.init8 = {{2, 1}};
  app.programs = {{{PFB, CPARSE, 1, 1, 1,
                    PFB, CLASTERROR, 0, 2,
                    PFB, CFIRST, 2, 1, 2, 3,
                    PFB, CNEXT, 3, 1, 3, 2, 4,
                    PFB, CATTRIB, 4, kDint, 4, 3, 5, 1,
                    AND_BOOL, 2, 2, 1,
                    PFB, CFREE, 1, 1, 1,
                    AND_BOOL, 2, 2, 1,
                    PFB, CMANAGER, 2, 3, 30, 30,
                    ADD_DINT, 33, 33, 29, RET}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A32, 33, 32) >= 5; })) << panel_->output();
  EXPECT_EQ(read(t5img::A8, 2, 8), 1) << "every cycle read the entry and freed the document";
  EXPECT_EQ(read(t5img::A32, 2, 32), 0);
  EXPECT_EQ(read(t5img::A32, 5, 32), 1);
  EXPECT_EQ(read(t5img::A32, 30, 32), 0);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
