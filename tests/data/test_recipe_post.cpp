// Recipe commands posted by the ladder instruction, the IEC blocks and the
// pop-up's poster, served through the mailbox and the media side.
#include <cstring>
#include <string>

#include "core/regs/plc_reg.h"
#include "data/recipe.h"
#include "ladder/ladder.h"
#include "media_fixture.h"
#include "support/ladder_asm.h"
#include "support/recipes.h"

namespace {

using namespace recipes;

// These are word numbers in plc_reg. Instructions and tables take addresses instead, so such uses
// go through Addr() or addr().
constexpr uint32_t PROD = 3000, FLOUR = 3010, ST = 1200, ST2 = 1210, NUMBER = 1220, NAME = 1230;

std::string addr(uint32_t word) { return std::to_string(Addr(word)); }

// Opcode 368: mode, flags, status, recipe, product (and an inline name).
std::string recipeInsn(int mode, int flags, uint32_t status, uint32_t product, const std::string& name = "") {
  // The status word is converted to an address here, but product goes in as given: callers pass a
  // constant, a name length or an already converted Addr().
  std::string s = "OP 368; TOK " + std::to_string(mode) + "; DW " + std::to_string(flags) + "; DW " + addr(status) +
                  "; DW 0; DW " + std::to_string(product);
  if (!name.empty()) {
    s += "; TOK";
    // Packs two characters to a word, low byte first: "P2" gives 0x50 | 0x32 << 8 = 12880. An odd
    // last character gets a zero high byte.
    for (size_t i = 0; i < name.size(); i += 2)
      s += " " + std::to_string(static_cast<uint8_t>(name[i]) | (i + 1 < name.size() ? name[i + 1] << 8 : 0));
  }
  return s;
}

// Each test installs a one-recipe table and a four-row file, then alternates ladder scans, which
// post commands, with passes of the media side, which serve them.
class RecipePosters : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    Install(Table({Recipe{"Mix", "A:\\MIX.CSV", Addr(PROD), false,
                          {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(FLOUR), ""}}}}));
    mkdirs("/mnt/USB0");
    // Flour is 100 plus the row's index, so the value loaded tells which row was read.
    root_.writeText("/mnt/USB0/MIX.CSV", "Name,Flour\nP0,100\nP1,101\nP2,102\nP3,103\n");
  }
  void program(const std::string& rungs) {
    LadderInstall(Ladder(rungs + "; END"));
    plc_reg[0] = 0;
    // A scan with the rungs off must come first, because a command starts only from status -4.
    // Setting R0 to 3 afterwards turns on R0.0 and R0.1 for the next scan.
    ASSERT_EQ(LadderScan(), -1);  // rungs off: the statuses show -4
    plc_reg[0] = 3;
  }
  // Registers are unsigned, so the cast is needed for negative statuses: 65532 reads as -4.
  int16_t status(uint32_t w = ST) const { return static_cast<int16_t>(plc_reg[w]); }
  void scanAndPass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(LadderScan(), -1);
      pass();
    }
  }
  bool areaIdle() const { return Dpram_Idle(dpram.recipe.toggle); }
};

TEST_F(RecipePosters, LadderLoadsByConstantIndexOrNumberRegister) {
  program("LD R0.0; " + recipeInsn(0, 1, ST, 3) + "; OUT R9.0");
  EXPECT_EQ(status(), RS_READY);
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(status(), RS_BUSY);
  // The scan above posted without a pass, so the request stayed busy until these passes served it.
  scanAndPass(4);
  EXPECT_EQ(status(), RS_SUCCESS);
  EXPECT_EQ(plc_reg[FLOUR], 103) << "constant 3 is the fourth row";
  // The product register counts from one: index 3 is stored as 4.
  EXPECT_EQ(plc_reg[PROD], 4);
  EXPECT_TRUE(plc_reg[9] & 1);

  // Held true: the result stays and nothing loads again.
  plc_reg[FLOUR] = 7;
  // A second load would put 103 back over the 7.
  scanAndPass(10);
  EXPECT_EQ(status(), RS_SUCCESS);
  EXPECT_EQ(plc_reg[FLOUR], 7);
  EXPECT_TRUE(areaIdle());

  plc_reg[NUMBER] = 2;
  // A register address in the product field selects by number, counted from one, unlike the
  // zero-based constant above.
  program("LD R0.0; " + recipeInsn(0, 1, ST, Addr(NUMBER)) + "; OUT R9.0");
  scanAndPass(5);
  EXPECT_EQ(status(), RS_SUCCESS);
  EXPECT_EQ(plc_reg[FLOUR], 101) << "number 2 is the second row";

  plc_reg[NUMBER] = 0;
  program("LD R0.0; " + recipeInsn(0, 1, ST, Addr(NUMBER)) + "; OUT R9.0");
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(status(), RS_BAD_PRODUCT);
  EXPECT_TRUE(areaIdle()) << "nothing posted";
  EXPECT_FALSE(plc_reg[9] & 1);
}

