// Recipe commands from the ladder (instruction 368) and the IEC recipe
// blocks on the real `panel` process, against recipe files written the way a
// PC writes them: statuses, variables and registers read with the
// programming-protocol client, the files read back from the simulated card.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/recipes.h"
#include "support/screen_pgm.h"
#include "support/t5_image.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
// Product number and name registers, ingredients, the instructions' statuses.
constexpr uint16_t kProd = 3000, kName = 3040, kFlour = 3010, kNote = 3020, kSugar = 3030;
constexpr uint16_t kReal = 3100, kLevel = 3110;
constexpr uint16_t kStatus = 2100;  // + rung number
constexpr uint16_t kNumber = 2200, kNameReg = 2210;
constexpr int16_t READY = -4;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// Operands of instruction 368: mode, flags, status, recipe, product.
std::string insn(int mode, bool byNumber, int rung, uint32_t recipe, uint32_t product) {
  return "OP 368; TOK " + std::to_string(mode) + "; DW " + (byNumber ? "1" : "0") + "; DW " +
         std::to_string(wordAddr(kStatus + rung)) + "; DW " + std::to_string(recipe) + "; DW " +
         std::to_string(product);
}

// By name with the name inline: its length, then its bytes (padded to a
// whole token, the length counting the terminator when the name is odd).
std::string insnNamed(int mode, int rung, uint32_t recipe, const std::string& name) {
  std::string bytes = name;
  if (bytes.size() % 2) bytes.push_back('\0');
  std::string s = insn(mode, false, rung, recipe, static_cast<uint32_t>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); i += 2)
    s += "; TOK " + std::to_string(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
  return s;
}

class RecipeCommandsE2E : public ::testing::Test {
 protected:
  // The card in, the panel running the rungs (rung n enabled by bit n of
  // word 0, its status in word kStatus + n) with the two recipes:
  // 0 "Mix" on A:\MIX.CSV (Flour, Note, Sugar), product by number;
  // 1 "Named" on A:\R\NAMED.CSV (Flour), product by name;
  // 2 "Limits" on A:\LIMITS.CSV (Real 0-99999, Level -100-100), no product
  // register.
  // A recipe table given replaces the three.
  void start(const std::vector<std::string>& rungs, const recipes::Body& table = {}) {
    table_ = table;
    std::string ladder;
    for (size_t n = 0; n < rungs.size(); ++n)
      ladder += "LD R0." + std::to_string(n) + "; " + rungs[n] + "; OUT R11." + std::to_string(n) + "\n";
    ASSERT_NO_FATAL_FAILURE(startLadder(ladder + "END"));
    for (size_t n = 0; n < rungs.size(); ++n)
      ASSERT_TRUE(PanelProcess::waitFor([&] { return status(static_cast<int>(n)) == READY; }, 30));
  }
  void startLadder(const std::string& ladder) {
    root_.mkdirs("/mnt/USB0/R");
    root_.insertCard();
    panel_ = std::make_unique<PanelProcess>(root_, PanelProcess::Options{});
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    ASSERT_NO_FATAL_FAILURE(download(ladder));
  }
  // The ladder and the tables downloaded in idle mode, then run.
  void download(const std::string& ladder) {
    LadderImage img = Ladder(ladder, true);
    tables::App app;
    using namespace recipes;
    const Body table = !table_.empty() ? table_ :
        Table({Recipe{"Mix", "A:\\MIX.CSV", Addr(kProd), false,
                      {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(kFlour), ""},
                       {"Note", SAVED | TEXT, 0, 8, 0, 8, 0, 0, Addr(kNote), ""},
                       {"Sugar", SAVED | NUMERIC, SIGNED, 6, 0, 16, 32767, -32768, Addr(kSugar), ""}}},
               Recipe{"Named", "A:\\R\\NAMED.CSV", Addr(kName), true,
                      {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(kFlour), ""}}},
               Recipe{"Limits", "A:\\LIMITS.CSV", 0, false,
                      {{"Real", SAVED | NUMERIC, REAL, 10, 2, 32, 99999, 0, Addr(kReal), ""},
                       {"Level", SAVED | NUMERIC, SIGNED, 6, 0, 16, 100, -100, Addr(kLevel), ""}}}});
    screens::Program program;
    program.pages = {screens::Page{}};
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())},
                                                    {5, app.io},
                                                    {6, app.net},
                                                    {25, table},
                                                    {8, screens::Strings({{"x"}}).body},
                                                    {7, screens::Build(program)}}));
    write(0, 0);
    ASSERT_EQ(host_->setMode(2), ACK);
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, le16(v)), ACK); }
  void writeText(uint32_t word, const std::string& text) {
    // In two writes of 16 bytes: a write carries fewer than 256 bits.
    std::vector<uint8_t> b(text.begin(), text.end());
    b.resize(32, 0);
    for (uint32_t half = 0; half < 2; ++half)
      ASSERT_EQ(host_->writeRegister(wordAddr(word + 8 * half), 128,
                                     std::vector<uint8_t>(b.begin() + 16 * half, b.begin() + 16 * (half + 1))),
                ACK);
  }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
  std::string readText(uint32_t word, int bytes) {
    auto v = host_->readRegister(wordAddr(word), static_cast<uint16_t>(8 * bytes));
    if (!v) return "<none>";
    std::string s(v->begin(), v->end());
    return s.substr(0, s.find('\0'));
  }
  static uint32_t srAddr(int n) { return 3072 + 16 * static_cast<uint32_t>(n - 1); }
  uint16_t sr(int n) {
    auto v = host_->readRegister(srAddr(n), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
  int16_t status(int rung) { return static_cast<int16_t>(read(kStatus + rung)); }
  // Rung n on until its instruction reports a final status, then off again
  // (back to ready); the final status.
  int16_t run(int rung) {
    write(0, static_cast<uint16_t>(1u << rung));
    int16_t s = 0;
    EXPECT_TRUE(PanelProcess::waitFor(
        [&] {
          s = status(rung);
          return s != READY && s != -2 && s != -3;
        },
        30))
        << s;
    write(0, 0);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return status(rung) == READY; }, 30));
    return s;
  }
  void card(const std::string& text, const std::string& path = "/mnt/USB0/MIX.CSV") { root_.writeText(path, text); }
  std::string cardText(const std::string& path = "/mnt/USB0/MIX.CSV") { return root_.readText(path); }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  recipes::Body table_;
};

