// XML documents and menus through their blocks: files written here are read
// by python3's xml.etree and xmllint, documents they write are parsed here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "iec/t5_memory.h"
#include "ieclib/blocks/t5_pfbxml.h"
#include "ieclib/stdlib/t5_txb.h"
#include "ieclib/stdlib/t5_xml.h"
#include "pfb_fixture.h"
#include "platform/platform.h"
#include "support/run_cmd.h"

namespace {

using namespace lib;
using namespace pfb;

// Builds, saves, parses and edits XML trees, partly through the block rows with node handles kept
// in DINT registers and partly by calling the T5XML_ functions directly. SetUp inserts the card
// before the library starts, with a heap and three named symbols. The error code and the node
// count belong to the running application and are shared by all calls, so a test reads the error
// right after the call it checks. Node counts show whether a failed parse or a free left anything
// behind. The menu tests build on the same fixture because menus are nodes too.
class XmlTest : public PfbTest {
 protected:
  void SetUp() override {
    PfbTest::SetUp();
    root_.insertCard();  // the documents go to A:
    startLib([](t5img::App& a) {
      a.heap = 1 << 20;
      // Msg is string 7 with room for 10 characters; SymbolValuesAsText relies on that length and
      // on Level being INT 2.
      a.map = {{"Level", T5C_INT, 2}, {"Msg", T5C_STRING, 7, 1, 10}, {"Gain", T5C_REAL, 9}};
    });
  }
  uint32_t error() { return T5XML_LastError(pDB); }
  uint32_t nodes() { return T5XML_NodeCount(pDB); }
  uint32_t parse(const std::string& text) {
    return T5XML_ParseText(pDB, text.data(), static_cast<uint32_t>(text.size()));
  }
  // Goes through a temporary text buffer that starts at 32 bytes and grows as needed. The string
  // gets one byte more than the length for the NUL that T5XS_Get writes, and pop_back removes it
  // again. The buffer is freed here, so repeated calls do not use up the heap.
  std::string write(uint32_t node) {
    uint32_t txb = T5XS_Alloc(pDB, 32, nullptr);
    EXPECT_EQ(T5XML_WriteToXS(pDB, node, txb), 1u);
    std::string s(T5XS_GetLength(pDB, txb) + 1, '\0');
    T5XS_Get(pDB, txb, s.data(), static_cast<uint32_t>(s.size()));
    s.pop_back();
    T5XS_Free(pDB, txb);
    return s;
  }
  // A file that cannot be opened gives an empty string, so a comparison with the expected text
  // fails instead of the helper.
  static std::string readFile(const std::string& host) {
    std::ifstream f(host, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

constexpr const char* kHeader = "<?xml version=\"1.0\" standalone=\"yes\"?>";

// Built by the blocks, written to a file: exact text, escapes, contents left
// out beside children; python3 and xmllint read it back.
TEST_F(XmlTest, WrittenFilesAreExactAndReadByOtherTools) {
  setStr(S1, "Plant");
  fn("XMLNEWDOC", {S1, 1});
  ASSERT_NE(d(1), 0);
  // The value holds all five characters that XML escapes, so the exact text below covers each
  // replacement.
  setStr(S1, "name"), setStr(S2, "A&B \"1\" <'x'>");
  fn("XMLSETTAGATTRIB", {T5C_STRING, 1, S1, S2, 1});
  EXPECT_EQ(v8(1), 1);
  // The root gets children afterwards, and contents are not written beside children, so this text
  // must not turn up in the file.
  setStr(S2, "dropped");
  fn("XMLSETTAGCONT", {T5C_STRING, 1, S2, 1});
  setStr(S1, "Tank");
  fn("XMLADDCHILD", {1, S1, 2});
  setR(3, 12.5f);
  fn("XMLSETTAGCONT", {T5C_REAL, 2, 3, 1});
  setStr(S1, "Valve");
  fn("XMLADDCHILD", {1, S1, 4});
  setStr(S2, "1 < 2 & 3");
  fn("XMLSETTAGCONT", {T5C_STRING, 4, S2, 1});
  // A second Valve without contents is written in the short form, and python3 has to count two of
  // them.
  fn("XMLADDCHILD", {1, S1, 5});
  setStr(S3, "/mnt/USB0/plant.xml");
  fn("XMLWRITEDOCFILE", {1, S3, 1});
  EXPECT_EQ(v8(1), 1);
  const std::string host = T5_HostPath("/mnt/USB0/plant.xml");
  EXPECT_EQ(readFile(host), std::string(kHeader) +
                                "<Plant name=\"A&amp;B &quot;1&quot; &lt;&apos;x&apos;&gt;\"><Tank>12.5</Tank>"
                                "<Valve>1 &lt; 2 &amp; 3</Valve><Valve/></Plant>");
  std::string out;
  ASSERT_EQ(RunCommand({"xmllint", "--noout", host}, &out), 0) << out;
  ASSERT_EQ(RunCommand({"python3", "-c",
                        "import sys, xml.etree.ElementTree as E\n"
                        "r = E.parse(sys.argv[1]).getroot()\n"
                        "print(r.tag, r.get('name'), r.find('Tank').text, r.findall('Valve')[0].text, "
                        "len(r.findall('Valve')))",
                        host},
                       &out),
            0)
      << out;
  EXPECT_EQ(out, "Plant A&B \"1\" <'x'> 12.5 1 < 2 & 3 2\n");
  // Read back: the same tree.
  setStr(S3, "/mnt/USB0/plant.xml");
  // The parsed copy gets its own handle in DINT 6, next to the tree it was saved from; writing it
  // again must give the same bytes as the file.
  fn("XMLPARSEDOCFILE", {S3, 6});
  ASSERT_NE(d(6), 0);
  EXPECT_EQ(write(static_cast<uint32_t>(d(6))), readFile(host));
  // Element names are found without regard to case: "valve" finds Valve.
  setStr(S1, "valve");
  fn("XMLFIRSTCHILD", {6, S1, 7});
  fn("XMLGETTAGCONT", {T5C_STRING, 7, MAX4, 1});
  // The string holds four characters, so "1 < 2 & 3" is cut, and the cut counts decoded
  // characters: the escape for < takes one place.
  EXPECT_EQ(str(MAX4), "1 < ");
  fn("XMLFIRSTCHILD", {6, S3, 7});  // S3 is a path: no such child
  EXPECT_EQ(d(7), 0);
  setStr(S1, "");
  fn("XMLFIRSTCHILD", {6, S1, 7});
  fn("XMLGETTAGCONT", {T5C_REAL, 7, 8, 1});
  EXPECT_EQ(r(8), 12.5f);
}

// A save that fails (a write, the sync or the rename; the card out) answers
// error 9 and leaves the document saved before whole.
TEST_F(XmlTest, FailedSaveKeepsTheSavedDocument) {
  const uint32_t root = parse("<Plant><Tank>1</Tank></Plant>");
  ASSERT_NE(root, 0u);
  ASSERT_EQ(T5XML_WriteToFile(pDB, root, "/mnt/USB0/plant.xml"), 1u);
  const std::string saved = std::string(kHeader) + "<Plant><Tank>1</Tank></Plant>";
  const std::string host = T5_HostPath("/mnt/USB0/plant.xml");
  ASSERT_EQ(readFile(host), saved);
  // The tree in memory now says 2 while the file says 1, so a save that fails but still touches
  // the file is noticed.
  ASSERT_EQ(T5XML_SetTagContents(pDB, T5XML_FirstChild(pDB, root, ""), "2"), 1u);
  for (int kind : {PLAT_FAULT_WRITE, PLAT_FAULT_SYNC, PLAT_FAULT_RENAME}) {
    PLAT_FaultSet(kind, 1);
    EXPECT_EQ(T5XML_WriteToFile(pDB, root, "/mnt/USB0/plant.xml"), 0u) << kind;
    // The fault is cleared before the file is read back, so that the check itself does not run
    // into it.
    PLAT_FaultClear();
    EXPECT_EQ(error(), T5XML_WRITEFAIL);
    EXPECT_EQ(readFile(host), saved) << kind;
  }
  root_.pullCard();
  EXPECT_EQ(T5XML_WriteToFile(pDB, root, "/mnt/USB0/plant.xml"), 0u);
  EXPECT_EQ(error(), T5XML_WRITEFAIL);
  EXPECT_EQ(T5XML_ParseFile(pDB, "/mnt/USB0/plant.xml"), 0u);
  EXPECT_EQ(error(), T5XML_NOFILE);
  root_.insertCard();
  // The tree has survived all the failed saves and goes out with its changed contents once the
  // card is back.
  EXPECT_EQ(T5XML_WriteToFile(pDB, root, "/mnt/USB0/plant.xml"), 1u);
  EXPECT_EQ(readFile(host), std::string(kHeader) + "<Plant><Tank>2</Tank></Plant>");
}

TEST_F(XmlTest, DocumentsWrittenByPythonAreParsed) {
  const std::string host = T5_HostPath("/mnt/USB0/py.xml");
  std::string out;
  ASSERT_EQ(RunCommand({"python3", "-c",
                        "import sys, xml.etree.ElementTree as E\n"
                        "r = E.Element('cfg'); r.set('ver', '2')\n"
                        "for i in range(3):\n"
                        "  c = E.SubElement(r, 'item', id=str(i)); c.text = 'v<%d>&' % i\n"
                        "E.ElementTree(r).write(sys.argv[1], encoding='utf-8', xml_declaration=True)\n",
                        host},
                       &out),
            0)
      << out;
  // ElementTree puts single quotes in the declaration and double quotes round attributes. The
  // parser has to pass over the former, although it refuses single quotes in an element, as
  // SyntaxErrorsLeaveNoNode shows.
  const uint32_t root = T5XML_ParseFile(pDB, "/mnt/USB0/py.xml");
  ASSERT_NE(root, 0u) << error();
  // One cfg element and three items.
  EXPECT_EQ(nodes(), 4u);
  char buf[64];
  // The first item has id 0, so the step to the next gives id 1 and the contents "v<1>&" with the
  // escapes undone. Element and attribute names both match in another case.
  uint32_t item = T5XML_FirstChild(pDB, root, "ITEM");
  item = T5XML_NextChild(pDB, root, item, "item");
  ASSERT_EQ(T5XML_GetTagAttrib(pDB, item, "ID", buf, sizeof buf), 1u);
  EXPECT_STREQ(buf, "1");
  T5XML_GetTagContents(pDB, item, buf, sizeof buf);
  EXPECT_STREQ(buf, "v<1>&");
  EXPECT_EQ(T5XML_NextChild(pDB, item, root, ""), 0u);
  EXPECT_EQ(error(), T5XML_BADNODE) << "not a child of that parent";
}

TEST_F(XmlTest, SyntaxErrorsLeaveNoNode) {
  // The parser takes less than full XML: single-quoted attributes, character numbers and entities
  // such as nbsp are legal or definable there but are errors here. The other cases are wrongly
  // nested, unclosed or malformed tags.
  const std::pair<const char*, uint32_t> cases[] = {
      {"<a x='1'/>", T5XML_SYNTAX},       {"<a>&nbsp;</a>", T5XML_SYNTAX},    {"<a>&#65;</a>", T5XML_SYNTAX},
      {"<a><b></a>", T5XML_SYNTAX},       {"<a><b/>", T5XML_SYNTAX},          {"no element", T5XML_SYNTAX},
      {"<a x=\"1\" y/>", T5XML_SYNTAX},   {"<>", T5XML_SYNTAX},               {"<a></b>", T5XML_SYNTAX},
      {"<a>< ?b/></a>", T5XML_SYNTAX},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(text), 0u);
    EXPECT_EQ(error(), code);
    // Cases such as <a><b></a> fail after elements were opened, so the nodes made up to that point
    // must be given back.
    EXPECT_EQ(nodes(), 0u);
  }
  EXPECT_EQ(T5XML_ParseFile(pDB, "/mnt/USB0/none.xml"), 0u);
  EXPECT_EQ(error(), T5XML_NOFILE);
}

TEST_F(XmlTest, ParserAcceptsWhatItShould) {
  // Packs the tolerated forms into one text: a comment and a DOCTYPE before the root, spaces round
  // the equals sign, an end tag in another case and text after the root.
  const uint32_t a = parse("<?xml version=\"1.0\"?><!-- c --><!DOCTYPE x><Root  k = \"&lt;&amp;&gt;\" >"
                           "one<!-- inside -->two<Sub/>three</ROOT >trailing");
  ASSERT_NE(a, 0u) << error();
  // The text pieces are missing from the output because Root has a child, yet they can still be
  // read from the node below.
  EXPECT_EQ(write(a), std::string(kHeader) + "<Root k=\"&lt;&amp;&gt;\"><Sub/></Root>");
  char buf[10];
  EXPECT_EQ(T5XML_GetTagContents(pDB, a, buf, sizeof buf), 1u);
  // The pieces before and after the comment and the child are joined to "onetwothree"; a buffer of
  // 10 keeps 9 characters and the NUL.
  EXPECT_STREQ(buf, "onetwothr") << "cut to 9 characters";
  T5XML_Free(pDB, a);
  EXPECT_EQ(nodes(), 0u);
  // A long text is gathered in pieces.
  std::string big(5000, 'z');
  const uint32_t b = parse("<t>" + big + "</t>");
  ASSERT_NE(b, 0u);
  std::string got(6000, '\0');
  T5XML_GetTagContents(pDB, b, got.data(), static_cast<uint32_t>(got.size()));
  EXPECT_EQ(got.c_str(), big);
  // Names are 1 to 511 characters.
  EXPECT_NE(parse("<" + std::string(511, 'n') + "/>"), 0u);
  // One character above the limit is refused, while the 511 before it are taken.
  EXPECT_EQ(parse("<" + std::string(512, 'n') + "/>"), 0u);
}

TEST_F(XmlTest, DepthIsLimitedNotTheStack) {
  auto nested = [](uint32_t levels) {
    std::string s;
    for (uint32_t k = 0; k < levels; ++k) s += "<e>";
    for (uint32_t k = 0; k < levels; ++k) s += "</e>";
    return s;
  };
  // Exactly the permitted depth parses and is kept. The failed attempts that follow must leave the
  // count at this tree's nodes, which shows that theirs were released.
  const uint32_t ok = parse(nested(T5XML_MAXDEPTH));
  ASSERT_NE(ok, 0u);
  EXPECT_EQ(nodes(), T5XML_MAXDEPTH);
  EXPECT_EQ(parse(nested(T5XML_MAXDEPTH + 1)), 0u);
  EXPECT_EQ(error(), T5XML_SYNTAX);
  EXPECT_EQ(nodes(), T5XML_MAXDEPTH);
  // Far beyond the limit the parser has to give up with an error; recursion for each level could
  // exhaust the stack here.
  EXPECT_EQ(parse(nested(100000)), 0u);
  EXPECT_EQ(nodes(), T5XML_MAXDEPTH);
  // A deep tree built by hand is written and freed without recursion.
  uint32_t n = ok;
  // Each new node becomes the parent of the next, which adds 5000 levels below the parsed tree.
  // The depth limit applies to parsing, not to building.
  for (int k = 0; k < 5000; ++k) n = T5XML_AddChild(pDB, n, "d");
  ASSERT_NE(n, 0u);
  // A level takes at least four bytes, as in <d/>, so this lower bound shows that the added levels
  // were really written.
  EXPECT_GT(write(ok).size(), 5000u * 4);
  EXPECT_EQ(T5XML_Free(pDB, ok), 1u);
  EXPECT_EQ(nodes(), 0u);
}

TEST_F(XmlTest, BadHandlesAndTextBuffers) {
  setD(1, 12345);
  fn("XMLGETTAGNAME", {1, S1});
  EXPECT_EQ(str(S1), "");
  EXPECT_EQ(error(), T5XML_BADNODE);
  const uint32_t txb = T5XS_Alloc(pDB, 0, "<x>1</x>");
  EXPECT_EQ(T5XML_FirstChild(pDB, txb, ""), 0u) << "a text buffer is no node";
  EXPECT_EQ(error(), T5XML_BADNODE);
  const uint32_t root = T5XML_ParseXS(pDB, txb);
  ASSERT_NE(root, 0u);
  // The reverse mix-up: a node handle given where a text buffer is expected has its own error
  // code.
  EXPECT_EQ(T5XML_ParseXS(pDB, root), 0u);
  EXPECT_EQ(error(), T5XML_BADTXB);
  setD(1, static_cast<int32_t>(root));
  // The contents come back in a new text buffer whose handle goes to DINT 2. The test extends that
  // buffer and hands it back as the new contents, so "1" becomes "1+more".
  fn("XMLGETTAGCONTT", {1, 2});
  ASSERT_NE(d(2), 0);
  EXPECT_EQ(T5XS_GetCapacity(pDB, static_cast<uint32_t>(d(2))), 32u);
  T5XS_Append(pDB, static_cast<uint32_t>(d(2)), "+more");
  fn("XMLSETTAGCONTT", {1, 2, 1});
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(write(root), std::string(kHeader) + "<x>1+more</x>");
  // The tag is x, so the check ignores case as the searches do.
  setStr(S1, "X");
  fn("XMLCHECKTAGNAME", {1, S1, 1});
  EXPECT_EQ(v8(1), 1);
}

TEST_F(XmlTest, SymbolValuesAsText) {
  // Symbols are found by name and converted to and from text: Level stands for INT 2, so -42 is
  // read as "-42" and writing "17" changes the register.
  set16(2, static_cast<uint16_t>(-42));
  setStr(S1, "Level");
  fn("XMLGETSYBVALUE", {S1, S2});
  EXPECT_EQ(str(S2), "-42");
  setStr(S2, "17");
  fn("XMLSETSYBVALUE", {S1, S2, 1});
  EXPECT_EQ(d(1), 1);
  EXPECT_EQ(v16(2), 17);
  setStr(S1, "Msg"), setStr(S2, "a long message");
  fn("XMLSETSYBVALUE", {S1, S2, 1});
  EXPECT_EQ(str(7), "a long mes");
  // A name that is not in the map answers 0 when written and an empty text when read, replacing
  // the old text in S2.
  setStr(S1, "Nope");
  fn("XMLSETSYBVALUE", {S1, S2, 1});
  EXPECT_EQ(d(1), 0);
  fn("XMLGETSYBVALUE", {S1, S2});
  EXPECT_EQ(str(S2), "");
}

// Menu: root in DINT 1; HMIMENU operands up, down, enter, back (BOOL 1-4),
// menu DINT 1, chosen DINT 2, position DINT 3, title S1, list S2.
class MenuTest : public XmlTest {
 protected:
  // One cycle with the button down, then it is let go (a cycle without it
  // changes nothing but the chosen identifier).
  void press(Inst& m, int button) {
    set8(1 + button, 1);
    run(m, kOps);
    set8(1 + button, 0);
    // The choice is saved between the two runs because the second run sets DINT 2 back to 0.
    chosen_ = d(2);
    run(m, kOps);
  }
  int32_t chosen_ = 0;
  const Ops kOps = {1, 2, 3, 4, 1, 2, 3, S1, S2};
  static constexpr int kUp = 0, kDown = 1, kEnter = 2, kBack = 3;
};

TEST_F(MenuTest, FortyEntriesShowThirtyTwo) {
  // DINT 1 is both parent and result here: 0 as parent makes a root menu, whose handle then
  // replaces the 0.
  setD(1, 0);
  setStr(S3, "Main");
  fn("HMINEWMENU", {1, S3, 1});
  for (int k = 1; k <= 40; ++k) {
    setStr(S3, "i" + std::to_string(k));
    // Each entry's identifier equals its place in the list, so the number chosen below also proves
    // the position.
    setD(5, k);
    fn("HMINEWMENUITEM", {1, S3, 5, 6});
    ASSERT_NE(d(6), 0);
  }
  Inst m = make(row("HMIMENU"));
  EXPECT_EQ(m.data.size(), t5pfb::kHmiMenuSize + 8);
  // A run without a button fills title, list and position.
  run(m, kOps);
  EXPECT_EQ(str(S1), "Main");
  std::string list;
  for (int k = 1; k <= 32; ++k) list += (k > 1 ? "|i" : "i") + std::to_string(k);
  EXPECT_EQ(str(S2), list);
  EXPECT_EQ(d(3), 1);
  press(m, kUp);
  EXPECT_EQ(d(3), 32) << "up from the first goes to the last shown";
  press(m, kDown);
  EXPECT_EQ(d(3), 1);
  // Sixteen steps down from position 1 lead to 17, and enter then reports identifier 17.
  for (int k = 0; k < 16; ++k) press(m, kDown);
  EXPECT_EQ(d(3), 17);
  press(m, kEnter);
  EXPECT_EQ(chosen_, 17);
  EXPECT_EQ(d(2), 0) << "for one cycle only";
  press(m, kBack);
  EXPECT_EQ(d(3), 17) << "back at the root changes nothing";
}

TEST_F(MenuTest, SubMenusAndLongTexts) {
  setD(1, 0);
  setStr(S3, "Top");
  fn("HMINEWMENU", {1, S3, 1});
  setStr(S3, "Settings");
  // The parent is the root in DINT 1, so this makes a submenu; its handle goes to DINT 4 and the
  // entries below are added to it.
  fn("HMINEWMENU", {1, S3, 4});
  setStr(S3, std::string(127, 'a'));
  setD(5, 7);
  fn("HMINEWMENUITEM", {4, S3, 5, 6});
  setStr(S3, std::string(127, 'b'));
  fn("HMINEWMENUITEM", {4, S3, 5, 6});
  setStr(S3, "c");
  fn("HMINEWMENUITEM", {4, S3, 5, 6});
  Inst m = make(row("HMIMENU"));
  run(m, kOps);
  EXPECT_EQ(str(S2), "Settings");
  // Enter on a submenu opens it and changes the title, but reports no identifier, as nothing was
  // chosen.
  press(m, kEnter);
  EXPECT_EQ(str(S1), "Settings");
  EXPECT_EQ(chosen_, 0);
  // 127 + 1 + 127 = 255: no room for a separator, nor for "c".
  EXPECT_EQ(str(S2), std::string(127, 'a') + "|" + std::string(127, 'b'));
  press(m, kBack);
  EXPECT_EQ(str(S1), "Top");
  setStr(S3, "Root");
  fn("HMIRENAMEMENU", {1, S3, 7});
  // Deleting the submenu takes its three entries with it: of five nodes only the root is left.
  fn("HMIDELMENU", {4, 7});
  EXPECT_EQ(v8(7), 1);
  EXPECT_EQ(nodes(), 1u);
  setD(1, 0);
  run(m, kOps);
  setD(1, static_cast<int32_t>(T5XML_FirstChild(pDB, 0, "")));
  run(m, kOps);
  EXPECT_EQ(str(S1), "") << "a bad menu shows nothing";
}

}  // namespace