TEST_F(RecipePosters, LadderByNameInlineOrFromARegister) {
  // With flags 0 the product is chosen by name, and 2 is the length of the inline name.
  program("LD R0.0; " + recipeInsn(0, 0, ST, 2, "P2"));
  scanAndPass(5);
  EXPECT_EQ(status(), RS_SUCCESS);
  EXPECT_EQ(plc_reg[FLOUR], 102);
  std::memcpy(&plc_reg[NAME], "P1\x01junk", 8);  // ends at the first unprintable character
  // Mode 1 saves: the 555 set below goes from the register into P1's row, and the other rows must
  // stay as they were.
  program("LD R0.0; " + recipeInsn(1, 0, ST, Addr(NAME)));
  plc_reg[FLOUR] = 555;
  scanAndPass(5);
  EXPECT_EQ(status(), RS_SUCCESS);
  EXPECT_EQ(root_.readText("/mnt/USB0/MIX.CSV"), "Name,Flour\nP0,100\nP1,555\nP2,102\nP3,103\n");
}

TEST_F(RecipePosters, TwoInstructionsInOneScanRunOneAfterTheOther) {
  program("LD R0.0; " + recipeInsn(0, 1, ST, 0) + "; LD R0.1; " + recipeInsn(0, 1, ST2, 2));
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(status(ST), RS_BUSY);
  EXPECT_EQ(status(ST2), RS_READY) << "the second waits for the first";
  int first = -1, second = -1;
  for (int i = 0; i < 20; ++i) {
    scanAndPass();
    // Keeps the first round in which each status reads success, so the strict comparison below
    // proves they finished in different rounds.
    if (first < 0 && status(ST) == RS_SUCCESS) first = i;
    if (second < 0 && status(ST2) == RS_SUCCESS) second = i;
  }
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_LT(first, second);
  EXPECT_EQ(plc_reg[FLOUR], 102) << "the second loaded last";
}

TEST_F(RecipePosters, MissingMediaEndsWithTheMediaStatus) {
  program("LD R0.0; " + recipeInsn(0, 1, ST, 0));
  pullCard();
  SysReg(175) = 2;  // the media state reports the card missing
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(status(), 2) << "no stick open: system register 175 ends the request";
}

TEST_F(RecipePosters, IecBlockTakesNumbersFromOne) {
  int16_t st = 0;
  T5RecipeArgs args{0, 0, 1, &st, 0, 3, nullptr};
  EXPECT_EQ(T5RecipeLadderBlock(&args, 1), 0);
  EXPECT_EQ(st, 0) << "a command starts only from -4";
  // A call with the input off brings the status to -4, which arms the block for the next command.
  EXPECT_EQ(T5RecipeLadderBlock(&args, 0), 0);
  EXPECT_EQ(st, RS_READY);
  args.product = 0;
  EXPECT_EQ(T5RecipeLadderBlock(&args, 1), 0);
  EXPECT_EQ(st, RS_READY) << "a bad number changes nothing";
  EXPECT_TRUE(areaIdle());
  args.product = 3;
  uint8_t out = 0;
  for (int i = 0; i < 10 && !out; ++i) {
    out = T5RecipeLadderBlock(&args, 1);
    pass();
  }
  EXPECT_EQ(out, 1);
  EXPECT_EQ(st, RS_SUCCESS);
  EXPECT_EQ(plc_reg[FLOUR], 102) << "number 3 is index 2";

  T5RecipeArgs byName{0, 0, 0, &st, 0, 2, "P0 and more"};
  // Without this call st would still hold the earlier success and the loop below would end before
  // loading anything.
  T5RecipeLadderBlock(&byName, 0);
  for (int i = 0; i < 10 && st != RS_SUCCESS; ++i) {
    T5RecipeLadderBlock(&byName, 1);
    pass();
  }
  EXPECT_EQ(plc_reg[FLOUR], 100) << "the first two characters name the product";
}

TEST_F(RecipePosters, PopUpCommandWaitsForTheAreaAndReportsItsOwnResult) {
  program("LD R0.0; " + recipeInsn(0, 1, ST, 0));
  // No pass follows this scan, so the ladder's request still holds the area when the pop-up first
  // tries.
  ASSERT_EQ(LadderScan(), -1);
  ASSERT_EQ(status(), RS_BUSY);
  // The pop-up asks for a recipe the table does not have: its own answer is 9.
  RecipeProductRef p{nullptr, 0, 1};
  char name[RCP_NAME_ROOM] = {};
  p.name = name;
  RecipeCmd popup{RCP_SAVE, 5, &p, nullptr, nullptr};
  EXPECT_EQ(RecipeGraphicsBlock(&popup), RS_OCCUPIED);
  int16_t r = RS_OCCUPIED;
  // The same call both retries while the area is occupied and polls once the command is posted, so
  // the loop ends only on a final result.
  for (int i = 0; i < 20 && (r == RS_OCCUPIED || r == RS_BUSY); ++i) {
    scanAndPass();
    r = RecipeGraphicsBlock(&popup);
  }
  EXPECT_EQ(status(), RS_SUCCESS) << "the ladder's load";
  EXPECT_EQ(r, RS_RECIPE_NOT_FOUND) << "the pop-up's own save, not the ladder's result";
}

}  // namespace