// A file as a PC saves it (byte-order mark, CR LF, rows with fewer and more
// values than the recipe has ingredients, a name twice): loads by index, by
// an inline name and by a name register; a save rewrites its one row (the
// first of a name) and keeps every other byte, CR LF included. Product names
// are only compared, never paths: a name with path characters loads its row
// and touches no other file.
TEST_F(RecipeCommandsE2E, FileFromAPcLoadsAndSavesInPlace) {
  ASSERT_NO_FATAL_FAILURE(start({insn(0, true, 0, 0, 1), insnNamed(0, 1, 0, "P3"), insn(0, false, 2, 0, wordAddr(kNameReg)),
                                 insn(1, true, 3, 0, 1), insn(0, true, 4, 0, 3), insnNamed(1, 5, 0, "P3")}));
  const std::string head = "\xEF\xBB\xBFName,Flour,Note,Sugar\r\nP1,100,a,-1\r\n";
  const std::string tail = "..\\A:/x,400,d,-4,extra,more\r\nP3,999,z,-9\r\n";
  card(head + "P2,200,b,-2\r\nP3,300,c\r\n" + tail);
  write(kSugar, 77);
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(read(kFlour), 300) << "the first row of the name";
  EXPECT_EQ(readText(kNote, 8), "c");
  EXPECT_EQ(read(kSugar), 77) << "a value the row lacks leaves its register";
  EXPECT_EQ(read(kProd), 3);
  EXPECT_EQ(run(0), 1);
  EXPECT_EQ(read(kFlour), 200);
  EXPECT_EQ(static_cast<int16_t>(read(kSugar)), -2);
  EXPECT_EQ(read(kProd), 2);
  writeText(kNameReg, "..\\A:/x");
  EXPECT_EQ(run(2), 1);
  EXPECT_EQ(read(kFlour), 400);
  EXPECT_EQ(read(kProd), 4);
  // Save into P2 (index 1), then into the first P3: the registers hold the
  // fourth product's values.
  EXPECT_EQ(run(3), 1);
  EXPECT_EQ(cardText(), head + "P2,400,d,-4\r\nP3,300,c\r\n" + tail);
  EXPECT_EQ(run(5), 1);
  EXPECT_EQ(cardText(), head + "P2,400,d,-4\r\nP3,400,d,-4\r\n" + tail);
  EXPECT_FALSE(root_.exists("/mnt/USB0/x")) << "no file made from a product name";
  // A product index past the rows.
  EXPECT_EQ(run(4), 1);
  card("Name,Flour,Note,Sugar\nP1,1,a,1\n");
  EXPECT_EQ(run(4), 8);
  EXPECT_EQ(cardText(), "Name,Flour,Note,Sugar\nP1,1,a,1\n");
}

// A PC's file may hold a value its register cannot take (70000 for 16 bits):
// the load is refused with 11 and no register changes, where the value went
// in cut to the register's width (4464) and the load reported success.
TEST_F(RecipeCommandsE2E, ValueBeyondItsRegisterLoadsNothing) {
  ASSERT_NO_FATAL_FAILURE(start({insn(0, true, 0, 0, 0), insn(0, true, 1, 0, 1)}));
  struct Case {
    const char* flour;
    const char* sugar;
    int16_t status;
  };
  const Case cases[] = {{"70000", "-1", 11},  {"1", "-40000", 11}, {"99999999999", "1", 11},
                        {"65535", "32767", 1}, {"0", "-32768", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flour) + " " + c.sugar);
    card(std::string("Name,Flour,Note,Sugar\nP1,9,z,9\nP2,") + c.flour + ",new," + c.sugar + "\n");
    EXPECT_EQ(run(0), 1);
    write(kProd, 0);
    EXPECT_EQ(run(1), c.status);
    if (c.status == 1) {
      EXPECT_EQ(readText(kNote, 8), "new");
      EXPECT_EQ(read(kProd), 2);
      continue;
    }
    EXPECT_EQ(read(kFlour), 9);
    EXPECT_EQ(readText(kNote, 8), "z");
    EXPECT_EQ(read(kSugar), 9);
    EXPECT_EQ(read(kProd), 0);
  }
}

// An empty product name names no product: a blank line at a PC file's end
// was loaded as a product (success, product register on its number) and a
// save by the empty name turned it into a product row.
TEST_F(RecipeCommandsE2E, EmptyNameNamesNoProduct) {
  ASSERT_NO_FATAL_FAILURE(
      start({insn(0, false, 0, 0, wordAddr(kNameReg)), insn(1, false, 1, 0, wordAddr(kNameReg)), insnNamed(0, 2, 0, "")}));
  const std::string text = "Name,Flour,Note,Sugar\r\nP1,100,a,-1\r\n\r\n";
  card(text);
  writeText(kNameReg, "");
  write(kFlour, 5);
  EXPECT_EQ(run(0), 8);
  EXPECT_EQ(run(2), 8);
  EXPECT_EQ(read(kProd), 0);
  EXPECT_EQ(run(1), 8);
  EXPECT_EQ(cardText(), text);
  writeText(kNameReg, "P1");
  EXPECT_EQ(run(0), 1);
  EXPECT_EQ(read(kFlour), 100);
}

// Operands past their limits: a recipe beyond the table (9), a product
// number register holding 0 or 1024 and a name operand that is neither an
// inline length nor a register (12, nothing posted: the card's file is not
// even opened, so a missing file does not show), a mode other than load or
// save on the instruction's first use (86, no command).
TEST_F(RecipeCommandsE2E, OperandsPastTheirLimits) {
  ASSERT_NO_FATAL_FAILURE(start({insn(0, true, 0, 5, 1), insn(0, true, 1, 0, wordAddr(kNumber)),
                                 insn(0, false, 2, 0, 40), insn(2, true, 3, 0, 0)}));
  EXPECT_EQ(run(3), 86);
  EXPECT_EQ(run(0), 9);
  for (uint16_t n : {0, 1024, 0xFFFF}) {
    write(kNumber, n);
    EXPECT_EQ(run(1), 12) << n;
  }
  EXPECT_EQ(run(2), 12);
  write(kNumber, 1);
  EXPECT_EQ(run(1), 66) << "the recipe file is missing";
}

// Two instructions enabled in one scan run one after the other, the second
// once the first is done; rungs held true keep their results and do not run
// again: a save started after them finds the value written since, not one a
// repeated load put back.
TEST_F(RecipeCommandsE2E, InstructionsInOneScanRunInTurnAndOnce) {
  ASSERT_NO_FATAL_FAILURE(start({insn(0, true, 0, 0, 1), insnNamed(0, 1, 0, "P3"), insn(1, true, 2, 0, 0)}));
  card("Name,Flour,Note,Sugar\nP1,100,a,-1\nP2,200,b,-2\nP3,300,c,-3\n");
  write(0, 3);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(0) == 1 && status(1) == 1; }, 30))
      << status(0) << " " << status(1);
  EXPECT_EQ(read(kFlour), 300) << "the second ran last";
  EXPECT_EQ(read(kProd), 3);
  write(kFlour, 5);
  write(0, 3 | 4);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(2) == 1; }, 30)) << status(2);
  EXPECT_EQ(status(0), 1);
  EXPECT_EQ(status(1), 1);
  EXPECT_EQ(cardText(), "Name,Flour,Note,Sugar\nP1,5,c,-3\nP2,200,b,-2\nP3,300,c,-3\n");
  write(0, 0);
}

// A load whose instruction is no longer run (a jump steps over it from the
// scan after it posted) is still in the ladder capture when a new program is
// downloaded: the new program's instruction, on another status register,
// starts its own load and reports that load's result. It used to find the
// capture held for ever and stay at -4 until a restart.
TEST_F(RecipeCommandsE2E, NewProgramsInstructionStartsAfterTheOldOnesCommand) {
  ASSERT_NO_FATAL_FAILURE(startLadder("LD R1.0; JMP over\n"
                                      "LD R0.0; " + insn(0, true, 0, 0, 1) + "; OUT R11.0\n"
                                      "LD R0.0; SETC R1.0\n"
                                      "over: LD R0.0; OUT R11.7\n"
                                      "END"));
  card("Name,Flour,Note,Sugar\nP1,100,a,-1\nP2,200,b,-2\nP3,300,c,-3\n");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(0) == READY; }, 30)) << status(0);
  write(0, 1);
  // The media side carries it out; no instruction takes the result.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kFlour) == 200; }, 30)) << read(kFlour);
  EXPECT_EQ(read(1) & 1, 1);
  EXPECT_EQ(status(0), -2);

  ASSERT_NO_FATAL_FAILURE(download("LD R0.1; " + insn(0, true, 1, 0, 2) + "; OUT R11.1\nEND"));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(1) == READY; }, 30)) << status(1);
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(read(kFlour), 300);
  EXPECT_EQ(status(0), -2) << "the old command's result went to no instruction";
}

// Without the card a command ends with the card's status (2) and changes
// nothing; the next command, with the card back, runs alone.
TEST_F(RecipeCommandsE2E, WithoutTheCardTheMediaStatusEndsTheCommand) {
  ASSERT_NO_FATAL_FAILURE(start({insn(0, true, 0, 0, 1), insnNamed(0, 1, 1, "N1")}));
  card("Name,Flour,Note,Sugar\nP1,100,a,-1\nP2,200,b,-2\n");
  card("Name,Flour\nN1,55\n", "/mnt/USB0/R/NAMED.CSV");
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(175) == 2; }, 30)) << sr(175);
  EXPECT_EQ(run(0), 2);
  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(175) == 0; }, 30)) << sr(175);
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(read(kFlour), 55);
  EXPECT_EQ(read(kProd), 0);
  EXPECT_EQ(readText(kName, 8), "N1");
}

// A command given while a safe removal holds the media ends with the
// removal's status (6) and is withdrawn: it used to stay in the mailbox and
// run once the removal was cleared, on whatever card was in by then, after
// its instruction had reported the failure.
TEST_F(RecipeCommandsE2E, CommandRefusedDuringSafeRemovalNeverRunsLater) {
  ASSERT_NO_FATAL_FAILURE(start({insn(0, true, 0, 0, 1), insnNamed(0, 1, 1, "N1"), insn(1, true, 2, 0, 0)}));
  const std::string mix = "Name,Flour,Note,Sugar\nP1,100,a,-1\nP2,200,b,-2\n";
  card(mix);
  card("Name,Flour\nN1,55\n", "/mnt/USB0/R/NAMED.CSV");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(175) == 0; }, 30)) << sr(175);
  ASSERT_EQ(host_->writeRegister(srAddr(174), 16, le16(1)), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(175) == 6; }, 30)) << sr(175);
  write(kFlour, 9);
  EXPECT_EQ(run(0), 6);
  EXPECT_EQ(run(2), 6);
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(175) == 2; }, 30)) << sr(175);
  root_.insertCard();
  ASSERT_EQ(host_->writeRegister(srAddr(174), 16, le16(0)), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr(175) == 0; }, 30)) << sr(175);
  // The mailbox takes one command at a time: this one runs after anything
  // left in it.
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(read(kFlour), 55);
  EXPECT_EQ(read(kProd), 0) << "the load reported as failed was carried out";
  EXPECT_EQ(cardText(), mix) << "the save reported as failed was carried out";
}

// A text register holding line ends (a scanned code ends with CR LF) is
// saved with blanks in their place, as a comma is: its line feed split the
// product's row in two, so the file gained a product made of the rest of the
// row, and the product itself lost its later values.
TEST_F(RecipeCommandsE2E, LineEndsOfATextAreSavedAsBlanks) {
  ASSERT_NO_FATAL_FAILURE(start({insn(1, true, 0, 0, 0), insn(0, true, 1, 0, 0)}));
  card("Name,Flour,Note,Sugar\nP1,1,a,1\nP2,2,b,2\n");
  writeText(kNote, "x\ny,z\r\n");
  write(kFlour, 5);
  write(kSugar, 6);
  EXPECT_EQ(run(0), 1);
  EXPECT_EQ(cardText(), "Name,Flour,Note,Sugar\nP1,5,x y z   ,6\nP2,2,b,2\n");
  writeText(kNote, "");
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(readText(kNote, 8), "x y z   ");
  EXPECT_EQ(read(kSugar), 6);
}

// A text ingredient allowed more characters than a recipe file's field
// holds (32) is saved cut to 32: saved whole, its product could no longer be
// loaded ("a field longer than 32 characters" is a format error). A number
// too long for a field is refused rather than saved.
TEST_F(RecipeCommandsE2E, ATextLongerThanAFileFieldIsSavedSoItLoadsBack) {
  using namespace recipes;
  const uint32_t code = 3300, qty = 3330;
  Recipe r{"Long", "A:\\LONG.CSV", 0, false,
           {{"Code", SAVED | TEXT, 0, 40, 0, 8, 0, 0, Addr(code), ""},
            {"Qty", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(qty), ""}}};
  // 1234.5 with 30 decimals takes 35 characters: a number cannot be cut, so its save is refused.
  Recipe wide{"Wide", "A:\\WIDE.CSV", 0, false, {{"Bits", SAVED | NUMERIC, LREAL, 40, 30, 64, 0, 0, Addr(3340), ""}}};
  ASSERT_NO_FATAL_FAILURE(
      start({insn(1, true, 0, 0, 0), insn(0, true, 1, 0, 0), insn(1, true, 2, 1, 0)}, Table({r, wide})));
  card("Name,Code,Qty\nL1,a,1\n", "/mnt/USB0/LONG.CSV");
  card("Name,Bits\nW1,1\n", "/mnt/USB0/WIDE.CSV");
  for (uint32_t w = 0; w < 4; ++w) write(3340 + w, static_cast<uint16_t>(0x40934A0000000000ull >> (16 * w)));
  EXPECT_EQ(run(2), 11);
  EXPECT_EQ(cardText("/mnt/USB0/WIDE.CSV"), "Name,Bits\nW1,1\n");
  const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
  writeText(code, text.substr(0, 32));
  writeText(code + 16, text.substr(32));
  write(qty, 77);
  EXPECT_EQ(run(0), 1);
  EXPECT_EQ(cardText("/mnt/USB0/LONG.CSV"), "Name,Code,Qty\nL1," + text.substr(0, 32) + ",77\n");
  writeText(code, "");
  write(qty, 0);
  EXPECT_EQ(run(1), 1);
  // Read in halves: a read carries fewer than 256 bits.
  EXPECT_EQ(readText(code, 16) + readText(code + 8, 16) + readText(code + 16, 8), text.substr(0, 32));
  EXPECT_EQ(read(qty), 77);
}

// Every kind of ingredient at the edges of its type, saved and loaded back:
// the registers come back bit for bit, and a second save writes the same
// bytes.
TEST_F(RecipeCommandsE2E, ValuesAtTheirTypesEdgesComeBackBitForBit) {
  using namespace recipes;
  struct Edge {
    Ingredient ingredient;
    std::vector<uint16_t> words;  // the register's value, low word first
    const char* text;             // as the file holds it
  };
  const uint32_t base = 3200;
  auto at = [&](int k) { return Addr(base + 4 * static_cast<uint32_t>(k)); };
  const Edge edges[] = {
      {{"Bin", SAVED | NUMERIC, BIN, 16, 0, 16, 0, 0, at(0), ""}, {0xA5A5}, "1010010110100101"},
      {{"Hex", SAVED | NUMERIC, HEX, 8, 0, 32, 0, 0, at(1), ""}, {0xBEEF, 0xDEAD}, "DEADBEEF"},
      {{"S32", SAVED | NUMERIC, SIGNED, 11, 0, 32, 0, 0, at(2), ""}, {0x0000, 0x8000}, "-2147483648"},
      {{"U32", SAVED | NUMERIC, UNSIGNED, 10, 0, 32, 0, 0, at(3), ""}, {0xFFFF, 0xFFFF}, "4294967295"},
      {{"S16", SAVED | NUMERIC, SIGNED, 6, 0, 16, 0, 0, at(4), ""}, {0x8000}, "-32768"},
      {{"S8", SAVED | NUMERIC, SIGNED, 4, 0, 8, 0, 0, at(5), ""}, {0x0080}, "-128"},
      {{"U8", SAVED | NUMERIC, UNSIGNED, 3, 0, 8, 0, 0, at(6), ""}, {0x00FF}, "255"},
      {{"Bit", SAVED | NUMERIC, UNSIGNED, 1, 0, 1, 0, 0, at(7), ""}, {0x0001}, "1"},
      {{"Real", SAVED | NUMERIC, REAL, 12, 3, 32, 0, 0, at(8), ""}, {0x5225, 0xC49A}, "-1234.567"},
      {{"IP", SAVED | NUMERIC, IP, 15, 0, 32, 0, 0, at(9), ""}, {0x0164, 0xC0A8}, "192.168.1.100"},
      {{"LReal", SAVED | NUMERIC, LREAL, 20, 6, 64, 0, 0, at(10), ""}, {0x999A, 0x1999, 0xD687, 0x4132},
       "1234567.100000"},
      {{"Enum", SAVED | ENUMERATION, 0, 2, 0, 16, 0, 0, at(11), ""}, {0x0007}, "7"},
      {{"Text", SAVED | TEXT, 0, 32, 0, 8, 0, 0, at(12), ""},
       {0x4241, 0x4443, 0x4645, 0x4847, 0x4A49, 0x4C4B, 0x4E4D, 0x504F, 0x5251, 0x5453, 0x5655, 0x5857, 0x5A59,
        0x3130, 0x3332, 0x3534},
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
  };
  Recipe r{"Edges", "A:\\EDGES.CSV", 0, false, {}};
  std::string row = "E1";
  for (const Edge& e : edges) {
    r.ingredients.push_back(e.ingredient);
    row += std::string(",") + e.text;
  }
  ASSERT_NO_FATAL_FAILURE(start({insn(1, true, 0, 0, 0), insn(0, true, 1, 0, 0)}, Table({r})));
  const std::string header = "Name";
  card(header + "\r\nE1,0\r\nE2,1\r\n", "/mnt/USB0/EDGES.CSV");
  // Ingredient k's register is word base + 4 k (the text, last, takes 16).
  auto wordOf = [&](size_t k) { return base + 4 * static_cast<uint32_t>(k); };
  for (size_t k = 0; k < std::size(edges); ++k)
    for (size_t w = 0; w < edges[k].words.size(); ++w) write(wordOf(k) + static_cast<uint32_t>(w), edges[k].words[w]);
  EXPECT_EQ(run(0), 1);
  const std::string saved = header + "\r\n" + row + "\r\nE2,1\r\n";
  EXPECT_EQ(cardText("/mnt/USB0/EDGES.CSV"), saved);
  for (size_t k = 0; k < std::size(edges); ++k)
    for (size_t w = 0; w < edges[k].words.size(); ++w) write(wordOf(k) + static_cast<uint32_t>(w), 0);
  EXPECT_EQ(run(1), 1);
  for (size_t k = 0; k < std::size(edges); ++k)
    for (size_t w = 0; w < edges[k].words.size(); ++w)
      EXPECT_EQ(read(wordOf(k) + static_cast<uint32_t>(w)), edges[k].words[w]) << edges[k].ingredient.name << " word " << w;
  EXPECT_EQ(run(0), 1);
  EXPECT_EQ(cardText("/mnt/USB0/EDGES.CSV"), saved);
}

// A recipe file of thousands of rows: the last product loads by index, a
// save by name deep in the file rewrites that row alone.
TEST_F(RecipeCommandsE2E, LongFileStreamsThrough) {
  ASSERT_NO_FATAL_FAILURE(start({insn(0, true, 0, 0, 1000), insnNamed(1, 1, 0, "Q2500"), insnNamed(0, 2, 0, "Q3999")}));
  std::string text = "Name,Flour,Note,Sugar\r\n", want = text;
  for (int i = 0; i < 4000; ++i) {
    const std::string row = "Q" + std::to_string(i) + "," + std::to_string(i % 60000) + ",n" + std::to_string(i) + "," +
                            std::to_string(-i % 30000) + "\r\n";
    text += row;
    want += i == 2500 ? "Q2500,3999,n3999,-3999\r\n" : row;
  }
  card(text);
  EXPECT_EQ(run(0), 1);
  EXPECT_EQ(read(kFlour), 1000);
  EXPECT_EQ(run(2), 1);
  EXPECT_EQ(read(kFlour), 3999);
  EXPECT_EQ(read(kProd), 4000);
  EXPECT_EQ(run(1), 1);
  const std::string got = cardText();
  EXPECT_TRUE(got == want) << "sizes " << got.size() << " " << want.size();
}

// A save writes a register's value beyond its ingredient's limits as the
// value, and the load brings it back: it wrote the marks a field shows for
// such a value (">>>>>>>>>>", "<<<<<<"), which loaded back as 0 with
// success. A value with more digits than its field has is refused (11) and
// the file stays whole.
TEST_F(RecipeCommandsE2E, SaveKeepsValuesBeyondTheLimits) {
  ASSERT_NO_FATAL_FAILURE(start({insn(1, true, 0, 2, 0), insn(0, true, 1, 2, 0)}));
  card("Name,Real,Level\nW1,1.00,5\n", "/mnt/USB0/LIMITS.CSV");
  auto setReal = [&](float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    write(kReal, static_cast<uint16_t>(bits));
    write(kReal + 1, static_cast<uint16_t>(bits >> 16));
  };
  auto real = [&] {
    const uint32_t bits = read(kReal) | static_cast<uint32_t>(read(kReal + 1)) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  };
  setReal(123456.5f);
  write(kLevel, 0x8000);
  EXPECT_EQ(run(0), 1);
  const std::string saved = "Name,Real,Level\nW1,123456.50,-32768\n";
  EXPECT_EQ(cardText("/mnt/USB0/LIMITS.CSV"), saved);
  setReal(0);
  write(kLevel, 0);
  EXPECT_EQ(run(1), 1);
  EXPECT_EQ(real(), 123456.5f);
  EXPECT_EQ(static_cast<int16_t>(read(kLevel)), -32768);
  setReal(1e30f);
  EXPECT_EQ(run(0), 11);
  EXPECT_EQ(cardText("/mnt/USB0/LIMITS.CSV"), saved);
}

// The IEC recipe blocks in a downloaded application: LOADRCPBYINDEX and
// SAVERCPBYINDEX, each enabled by its own BOOL, take turns in the one
// recipe area; product number 3 is the third row; a number outside 1-1023
// starts nothing.
class IecRecipeE2E : public IecPanelE2E {
 protected:
  // BOOL 1 and 2 enable the load and the save, BOOL 3 and 4 are their DONE;
  // DINT 1 the recipe, 2 and 3 the product numbers, 4 and 5 the statuses.
  void start() {
    root_.insertCard();
    t5img::App app;
    app.classes = {{1, "LOADRCPBYINDEX"}, {2, "SAVERCPBYINDEX"}};
    app.instances = {{1}, {2}};
    app.programs = {{{287, 1, 5, 1, 1, 2, 4, 3, 287, 2, 5, 2, 1, 3, 5, 4, 68}}};
    using namespace recipes;
    const Body table = Table({Recipe{"Mix", "A:\\MIX.CSV", Addr(kProd), false,
                                     {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(kFlour), ""}}}});
    ASSERT_NO_FATAL_FAILURE(startWith(app, kNoIo, {}, {{25, table}}));
  }
  void set(uint32_t area, uint32_t index, int32_t v) {
    const uint8_t bits = area == 0 ? 8 : 32;
    std::vector<uint8_t> b;
    for (int i = 0; i < bits / 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(area, index), bits, b), pclient::ACK);
  }
  int16_t status(int block) { return static_cast<int16_t>(read(2, 4 + block, 32)); }
  uint16_t reg(uint32_t word) {
    auto v = client_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
  void setReg(uint32_t word, uint16_t v) { ASSERT_EQ(client_->writeRegister(wordAddr(word), 16, le16(v)), pclient::ACK); }
};

TEST_F(IecRecipeE2E, BlocksLoadAndSaveInTurn) {
  ASSERT_NO_FATAL_FAILURE(start());
  root_.writeText("/mnt/USB0/MIX.CSV", "Name,Flour\r\nP1,100\r\nP2,200\r\nP3,300\r\n");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(0) == -4 && status(1) == -4; }, 30)) << status(0);
  set(2, 2, 3);
  set(2, 3, 1);
  setReg(kFlour, 7);
  // Both in one cycle: the load runs first, the save after it (into P1).
  set(0, 1, 1);
  set(0, 2, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(0) == 1 && status(1) == 1; }, 30))
      << status(0) << " " << status(1);
  EXPECT_EQ(read(0, 3, 8), 1);
  EXPECT_EQ(read(0, 4, 8), 1);
  EXPECT_EQ(reg(kFlour), 300);
  EXPECT_EQ(reg(kProd), 3);
  EXPECT_EQ(root_.readText("/mnt/USB0/MIX.CSV"), "Name,Flour\r\nP1,300\r\nP2,200\r\nP3,300\r\n");
  // Off, then on with a number outside 1-1023: nothing starts.
  set(0, 1, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(0) == -4; }, 30));
  EXPECT_EQ(read(0, 3, 8), 0);
  set(2, 2, 0);
  setReg(kFlour, 7);
  set(0, 1, 1);
  set(2, 3, 2);
  set(0, 2, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(1) == -4; }, 30));
  set(0, 2, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(1) == 1; }, 30)) << status(1);
  EXPECT_EQ(status(0), -4);
  EXPECT_EQ(reg(kFlour), 7);
  EXPECT_EQ(root_.readText("/mnt/USB0/MIX.CSV"), "Name,Flour\r\nP1,300\r\nP2,7\r\nP3,300\r\n");
}

}  // namespace
